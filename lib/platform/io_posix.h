// Writing to a file descriptor, for the POSIX units of the seams only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "lib/platform/sys_error.h"

namespace lib::platform::io {

// Writes the n bytes at p, again after a partial write or an interrupted
// call; the failure is the errno of the call that failed.
inline SysResult<void> write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sys_fail(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace lib::platform::io
