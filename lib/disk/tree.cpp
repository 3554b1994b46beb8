// lib.disk: directory trees, copied whole and walked for their files.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/fs.h"
#include "lib/regex.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using detail::mkdir_parents;
using path::join;

// The text of an OS error as the error itself reads: "[Errno 2] No such file
// or directory: 'path'".
std::string os_error_text(fs::SysError e, const std::string& path) {
    if (e.is_value_error()) return e.text();
    return "[Errno " + std::to_string(e.code()) + "] " + e.text() + ": '" + path + "'";
}

struct CopyFailure {
    std::string src, dst, reason;
};

class TreeCopier {
public:
    std::vector<CopyFailure> failures;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
    std::pair<std::uint64_t, std::uint64_t> dest_id{~0ull, ~0ull};
    PathFlavour fl = native_flavour();

    // src is a directory that can be listed; dst exists.
    void copy_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& entries) {
        for (const std::string& name : entries) {
            std::string s = join(src, name, fl), d = join(dst, name, fl);
            fs::SysResult<FileStatus> st = fs::query_status(s, true);
            if (!st) {
                failures.push_back({s, d, os_error_text(st.error(), s)});
                continue;
            }
            if (st->is_dir()) {
                std::pair<std::uint64_t, std::uint64_t> id{st->st_dev, st->st_ino};
                if (id == dest_id) continue;  // the copy itself, made inside its source
                if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
                    failures.push_back({s, d, "links back to a directory that is being copied"});
                    continue;
                }
                copy_subdir(s, d, id);
            } else if (fs::SysResult<void> c = fs::copy_file(s, d); !c) {
                failures.push_back({s, d, os_error_text(c.error(), s)});
            }
        }
        if (fs::SysResult<void> m = fs::copy_dir_metadata(src, dst); !m)
            failures.push_back({src, dst, os_error_text(m.error(), dst)});
    }

    // The names in dir.
    static fs::SysResult<void> list(const std::string& dir, std::vector<std::string>& entries) {
        auto each = [&](const fs::DirEntry& e) { entries.emplace_back(e.name); };
        return fs::list_directory(dir, each);
    }

private:
    void copy_subdir(const std::string& s, const std::string& d, std::pair<std::uint64_t, std::uint64_t> id) {
        std::vector<std::string> entries;
        if (fs::SysResult<void> l = list(s, entries); !l) {
            failures.push_back({s, d, os_error_text(l.error(), s)});
            return;
        }
        if (fs::SysResult<void> m = fs::make_dir(d, 0777); !m) {
            failures.push_back({s, d, os_error_text(m.error(), d)});
            return;
        }
        stack.push_back(id);
        copy_tree(s, d, entries);
        stack.pop_back();
    }
};

}  // namespace

Result<void> copy_dir(const std::string& src, const std::string& dst) {
    const std::string head = "Error copying directory " + src + " to " + dst + ": ";
    fs::SysResult<FileStatus> st = fs::query_status(src, true);
    if (!st) return fail(head + os_error_text(st.error(), src));
    if (!st->is_dir()) return fail(head + os_error_text(fs::SysError::not_dir(), src));
    TreeCopier copier;
    std::vector<std::string> entries;
    if (fs::SysResult<void> l = TreeCopier::list(src, entries); !l) return fail(head + os_error_text(l.error(), src));
    if (fs::query_status(dst, false)) return fail(head + os_error_text(fs::SysError::exists(), dst));
    if (fs::SysResult<void> m = mkdir_parents(dst, 0777, false, copier.fl); !m)
        return fail(head + os_error_text(m.error(), dst));
    if (fs::SysResult<FileStatus> made = fs::query_status(dst, true)) copier.dest_id = {made->st_dev, made->st_ino};
    copier.stack.push_back({st->st_dev, st->st_ino});
    copier.copy_tree(src, dst, entries);
    if (copier.failures.empty()) return {};
    std::string text;
    for (const CopyFailure& f : copier.failures) {
        if (!text.empty()) text += "; ";
        text += f.src + " -> " + f.dst + ": " + f.reason;
    }
    return fail(head + text);
}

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
            if (kind == fs::Kind::Unknown) {
                if (fs::SysResult<FileStatus> own = fs::query_status(child, false)) {
                    if (own->is_dir())
                        kind = fs::Kind::Dir;
                    else if (own->is_link())
                        kind = fs::Kind::Link;
                }
            }
            if (kind == fs::Kind::Dir) {
                is_dir = true;
            } else if (kind == fs::Kind::Link) {  // a link to a directory: neither entered nor listed
                fs::SysResult<FileStatus> st = fs::query_status(child, true);
                skip = st && st->is_dir();
            }
            if (!skip) entries.push_back({std::string(name), is_dir});
        };
        // A directory that cannot be listed to its end is passed over whole.
        if (!fs::list_directory(dir.full, each)) continue;
        std::vector<Dir> subdirs;
        for (Entry& e : entries) {
            std::string full = join(dir.full, e.name, fl);
            std::string rel = join(dir.rel, e.name, fl);
            if (e.is_dir) {
                subdirs.push_back({std::move(full), std::move(rel)});
                continue;
            }
            if (exclude && exclude->match(full)) continue;
            if (include && !include->match(full)) continue;
            out.push_back(opts.relative ? std::move(rel) : std::move(full));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
    return out;
}

}  // namespace lib::disk
