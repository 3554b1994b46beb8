#include "lib/disk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "lib/disk/internal.h"
#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/fs.h"
#include "lib/platform/os.h"
#include "lib/platform/user.h"
#include "lib/regex.h"
#include "lib/shell.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using path::ends_with_sep;
using path::is_bare_drive;
using path::is_sep;
using path::join;
using path::separator;
using path::windows_prefix_len;

// For callers such as stat and is_symlink, which report a missing file through their return value:
// a malformed argument must not look like a file that does not exist, so it leaves as an
// exception.
[[noreturn]] void raise_value_error(fs::Err e) { throw ValueError(fs::error_text(e)); }

using detail::ChunkedInput;
using detail::decode_error_text;
using detail::io_read_message;
using detail::mkdir_parents;

}  // namespace

std::string detail::decode_error_text(utf8::Fault fault, char byte, std::uint64_t pos) {
    return "'utf-8' codec can't decode byte 0x" + utf8::hex(std::string_view(&byte, 1)) + " in position " +
           std::to_string(pos) + ": " + utf8::fault_text(fault);
}

std::string detail::io_read_message(fs::Err e, const std::string& filename) {
    if (fs::is_value_error(e)) return "Unknown error opening or reading " + filename + ": " + fs::error_text(e);
    return "I/O error \"" + fs::error_text(e) + "\" while opening or reading " + filename;
}

// ---- Listing and status ---------------------------------------------------

namespace detail {

namespace {

// A compiled segment of a glob pattern.
struct Matcher {
    // Lit compares one character, Any takes one character, Set looks into ranges, and Star is
    // handled by match itself, since it has no fixed length.
    enum class T : unsigned char { Lit, Any, Star, Set };
    struct Tok {
        T t;
        bool neg = false;
        char32_t c = 0;
        std::uint32_t first = 0, count = 0;  // ranges of a set
    };
    // Tokens in pattern order. A Set token holds no characters itself: it names the slice from
    // first to first + count of the ranges vector, so the two vectors must be filled together.
    std::vector<Tok> toks;
    // Inclusive pairs for the sets of the whole pattern, one after the other. "[a-c][xy]" stores
    // (a,c), (x,x), (y,y): the first set has first 0 and count 1, the second first 1 and count 2.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool ignore_case = false;

    // A byte that starts no valid sequence stands for itself, outside Unicode.
    static char32_t cp_at(std::string_view s, std::size_t i, std::size_t& len) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            len = 1;
            return static_cast<unsigned char>(s[i]);
        }
        utf8::Decoded d = utf8::decode(s, i);
        // The loops in compile and match advance by len, so it has to be at least 1 even for a
        // byte that does not decode, or they would not end.
        len = d.len;
        // Byte 0xFF becomes 0x1100FF, above the last code point 0x10FFFF, so it cannot be confused
        // with the real character U+00FF.
        if (d.cp == utf8::kInvalid) return 0x110000 + static_cast<unsigned char>(s[i]);
        return d.cp;
    }

    // Values from 0x110000 up stand for raw bytes, not characters, and must not reach the case
    // mapping.
    char32_t fold(char32_t c) const { return ignore_case && c < 0x110000 ? unicode::to_lower(c) : c; }

    // Turns the pattern into tokens. It appends to toks and ranges without clearing them, so a
    // Matcher is compiled once. Case is folded here for the pattern and in match for the name;
    // both sides have to use the same ignore_case.
    void compile(std::string_view pat, bool icase) {
        ignore_case = icase;
        std::vector<char32_t> p;
        // Decoding the whole pattern first lets the bracket parsing below index by character
        // instead of by byte.
        for (std::size_t i = 0, len = 0; i < pat.size(); i += len) p.push_back(fold(cp_at(pat, i, len)));
        std::size_t n = p.size();
        for (std::size_t i = 0; i < n;) {
            char32_t c = p[i++];
            if (c == '*') {
                // A run of stars means the same as one star, so "a**b" compiles to a, Star, b and
                // match keeps fewer restart points.
                if (toks.empty() || toks.back().t != T::Star) toks.push_back({T::Star});
            } else if (c == '?') {
                toks.push_back({T::Any});
            } else if (c == '[') {
                // Looks for the closing bracket. A "]" directly after "[" or "[!" is a member and
                // not the end, so "[]a]" is the set of "]" and "a". As a result, a closed set has
                // at least one member.
                std::size_t j = i;
                if (j < n && p[j] == '!') ++j;
                if (j < n && p[j] == ']') ++j;
                while (j < n && p[j] != ']') ++j;
                if (j >= n) {
                    toks.push_back({T::Lit, false, '['});  // unclosed: a literal
                    // Parsing resumes right after the "[", so the characters behind it keep their
                    // usual meaning: "[a*" is a literal "[", a literal "a" and a star.
                    continue;
                }
                Tok t{T::Set};
                std::size_t k = i;
                if (p[k] == '!') {
                    t.neg = true;
                    ++k;
                }
                t.first = static_cast<std::uint32_t>(ranges.size());
                while (k < j) {
                    // A "-" makes a range only with a character on both sides inside the brackets:
                    // "[a-z]" gives (a,z), while "[a-]" gives (a,a) and (-,-). A reversed range
                    // such as "[z-a]" is stored as (z,a) and contains nothing.
                    if (k + 2 < j && p[k + 1] == '-') {
                        ranges.emplace_back(p[k], p[k + 2]);
                        k += 3;
                    } else {
                        ranges.emplace_back(p[k], p[k]);
                        ++k;
                    }
                }
                // Taken after the loop, because a range uses three pattern characters but adds one
                // pair, so the length of the bracket text is not the count.
                t.count = static_cast<std::uint32_t>(ranges.size()) - t.first;
                toks.push_back(t);
                // j stands on the closing bracket; parsing goes on behind it.
                i = j + 1;
            } else {
                toks.push_back({T::Lit, false, c});
            }
        }
    }

    // Whether one token accepts one character. c must already be folded when case is ignored, as
    // the tokens are.
    bool one(const Tok& t, char32_t c) const {
        switch (t.t) {
            case T::Lit:
                return t.c == c;
            case T::Any:
                return true;
            case T::Set: {
                bool in = false;
                for (std::uint32_t r = t.first; r < t.first + t.count && !in; ++r)
                    in = ranges[r].first <= c && c <= ranges[r].second;
                // The comparison flips the result for a negated set: with "[!a]", "a" gives in ==
                // true and neg == true, hence no match.
                return in != t.neg;
            }
            case T::Star:
                return false;
        }
        return false;
    }

    // Wildcard matching with one backtracking point for the last star:
    // linear in practice, quadratic at worst, no recursion.
    bool match(std::string_view name) const {
        // ti counts tokens while ni counts bytes of the name, because a character can take several
        // bytes. star_t stays npos until a star has been passed, which marks that there is nothing
        // to go back to.
        std::size_t ti = 0, ni = 0;
        std::size_t star_t = std::string::npos, star_n = 0;
        while (ni < name.size()) {
            // The star first takes no characters. Its token index and the place in the name are
            // kept, so that it can take more later. A newer star replaces an older one.
            if (ti < toks.size() && toks[ti].t == T::Star) {
                star_t = ti++;
                star_n = ni;
                continue;
            }
            std::size_t len;
            char32_t c = fold(cp_at(name, ni, len));
            if (ti < toks.size() && one(toks[ti], c)) {
                ++ti;
                ni += len;
                continue;
            }
            // Without an earlier star a mismatch is final.
            if (star_t == std::string::npos) return false;
            ti = star_t + 1;
            // The last star takes one more character and matching restarts behind it. The call is
            // made for len alone. For "*ab" on "aab": "a" matches, "b" fails on the second "a",
            // star_n moves from 0 to 1, and then "a" and "b" match to the end.
            cp_at(name, star_n, len);
            star_n += len;
            ni = star_n;
        }
        while (ti < toks.size() && toks[ti].t == T::Star) ++ti;
        // The name is used up here; stars left over may stand for nothing, but any other token
        // left means the name was too short.
        return ti == toks.size();
    }
};

// An unclosed "[" counts as magic too. Such a segment is then matched against a listing, where
// compile reads the bracket as a literal.
bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// One part of the pattern between separators. text is a view into the caller's pattern string,
// which has to outlive the walk. m is compiled just for a wildcard segment that is not a recursive
// "**".
struct Segment {
    std::string_view text;
    bool magic = false;
    bool doublestar = false;
    Matcher m;
};

class Globber {
public:
    Globber(PathFlavour fl, bool dir_only, bool with_status)
        : fl_(fl), dir_only_(dir_only), with_status_(with_status) {}

    std::vector<Segment> segs;
    // Where each match goes, with its status in glob_status; the sink tells
    // whether it kept the match. The matches that a listing yields are handed
    // on as it goes; when it breaks off, `withdraw` takes back the number of
    // them that the sink kept: such a directory contributes nothing, as one
    // that cannot be opened.
    const std::function<bool(GlobMatch&)>* sink = nullptr;
    const std::function<void(std::size_t)>* withdraw = nullptr;

