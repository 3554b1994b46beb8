// lib.db_sqlite: where the database file lives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/disk.h"
#include "lib/platform/fs.h"
#include "lib/platform/user.h"

namespace lib::db_sqlite {

namespace {

using path::PathFlavour;

// A directory that is any one byte and a colon on Windows takes the name
// without a separator.
std::string join_path(std::string_view dir, std::string_view name, PathFlavour f) {
    return path::join(dir, name, f, path::Drive::Byte);
}

}  // namespace

namespace detail {

Result<std::string> get_db_dir(std::string_view path, PathFlavour flavour, std::optional<std::uint64_t> euid) {
    if (!euid) return std::string(path);
    std::string db_dir = join_path(path, USER_DIR_PREFIX + std::to_string(*euid), flavour);
    namespace fs = platform::fs;
    fs::SysResult<platform::FileStatus> st = fs::query_status(db_dir, false);
    if (st && st->is_link()) return fail("DB directory " + db_dir + " is a symlink, refusing to use it");
    // A directory that is there needs no creating, and its status was just
    // read as the checks below read it.
    if (!st || !st->is_dir()) {
        if (auto made = disk::make_dirs(db_dir, 0700); !made)
            return fail("Creating DB directory " + db_dir + " failed, Error: " + made.error());
        st = fs::query_status(db_dir, false);
        if (!st) return fail("Inspecting DB directory " + db_dir + " failed, Error: " + st.error().text());
    }
    if (!st->is_dir()) return fail("DB directory " + db_dir + " is not a directory, refusing to use it");
    if (static_cast<std::uint64_t>(st->st_uid) != *euid)
        return fail("DB directory " + db_dir + " has the wrong owner, refusing to use it");
    if (st->st_mode & 077) return fail("DB directory " + db_dir + " is too permissive, refusing to use it");
    return db_dir;
}

namespace {

// The directory below the base directory `base` that holds a database file
// `name` already, or nothing (no such file, or no per-user directory that
// may be used). Nothing is created.
std::optional<std::string> dir_holding_db(const std::string& base, const std::string& name, PathFlavour flavour,
                                          std::optional<std::uint64_t> euid) {
    namespace fs = platform::fs;
    std::string db_dir = base;
    if (euid) {
        db_dir = join_path(base, USER_DIR_PREFIX + std::to_string(*euid), flavour);
        fs::SysResult<platform::FileStatus> st = fs::query_status(db_dir, false);
        if (!st || !st->is_dir()) return std::nullopt;
    }
    if (!fs::query_status(join_path(db_dir, name, flavour), false)) return std::nullopt;
    return db_dir;
}

}  // namespace

Result<std::string> get_db_path(std::string_view path, std::string_view filename, PathFlavour flavour,
                                std::optional<std::uint64_t> euid) {
    disk::TmpdirFinding tmp;
    if (path.empty()) tmp = disk::find_tmpdir();
    std::string base = path.empty() ? tmp.dir : std::string(path);
    std::string name = filename.empty() ? std::string(DEFAULT_FILENAME) : std::string(filename);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos || !path::is_plain_name(name, flavour))
        return fail("Refusing unsafe database filename: " + quoted_text(name));
    // A temporary directory that has become unusable (a full or read-only
    // file system) is passed over by the discovery; a database kept below it
    // is not left behind without a word, for a new one in the next
    // directory. Where only the temporary directory itself refuses new
    // files, the database stays in use.
    for (const disk::PassedOverDir& skipped : tmp.passed_over) {
        auto held = dir_holding_db(skipped.dir, name, flavour, euid);
        if (!held) continue;
        std::string error = skipped.error;
        if (*held != skipped.dir) {
            platform::SysResult<void> probed = platform::fs::probe_writable_dir(*held);
            if (probed) {
                base = skipped.dir;
                break;
            }
            error = probed.error().text();
        }
        return fail("Cannot write to " + *held + ", the directory of the state database " + name + ": " + error);
    }
    auto dir = get_db_dir(base, flavour, euid);
    if (!dir) return fail(dir.error());
    return join_path(*dir, name, flavour);
}

}  // namespace detail

Result<std::string> get_db_dir(std::string_view path) {
    return detail::get_db_dir(path, path::native_flavour(), platform::effective_uid());
}

Result<std::string> get_db_path(std::string_view path, std::string_view filename) {
    return detail::get_db_path(path, filename, path::native_flavour(), platform::effective_uid());
}

}  // namespace lib::db_sqlite
