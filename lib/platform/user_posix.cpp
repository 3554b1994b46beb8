/*
 * Takes user IDs from the process and the passwd database, while the home directory comes from the
 * environment first.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/platform/environ.h"
#include "lib/platform/user.h"

namespace lib::platform {

std::optional<std::uint64_t> user_id() { return static_cast<std::uint64_t>(::getuid()); }

std::optional<std::uint64_t> effective_uid() { return static_cast<std::uint64_t>(::geteuid()); }

std::optional<std::uint64_t> user_id(const std::string& name) {
    // c_str() would end at an embedded NUL, so "root\0x" would otherwise find root.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;) {
        int e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer is too small: 16384 doubles at most six times, to 1048576.
        if (e == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (!found) return std::nullopt;
    return static_cast<std::uint64_t>(found->pw_uid);
}

std::optional<std::string> home_dir() {
    // An empty HOME counts as unset.
    if (std::optional<std::string> h = get_env("HOME"); h && !h->empty()) return h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

}  // namespace lib::platform
