// File-system seam: the few services of the local file system that lib.disk
// builds on, one implementation per platform (fs_posix.cpp, fs_win.cpp).
//
// Paths are UTF-8 texts (on POSIX the bytes of the name as the system holds
// them). Operations that can fail return a SysResult: the value, or the
// SysError with the system's code (an argument with a NUL is refused with
// SysError::kNul, which is_value_error() tells).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fn_ref.h"
#include "lib/platform/file_status.h"
#include "lib/platform/sys_error.h"

namespace lib::platform::fs {

using platform::sys_fail;
using platform::SysError;
using platform::SysResult;

// File status, symbolic links followed or not.
SysResult<FileStatus> query_status(const std::string& path, bool follow);

// Directory listing. The kind comes from the listing itself where the system
// gives it, so that a caller needs no status query per entry.
enum class Kind : unsigned char { Unknown, Dir, Link, Other };

// An entry of a directory while it is listed: its status is read relative
// to the open directory (POSIX: fstatat on the directory's descriptor), not
// by looking its whole path up again.
class DirEntry {
public:
    std::string_view name;
    Kind kind = Kind::Unknown;
    SysResult<FileStatus> status(bool follow) const;

private:
    friend SysResult<void> list_directory(const std::string&, FnRef<void(const DirEntry&)>);
    friend SysResult<void> list_directory_status(const std::string&, FnRef<bool(const DirEntry&)>,
                                                 FnRef<void(const DirEntry&, const FileStatus*)>);
    std::intptr_t dir_ = -1;                 // POSIX: the directory's descriptor
    const std::string* dir_path_ = nullptr;  // elsewhere: the directory's path
};
// Calls `each` for every entry of the directory except "." and "..", in the
// order the system lists them; the empty path lists the working directory.
// The entry is valid while `each` runs. The error when the directory cannot
// be opened, and when reading it fails half way (EIO, ESTALE): the entries
// reported until then stay reported, and a caller that must not take a
// partial listing for the whole drops them.
SysResult<void> list_directory(const std::string& path, FnRef<void(const DirEntry&)> each);
// Lists the directory as list_directory does and reads the status (links
// followed) of every entry that `want` accepts, relative to the open
// directory: `each` gets the entry with its status, or with nullptr when it
// cannot be read, in listing order and on the calling thread, as the listing
// goes on (a listing that breaks off ends with the error, as for
// list_directory). `want` sees only the name and the kind. A long listing
// has the statuses read by a few threads beside the caller while it is still
// being listed (POSIX): in a large directory the status queries are most of
// the time, and the system answers them side by side.
SysResult<void> list_directory_status(const std::string& path, FnRef<bool(const DirEntry&)> want,
                                      FnRef<void(const DirEntry&, const FileStatus*)> each);

// A file opened for reading; closed by the destructor.
class InFile {
public:
    InFile() = default;
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;
    ~InFile();
    // nofollow refuses a symbolic link as the last component where the system
    // can (O_NOFOLLOW); elsewhere the link is followed.
    SysResult<void> open(const std::string& path, bool nofollow);
    // Opens path as open does and makes sure that the file opened is the one
    // at `checked`, the path's real path (from real_path) that a caller has
    // tested: POSIX opens `checked` again without following any link
    // (openat2 with RESOLVE_NO_SYMLINKS, else component by component with
    // O_NOFOLLOW) and compares device and inode; Windows compares the opened
    // handle's final path with `checked`. A link or another file put in the
    // place of any part of the path since it was resolved gives an error
    // that is_changed() tells, and nothing stays open.
    SysResult<void> open_checked(const std::string& path, const std::string& checked, bool nofollow);
    // Reads up to n bytes: the count, 0 at the end of the file.
    SysResult<std::size_t> read(char* buf, std::size_t n);
    // The current size of the open file.
    SysResult<std::int64_t> size();
    // Moves the read position to offset bytes from the start.
    SysResult<void> seek(std::int64_t offset);

private:
    std::intptr_t h_ = -1;
};

// Creates or empties (or, with append, extends) a file and writes data.
SysResult<void> write_file(const std::string& path, std::string_view data, bool append);

// Copies the content of src (links followed) to dst, replacing a file there,
// then permission bits, access and modification times and, where possible,
// file flags and extended attributes.
SysResult<void> copy_file(const std::string& src, const std::string& dst);
// Copies permission bits and times of a directory.
SysResult<void> copy_dir_metadata(const std::string& src, const std::string& dst);

SysResult<void> make_dir(const std::string& path, unsigned mode);
SysResult<void> remove_file(const std::string& path);
// Deletes a directory tree without ever following a symbolic link: a link
// inside is removed, the top itself must not be one (SysError::loop()). The path
// ends in the top's name (no trailing separator). Stops at the first
// failure. POSIX: the top is opened once, relative to its parent, and
// checked to be the directory whose status was read; everything below is
// removed relative to the descriptor of its own directory and the top
// relative to its parent's, never by a path again.
SysResult<void> remove_tree(const std::string& path);

// Eight random characters of a-z, 0-9 and "_": the random part of a new
// file's or directory's name.
std::string random_name();
// The seed of random_name's generator, from the system's random source.
std::uint32_t random_seed();

// Creates a file under a new random name in dir exclusively, writes to it,
// closes and deletes it.
SysResult<void> probe_writable_dir(const std::string& dir);

// Inode counts of the file system that holds path (statvfs f_files and
// f_ffree: the free count is the superuser's). has_statvfs() is false where
// the system has no such query (Windows); inode_counts then fails.
struct InodeCounts {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};
bool has_statvfs();
SysResult<InodeCounts> inode_counts(const std::string& path);

// The working directory, or nothing.
std::optional<std::string> current_dir();

// The path with every symbolic link resolved and "." and ".." removed; a
// part that does not exist is appended as written. Nothing when a chain of
// links cannot be followed to its end (more links than the system itself
// follows in one lookup) or when the status of a part cannot be read for
// another reason than its absence (POSIX: a resolved path longer than the
// system takes, which the system itself may still reach by a shorter name):
// such a path is inside no directory.
std::optional<std::string> real_path(const std::string& path);

}  // namespace lib::platform::fs
