/*
 * Finds the running executable through /proc, builds the argument list around it, and prepares and
 * writes the standard streams by descriptor number. Call setup_standard_streams before anything
 * else opens a file, because a missing descriptor 0 to 2 would otherwise be given to that file.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/platform/console.h"
#include "lib/platform/io_posix.h"

namespace lib::platform {

std::string executable_path() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        // readlink cuts a long target without an error, so a completely filled buffer may hold
        // only part of the path and is tried again at twice the size.
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> command_line(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 1));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    std::string exe = executable_path();
    if (args.empty()) args.emplace_back();
    if (!exe.empty()) args[0] = exe;
    return args;
}

void setup_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            // open returns the lowest free number, which is usually fd itself; closing it then
            // would undo the repair.
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    // A reader that goes away must not kill us before the exit code is set.
    ::signal(SIGPIPE, SIG_IGN);
}

bool write_stdout(std::string_view text) { return io::write_all(1, text.data(), text.size()).has_value(); }
bool write_stderr(std::string_view text) { return io::write_all(2, text.data(), text.size()).has_value(); }

}  // namespace lib::platform
