/*
 * Applies POSIX or Windows path rules to plain text and never asks the file system, so a path need
 * not exist. The flavour argument or the function chosen decides which rules hold. Small scans for
 * separators, drives and shares sit at the bottom; the joining, splitting and rewriting functions
 * build on their offsets. Functions that return a string_view or a vector of them point into the
 * caller's text, which must outlive the result. No state is kept between calls.
 */
#include "lib/path.h"

#include <algorithm>
#include <cctype>

#include "lib/utf8.h"

namespace lib::path {

char separator(PathFlavour flavour) { return flavour == PathFlavour::Windows ? '\\' : '/'; }

bool is_sep(char c, PathFlavour flavour) { return c == '/' || (flavour == PathFlavour::Windows && c == '\\'); }

bool ends_with_sep(std::string_view p, PathFlavour flavour) { return !p.empty() && is_sep(p.back(), flavour); }

std::size_t find_sep(std::string_view p, std::size_t from, PathFlavour flavour) {
    for (std::size_t i = from; i < p.size(); ++i)
        if (is_sep(p[i], flavour)) return i;
    return std::string_view::npos;
}

// Only a colon right after the first character makes a drive: "C:\x" gives 2, "C" and "CD:" give
// 0. The form decides how wide that first character may be, so with Char a two-byte character
// followed by a colon gives 3.
std::size_t drive_len(std::string_view p, Drive form) {
    if (p.empty()) return 0;
    std::size_t first = 1;
    switch (form) {
        case Drive::Letter:
            if (!((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 0;
            break;
        case Drive::Char:
            first = utf8::decode(p, 0).len;
            break;
        case Drive::Byte:
            break;
    }
    return first < p.size() && p[first] == ':' ? first + 1 : 0;
}

bool is_bare_drive(std::string_view p, PathFlavour flavour, Drive form) {
    // The empty text needs its own test: its drive length 0 equals its size 0 and would pass for a
    // drive.
    return flavour == PathFlavour::Windows && !p.empty() && drive_len(p, form) == p.size();
}

// In "\\srv\shr\x" with server_start 2, the server ends at 5 and the share at 9, which is
// returned. An empty share is not refused here: "\\srv\" gives 6, the size of the text.
std::size_t share_end(std::string_view p, std::size_t server_start) {
    std::size_t server_end = find_sep(p, server_start, PathFlavour::Windows);
    if (server_end == std::string_view::npos) return server_end;
    std::size_t end = find_sep(p, server_end + 1, PathFlavour::Windows);
    return end == std::string_view::npos ? p.size() : end;
}

std::vector<std::string_view> components(std::string_view p, PathFlavour flavour) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < p.size();) {
        if (is_sep(p[i], flavour)) {
            ++i;
            continue;
        }
        std::size_t j = find_sep(p, i, flavour);
        if (j == std::string_view::npos) j = p.size();
        out.push_back(p.substr(i, j - i));
        // j is a separator or the end, so the next round skips it; runs of separators as in "a//b"
        // therefore yield no empty component, and callers may use back() on each one.
        i = j;
    }
    return out;
}

std::string_view last_component(std::string_view p, PathFlavour flavour) {
    std::size_t k = p.size();
    while (k > 0 && !is_sep(p[k - 1], flavour)) --k;
    return p.substr(k);
}

std::string join(std::string_view dir, std::string_view name, PathFlavour flavour, Drive form) {
    if (dir.empty()) return std::string(name);
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    // "C:" plus "x" becomes "C:x", relative to the current directory of that drive; a separator
    // here would turn it into the root path "C:\x".
    if (!ends_with_sep(dir, flavour) && !is_bare_drive(dir, flavour, form)) out += separator(flavour);
    out.append(name);
    return out;
}

bool within(std::string_view path, std::string_view root, PathFlavour flavour) {
    if (path == root) return true;
    const char sep = separator(flavour);
    if (!root.empty() && root.back() == sep) return path.size() > root.size() && path.starts_with(root);
    // The separator test keeps "/abc" out of "/a", although the text matches. The size must exceed
    // the root by two, so "/a/" does not count as below "/a" either.
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == sep;
}

// ---- Rules ---------------------------------------------------------------------

namespace {

bool two_seps(std::string_view p) {
    return p.size() >= 2 && is_sep(p[0], PathFlavour::Windows) && is_sep(p[1], PathFlavour::Windows);
}

// "\\?\UNC\" with either separator, "UNC" in any case.
bool long_share_form(std::string_view p) {
    auto sep = [](char c) { return is_sep(c, PathFlavour::Windows); };
    if (p.size() < 8 || !sep(p[0]) || !sep(p[1]) || p[2] != '?' || !sep(p[3]) || !sep(p[7])) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(p[4 + i])) != "UNC"[i]) return false;
    return true;
}

}  // namespace