    // Every match below base, the pattern's literal leading part.
    void run(const std::string& base) {
        for (std::size_t k = 0; k < segs.size(); ++k)
            if (segs[k].doublestar) last_doublestar_ = k;
        expand(base, 0, 0);
        // The walks of "**" segments, fewest links first (see walk_real).
        while (!walks_.empty()) {
            std::pop_heap(walks_.begin(), walks_.end(), Walk::later);
            Walk w = std::move(walks_.back());
            walks_.pop_back();
            walk_real(w.path, w.st, w.i, w.links);
        }
    }

private:
    // The segments from i on at path, which is reached through `links`
    // symbolic links that the pattern's wildcards and names led through.
    void expand(const std::string& path, std::size_t i, std::size_t links) {
        if (i == segs.size()) {
            emit_path(path);
            return;
        }
        const Segment& seg = segs[i];
        bool last = i + 1 == segs.size();
        bool need_dir = !last || dir_only_;
        if (seg.doublestar) {
            FileStatus st;
            if (!dir_status(path, st)) return;
            // The starting directory itself, written with a separator.
            if (last && !path.empty())
                emit_path(ends_with_sep(path, fl_) || is_bare_drive(path, fl_) ? path : path + separator(fl_));
            push_walk({links, path, i + 1, st});
        } else if (seg.magic) {
            bool hidden_ok = !seg.text.empty() && seg.text[0] == '.';
            if (!need_dir) {
                auto want = [&](const fs::DirEntry& e) { return (hidden_ok || e.name[0] != '.') && seg.m.match(e.name); };
                if (with_status_) {
                    // The statuses of a large directory are read side by side.
                    auto each = [&](const fs::DirEntry& e, const FileStatus* st) {
                        add(join(path, e.name, fl_), st);
                    };
                    whole_listing([&] { return fs::list_directory_status(path, want, each); });
                    return;
                }
                auto each = [&](const fs::DirEntry& e) {
                    if (want(e)) emit_entry(join(path, e.name, fl_), e);
                };
                whole_listing([&] { return fs::list_directory(path, each); });
                return;
            }
            struct Sub {
                std::string path;
                bool link;
            };
            std::vector<Sub> dirs;
            auto each = [&](const fs::DirEntry& e) {
                if ((hidden_ok || e.name[0] != '.') && seg.m.match(e.name)) {
                    FileStatus st;
                    EntryKind k = entry_dir(e, st, false);
                    if (k.dir) dirs.push_back({join(path, e.name, fl_), k.link});
                }
            };
            if (!whole_listing([&] { return fs::list_directory(path, each); })) return;
            for (const Sub& d : dirs) expand(d.path, i + 1, links + d.link);
        } else {
            std::string child = join(path, seg.text, fl_);
            if (!last) {
                // A name that is a link counts where a "**" walk follows.
                FileStatus own;
                bool link = i < last_doublestar_ && fs::query_status(child, false, own) == 0 && own.is_link();
                expand(child, i + 1, links + link);
                return;
            }
            FileStatus st;
            if (!need_dir) {
                if (fs::query_status(child, false, st) == 0) emit_path(std::move(child));
            } else if (dir_status(child, st)) {
                emit_entry(std::move(child), &st);  // the followed status, as emit_path would read it
            }
        }
    }

    PathFlavour fl_;
    bool dir_only_;
    bool with_status_;
    // The directories that a "**" segment has walked in this call, with the
    // index of the segment after it.
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> walked_;
    // The last "**" segment (0: none, or the first segment).
    std::size_t last_doublestar_ = 0;

    // A directory that a "**" walk is still to enter: the segments from i on
    // are tried there and below. A heap, the walk through the fewest links
    // (then the first path in code-unit order) on top.
    struct Walk {
        std::size_t links;
        std::string path;
        std::size_t i;
        FileStatus st;
        static bool later(const Walk& a, const Walk& b) {
            return std::tie(a.links, a.path, a.i) > std::tie(b.links, b.path, b.i);
        }
    };
    std::vector<Walk> walks_;
    void push_walk(Walk w) {
        walks_.push_back(std::move(w));
        std::push_heap(walks_.begin(), walks_.end(), Walk::later);
    }

    // Matches the sink kept and still keeps.
    std::size_t kept_ = 0;

    void add(std::string path, const FileStatus* st) {
        if (path.empty()) return;
        if (dir_only_ && !ends_with_sep(path, fl_)) path += separator(fl_);
        GlobMatch m{std::move(path), std::nullopt};
        if (st) m.status = *st;
        if ((*sink)(m)) ++kept_;
    }
    // Runs a listing (list gives its error); whether it reached its end.
    // When it did not, the matches it yielded, the last ones kept (no other
    // listing runs meanwhile), are taken back.
    template <class List>
    bool whole_listing(List list) {
        const std::size_t before = kept_;
        if (!list()) return true;
        if (kept_ > before) (*withdraw)(kept_ - before);
        kept_ = before;
        return false;
    }
    // A result found by its path.
    void emit_path(std::string path) {
        FileStatus st;
        bool known = with_status_ && !path.empty() && fs::query_status(path, true, st) == 0;
        add(std::move(path), known ? &st : nullptr);
    }
    // A result found in a listing: its status relative to the directory.
    void emit_entry(std::string path, const fs::DirEntry& e) {
        FileStatus st;
        add(std::move(path), with_status_ && e.status(true, st) == 0 ? &st : nullptr);
    }
    void emit_entry(std::string path, const FileStatus* st) { add(std::move(path), with_status_ ? st : nullptr); }

    static bool dir_status(const std::string& path, FileStatus& st) {
        // The empty path stands for the current directory in this class, but the system needs a
        // name for it.
        return fs::query_status(path.empty() ? "." : path, true, st) == 0 &&
               st.is_dir();
    }

    // What a listed entry is: a directory (links followed; its status in st
    // unless the listing told it and no status is asked for) reached through
    // a link or not.
    struct EntryKind {
        bool dir = false;
        bool link = false;
        bool has_status = false;
    };
    // Classifies an entry with as few status calls as possible. st is filled in when the result
    // has has_status set; otherwise the caller must not use it.
    static EntryKind entry_dir(const fs::DirEntry& e, FileStatus& st, bool want_status) {
        if (e.kind == fs::Kind::Other) return {};
        // The listing already says that this is a directory and not a link, so without a wanted
        // status no call is needed.
        if (e.kind == fs::Kind::Dir && !want_status) return {true, false, false};
        bool link = e.kind == fs::Kind::Link;
        // Some file systems do not tell the type in the listing. The entry's own status is then
        // read first to learn whether it is a link, since the followed status below can no longer
        // show that.
        if (e.kind == fs::Kind::Unknown) {
            FileStatus own;
            if (e.status(false, own) != 0) return {};
            link = own.is_link();
        }
        // A dangling link or a vanished entry ends here and is reported as not being a directory.
        if (e.status(true, st) != 0) return {};
        return {st.is_dir(), link, true};
    }

    bool first_walk(const FileStatus& st, std::size_t i) { return walked_.emplace(st.st_dev, st.st_ino, i).second; }

    struct Dir {
        std::string path;
        FileStatus st;
    };

    // A "**" segment followed by the segments from i on, at path (a
    // directory of status st, reached through `links` links): the rest of the
    // pattern is tried at every directory below, hidden names skipped. A
    // directory already walked for the same segment in this call (the same
    // device and inode, reached again through a link) is not entered again.
    // Real subdirectories are walked at once, in name order; one that a link
    // reaches waits, with one link more, until every walk through fewer links
    // is done, those of other starting points too: a directory keeps its own
    // path where it has one, whatever order the system lists names in.
    void walk_real(const std::string& path, const FileStatus& st, std::size_t i, std::size_t links) {
        if (!first_walk(st, i)) return;
        if (i < segs.size()) expand(path, i, links);
        std::vector<Dir> dirs, linked;
        auto each = [&](const fs::DirEntry& e) {
            if (e.name[0] == '.') return;
            std::string child = join(path, e.name, fl_);
            FileStatus cs;
            EntryKind k = entry_dir(e, cs, true);
            if (i == segs.size() && (!dir_only_ || k.dir)) {
                if (k.has_status)
                    emit_entry(child, &cs);
                else
                    emit_entry(child, e);
            }
            if (k.dir) (k.link ? linked : dirs).push_back({std::move(child), cs});
        };
        if (!whole_listing([&] { return fs::list_directory(path, each); })) return;
        for (Dir& d : linked) push_walk({links + 1, std::move(d.path), i, d.st});
        std::sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.path < b.path; });
        for (const Dir& d : dirs) walk_real(d.path, d.st, i, links);
    }
};

// Hands every match to `sink` as the walk finds it, and takes back with
// `withdraw` those of a listing that broke off (see Globber::sink).
void walk_matches(const std::string& pattern, bool recursive, bool with_status,
                  const std::function<bool(GlobMatch&)>& sink, const std::function<void(std::size_t)>& withdraw) {
    if (pattern.empty() || pattern.find('\0') != std::string::npos) return;
    const PathFlavour fl = native_flavour();
    std::string_view pat(pattern);

    // The anchor: leading separators, and on Windows a drive or share prefix.
    std::size_t anchor = fl == PathFlavour::Windows ? windows_prefix_len(pat) : 0;
    while (anchor < pat.size() && is_sep(pat[anchor], fl)) ++anchor;

    struct Part {
        std::size_t start;
        std::string_view text;
    };
    std::vector<Part> parts;
    for (std::string_view c : path::components(pat.substr(anchor), fl))
        parts.push_back({static_cast<std::size_t>(c.data() - pat.data()), c});
    bool dir_only = ends_with_sep(pat, fl) && !parts.empty();

    std::size_t first_magic = parts.size();
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (has_magic(parts[k].text)) {
            first_magic = k;
            break;
        }
    }
    if (first_magic == parts.size()) {
        // No wildcard: the path itself when an entry exists there.
        // With a trailing separator the followed status is already read.
        FileStatus st;
        const bool followed = ends_with_sep(pat, fl);
        bool found = followed ? (fs::query_status(pattern, true, st) == 0 && st.is_dir())
                              : fs::query_status(pattern, false, st) == 0;
        if (!found) return;
        GlobMatch one{pattern, std::nullopt};
        if (with_status && (followed || fs::query_status(pattern, true, st) == 0)) one.status = st;
        sink(one);
        return;
    }

    // The literal leading part as written, without the separators that end it
    // (the anchor keeps its own).
    std::size_t base_len = parts[first_magic].start;
    while (base_len > anchor && is_sep(pat[base_len - 1], fl)) --base_len;
    std::string base(pat.substr(0, base_len));

    Globber g(fl, dir_only, with_status);
    g.sink = &sink;
    g.withdraw = &withdraw;
    for (std::size_t k = first_magic; k < parts.size(); ++k) {
        bool ds = recursive && parts[k].text == "**";
        if (ds && !g.segs.empty() && g.segs.back().doublestar) continue;  // "**/**" is one "**"
        Segment seg;
        seg.text = parts[k].text;
        seg.magic = has_magic(seg.text);
        seg.doublestar = ds;
        if (seg.magic && !ds) seg.m.compile(seg.text, fl == PathFlavour::Windows);
        g.segs.push_back(std::move(seg));
    }
    g.run(base);
}

std::vector<GlobMatch> glob_matches(const std::string& pattern, bool recursive, bool with_status) {
    // In blocks, not one growing array: a directory of many files would copy
    // every match again at each growth.
    std::deque<GlobMatch> found;
    walk_matches(
        pattern, recursive, with_status,
        [&](GlobMatch& m) {
            found.push_back(std::move(m));
            return true;
        },
        [&](std::size_t n) { found.resize(found.size() - n); });
    // Sorted through an order of indexes: a match is moved once.
    std::vector<std::string_view> paths;
    paths.reserve(found.size());
    for (const GlobMatch& m : found) paths.emplace_back(m.path);
    const std::vector<std::uint32_t> order = byte_order(paths);
    std::vector<GlobMatch> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t k : order) sorted.push_back(std::move(found[k]));
    return sorted;
}

}  // namespace

