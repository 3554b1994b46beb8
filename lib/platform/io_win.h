// Writing to a handle, for the Windows units of the seams only.
#pragma once

#include <windows.h>

#include <cstddef>

#include "lib/platform/sys_error.h"

namespace lib::platform::io {

// Writes the n bytes at p in calls of at most `chunk` bytes, again after a
// partial write; the failure is GetLastError() of the call that failed.
inline SysResult<void> write_all(HANDLE h, const char* p, std::size_t n, DWORD chunk) {
    while (n > 0) {
        DWORD part = n > chunk ? chunk : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(h, p, part, &written, nullptr)) return sys_fail(static_cast<int>(GetLastError()));
        p += written;
        n -= written;
    }
    return {};
}

}  // namespace lib::platform::io