// The drive is tried first, then the share. A third separator rules a share out, so "\\\x" gives
// 0, while "\\srv" and a lone "\\" are prefix to their end.
std::size_t windows_prefix_len(std::string_view p) {
    if (std::size_t d = drive_len(p, Drive::Letter)) return d;
    if (two_seps(p) && (p.size() == 2 || !is_sep(p[2], PathFlavour::Windows))) {
        std::size_t end = share_end(p, 2);
        return end == std::string_view::npos ? p.size() : end;
    }
    return 0;
}

bool is_plain_name(std::string_view name, PathFlavour flavour) {
    if (find_sep(name, 0, flavour) != std::string_view::npos) return false;
    // The Char form also refuses a name such as "1:x", whose first character is no letter.
    return flavour != PathFlavour::Windows || drive_len(name, Drive::Char) == 0;
}

std::pair<std::string_view, std::string_view> split_drive(std::string_view p) {
    if (two_seps(p)) {
        // In the long form the server name starts after the eight characters of "\\?\UNC\". Any
        // other text with two leading separators is read from offset 2, so "\\?\C:\x" splits into
        // "\\?\C:" and "\x".
        std::size_t end = share_end(p, long_share_form(p) ? 8 : 2);
        if (end == std::string_view::npos || end == p.size()) return {p, {}};
        return {p.substr(0, end), p.substr(end)};
    }
    std::size_t d = drive_len(p, Drive::Byte);
    return {p.substr(0, d), p.substr(d)};
}

// On Windows both arguments are split into drive and path, the two halves are chosen separately,
// and the result is put together at the end. An empty value leaves a trailing separator: "C:\a"
// and "" give "C:\a\".
std::string platform_join(std::string_view dir, std::string_view value, PathFlavour flavour) {
    if (flavour == PathFlavour::Posix) {
        if (!value.empty() && value.front() == '/') return std::string(value);
        return join(dir, value, flavour);
    }
    const PathFlavour W = PathFlavour::Windows;
    auto [dir_drive, dir_path] = split_drive(dir);
    std::string drive(dir_drive), path(dir_path);
    auto [v_drive, v_path] = split_drive(value);
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    if (!v_path.empty() && is_sep(v_path.front(), W)) {
        // A rooted value: it replaces the path, and the drive when it has one.
        if (!v_drive.empty() || drive.empty()) drive = v_drive;
        // With dir "C:\a", the value "\b" gives "C:\b": the drive of dir survives because the
        // value names none.
        path = v_path;
    } else if (!v_drive.empty() && v_drive != drive && lower(v_drive) != lower(drive)) {
        // Another drive: the directory is dropped entirely.
        drive = v_drive;
        path = v_path;
    } else {
        // The value's spelling of the drive wins, so "C:\a" with "c:b" gives "c:\a\b".
        if (!v_drive.empty()) drive = v_drive;  // the same drive, perhaps written in another case
        // An empty path gets no separator here, so "C:" with "b" stays the drive-relative "C:b".
        if (!path.empty() && !is_sep(path.back(), W)) path += '\\';
        path += v_path;
    }
    // A separator between a share prefix and a relative path.
    if (!path.empty() && !is_sep(path.front(), W) && !drive.empty() && drive.back() != ':') return drive + "\\" + path;
    return drive + path;
}

