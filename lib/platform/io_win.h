// Writing to a handle, for the Windows units of the seams only.
#pragma once

#include <windows.h>

#include <cstddef>

namespace lib::platform::io {

// Writes the n bytes at p in calls of at most `chunk` bytes, again after a
// partial write: false when a call failed (GetLastError() tells why).
inline bool write_all(HANDLE h, const char* p, std::size_t n, DWORD chunk) {
    while (n > 0) {
        DWORD part = n > chunk ? chunk : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, p, part, &written, nullptr)) return false;
        p += written;
        n -= written;
    }
    return true;
}

}  // namespace lib::platform::io