// Returns the indexes of paths in byte order and leaves the paths where they are, which lets the
// caller move heavier objects into place. The indexes are 32 bits wide, which bounds the number of
// paths.
std::vector<std::uint32_t> byte_order(const std::vector<std::string_view>& paths) {
    // Sorted through keys side by side: the eight bytes after the part that
    // all paths share (their directory, most often), first byte highest,
    // shorter paths padded with zero bytes (which no path holds); the rest
    // of the paths only where two keys are equal.
    std::size_t shared = paths.empty() ? 0 : paths.front().size();
    for (std::string_view p : paths) {
        // shared is cut to the length of p first, so that mismatch below runs past the end of
        // neither p nor the first path.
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
        // For "/a/b" and "/a/cd" the shared part is 3 bytes long. The keys begin with 0x62 0x00
        // and 0x63 0x64, so one integer comparison puts "/a/b" first without touching the strings
        // again.
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i)
            head = head << 8 | (shared + i < p.size() ? static_cast<unsigned char>(p[shared + i]) : 0);
        keys.push_back({head, static_cast<std::uint32_t>(keys.size())});
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
        if (x.head != y.head) return x.head < y.head;
        const int c = paths[x.index].substr(shared).compare(paths[y.index].substr(shared));
        // Equal paths keep their input order, which makes the result the same on every run even
        // though std::sort is not stable.
        return c != 0 ? c < 0 : x.index < y.index;
    });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& k : keys) order.push_back(k.index);
    return order;
}

// The pattern has to cover the whole name. Unlike in a glob, separators and leading dots have no
// special meaning here: "*" matches "a/b" and ".x" as well.
bool fnmatch(std::string_view name, std::string_view pattern, bool ignore_case) {
    Matcher m;
    m.compile(pattern, ignore_case);
    return m.match(name);
}

}  // namespace detail

std::vector<std::string> glob(const std::string& pattern, bool recursive) {
    std::vector<std::string> paths;
    std::vector<GlobMatch> matches = detail::glob_matches(pattern, recursive, false);
    paths.reserve(matches.size());
    for (GlobMatch& m : matches) paths.push_back(std::move(m.path));
    return paths;
}

std::vector<GlobMatch> glob_status(const std::string& pattern, bool recursive) {
    return detail::glob_matches(pattern, recursive, true);
}

void glob_status_each(const std::string& pattern, const std::function<bool(GlobMatch&)>& each,
                      const std::function<void(std::size_t)>& withdraw, bool recursive) {
    detail::walk_matches(pattern, recursive, true, each, withdraw);
}

// Links are followed, so a dangling link gives no status, just like a missing file. A bad argument
// throws instead.
std::optional<FileStatus> stat(const std::string& file) {
    FileStatus s;
    if (fs::Err e = fs::query_status(file, true, s)) {
        if (fs::is_value_error(e)) raise_value_error(e);
        return std::nullopt;
    }
    return s;
}

bool is_symlink(const std::string& path) {
    FileStatus s;
    // The query does not follow the last link, as otherwise the target would be described and
    // is_link could not be true.
    if (fs::Err e = fs::query_status(path, false, s)) {
        if (fs::is_value_error(e)) raise_value_error(e);
        return false;
    }
    return s.is_link();
}

bool dir_exists(const std::string& path) {
    FileStatus s;
    // Any failure counts as "no", including the bad arguments for which stat and is_symlink throw.
    return fs::query_status(path, true, s) == 0 && s.is_dir();
}

// True for regular files, reached directly or through a link. With allow_empty false the file must
// also have content.
bool file_exists(const std::string& path, bool allow_empty) {
    FileStatus s;
    if (fs::query_status(path, true, s) != 0 || !s.is_regular()) return false;
    if (allow_empty) return true;
    // The size comes from a fresh status. The file was there a moment ago, so a failure now is
    // thrown as an error and not answered with false.
    if (fs::Err e = fs::query_status(path, true, s)) throw OSError(e, path);
    return s.st_size > 0;
}

std::int64_t get_owner(const std::string& file) {
    FileStatus s;
    if (fs::Err e = fs::query_status(file, true, s)) {
        if (fs::is_value_error(e)) raise_value_error(e);
        // -1 stands for "no status available" and cannot be mistaken for root, whose id is 0.
        return -1;
    }
    return s.st_uid;
}

// ---- The temporary directory ------------------------------------------------

namespace detail {

// Builds an absolute path by text alone: nothing is looked up on disk and links are not resolved,
// so "a/../b" becomes "b" even if "a" is a link. cwd is expected to be absolute. With "/home/u" as
// cwd, "../x/./y" gives "/home/x/y".
std::string abspath(const std::string& path, const std::string& cwd, PathFlavour fl) {
    std::string p = path;
    std::string_view sv(p);
    // On Windows neither "\x" nor "C:x" is absolute: the first lacks a drive, the second is
    // relative to a directory on its drive. Both are completed below in their own way.
    bool absolute = fl == PathFlavour::Windows
                        ? (sv.size() >= 3 && path::drive_len(sv, path::Drive::Letter) == 2 && is_sep(sv[2], fl)) ||
                              (sv.size() >= 2 && is_sep(sv[0], fl) && is_sep(sv[1], fl))  // a share
                        : (!sv.empty() && sv[0] == '/');
    if (!absolute) {
        if (fl == PathFlavour::Windows && !sv.empty() && is_sep(sv[0], fl)) {
            // Rooted without a drive: on the working directory's drive.
            p = cwd.substr(0, windows_prefix_len(cwd)) + p;
        } else if (fl == PathFlavour::Windows && windows_prefix_len(sv) == 2) {
            // "C:x": relative to the working directory of that drive; taken as
            // the drive's root when it is not the working directory's drive.
            std::string rest = p.substr(2);
            // With "C:\work" as the working directory, "c:x" becomes "C:\work\x" and "D:x" becomes
            // "D:\x". The drive letters are compared without regard to case.
            if (cwd.size() >= 2 &&
                std::tolower(static_cast<unsigned char>(cwd[0])) == std::tolower(static_cast<unsigned char>(p[0])))
                p = cwd + "\\" + rest;
            else
                p = p.substr(0, 2) + "\\" + rest;
        } else {
            p = cwd + separator(fl) + p;
        }
    }
    // Normalise by text.
    std::string_view v(p);
    std::string prefix;
    std::size_t i = 0;
    if (fl == PathFlavour::Windows) {
        i = windows_prefix_len(v);
        prefix = std::string(v.substr(0, i));
        std::replace(prefix.begin(), prefix.end(), '/', '\\');
        if (i < v.size() && is_sep(v[i], fl)) prefix += '\\';
    } else {
        while (i < v.size() && v[i] == '/') ++i;
        // Exactly two leading slashes are kept, because POSIX lets a system give them a meaning of
        // their own; three or more count as one. So "//a" stays as it is and "///a" becomes "/a".
        prefix = i == 2 ? "//" : (i > 0 ? "/" : "");
    }
    std::vector<std::string_view> comps;
    for (std::string_view c : path::components(v.substr(i), fl)) {
        if (c == "..") {
            // ".." removes the name before it. At the root there is nothing above, so it is
            // dropped and "/../a" gives "/a"; without a prefix it has to stay, as it may lead out
            // of the start.
            if (!comps.empty() && comps.back() != "..")
                comps.pop_back();
            else if (prefix.empty())
                comps.push_back(c);
        } else if (c != ".") {
            comps.push_back(c);
        }
    }
    const char sep = separator(fl);
    std::string out = prefix + utf8::join(comps, std::string_view(&sep, 1));
    // Names that cancel out, as in "a/..", leave nothing, and an empty string would not name a
    // directory.
    if (out.empty()) out = ".";
    return out;
}

namespace {

std::mutex& tmpdir_mutex() {
    static std::mutex m;
    return m;
}
// The remembered answer, with the candidates its discovery passed over.
std::optional<TmpdirFinding>& tmpdir_cache() {
    static std::optional<TmpdirFinding> found;
    return found;
}

// A discovery: the answer, or nothing, and the candidates passed over.
struct Discovery {
    std::optional<std::string> dir;
    std::vector<PassedOverDir> passed_over;
};

// Places to try, in order of preference: the environment first, then the usual directories of the
// platform. Nothing is checked here; discover_tmpdir makes the names absolute and probes them.
std::vector<std::string> tmpdir_candidates() {
    std::vector<std::string> c;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        auto v = platform::get_env(var);
        // A variable set to nothing is treated as unset; abspath would otherwise turn it into the
        // working directory and give that precedence.
        if (v && !v->empty()) c.push_back(*v);
    }
    if (platform::kWindows) {
        auto home = platform::home_dir();
        c.push_back(home ? *home + "\\AppData\\Local\\Temp" : std::string("~\\AppData\\Local\\Temp"));
        auto root = platform::get_env("SYSTEMROOT");
        c.push_back(root ? *root + "\\Temp" : std::string("%SYSTEMROOT%\\Temp"));
        for (const char* d : {"c:\\temp", "c:\\tmp", "\\temp", "\\tmp"}) c.emplace_back(d);
    } else {
        for (const char* d : {"/tmp", "/var/tmp", "/usr/tmp"}) c.emplace_back(d);
    }
    return c;
}

}  // namespace

namespace {

// The discovery of the temporary directory, remembered after the first
// success.
Discovery discover() {
    std::lock_guard<std::mutex> lock(tmpdir_mutex());
    auto& cache = tmpdir_cache();
    if (cache) return {cache->dir, cache->passed_over};
    Discovery found;
    auto cwd = fs::current_dir();
    std::vector<std::string> candidates = tmpdir_candidates();
    if (cwd) candidates.push_back(*cwd);
    for (const std::string& c : candidates) {
        std::string dir = c;
        if (cwd) dir = abspath(c, *cwd, native_flavour());
        if (dir.find('\0') != std::string::npos) continue;
        if (fs::Err e = fs::probe_writable_dir(dir)) {
            found.passed_over.push_back({std::move(dir), fs::error_text(e)});
            continue;
        }
        cache = TmpdirFinding{dir, found.passed_over};
        found.dir = std::move(dir);
        return found;
    }
    return found;
}

}  // namespace

std::optional<std::string> discover_tmpdir() { return discover().dir; }

void reset_tmpdir_for_tests() {
    std::lock_guard<std::mutex> lock(tmpdir_mutex());
    tmpdir_cache().reset();
}

}  // namespace detail

std::string get_tmpdir() { return find_tmpdir().dir; }

