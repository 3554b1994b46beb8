// The status of a file: the one record that the file-system and SMB client
// seams fill and that lib.disk and lib.smb hand out.
#pragma once

#include <cstdint>

namespace lib::platform {

inline constexpr std::uint32_t S_TYPE_MASK = 0170000;
inline constexpr std::uint32_t S_TYPE_DIR = 0040000;
inline constexpr std::uint32_t S_TYPE_REG = 0100000;
inline constexpr std::uint32_t S_TYPE_LNK = 0120000;

// st_mode holds the POSIX type and permission bits on every platform (type
// under 0170000, 0040000 a directory); st_uid and st_gid are 0 on Windows.
// The times are seconds since the epoch; they are named without the "st_"
// prefix because <sys/stat.h> defines st_mtime, st_atime and st_ctime as
// macros. A source that knows fewer facts (an SMB directory entry: size,
// mode and modification time) leaves the others 0.
struct FileStatus {
    std::int64_t st_size = 0;
    double mtime = 0;
    std::uint32_t st_mode = 0;
    std::int64_t st_uid = 0;
    std::int64_t st_gid = 0;
    double atime = 0;
    double ctime = 0;
    std::uint64_t st_dev = 0;
    std::uint64_t st_ino = 0;
    std::uint64_t st_nlink = 0;

    bool is_dir() const { return (st_mode & S_TYPE_MASK) == S_TYPE_DIR; }
    bool is_regular() const { return (st_mode & S_TYPE_MASK) == S_TYPE_REG; }
    bool is_link() const { return (st_mode & S_TYPE_MASK) == S_TYPE_LNK; }
};

}  // namespace lib::platform
