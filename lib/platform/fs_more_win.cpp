// Windows side of the file-system seam (fs.h), continued: the size and read
// position of an open file, and the file-system statistics that Windows does
// not offer.
#include <windows.h>

#include "lib/platform/fs.h"

namespace lib::platform::fs {

namespace {

Err last() { return static_cast<Err>(GetLastError()); }

}  // namespace

Err InFile::size(std::int64_t& out) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &n)) return last();
    out = static_cast<std::int64_t>(n.QuadPart);
    return 0;
}

Err InFile::seek(std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(h_), to, nullptr, FILE_BEGIN)) return last();
    return 0;
}

bool has_statvfs() { return false; }

Err inode_counts(const std::string&, InodeCounts&) { return static_cast<Err>(ERROR_NOT_SUPPORTED); }

}  // namespace lib::platform::fs
