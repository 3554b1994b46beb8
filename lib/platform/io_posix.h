// Writing to a file descriptor, for the POSIX units of the seams only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace lib::platform::io {

// Writes the n bytes at p, again after a partial write or an interrupted
// call: 0, or the errno of the call that failed.
inline int write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace lib::platform::io
