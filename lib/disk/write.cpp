// lib.disk: writing and copying files, making and removing directories,
// private temporary directories.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/fs.h"
#include "lib/platform/os.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using detail::mkdir_parents;
using path::is_bare_drive;
using path::is_sep;
using path::join;

// Messages of one operation: the OS-error and the other-error wording.
Unexpected os_or_other(fs::SysError e, const std::string& os_head, const std::string& os_tail,
                       const std::string& other) {
    if (e.is_value_error()) return fail(other + e.text());
    return fail(os_head + e.text() + os_tail);
}

// Why a text cannot be written as UTF-8, or nothing when it can.
std::optional<std::string> utf8_encode_problem(std::string_view s) {
    std::size_t pos = 0;  // in code points
    for (std::size_t i = 0; i < s.size(); ++pos) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid) return "text holds bytes that are not UTF-8 at position " + std::to_string(pos);
        if (d.cp >= 0xD800 && d.cp <= 0xDFFF) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(d.cp));
            return std::string("'utf-8' codec can't encode character '\\u") + buf + "' in position " +
                   std::to_string(pos) + ": surrogates not allowed";
        }
        i += d.len;
    }
    return std::nullopt;
}

}  // namespace

Result<void> write_file(const std::string& filename, const std::string& content, bool append) {
    const std::string other = "Unknown error writing " + filename + ": ";
    std::optional<std::string> problem = utf8_encode_problem(content);
    std::string data;
    const std::string* out = &content;
    if (platform::kWindows && content.find('\n') != std::string::npos) {
        data.reserve(content.size() + content.size() / 16);
        for (char c : content) {
            if (c == '\n') data += '\r';
            data += c;
        }
        out = &data;
    }
    if (problem) {
        // The file is opened (and emptied) before the content fails to encode.
        (void)fs::write_file(filename, "", append);
        return fail(other + *problem);
    }
    if (fs::SysResult<void> w = fs::write_file(filename, *out, append); !w)
        return os_or_other(w.error(), "I/O error \"", "\" while writing " + filename, other);
    return {};
}

Result<void> copy_file(const std::string& src, const std::string& dst) {
    std::string target = dst;
    if (fs::SysResult<FileStatus> st = fs::query_status(dst, true); st && st->is_dir())
        target = join(dst, path::last_component(src, native_flavour()), native_flavour());
    if (fs::SysResult<void> c = fs::copy_file(src, target); !c)
        return os_or_other(c.error(), "OS error \"", "\" while copying " + src + " to " + dst,
                           "Unknown error copying " + src + " to " + dst + ": ");
    return {};
}

namespace detail {

fs::SysResult<void> mkdir_parents(const std::string& path, unsigned mode, bool exist_ok, PathFlavour fl) {
    // Split off the last name (a trailing separator is ignored).
    std::size_t end = path.size();
    while (end > 0 && is_sep(path[end - 1], fl)) --end;
    std::size_t k = end;
    while (k > 0 && !is_sep(path[k - 1], fl)) --k;
    std::string tail = path.substr(k, end - k);
    std::size_t head_end = k;
    while (head_end > 0 && is_sep(path[head_end - 1], fl)) --head_end;
    std::string head = path.substr(0, head_end == 0 && k > 0 ? k : head_end);
    if (fl == PathFlavour::Windows && is_bare_drive(head, fl)) head.clear();
    if (!head.empty() && !tail.empty() && !fs::query_status(head, false)) {
        fs::SysResult<void> parents = mkdir_parents(head, 0777, true, fl);
        if (!parents && !parents.error().is_exists()) return parents;
        // "a/b/." names the directory just made; one that existed before
        // is reported by the system below (mkdir of "x/." fails as existing).
        if (tail == ".") return {};
    }
    fs::SysResult<void> made = fs::make_dir(path, mode);
    if (!made) {
        if (made.error().is_value_error()) return made;
        if (!exist_ok) return made;
        fs::SysResult<FileStatus> st = fs::query_status(path, true);
        if (!st || !st->is_dir()) return made;
    }
    return {};
}

}  // namespace detail

Result<void> mkdir(const std::string& path, const MkdirOptions& opts) {
    if (fs::SysResult<void> m = mkdir_parents(path, opts.mode, opts.exist_ok, native_flavour()); !m)
        return os_or_other(m.error(), "OS error \"", "\" while creating " + path,
                           "Unknown error creating " + path + ": ");
    return {};
}

Result<void> make_dirs(const std::string& path, unsigned mode) {
    if (fs::SysResult<void> m = mkdir_parents(path, mode, true, native_flavour()); !m) return fail(m.error().text());
    return {};
}

Result<void> rm_file(const std::string& filename) {
    if (fs::SysResult<void> r = fs::remove_file(filename); !r)
        return os_or_other(r.error(), "OS error \"", "\" while deleting " + filename,
                           "Unknown error deleting " + filename + ": ");
    return {};
}

Result<void> rm_dir(const std::string& path) {
    // The system follows a final link named "link/" or "link/.", and it
    // refuses to remove a directory by a name that ends in "." or "..", but
    // only after the contents are gone. Both are decided on the path without
    // its trailing separators and "." names, before anything is deleted.
    const PathFlavour fl = native_flavour();
    std::size_t end = path.size();
    bool dot = false;
    for (;;) {
        while (end > 0 && is_sep(path[end - 1], fl)) --end;
        if (end == 0 || path[end - 1] != '.' || (end > 1 && !is_sep(path[end - 2], fl))) break;
        --end;
        dot = true;
    }
    const std::string head = path.substr(0, end);
    fs::SysResult<void> removed;
    if (end > 0 && is_symlink(head))
        removed = fs::sys_fail(fs::SysError::loop());
    else if (dot || path::last_component(head, fl) == "..")
        removed = fs::sys_fail(fs::SysError::invalid());
    else
        removed = fs::remove_tree(end > 0 ? head : path);  // the top's own name, which the removal checks again
    if (!removed)
        return os_or_other(removed.error(), "OS error \"", "\" while deleting " + path,
                           "Unknown error deleting " + path + ": ");
    return {};
}

Result<std::string> make_temp_dir(const std::string& prefix) {
    const std::string os_head = "OS error \"";
    const std::string os_tail = "\" while creating a temporary directory";
    const std::string other = "Unknown error creating a temporary directory: ";
    std::optional<std::string> dir;
    try {
        dir = detail::discover_tmpdir();
    } catch (const std::exception& e) {
        return fail(other + e.what());
    }
    if (!dir) return fail(os_head + "No usable temporary directory found" + os_tail);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = join(*dir, prefix + fs::random_name(), native_flavour());
        fs::SysResult<void> made = fs::make_dir(path, 0700);
        if (made) return path;
        if (made.error().is_exists()) continue;
        return os_or_other(made.error(), os_head, os_tail, other);
    }
    return fail(os_head + fs::SysError::exists().text() + os_tail);
}

}  // namespace lib::disk
