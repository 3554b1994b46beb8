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

[[noreturn]] void raise_value_error(fs::Err e) { throw ValueError(fs::error_text(e)); }

}  // namespace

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
    if (fs::Err e = fs::query_status(path, false, s)) {
        if (fs::is_value_error(e)) raise_value_error(e);
        return false;
    }
    return s.is_link();
}

bool dir_exists(const std::string& path) {
    FileStatus s;
    return fs::query_status(path, true, s) == 0 && s.is_dir();
}

bool file_exists(const std::string& path, bool allow_empty) {
    FileStatus s;
    if (fs::query_status(path, true, s) != 0 || !s.is_regular()) return false;
    if (allow_empty) return true;
    if (fs::Err e = fs::query_status(path, true, s)) throw OSError(e, path);
    return s.st_size > 0;
}

std::int64_t get_owner(const std::string& file) {
    FileStatus s;
    if (fs::Err e = fs::query_status(file, true, s)) {
        if (fs::is_value_error(e)) raise_value_error(e);
        return -1;
    }
    return s.st_uid;
}

}  // namespace lib::disk
