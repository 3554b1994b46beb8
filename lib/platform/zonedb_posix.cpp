// POSIX side of the zone-database seam: the system's zoneinfo directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform/zonedb.h"

namespace lib::platform {

namespace {

// Larger than any compiled zone: a bigger file is not one.
constexpr off_t MAX_ZONE_FILE = 1 << 20;

std::optional<std::string> read_regular_file(const std::string& path) {
    // Non-blocking, so that a FIFO in the way cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct ::stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_ZONE_FILE) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        out = std::move(data);
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::string> read_zone_file(std::string_view key) {
    static constexpr const char* dirs[] = {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                           "/etc/zoneinfo/"};
    for (const char* dir : dirs) {
        if (auto data = read_regular_file(std::string(dir).append(key))) return data;
    }
    return std::nullopt;
}

}  // namespace lib::platform
