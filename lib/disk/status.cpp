// lib.disk: the status queries (stat, is_symlink, dir_exists, file_exists,
// get_owner).
#include <cstdint>
#include <optional>
#include <string>

#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/platform/fs.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

// The status, or nothing; an argument the system cannot take raises.
std::optional<FileStatus> status_or_raise(const std::string& path, bool follow) {
    fs::SysResult<FileStatus> s = fs::query_status(path, follow);
    if (s) return *s;
    if (s.error().is_value_error()) throw ValueError(s.error().text());
    return std::nullopt;
}

}  // namespace

std::optional<FileStatus> stat(const std::string& file) { return status_or_raise(file, true); }

bool is_symlink(const std::string& path) {
    std::optional<FileStatus> s = status_or_raise(path, false);
    return s && s->is_link();
}

bool dir_exists(const std::string& path) {
    fs::SysResult<FileStatus> s = fs::query_status(path, true);
    return s && s->is_dir();
}

bool file_exists(const std::string& path, bool allow_empty) {
    fs::SysResult<FileStatus> s = fs::query_status(path, true);
    if (!s || !s->is_regular()) return false;
    if (allow_empty) return true;
    s = fs::query_status(path, true);
    if (!s) throw OSError(s.error().code(), path);
    return s->st_size > 0;
}

std::int64_t get_owner(const std::string& file) {
    std::optional<FileStatus> s = status_or_raise(file, true);
    return s ? s->st_uid : -1;
}

}  // namespace lib::disk