TmpdirFinding find_tmpdir() {
    TmpdirFinding found;
    try {
        detail::Discovery d = detail::discover();
        found.passed_over = std::move(d.passed_over);
        if (d.dir && !d.dir->empty()) {
            found.dir = std::move(*d.dir);
            return found;
        }
    } catch (const std::exception&) {
        // Any ordinary failure of the discovery gives the fixed answer.
    }
    found.dir = "/tmp";
    return found;
}

// ---- Writing, copying and removing --------------------------------------------

namespace {

// Messages of one operation: the OS-error and the other-error wording.
Unexpected os_or_other(fs::Err e, const std::string& os_head, const std::string& os_tail, const std::string& other) {
    // A bad argument is not an OS failure, so the text drops os_head and os_tail and uses the
    // other wording alone.
    if (fs::is_value_error(e)) return fail(other + fs::error_text(e));
    return fail(os_head + fs::error_text(e) + os_tail);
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
    // The content is examined up front, but the result is used further down, after the file has
    // been opened.
    std::optional<std::string> problem = utf8_encode_problem(content);
    std::string data;
    const std::string* out = &content;
    // Text files on Windows end lines with CR LF. Each "\n" gets a "\r" put before it; content
    // without a newline is written straight from the caller's string, with no copy.
    if (platform::kWindows && content.find('\n') != std::string::npos) {
        // Room for one added byte in sixteen, which fits lines of about that length or more. Text
        // with shorter lines makes the string grow.
        data.reserve(content.size() + content.size() / 16);
        for (char c : content) {
            if (c == '\n') data += '\r';
            data += c;
        }
        out = &data;
    }
    if (problem) {
        // The file is opened (and emptied) before the content fails to encode.
        fs::write_file(filename, "", append);
        return fail(other + *problem);
    }
    if (fs::Err e = fs::write_file(filename, *out, append))
        return os_or_other(e, "I/O error \"", "\" while writing " + filename, other);
    return {};
}

Result<void> copy_file(const std::string& src, const std::string& dst) {
    // When dst is an existing directory, or a link to one, the file goes into it under its own
    // name: "a/b.txt" copied to "out" is written to "out/b.txt". Messages still name dst as the
    // caller gave it.
    std::string target = dst;
    FileStatus st;
    if (fs::query_status(dst, true, st) == 0 && st.is_dir())
        target = join(dst, path::last_component(src, native_flavour()), native_flavour());
    if (fs::Err e = fs::copy_file(src, target))
        return os_or_other(e, "OS error \"", "\" while copying " + src + " to " + dst,
                           "Unknown error copying " + src + " to " + dst + ": ");
    return {};
}

namespace {

// The text of an OS error as the error itself reads: "[Errno 2] No such file
// or directory: 'path'".
std::string os_error_text(fs::Err e, const std::string& path) {
    // Bad arguments have no system number worth showing, so their text stands alone, without
    // number or path.
    if (fs::is_value_error(e)) return fs::error_text(e);
    return "[Errno " + std::to_string(e) + "] " + fs::error_text(e) + ": '" + path + "'";
}

struct CopyFailure {
    std::string src, dst, reason;
};

// Copies a tree and carries on after a failure: each problem is noted in failures, and the
// siblings are still copied. copy_tree and copy_subdir call each other, one for the entries, the
// other for making the next directory.
class TreeCopier {
public:
    std::vector<CopyFailure> failures;
    // Device and inode of the source directories now being copied, from the top down to the
    // current one. copy_dir pushes the top, copy_subdir pushes and pops the rest.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
    // Device and inode of the destination. The initial value is a placeholder that holds until
    // copy_dir has created the directory and read its status.
    std::pair<std::uint64_t, std::uint64_t> dest_id{~0ull, ~0ull};
    PathFlavour fl = native_flavour();

    // src is a directory that can be listed; dst exists.
    void copy_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& entries) {
        for (const std::string& name : entries) {
            std::string s = join(src, name, fl), d = join(dst, name, fl);
            FileStatus st;
            // Links are followed, so a link to a directory is copied as a directory with its
            // contents, and a dangling link becomes a failure.
            fs::Err e = fs::query_status(s, true, st);
            if (e) {
                failures.push_back({s, d, os_error_text(e, s)});
                continue;
            }
            if (st.is_dir()) {
                std::pair<std::uint64_t, std::uint64_t> id{st.st_dev, st.st_ino};
                if (id == dest_id) continue;  // the copy itself, made inside its source
                // Just the open ancestors are compared. A directory that two sibling links lead to
                // is copied twice, which is finite; a link back to an ancestor would go on without
                // end.
                if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
                    failures.push_back({s, d, "links back to a directory that is being copied"});
                    continue;
                }
                copy_subdir(s, d, id);
            } else if (fs::Err ce = fs::copy_file(s, d)) {
                failures.push_back({s, d, os_error_text(ce, s)});
            }
        }
        // Done after the entries, because adding children to dst would itself change the
        // directory's modification time.
        if (fs::Err e = fs::copy_dir_metadata(src, dst)) failures.push_back({src, dst, os_error_text(e, dst)});
    }

    // The names in dir.
    static fs::Err list(const std::string& dir, std::vector<std::string>& entries) {
        auto each = [&](const fs::DirEntry& e) { entries.emplace_back(e.name); };
        return fs::list_directory(dir, each);
    }

private:
    void copy_subdir(const std::string& s, const std::string& d, std::pair<std::uint64_t, std::uint64_t> id) {
        std::vector<std::string> entries;
        // The source is listed before the destination is created, so a directory that cannot be
        // read leaves no empty copy behind.
        if (fs::Err e = list(s, entries)) {
            failures.push_back({s, d, os_error_text(e, s)});
            return;
        }
        if (fs::Err e = fs::make_dir(d, 0777)) {
            failures.push_back({s, d, os_error_text(e, d)});
            return;
        }
        // The push and the pop enclose the recursive call, so stack describes the current branch
        // alone when the next sibling is examined.
        stack.push_back(id);
        copy_tree(s, d, entries);
        stack.pop_back();
    }
};

}  // namespace

// Checks come first: the source must be a directory that can be listed, and nothing may exist at
// dst. After that, a failure no longer stops the copy, and what was copied stays in place even
// when the result is an error.
Result<void> copy_dir(const std::string& src, const std::string& dst) {
    const std::string head = "Error copying directory " + src + " to " + dst + ": ";
    FileStatus st;
    if (fs::Err e = fs::query_status(src, true, st)) return fail(head + os_error_text(e, src));
    if (!st.is_dir()) return fail(head + os_error_text(fs::err_not_dir(), src));
    TreeCopier copier;
    std::vector<std::string> entries;
    // Read before dst is created, so that a destination directly inside the source does not appear
    // among its own entries. At deeper levels dest_id keeps it out.
    if (fs::Err e = TreeCopier::list(src, entries)) return fail(head + os_error_text(e, src));
    FileStatus dst_st;
    // The query does not follow links, so even a dangling link at dst counts as existing.
    if (fs::query_status(dst, false, dst_st) == 0) return fail(head + os_error_text(fs::err_exists(), dst));
    if (fs::Err e = mkdir_parents(dst, 0777, false, copier.fl)) return fail(head + os_error_text(e, dst));
    if (fs::query_status(dst, true, dst_st) == 0) copier.dest_id = {dst_st.st_dev, dst_st.st_ino};
    // The top directory is on the stack from the start, so a link anywhere below that leads back
    // to it is noticed.
    copier.stack.push_back({st.st_dev, st.st_ino});
    copier.copy_tree(src, dst, entries);
    if (copier.failures.empty()) return {};
    std::string text;
    for (const CopyFailure& f : copier.failures) {
        if (!text.empty()) text += "; ";
        text += f.src + " -> " + f.dst + ": " + f.reason;
    }
    return fail(head + text);
}

namespace detail {

// Makes path and the parents that are missing, calling itself for the parent first. For "a/b/c"
// the tail is "c" and the head "a/b". Returns 0 or the code of the step that failed; parents
// already made are not removed again.
fs::Err mkdir_parents(const std::string& path, unsigned mode, bool exist_ok, PathFlavour fl) {
    // Split off the last name (a trailing separator is ignored).
    std::size_t end = path.size();
    while (end > 0 && is_sep(path[end - 1], fl)) --end;
    std::size_t k = end;
    while (k > 0 && !is_sep(path[k - 1], fl)) --k;
    std::string tail = path.substr(k, end - k);
    std::size_t head_end = k;
    while (head_end > 0 && is_sep(path[head_end - 1], fl)) --head_end;
    // For "/x" nothing is left before the separator, so the separator itself is kept as the head
    // "/" and the root is not lost.
    std::string head = path.substr(0, head_end == 0 && k > 0 ? k : head_end);
    // "C:" alone names the current directory of a drive, not something that could be created.
    if (fl == PathFlavour::Windows && is_bare_drive(head, fl)) head.clear();
    FileStatus st;
    if (!head.empty() && !tail.empty() && fs::query_status(head, false, st) != 0) {
        // Parents get the default mode, not the caller's, which applies to the last directory. An
        // "already exists" code is accepted, because another process may have created the parent
        // in the meantime.
        fs::Err e = mkdir_parents(head, 0777, true, fl);
        if (e && !fs::is_exists(e)) return e;
        // "a/b/." names the directory just made; one that existed before
        // is reported by the system below (mkdir of "x/." fails as existing).
        if (tail == ".") return 0;
    }
    fs::Err e = fs::make_dir(path, mode);
    if (e) {
        if (fs::is_value_error(e)) return e;
        if (!exist_ok) return e;
        // exist_ok forgives a failure just when a directory is in fact there, possibly through a
        // link. A regular file of that name still returns the original code.
        if (fs::query_status(path, true, st) != 0 || !st.is_dir()) return e;
    }
    return 0;
}

// An existing directory is fine here. The failure carries the bare system text without the path,
// so the caller adds its own context.
Result<void> make_dirs(const std::string& path, unsigned mode) {
    if (fs::Err e = mkdir_parents(path, mode, true, native_flavour())) return fail(fs::error_text(e));
    return {};
}

}  // namespace detail

Result<void> mkdir(const std::string& path, const MkdirOptions& opts) {
    if (fs::Err e = mkdir_parents(path, opts.mode, opts.exist_ok, native_flavour()))
        return os_or_other(e, "OS error \"", "\" while creating " + path, "Unknown error creating " + path + ": ");
    return {};
}

