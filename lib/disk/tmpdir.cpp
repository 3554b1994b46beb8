// lib.disk: the temporary directory, found once, and absolute paths by text.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/environ.h"
#include "lib/platform/fs.h"
#include "lib/platform/os.h"
#include "lib/platform/user.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using path::is_sep;
using path::separator;
using path::windows_prefix_len;

}  // namespace

namespace detail {

std::string abspath(const std::string& path, const std::string& cwd, PathFlavour fl) {
    std::string p = path;
    std::string_view sv(p);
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
        prefix = i == 2 ? "//" : (i > 0 ? "/" : "");
    }
    std::vector<std::string_view> comps;
    for (std::string_view c : path::components(v.substr(i), fl)) {
        if (c == "..") {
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

std::vector<std::string> tmpdir_candidates() {
    std::vector<std::string> c;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        auto v = platform::get_env(var);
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
        if (fs::SysResult<void> p = fs::probe_writable_dir(dir); !p) {
            found.passed_over.push_back({std::move(dir), p.error().text()});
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

}  // namespace lib::disk