// Two scans run backwards and neither goes past the drive or share: "/a//b" stops at 4 and then at
// 2, giving "/a". A trailing separator counts as an empty last component, so "a/b/" gives "a/b". A
// root such as "/" or "C:\" is its own parent, so a loop that climbs must stop when the text no
// longer changes.
std::string_view parent(std::string_view p, PathFlavour flavour) {
    const std::size_t root = flavour == PathFlavour::Windows ? split_drive(p).first.size() : 0;
    std::size_t end = p.size();
    while (end > root && !is_sep(p[end - 1], flavour)) --end;  // the last component
    std::size_t keep = end;
    while (keep > root && is_sep(p[keep - 1], flavour)) --keep;  // the separators before it
    // For "C:\a" the root is 2 and end is 3; keep has fallen to 2 and goes back to 3, which gives
    // "C:\". "C:a" has no separator to restore and gives "C:".
    if (keep == root && end > root) keep = root + 1;             // the root's own separator
    return p.substr(0, keep);
}

// Splits p into a fixed prefix, already written to out, and a rest whose components are resolved
// on a stack. Since ".." can only pop from that stack, it never reaches the drive or share:
// "C:\a\..\..\b" becomes "\\?\C:\b".
std::optional<std::string> windows_long_form(std::string_view p) {
    const PathFlavour W = PathFlavour::Windows;
    std::string out;
    std::string_view rest;
    if (drive_len(p, Drive::Letter) == 2 && p.size() > 2 && is_sep(p[2], W)) {
        out = "\\\\?\\";
        out.append(p.substr(0, 2));
        rest = p.substr(2);
    } else if (two_seps(p) && p.size() > 2 && !is_sep(p[2], W)) {
        const std::size_t server_end = find_sep(p, 2, W);
        if (server_end == std::string_view::npos) return std::nullopt;
        const std::size_t end = share_end(p, 2);
        const std::string_view server = p.substr(2, server_end - 2),
                               share = p.substr(server_end + 1, end - server_end - 1);
        // "\\?\" and "\\.\" are the device forms, not servers.
        if (server == "?" || server == "." || share.empty()) return std::nullopt;
        out = "\\\\?\\UNC\\";
        out.append(server);
        out += '\\';
        out.append(share);
        rest = p.substr(end);
    } else {
        return std::nullopt;
    }
    std::vector<std::string_view> kept;
    for (std::string_view c : components(rest, W)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        // "." and ".." must be handled before this test, which they would fail. It also sees
        // components that a later ".." would remove, so "C:\a.\..\b" gives nothing.
        if (c.back() == '.' || c.back() == ' ') return std::nullopt;
        kept.push_back(c);
    }
    // out has no trailing separator yet, so a path without components gets the root's here.
    if (kept.empty()) return out + '\\';
    for (std::string_view c : kept) {
        out += '\\';
        out.append(c);
    }
    return out;
}

std::vector<std::uint32_t> byte_order(const std::vector<std::string_view>& paths) {
    // Sorted through keys side by side: the eight bytes after the part that
    // all paths share (their directory, most often), first byte highest,
    // shorter paths padded with zero bytes (which no path holds); the rest
    // of the paths only where two keys are equal.
    std::size_t shared = paths.empty() ? 0 : paths.front().size();
    for (std::string_view p : paths) {
        // shared starts at the length of the first path and only shrinks, so the comparison below
        // cannot run past the end of either text.
        shared = std::min(shared, p.size());
        shared = static_cast<std::size_t>(
            std::mismatch(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(shared), paths.front().begin()).first -
            p.begin());
    }
    struct Key {
        std::uint64_t head;
        std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(paths.size());
    for (std::string_view p : paths) {
        std::uint64_t head = 0;
        // With "a/b" and "a/c" shared is 2, and the heads begin with the bytes of "b" and "c". The
        // first byte ends up highest, so comparing the integers compares the bytes in order. The
        // cast keeps bytes from 0x80 up from turning negative and filling the higher bits.
        for (std::size_t i = 0; i < 8; ++i)
            head = head << 8 | (shared + i < p.size() ? static_cast<unsigned char>(p[shared + i]) : 0);
        keys.push_back({head, static_cast<std::uint32_t>(keys.size())});
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.head != y.head) return x.head < y.head;
        // The rest is taken from shared and not from shared + 8, because a path may end within
        // those eight bytes and substr throws beyond the end.
        const int c = paths[x.index].substr(shared).compare(paths[y.index].substr(shared));
        // std::sort does not keep equal elements in order; the index as last criterion does that.
        return c != 0 ? c < 0 : x.index < y.index;
    });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& k : keys) order.push_back(k.index);
    return order;
}

}  // namespace lib::path