Result<void> rm_file(const std::string& filename) {
    if (fs::Err e = fs::remove_file(filename))
        return os_or_other(e, "OS error \"", "\" while deleting " + filename,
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
    fs::Err e = 0;
    if (end > 0 && is_symlink(head))
        e = fs::err_loop();
    else if (dot || path::last_component(head, fl) == "..")
        e = fs::err_invalid();
    else
        e = fs::remove_tree(end > 0 ? head : path);  // the top's own name, which the removal checks again
    if (e)
        return os_or_other(e, "OS error \"", "\" while deleting " + path, "Unknown error deleting " + path + ": ");
    return {};
}

// Creates a directory with a random name under the temporary directory and returns its path. The
// caller owns it, as nothing here removes it later.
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
        // Creating the directory is what claims the name, so there is no gap between a check and
        // the creation. Mode 0700 keeps other users out.
        fs::Err e = fs::make_dir(path, 0700);
        if (e == 0) return path;
        // A name already taken is the one reason to try again. Other failures would only repeat,
        // so they are returned at once; after 10000 attempts the "exists" error is reported.
        if (fs::is_exists(e)) continue;
        return os_or_other(e, os_head, os_tail, other);
    }
    return fail(os_head + fs::error_text(fs::err_exists()) + os_tail);
}

// ---- Confined reading ------------------------------------------------------------

struct ReadStream::Impl : ChunkedInput {
    std::string filename;
    bool binary = false;

    // fill() with the read failure's message.
    Result<bool> more() {
        auto r = fill();
        if (!r) return fail(io_read_message(r.error(), filename));
        return *r;
    }
};

ReadStream::ReadStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadStream::ReadStream(ReadStream&&) noexcept = default;
ReadStream& ReadStream::operator=(ReadStream&&) noexcept = default;
// The destructor and the moves are defined in this file because Impl is complete here; unique_ptr
// cannot delete an incomplete type.
ReadStream::~ReadStream() = default;

// Reads up to max units: bytes in binary mode, characters in text mode. No value or a negative one
// means to the end. The position stays in Impl, so the next call continues where this one stopped.
Result<std::string> ReadStream::read(std::optional<std::int64_t> max) {
    Impl& s = *impl_;
    const bool limited = max && *max >= 0;
    const std::uint64_t limit = limited ? static_cast<std::uint64_t>(*max) : 0;
    std::string out;
    if (s.binary) {
        for (;;) {
            std::size_t avail = s.buf.size() - s.pos;
            // Ends as soon as the buffer covers the limit. With limit 0 this holds on the first
            // pass, so an empty string is returned without touching the file.
            if (limited && out.size() + avail >= limit) {
                std::size_t take = static_cast<std::size_t>(limit - out.size());
                out.append(s.buf, s.pos, take);
                s.pos += take;
                return out;
            }
            out.append(s.buf, s.pos, avail);
            s.pos += avail;
            auto more = s.more();
            if (!more) return fail(more.error());
            if (!*more) return out;
        }
    }
    // Text: strict UTF-8, CR LF and lone CR as LF.
    std::uint64_t chars = 0;
    for (;;) {
        if (limited && chars >= limit) return out;
        // The longest UTF-8 sequence has 4 bytes, so with fewer left more input is fetched before
        // decoding. At the end of the file the rest has to do.
        if (s.pos >= s.buf.size() || (s.buf.size() - s.pos < 4 && !s.eof)) {
            auto more = s.more();
            if (!more) return fail(more.error());
            if (s.pos >= s.buf.size()) return out;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(s.buf.data()) + s.pos;
        std::size_t avail = s.buf.size() - s.pos;
        if (p[0] == '\r') {
            // A CR at the end of the buffer may be the first half of CR LF. The next byte decides,
            // so more is read; otherwise the pair could come out as two newlines.
            if (avail < 2 && !s.eof) {
                auto more = s.more();
                if (!more) return fail(more.error());
                // Back to the top instead of going on, because p points into the buffer that
                // more() has just changed.
                continue;
            }
            out += '\n';
            // CR LF is consumed as two bytes but counts as one character towards the limit.
            s.pos += (avail >= 2 && p[1] == '\n') ? 2 : 1;
            ++chars;
            continue;
        }
        if (p[0] < 0x80) {
            // A run of ASCII without CR at once.
            std::size_t n = 0;
            // The limit counts characters, and in ASCII a character is a byte, so the run can be
            // capped directly. It takes at least one byte, since the first was already tested and
            // the limit is not yet reached.
            std::size_t cap = limited ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - chars, avail)) : avail;
            while (n < cap && p[n] < 0x80 && p[n] != '\r') ++n;
            out.append(reinterpret_cast<const char*>(p), n);
            s.pos += n;
            chars += n;
            continue;
        }
        utf8::Strict d = utf8::decode_strict(s.buf, s.pos);
        // A sequence cut off at the end of the buffer is not an error while the file may still
        // hold its rest. At the end of the file the same fault is reported.
        if (d.fault == utf8::Fault::Truncated && !s.eof) {
            auto more = s.more();
            if (!more) return fail(more.error());
            continue;
        }
        if (d.fault != utf8::Fault::None)
            return fail("Unknown error opening or reading " + s.filename + ": " +
                        decode_error_text(d.fault, s.buf[s.pos], s.offset + s.pos));
        out.append(s.buf, s.pos, d.len);
        s.pos += d.len;
        ++chars;
    }
}

namespace {
bool resolved_within(const std::string& real, const std::vector<std::string>& roots);
}  // namespace

Result<ReadStream> open_for_read(const std::string& filename, bool binary,
                                 const std::vector<std::string>& allowed_roots, bool nofollow) {
    if (!allowed_roots.empty()) {
        auto refusal = [&] {
            return fail("Refusing to read \"" + filename + "\": resolved path is outside the allowed roots (" +
                        utf8::join(allowed_roots, ", ") + "); bind-mount it in if intended.");
        };
        std::optional<std::string> real = fs::real_path(filename);
        if (!real || !resolved_within(*real, allowed_roots)) return refusal();
        // The test was on the resolved path; what is read must be the file
        // that lies there.
        std::optional<Result<ReadStream>> stream = detail::open_checked(filename, *real, binary, nofollow);
        if (!stream) return refusal();
        return std::move(*stream);
    }
    auto impl = std::make_unique<ReadStream::Impl>();
    impl->filename = filename;
    impl->binary = binary;
    if (fs::Err e = impl->file.open(filename, nofollow)) return fail(io_read_message(e, filename));
    return ReadStream(std::move(impl));
}

namespace detail {

std::optional<Result<ReadStream>> open_checked(const std::string& filename, const std::string& real, bool binary,
                                               bool nofollow) {
    auto impl = std::make_unique<ReadStream::Impl>();
    impl->filename = filename;
    impl->binary = binary;
    fs::Err e = impl->file.open_checked(filename, real, nofollow);
    if (fs::is_changed(e)) return std::nullopt;
    if (e) return Result<ReadStream>(fail(io_read_message(e, filename)));
    return Result<ReadStream>(ReadStream(std::move(impl)));
}

}  // namespace detail

// max_bytes reaches ReadStream::read unchanged, so in text mode it limits characters, not bytes.
Result<std::string> read_file(const std::string& filename, const ReadOptions& opts) {
    auto stream = open_for_read(filename, opts.binary, opts.allowed_roots, opts.nofollow);
    if (!stream) return fail(stream.error());
    return stream->read(opts.max_bytes);
}

namespace detail {

std::string case_normal(std::string canonical, PathFlavour flavour) {
    // Elsewhere file names are case-sensitive, so the text has to stay untouched there.
    if (flavour != PathFlavour::Windows) return canonical;
    std::replace(canonical.begin(), canonical.end(), '/', '\\');
    return unicode::lower(canonical);
}

}  // namespace detail

namespace {

// Whether a path that real_path gave lies below one of the roots. The path is
// not resolved again: on Windows a second resolution of the long form that
// real_path gives rewrites names that only that form can hold (a trailing
// dot or space), and could move the path into a root.
bool resolved_within(const std::string& real, const std::vector<std::string>& roots) {
    const PathFlavour fl = native_flavour();
    std::string p = detail::case_normal(real, fl);
    for (const std::string& root : roots) {
        // Roots are resolved as well, since a root that is itself a link would otherwise never be
        // a prefix of the real path. A root that does not resolve is skipped, not treated as an
        // error.
        std::optional<std::string> real_root = fs::real_path(root);
        if (real_root && path::within(p, detail::case_normal(*real_root, fl), fl)) return true;
    }
    return false;
}

}  // namespace

// With no roots the answer is false, whereas open_for_read takes an empty list as "no
// restriction".
bool is_within(const std::string& path, const std::vector<std::string>& roots) {
    std::optional<std::string> real = fs::real_path(path);
    return real && resolved_within(*real, roots);
}

// Places path below root by text: drive prefix, leading separators, "." and ".." are dropped.
// "/srv" with "/../etc/./x" gives "/srv/etc/x". ".." does not remove the name before it, so
// "a/../b" becomes "a/b" under the root. Links on disk are not considered.
std::string under_root(const std::string& root, const std::string& path, PathFlavour flavour) {
    std::string_view rest(path);
    if (flavour == PathFlavour::Windows) rest.remove_prefix(windows_prefix_len(rest));
    std::string out = root;
    const char sep = separator(flavour);
    // A backslash separates here on every platform.
    for (std::string_view seg : path::components(rest, PathFlavour::Windows)) {
        if (seg == "." || seg == "..") continue;
        if (!out.empty() && !ends_with_sep(out, flavour)) out += sep;
        out.append(seg);
    }
    return out;
}

// ---- Fingerprints and content search ------------------------------------------------

// get_fingerprint: disk_fingerprint.cpp.

Result<std::optional<std::string>> grep_file(const std::string& filename, const std::string& pattern) {
    auto text = read_file(filename);
    if (!text) return fail(text.error());
    const Regex re = Regex::compile(pattern);
    auto m = re.search(*text);
    // Three outcomes are kept apart: no match gives an empty string, a match whose first group
    // took no part gives no value, and otherwise the text of that group is returned.
    if (!m) return std::optional<std::string>(std::string());
    // Raised when the pattern has matched but defines no group; without a match a missing group
    // goes unnoticed.
    if (m->groups() < 1) throw IndexError("no such group");
    if (!m->matched(1)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(m->group(1)));
}

// ---- CSV files ----------------------------------------------------------------------

std::optional<CsvLineEnd> csv_line_end(const std::optional<std::string>& newline) {
    // No value means that any line end is recognised and turned into "\n". An empty string
    // recognises the same ends but keeps them as written. The three explicit ones split on exactly
    // that text; anything else is illegal.
    if (!newline) return CsvLineEnd::Translated;
    if (newline->empty()) return CsvLineEnd::Universal;
    if (*newline == "\n") return CsvLineEnd::Lf;
    if (*newline == "\r") return CsvLineEnd::Cr;
    if (*newline == "\r\n") return CsvLineEnd::CrLf;
    return std::nullopt;
}

