#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform/io_posix.h"
#include "lib/platform/private_file.h"

namespace lib::platform {

SysResult<void> create_private_file(const std::string& path, const std::string& content) {
    if (path.find('\0') != std::string::npos) return sys_fail(EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return sys_fail(errno);
    // The mode is given at creation, so the umask can only narrow it; make
    // it exact in case a default ACL widened it.
    SysResult<void> done =
        ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? io::write_all(fd, content.data(), content.size()) : sys_fail(errno);
    if (::close(fd) != 0 && done && errno != EINTR) done = sys_fail(errno);
    if (!done) ::unlink(path.c_str());
    return done;
}

}  // namespace lib::platform
