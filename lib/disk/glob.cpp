// lib.disk: glob patterns, the walk that lists their matches (with their
// statuses where asked) and the byte order of the matches.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/disk.h"
#include "lib/path.h"
#include "lib/platform/fs.h"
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

}  // namespace

namespace detail {

namespace {

// A compiled segment of a glob pattern.
struct Matcher {
    enum class T : unsigned char { Lit, Any, Star, Set };
    struct Tok {
        T t;
        bool neg = false;
        char32_t c = 0;
        std::uint32_t first = 0, count = 0;  // ranges of a set
    };
    std::vector<Tok> toks;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool ignore_case = false;

    // A byte that starts no valid sequence stands for itself, outside Unicode.
    static char32_t cp_at(std::string_view s, std::size_t i, std::size_t& len) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            len = 1;
            return static_cast<unsigned char>(s[i]);
        }
        utf8::Decoded d = utf8::decode(s, i);
        len = d.len;
        if (d.cp == utf8::kInvalid) return 0x110000 + static_cast<unsigned char>(s[i]);
        return d.cp;
    }

    char32_t fold(char32_t c) const { return ignore_case && c < 0x110000 ? unicode::to_lower(c) : c; }

    void compile(std::string_view pat, bool icase) {
        ignore_case = icase;
        std::vector<char32_t> p;
        for (std::size_t i = 0, len = 0; i < pat.size(); i += len) p.push_back(fold(cp_at(pat, i, len)));
        std::size_t n = p.size();
        for (std::size_t i = 0; i < n;) {
            char32_t c = p[i++];
            if (c == '*') {
                if (toks.empty() || toks.back().t != T::Star) toks.push_back({T::Star});
            } else if (c == '?') {
                toks.push_back({T::Any});
            } else if (c == '[') {
                std::size_t j = i;
                if (j < n && p[j] == '!') ++j;
                if (j < n && p[j] == ']') ++j;
                while (j < n && p[j] != ']') ++j;
                if (j >= n) {
                    toks.push_back({T::Lit, false, '['});  // unclosed: a literal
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
                    if (k + 2 < j && p[k + 1] == '-') {
                        ranges.emplace_back(p[k], p[k + 2]);
                        k += 3;
                    } else {
                        ranges.emplace_back(p[k], p[k]);
                        ++k;
                    }
                }
                t.count = static_cast<std::uint32_t>(ranges.size()) - t.first;
                toks.push_back(t);
                i = j + 1;
            } else {
                toks.push_back({T::Lit, false, c});
            }
        }
    }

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
        std::size_t ti = 0, ni = 0;
        std::size_t star_t = std::string::npos, star_n = 0;
        while (ni < name.size()) {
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
            if (star_t == std::string::npos) return false;
            ti = star_t + 1;
            cp_at(name, star_n, len);
            star_n += len;
            ni = star_n;
        }
        while (ti < toks.size() && toks[ti].t == T::Star) ++ti;
        return ti == toks.size();
    }
};

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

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
            std::optional<FileStatus> st = dir_status(path);
            if (!st) return;
            // The starting directory itself, written with a separator.
            if (last && !path.empty())
                emit_path(ends_with_sep(path, fl_) || is_bare_drive(path, fl_) ? path : path + separator(fl_));
            push_walk({links, path, i + 1, *st});
        } else if (seg.magic) {
            bool hidden_ok = !seg.text.empty() && seg.text[0] == '.';
            if (!need_dir) {
                auto want = [&](const fs::DirEntry& e) {
                    return (hidden_ok || e.name[0] != '.') && seg.m.match(e.name);
                };
                if (with_status_) {
                    // The statuses of a large directory are read side by side.
                    auto each = [&](const fs::DirEntry& e, const FileStatus* st) { add(join(path, e.name, fl_), st); };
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
                bool link = false;
                if (i < last_doublestar_) {
                    fs::SysResult<FileStatus> own = fs::query_status(child, false);
                    link = own && own->is_link();
                }
                expand(child, i + 1, links + link);
                return;
            }
            if (!need_dir) {
                if (fs::query_status(child, false)) emit_path(std::move(child));
            } else if (std::optional<FileStatus> st = dir_status(child)) {
                emit_entry(std::move(child), &*st);  // the followed status, as emit_path would read it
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
    // Runs a listing (list gives the listing's result); whether it reached
    // its end. When it did not, the matches it yielded, the last ones kept
    // (no other listing runs meanwhile), are taken back.
    template <class List>
    bool whole_listing(List list) {
        const std::size_t before = kept_;
        if (list()) return true;
        if (kept_ > before) (*withdraw)(kept_ - before);
        kept_ = before;
        return false;
    }
    // A result found by its path.
    void emit_path(std::string path) {
        if (!with_status_ || path.empty()) return add(std::move(path), nullptr);
        fs::SysResult<FileStatus> st = fs::query_status(path, true);
        add(std::move(path), st ? &*st : nullptr);
    }
    // A result found in a listing: its status relative to the directory.
    void emit_entry(std::string path, const fs::DirEntry& e) {
        if (!with_status_) return add(std::move(path), nullptr);
        fs::SysResult<FileStatus> st = e.status(true);
        add(std::move(path), st ? &*st : nullptr);
    }
    void emit_entry(std::string path, const FileStatus* st) { add(std::move(path), with_status_ ? st : nullptr); }

    // The status of a directory (links followed); nothing for anything else.
    static std::optional<FileStatus> dir_status(const std::string& path) {
        fs::SysResult<FileStatus> st = fs::query_status(path.empty() ? "." : path, true);
        if (st && st->is_dir()) return *st;
        return std::nullopt;
    }

    // What a listed entry is: a directory (links followed; its status in st
    // unless the listing told it and no status is asked for) reached through
    // a link or not.
    struct EntryKind {
        bool dir = false;
        bool link = false;
        bool has_status = false;
    };
    static EntryKind entry_dir(const fs::DirEntry& e, FileStatus& st, bool want_status) {
        if (e.kind == fs::Kind::Other) return {};
        if (e.kind == fs::Kind::Dir && !want_status) return {true, false, false};
        bool link = e.kind == fs::Kind::Link;
        if (e.kind == fs::Kind::Unknown) {
            fs::SysResult<FileStatus> own = e.status(false);
            if (!own) return {};
            link = own->is_link();
        }
        fs::SysResult<FileStatus> followed = e.status(true);
        if (!followed) return {};
        st = *followed;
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
        const bool followed = ends_with_sep(pat, fl);
        fs::SysResult<FileStatus> st = fs::query_status(pattern, followed);
        if (!st || (followed && !st->is_dir())) return;
        GlobMatch one{pattern, std::nullopt};
        if (with_status) {
            if (!followed) st = fs::query_status(pattern, true);
            if (st) one.status = *st;
        }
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
    const std::vector<std::uint32_t> order = path::byte_order(paths);
    std::vector<GlobMatch> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t k : order) sorted.push_back(std::move(found[k]));
    return sorted;
}

}  // namespace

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

}  // namespace lib::disk