struct CsvReader::Impl : ChunkedInput {
    using LineEnd = CsvLineEnd;
    // StartRecord and StartField differ at the end of a line: the first makes a row without
    // fields, the second adds an empty last field. QuoteInQuoted waits for the next character to
    // tell whether a quote was doubled or closing. EatCrNl has seen the line end.
    enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatCrNl };
    // After the last character of a line; no code point (nor what
    // utf8::decode gives for an invalid byte).
    static constexpr char32_t kEol = 0xFFFFFFFE;

    CsvDialect dialect;
    // Lines are decoded one by one: nothing decodes them as strict UTF-8.
    CsvReader::LineDecoder decode;

    std::string line;  // the current source line
    std::int64_t line_num = 0;

    // Kept between lines, because a quoted field may run over several of them. next resets it for
    // each record.
    State state = State::StartRecord;
    std::string field;
    std::int64_t field_len = 0;  // in characters
    CsvRow fields;

    static Failure csv_failure(std::string text) { return {Failure::Kind::Csv, std::move(text)}; }
    // Splits the codes into the two kinds that csv_message words differently.
    static Failure os_failure(fs::Err e) {
        return {fs::is_value_error(e) ? Failure::Kind::Other : Failure::Kind::Os, fs::error_text(e)};
    }

    // The end of the line that starts at pos (one past its line end), or
    // npos when the buffer holds no complete line yet; scan is where to go on
    // looking.
    std::size_t line_end_at(std::size_t& scan) const {
        // Starts at scan, not at the start of the line, so a long line that needs several refills
        // is not searched from the beginning each time.
        for (std::size_t i = scan; i < buf.size(); ++i) {
            char c = buf[i];
            switch (dialect.line_end) {
                case LineEnd::Lf:
                    if (c == '\n') return i + 1;
                    break;
                case LineEnd::Cr:
                    if (c == '\r') return i + 1;
                    break;
                case LineEnd::CrLf:
                    if (c == '\r') {
                        if (i + 1 >= buf.size()) {
                            if (eof) break;  // a final lone CR ends nothing
                            // scan stays on the CR, so the next call examines it again together
                            // with the byte that follows.
                            scan = i;
                            return std::string::npos;
                        }
                        if (buf[i + 1] == '\n') return i + 2;
                    }
                    break;
                case LineEnd::Universal:
                case LineEnd::Translated:
                    if (c == '\n') return i + 1;
                    if (c == '\r') {
                        if (i + 1 >= buf.size()) {
                            scan = i;
                            // At the end of the file a lone CR is a complete line end here. Before
                            // that, the byte after it is needed to recognise CR LF.
                            return eof ? i + 1 : std::string::npos;
                        }
                        return buf[i + 1] == '\n' ? i + 2 : i + 1;
                    }
                    break;
            }
        }
        scan = buf.size();
        return std::string::npos;
    }

    // The next source line into line (strictly decoded, its line end
    // translated where asked); false at the end of the input.
    std::expected<bool, Failure> next_line() {
        std::size_t scan = pos;
        std::size_t end;
        for (;;) {
            end = line_end_at(scan);
            if (end != std::string::npos) break;
            if (eof) break;
            // fill moves the buffer, so the search position is carried over relative to pos. With
            // pos 100 and scan 160, pos becomes 0 and scan 60.
            std::size_t rel = scan - pos;
            auto more = fill();
            if (!more) return std::unexpected(os_failure(more.error()));
            scan = pos + rel;
        }
        // The input ended without a line end: what is left is the last line, and if nothing is
        // left there is no further line.
        if (end == std::string::npos) {
            if (pos >= buf.size()) return false;
            end = buf.size();
        }
        if (decode) {
            // The decoder gets the bytes of one line with its line end, and what it returns
            // replaces the line completely.
            auto decoded = decode(std::string_view(buf).substr(pos, end - pos));
            if (!decoded) return std::unexpected(Failure{Failure::Kind::Other, std::move(decoded.error())});
            line = std::move(*decoded);
        } else {
            // Strict UTF-8 (line ends are ASCII, so no sequence spans two lines).
            const std::string_view text(buf.data(), end);
            for (std::size_t i = pos; i < end;) {
                if (static_cast<unsigned char>(text[i]) < 0x80) {
                    ++i;
                    continue;
                }
                utf8::Strict d = utf8::decode_strict(text, i);
                if (d.fault != utf8::Fault::None)
                    return std::unexpected(Failure{Failure::Kind::Other, decode_error_text(d.fault, text[i], offset + i)});
                i += d.len;
            }
            line.assign(buf, pos, end - pos);
        }
        pos = end;
        // Done after decoding, on the decoded text. A line that already ends in a plain "\n" needs
        // no change.
        if (dialect.line_end == LineEnd::Translated) {
            if (line.ends_with("\r\n")) {
                line.resize(line.size() - 2);
                line += '\n';
            } else if (line.ends_with('\r')) {
                line.back() = '\n';
            }
        }
        return true;
    }

    // Adds one character, as written in the line.
    std::optional<Failure> add_char(std::string_view raw) {
        // Checked before the character is added, so a field of exactly the limit is accepted. With
        // a limit of 3, the fourth character fails. Characters are counted, not bytes.
        if (dialect.field_limit && field_len >= *dialect.field_limit)
            return csv_failure("field larger than field limit (" + std::to_string(*dialect.field_limit) + ")");
        field.append(raw);
        ++field_len;
        return std::nullopt;
    }

    void save_field() {
        fields.push_back(std::move(field));
        // A moved-from string has no specified content, so it is cleared before it is filled
        // again.
        field.clear();
        field_len = 0;
    }

    // One character c of a line (raw: as written), or kEol after its last
    // one.
    std::optional<Failure> process(char32_t c, std::string_view raw) {
        const bool nl = c == '\n' || c == '\r';
        switch (state) {
            case State::StartRecord:
                if (c == kEol) return std::nullopt;  // an empty line: a row without fields
                if (nl) {
                    state = State::EatCrNl;
                    return std::nullopt;
                }
                state = State::StartField;
                // The first character of a record is also the first of a field, so it is handled
                // by the next case at once.
                [[fallthrough]];
            case State::StartField:
                // A line end directly after a delimiter still makes a field: "a," gives "a" and an
                // empty one.
                if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else if (c == dialect.quotechar) {
                    state = State::InQuoted;
                } else if (c == dialect.delimiter) {
                    save_field();
                } else {
                    state = State::InField;
                    return add_char(raw);
                }
                return std::nullopt;
            // The quote character has no special meaning once a field has begun without it, so a"b
            // keeps its quote.
            case State::InField:
                if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else if (c == dialect.delimiter) {
                    save_field();
                    state = State::StartField;
                } else {
                    return add_char(raw);
                }
                return std::nullopt;
            case State::InQuoted:
                if (c == kEol) return std::nullopt;  // the field goes on in the next line
                if (c == dialect.quotechar) {
                    state = State::QuoteInQuoted;
                    return std::nullopt;
                }
                // Delimiters and line ends inside quotes are part of the field, which is how a
                // value comes to hold several lines.
                return add_char(raw);
            case State::QuoteInQuoted:
                if (c == dialect.quotechar) {  // a doubled quote character
                    state = State::InQuoted;
                    return add_char(raw);
                }
                if (c == dialect.delimiter) {
                    save_field();
                    state = State::StartField;
                } else if (nl || c == kEol) {
                    save_field();
                    state = c == kEol ? State::StartRecord : State::EatCrNl;
                } else {
                    state = State::InField;  // text after the closing quote joins the field
                    return add_char(raw);
                }
                return std::nullopt;
            // After a line end just more CR or LF, or the end of the line, may follow. When lines
            // are split at LF alone, "a\rb" reaches this state at the CR and fails at "b".
            case State::EatCrNl:
                if (nl) return std::nullopt;
                if (c == kEol) {
                    state = State::StartRecord;
                    return std::nullopt;
                }
                return csv_failure(dialect.newline_hint ? "new-line character seen in unquoted field - do you need "
                                                          "to open the file with newline=''?"
                                                        : "new-line character seen in unquoted field");
        }
        return std::nullopt;
    }

    // Reads as many source lines as one record needs. Gives a row, nothing at the end of the
    // input, or a failure.
    std::expected<std::optional<CsvRow>, Failure> next() {
        fields.clear();
        field.clear();
        field_len = 0;
        state = State::StartRecord;
        for (;;) {
            auto got = next_line();
            if (!got) return std::unexpected(got.error());
            if (!*got) {
                // The input ended while a record was open, which happens inside a quoted field.
                // The dialect decides whether that is an error or the field simply ends there.
                if (field_len != 0 || state == State::InQuoted) {
                    if (dialect.unclosed_quote_fails) return std::unexpected(csv_failure("unexpected end of data"));
                    save_field();  // the end of the input ends the quoted field
                    return std::optional<CsvRow>(std::move(fields));
                }
                return std::optional<CsvRow>();
            }
            // Counts source lines, not records: a record with a quoted field over three lines
            // raises it by three.
            ++line_num;
            const std::string_view l(line);
            for (std::size_t i = 0; i < l.size();) {
                char32_t c;
                std::size_t len = 1;
                if (static_cast<unsigned char>(l[i]) < 0x80) {
                    c = static_cast<unsigned char>(l[i]);
                } else {
                    utf8::Decoded d = utf8::decode(l, i);
                    c = d.cp;
                    len = d.len;
                }
                if (auto f = process(c, l.substr(i, len))) return std::unexpected(*f);
                i += len;
            }
            // Tells the parser that the line is over even where the last line has no line end, so
            // that its final field is saved.
            if (auto f = process(kEol, {})) return std::unexpected(*f);
            // Any other state at this point means an open quoted field, and the loop goes on with
            // the next line.
            if (state == State::StartRecord) return std::optional<CsvRow>(std::move(fields));
        }
    }
};

CsvReader::CsvReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

