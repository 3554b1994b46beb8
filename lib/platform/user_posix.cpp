#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/platform/user.h"

namespace lib::platform {

bool windows_paths() { return false; }

std::optional<std::uint64_t> effective_uid() { return static_cast<std::uint64_t>(::geteuid()); }

Result<LinkStatus> status_nofollow(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("embedded null byte");
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(strerror_text(errno));
    LinkStatus s;
    s.is_link = S_ISLNK(st.st_mode);
    s.is_dir = S_ISDIR(st.st_mode);
    s.owner = static_cast<std::uint64_t>(st.st_uid);
    s.mode = static_cast<unsigned>(st.st_mode & 07777);
    return s;
}

namespace {

bool is_directory(const std::string& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(strerror_text(ENOENT));
    if (path.find('\0') != std::string::npos) return fail("embedded null byte");
    // Parents first, each with the default mode; one that exists is fine.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (path[pos - 1] == '/') continue;
        std::string parent = path.substr(0, pos);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return fail(strerror_text(errno));
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        if (err == EEXIST && is_directory(path)) return {};
        return fail(strerror_text(err));
    }
    return {};
}

}  // namespace lib::platform
