// The file-status record from what Windows reports of a file, for the
// Windows units of the seams only (fs_win.cpp, smbclient_win.cpp).
#pragma once

#include <windows.h>

#include <cstdint>

#include "lib/platform/file_status.h"

namespace lib::platform::winstat {

// Seconds since the epoch of a FILETIME (100-ns ticks since 1601-01-01).
inline double epoch_seconds(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return (static_cast<double>(u.QuadPart) - 116444736000000000.0) / 1e7;
}

// The POSIX type and permission bits of a file with these attributes: a
// link 0777, a directory searchable, everything writable unless read-only.
inline std::uint32_t mode_of(DWORD attrs, bool link) {
    if (link) return S_TYPE_LNK | 0777;
    std::uint32_t mode = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? (S_TYPE_DIR | 0111) : S_TYPE_REG;
    mode |= (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return mode;
}

// The status that a directory entry or a file's attributes tell: size, type
// and permission bits, the three times, one link.
inline FileStatus from_attributes(DWORD attrs, bool link, DWORD size_high, DWORD size_low, const FILETIME& access,
                                  const FILETIME& write, const FILETIME& creation) {
    FileStatus st;
    st.st_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low);
    st.st_mode = mode_of(attrs, link);
    st.atime = epoch_seconds(access);
    st.mtime = epoch_seconds(write);
    st.ctime = epoch_seconds(creation);
    st.st_nlink = 1;
    return st;
}

}  // namespace lib::platform::winstat