std::expected<CsvReader, CsvReader::Failure> CsvReader::open(const std::string& filename, const CsvOptions& opts) {
    auto impl = std::make_unique<Impl>();
    auto line_end = csv_line_end(opts.newline);
    if (!line_end) return std::unexpected(Failure{Failure::Kind::Other, "illegal newline value: " + *opts.newline});
    impl->dialect.line_end = *line_end;
    // Opened before the delimiter and the quote character are checked, so a missing file is
    // reported ahead of a bad option, but after an illegal newline value.
    if (fs::Err e = impl->file.open(filename, false)) return std::unexpected(Impl::os_failure(e));
    auto one_char = [](const std::string& s, const char* name, char32_t& out) -> std::optional<Failure> {
        // Length alone is not enough, since a single invalid byte could also count as one
        // character. After this check decoding at 0 yields the whole string.
        if (utf8::length(s) != 1 || !utf8::is_valid(s))
            return Failure{Failure::Kind::Other, std::string("\"") + name + "\" must be a 1-character string"};
        out = utf8::decode(s, 0).cp;
        return std::nullopt;
    };
    if (auto f = one_char(opts.delimiter, "delimiter", impl->dialect.delimiter)) return std::unexpected(*f);
    if (auto f = one_char(opts.quotechar, "quotechar", impl->dialect.quotechar)) return std::unexpected(*f);
    return CsvReader(std::move(impl));
}

std::expected<CsvReader, CsvReader::Failure> CsvReader::open(const std::string& filename, const CsvDialect& dialect,
                                                             LineDecoder decode) {
    auto impl = std::make_unique<Impl>();
    // The dialect is taken as given; the checks of the other overload do not apply here.
    impl->dialect = dialect;
    impl->decode = std::move(decode);
    if (fs::Err e = impl->file.open(filename, false)) return std::unexpected(Impl::os_failure(e));
    return CsvReader(std::move(impl));
}

std::expected<std::optional<CsvRow>, CsvReader::Failure> CsvReader::next() { return impl_->next(); }

std::int64_t CsvReader::line_num() const { return impl_->line_num; }

namespace {

// line is text, so that callers can pass "unknown" while there is no line yet. It appears just in
// the message for CSV errors.
std::string csv_message(const CsvReader::Failure& f, const std::string& filename, const std::string& line) {
    switch (f.kind) {
        case CsvReader::Failure::Kind::Csv:
            return "CSV error in file " + filename + ", line " + line + ": " + f.text;
        case CsvReader::Failure::Kind::Os:
            return "I/O error \"" + f.text + "\" while opening or reading " + filename;
        case CsvReader::Failure::Kind::Other:
            break;
    }
    return "Unknown error opening or reading " + filename + ": " + f.text;
}

// A row without fields is blank too, as the loop finds nothing to object to.
bool blank_row(const CsvRow& row) {
    for (const std::string& v : row)
        if (!utf8::strip(v).empty()) return false;
    return true;
}

// A value that is missing ("None") or a list of surplus values is never
// blank.
bool blank_record(const CsvRecord& rec) {
    if (rec.rest) return false;
    for (const auto& [name, v] : rec.fields)
        if (!v || !utf8::strip(*v).empty()) return false;
    return true;
}

}  // namespace

Result<std::vector<CsvRow>> read_csv(const std::string& filename, const CsvOptions& opts) {
    auto reader = CsvReader::open(filename, opts);
    if (!reader) return fail(csv_message(reader.error(), filename, "unknown"));
    std::vector<CsvRow> rows;
    for (;;) {
        auto row = reader->next();
        // The first failure ends the reading, and the rows gathered so far are discarded with it.
        if (!row) return fail(csv_message(row.error(), filename, std::to_string(reader->line_num())));
        if (!*row) break;
        if (opts.skip_empty_rows && blank_row(**row)) continue;
        rows.push_back(std::move(**row));
    }
    return rows;
}

// The first row gives the names, and the later ones become records keyed by them. A file without
// any row gives an empty list, not an error.
Result<std::vector<CsvRecord>> read_csv_dict(const std::string& filename, const CsvOptions& opts) {
    auto reader = CsvReader::open(filename, opts);
    if (!reader) return fail(csv_message(reader.error(), filename, "unknown"));
    // The line count as of the last row handed out (rows without fields
    // that are passed over do not move it).
    std::int64_t line = 0;
    auto failed = [&](const CsvReader::Failure& f) { return fail(csv_message(f, filename, std::to_string(line))); };
    std::vector<CsvRecord> records;
    auto header = reader->next();
    if (!header) return failed(header.error());
    line = reader->line_num();
    // A header line without fields is still a row, so it does not end here: names is then empty,
    // and the values of later rows all land in rest.
    if (!*header) return records;
    const CsvRow names = std::move(**header);
    for (;;) {
        auto row = reader->next();
        if (!row) return failed(row.error());
        line = reader->line_num();
        // Rows without fields are passed over here whatever skip_empty_rows says. That option
        // concerns rows that have fields, but blank ones.
        while (*row && (*row)->empty()) {
            row = reader->next();
            if (!row) return failed(row.error());
        }
        if (!*row) break;
        CsvRow& values = **row;
        CsvRecord rec;
        // Missing values are stored as "no value", distinct from an empty string. A name that
        // occurs twice in the header keeps the value of its last column.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i < values.size())
                rec.fields.insert_or_assign(names[i], values[i]);
            else
                rec.fields.insert_or_assign(names[i], std::nullopt);
        }
        // With two names and four values, the last two go to rest. Without surplus rest stays
        // unset, which blank_record relies on.
        if (values.size() > names.size())
            rec.rest.emplace(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(names.size())),
                             std::make_move_iterator(values.end()));
        if (opts.skip_empty_rows && blank_record(rec)) continue;
        records.push_back(std::move(rec));
    }
    return records;
}

// ---- Environment files and directory walk -------------------------------------------

Result<EnvMap> read_env(const std::string& filename, const ReadEnvOptions& opts) {
    auto stream = open_for_read(filename, false, opts.allowed_roots, opts.nofollow);
    if (!stream) return fail(stream.error());
    auto text = stream->read();
    if (!text) return fail(text.error());
    // An empty separator would be found at position 0 of each line and give empty names. It is
    // checked after reading, so a read failure is reported first.
    if (opts.delimiter.empty()) return fail("Unknown error opening or reading " + filename + ": empty separator");
    EnvMap env;
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string line = utf8::strip(rest.substr(0, nl));
        // The last line may lack its newline; then everything left is removed and the loop ends.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line[0] == '#') continue;
        // Lines written for a shell are accepted. The prefix is removed once, and what remains is
        // stripped again when the name is cut out.
        if (line.starts_with("export ")) line.erase(0, 7);
        // The first delimiter splits the line, so with "=" the line A=b=c gives the name A and the
        // value b=c. Lines without a delimiter are ignored.
        std::size_t at = line.find(opts.delimiter);
        if (at == std::string::npos) continue;
        std::string name = utf8::strip(std::string_view(line).substr(0, at));
        std::string value = utf8::strip(std::string_view(line).substr(at + opts.delimiter.size()));
        std::size_t b = value.find_first_not_of("'\"");
        // Removes any run of either quote from both ends, paired or not, and leaves inner ones
        // alone: "it's" in double quotes gives it's. A value of quotes alone becomes empty.
        value = b == std::string::npos ? std::string() : value.substr(b, value.find_last_not_of("'\"") - b + 1);
        // When a name appears more than once, the last line wins.
        env.insert_or_assign(name, std::move(value));
    }
    return env;
}

