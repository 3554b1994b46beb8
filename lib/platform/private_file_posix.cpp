/*
 * Creates a file exclusively, sets its mode through the descriptor, writes the content and closes
 * it. The first error is kept in one variable that skips the remaining writes, and the common exit
 * then removes the file. A name already taken returns before that exit, so an existing file is not
 * deleted.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/errors.h"
#include "lib/platform/private_file.h"

namespace lib::platform {

PrivateFileResult create_private_file(const std::string& path, const std::string& content, std::string* error) {
    if (path.find('\0') != std::string::npos) {
        *error = strerror_text(EINVAL);
        return PrivateFileResult::failed;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST) return PrivateFileResult::exists;
        *error = strerror_text(errno);
        return PrivateFileResult::failed;
    }
    // The mode is given at creation, so the umask can only narrow it; make
    // it exact in case a default ACL widened it.
    int err = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    std::size_t done = 0;
    while (err == 0 && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            // write() may accept fewer bytes than asked; the next round continues from here.
            done += static_cast<std::size_t>(n);
        }
    }
    // An earlier error takes precedence, and an interrupted close is not counted as a failure.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        *error = strerror_text(err);
        return PrivateFileResult::failed;
    }
    return PrivateFileResult::created;
}

}  // namespace lib::platform