// Lists the files below path, those of a directory before those of its subdirectories. Directories
// themselves are not returned. The patterns are applied to files alone, so a directory that
// matches the exclude pattern is still entered.
std::vector<std::string> walk_directory(const std::string& path, const WalkOptions& opts) {
    std::optional<Regex> exclude, include;
    if (!opts.exclude_pattern.empty()) exclude = Regex::compile(opts.exclude_pattern, Regex::kCaseless);
    if (!opts.include_pattern.empty()) include = Regex::compile(opts.include_pattern, Regex::kCaseless);
    std::vector<std::string> out;
    if (path.empty() || path.find('\0') != std::string::npos) return out;
    const PathFlavour fl = native_flavour();
    struct Dir {
        std::string full, rel;
    };
    // An explicit stack replaces recursion, so the depth of the tree does not use up the call
    // stack.
    std::vector<Dir> stack{{path, ""}};
    while (!stack.empty()) {
        Dir dir = std::move(stack.back());
        stack.pop_back();
        struct Entry {
            std::string name;
            bool is_dir;
        };
        std::vector<Entry> entries;
        // Statuses by the whole path that is handed out.
        auto each = [&](const fs::DirEntry& e) {
            const std::string_view name = e.name;
            fs::Kind kind = e.kind;
            std::string child = join(dir.full, name, fl);
            bool is_dir = false, skip = false;
            FileStatus st;
            // The listing did not tell the type, so the entry's own status is read. If that fails
            // too, the entry is treated as a file.
            if (kind == fs::Kind::Unknown && fs::query_status(child, false, st) == 0) {
                if (st.is_dir())
                    kind = fs::Kind::Dir;
                else if (st.is_link())
                    kind = fs::Kind::Link;
            }
            if (kind == fs::Kind::Dir)
                is_dir = true;
            else if (kind == fs::Kind::Link)  // a link to a directory: neither entered nor listed
                skip = fs::query_status(child, true, st) == 0 && st.is_dir();
            // A dangling link is not skipped: it does not lead to a directory, so it is listed
            // like a file.
            if (!skip) entries.push_back({std::string(name), is_dir});
        };
        // A directory that cannot be listed to its end is passed over whole.
        if (fs::list_directory(dir.full, each) != 0) continue;
        std::vector<Dir> subdirs;
        for (Entry& e : entries) {
            std::string full = join(dir.full, e.name, fl);
            std::string rel = join(dir.rel, e.name, fl);
            if (e.is_dir) {
                subdirs.push_back({std::move(full), std::move(rel)});
                continue;
            }
            // Both patterns see the full path even when relative paths are returned, and exclude
            // is asked first, so it wins where both match.
            if (exclude && exclude->match(full)) continue;
            if (include && !include->match(full)) continue;
            out.push_back(opts.relative ? std::move(rel) : std::move(full));
        }
        // Pushed in reverse, because the stack gives back the last one first; this way
        // subdirectories are visited in listing order.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
    return out;
}

// ---- Block devices, mounts and packages -----------------------------------------------

namespace {

// Unlike is_symlink this does not throw on a bad path. The paths it is given are built from system
// files, and such a one simply counts as no link.
bool is_link_path(const std::string& path) {
    FileStatus st;
    return fs::query_status(path, false, st) == 0 && st.is_link();
}

// The device and mount point of a mounts line; nothing for a line without
// a mount point, which no kernel writes.
std::optional<std::pair<std::string, std::string>> mount_fields(const std::string& line) {
    std::vector<std::string> f = utf8::fields(line);
    if (f.size() < 2) return std::nullopt;
    return std::pair{std::move(f[0]), std::move(f[1])};
}

}  // namespace

namespace detail {

// Finds the /dev/mapper path of a kernel block device such as dm-0, or an empty string when it is
// not a mapper device. root is put before the paths that are read, but not before the path that is
// returned.
std::string bd2dmd(const std::string& device, const std::string& root) {
    if (platform::kWindows) return "";
    std::string_view kernel_name = path::last_component(device, PathFlavour::Posix);
    auto name = read_file(root + "/sys/class/block/" + std::string(kernel_name) + "/dm/name");
    if (!name || name->empty()) return "";
    std::string dmd = "/dev/mapper/" + utf8::strip(*name);
    // The name file alone does not prove that the node exists, so the link must be present as
    // well.
    return is_link_path(root + dmd) ? dmd : "";
}

std::vector<BlockDevice> get_block_devices(const std::string& root) {
    if (platform::kWindows) return {};
    auto stats = read_file(root + "/proc/diskstats");
    if (!stats) return {};
    // From device to its mount points, joined by spaces: a device mounted on /a and /b maps to "/a
    // /b".
    std::unordered_map<std::string, std::string> mounts;
    if (auto table = read_file(root + "/proc/mounts")) {
        for (const std::string& line : utf8::lines(*table)) {
            if (!line.starts_with("/dev/")) continue;
            auto fields = mount_fields(line);
            if (!fields) continue;
            auto& [device, mp] = *fields;
            auto [it, fresh] = mounts.try_emplace(device, mp);
            if (!fresh) it->second += " " + mp;
        }
    }
    std::vector<BlockDevice> out;
    for (const std::string& line : utf8::lines(*stats)) {
        std::vector<std::string> f = utf8::fields(line);
        if (f.size() < 3) continue;
        // A diskstats line starts with the major and minor numbers; the device name is the third
        // field.
        const std::string& name = f[2];
        bool pseudo = false;
        for (const char* prefix : PSEUDO_DEVICE_PREFIXES) pseudo = pseudo || name.starts_with(prefix);
        if (pseudo) continue;
        BlockDevice d;
        d.bd = "/dev/" + name;
        d.dmd = bd2dmd(name, root);
        // The mounts table may name a device by its kernel node or its mapper path, so both are
        // looked up, the kernel node first.
        if (auto it = mounts.find(d.bd); it != mounts.end())
            d.mp = it->second;
        else if (auto dit = d.dmd.empty() ? mounts.end() : mounts.find(d.dmd); dit != mounts.end())
            d.mp = dit->second;
        out.push_back(std::move(d));
    }
    return out;
}

// Starts from the mounts, not from the disks: a device that is not mounted does not appear, and
// one mounted several times appears once with its mount points joined.
std::vector<BlockDevice> get_real_disks(const std::string& root) {
    if (platform::kWindows) return {};
    auto table = read_file(root + "/proc/mounts");
    if (!table) return {};
    std::vector<BlockDevice> out;
    // Maps a device to its position in out. Positions stay valid when the vector grows, unlike
    // pointers.
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string& line : utf8::lines(*table)) {
        if (!line.starts_with("/dev/") || line.starts_with("/dev/loop")) continue;
        auto fields = mount_fields(line);
        if (!fields) continue;
        auto& [device, mp] = *fields;
        BlockDevice d;
        if (device.starts_with("/dev/mapper/")) {
            d.dmd = device;
            // A mapper entry needs its kernel node, and a kernel node its mapper name, so udevadm
            // is asked for whichever half the mounts line lacks.
            d.bd = udevadm(device, "DEVNAME");
        } else {
            d.bd = device;
            std::string name = udevadm(device, "DM_NAME");
            if (!name.empty()) d.dmd = "/dev/mapper/" + name;
        }
        // A mapper device whose node udevadm did not name (no udevadm in a
        // container) is told apart by its mapper path, not merged under "".
        auto [it, fresh] = index.try_emplace(d.bd.empty() ? device : d.bd, out.size());
        if (fresh) {
            d.mp = mp;
            out.push_back(std::move(d));
        } else {
            out[it->second].mp += " " + mp;
        }
    }
    return out;
}

// Rounds by way of decimal text, which works from the exact binary value and not from a multiplied
// copy with its own error. 2.675 to two places gives 2.67, since the stored number lies slightly
// below 2.675.
double round_decimals(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // The largest double has 309 digits before the point, which leaves room for ordinary
    // precision. If the text does not fit, the value is returned unrounded.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return value;
    double out = value;
    std::from_chars(buf, r.ptr, out);
    return out;
}

std::optional<InodeUsage> inode_usage(std::int64_t total, std::int64_t free) {
    // Some file systems report no inode total; there is no percentage then, and the division below
    // would be by zero.
    if (total == 0) return std::nullopt;
    InodeUsage u;
    u.total = total;
    u.free = free;
    u.used = total - free;
    // With a total of 1000 and 250 free, 750 are used and percent is 75.0.
    u.percent = round_decimals(static_cast<double>(u.used) / static_cast<double>(total) * 100, 1);
    return u;
}

std::string dpkg_search_arg(const std::string& path, const std::string& cwd) {
    std::string p = path;
    // An absolute path is passed on as written, without normalising, and a relative one stays so
    // when the working directory is unknown.
    if (!p.empty() && p[0] != '/' && !cwd.empty()) p = abspath(path, cwd, PathFlavour::Posix);
    std::string out;
    out.reserve(p.size());
    for (char c : p) {
        // A backslash takes away the special meaning of the next character. With "/opt/a" as cwd,
        // "b*.txt" becomes "/opt/a/b\*.txt".
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace detail

std::string bd2dmd(const std::string& device) { return detail::bd2dmd(device, ""); }

std::vector<BlockDevice> get_block_devices() { return detail::get_block_devices(""); }

std::vector<BlockDevice> get_real_disks() { return detail::get_real_disks(""); }

// Asks the udevadm command for one property of a device. An empty string stands for any kind of
// failure: no such device, no command, or no such property.
std::string udevadm(const std::string& device, const std::string& property) {
    if (device.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::optional<std::string> resolved = fs::real_path(device);
    // Names under /dev/mapper are usually links, so the resolved path is used, and it has to
    // remain below /dev/ before it is handed to the command.
    if (!resolved || !resolved->starts_with("/dev/")) return "";
    // All properties, the wanted one picked out here: older versions of the
    // command have no --property option.
    auto r = shell::shell_exec(std::vector<std::string>{"udevadm", "info", "--query=property", "--name=" + *resolved});
    if (!r) return "";
    for (const std::string& line : utf8::lines(utf8::strip(r->stdout_text))) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The whole key must be equal, and the split is at the first "=", so a value may contain
        // further ones.
        if (std::string_view(line).substr(0, eq) == property) return line.substr(eq + 1);
    }
    return "";
}

Result<std::optional<InodeUsage>> get_inode_usage(const std::string& mount) {
    if (!fs::has_statvfs()) return fail("statvfs() is not available on this platform");
    if (mount.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    fs::InodeCounts c;
    if (fs::Err e = fs::inode_counts(mount, c))
        return fail("I/O error \"" + fs::error_text(e) + "\" while reading inodes of " + mount);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The platform counts are unsigned and the result is signed. The check stands before the
    // casts, which would otherwise turn a huge count into a negative number.
    if (c.total > max || c.free > max) throw OverflowError("inode count out of range for " + mount);
    // The inner value is empty for a file system without an inode total, which is a success and
    // not an error.
    return detail::inode_usage(static_cast<std::int64_t>(c.total), static_cast<std::int64_t>(c.free));
}

std::string get_package(const std::string& path) {
    if (path.empty()) return "";
    // A tool would read a leading "-" as one of its options.
    if (!shell::safe_cli_value(Value(path), "path")) return "";
    std::vector<std::string> argv;
    bool dpkg = false;
    // rpm is asked first and dpkg just where rpm is not installed. Without either, the package is
    // unknown and the result is empty.
    if (shell::which("rpm")) {
        argv = {"rpm", "--query", "--file", path};
    } else if (shell::which("dpkg")) {
        // dpkg reads its argument as a pattern: a relative path would match
        // as a substring anywhere, and "*", "?", "[" and "\" as wildcards.
        argv = {"dpkg", "--search", detail::dpkg_search_arg(path, fs::current_dir().value_or(""))};
        dpkg = true;
    } else {
        return "";
    }
    auto r = shell::shell_exec(argv);
    // A path that no package owns normally ends here: the tools then report through the exit code,
    // and what they print on standard output must not be taken for a name.
    if (!r || r->exit_code != 0 || utf8::strip(r->stdout_text).empty()) return "";
    std::vector<std::string> lines = utf8::lines(r->stdout_text);
    std::size_t first = 0;
    // dpkg names the diversions of a path before its owner.
    if (dpkg)
        while (first < lines.size() &&
               (lines[first].starts_with("diversion by ") || lines[first].starts_with("local diversion ")))
            ++first;
    // Output that holds diversion lines alone names no owner.
    if (first >= lines.size()) return "";
    const std::string& line = lines[first];
    // dpkg prints "coreutils: /bin/ls", of which the part before the colon is kept. In a line
    // without a colon find gives npos, and the whole line is returned.
    return utf8::strip(std::string_view(line).substr(0, line.find(':')));
}

// ---- Path abbreviation --------------------------------------------------------------

std::string shorten_path(const std::string& path, const ShortenPathOptions& opts) {
    if (path.empty() || path.find('/') == std::string::npos) return path;
    // The length is counted in characters, not bytes. A path that already fits is returned
    // unchanged, without abbreviating its directories.
    if (opts.max_len && static_cast<std::int64_t>(utf8::length(path)) <= *opts.max_len) return path;
    std::size_t last = path.rfind('/');
    std::string_view head(path.data(), last);
    std::string result;
    std::size_t i = 0;
    // Reduces each directory to its first character and keeps the last name whole:
    // "/usr/local/bin/x" becomes "/u/l/b/x". An empty part, as before a leading slash, adds
    // nothing but its slash, so an absolute path stays absolute.
    for (;;) {
        std::size_t j = head.find('/', i);
        std::string_view part = head.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (!part.empty()) result += utf8::substr(part, 0, 1);
        if (j == std::string_view::npos) break;
        result += '/';
        i = j + 1;
    }
    result += '/';
    result.append(path, last + 1);
    // The abbreviated path can still be longer than max_len; it is cut to that length just when
    // truncate is set.
    if (opts.max_len && opts.truncate) result = txt::shorten(result, *opts.max_len);
    return result;
}

void init() {}

}  // namespace lib::disk
