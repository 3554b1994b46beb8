/*
 * Reads and changes the process environment through the C library, whose strings end at the first
 * NUL. Names are therefore checked before they are passed on; a bad one reads as undefined in
 * get_env but raises OSError in set_env and unset_env.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/errors.h"
#include "lib/platform/environ.h"

extern char** environ;

namespace lib::platform {

namespace {
bool valid_name(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    if (!valid_name(name)) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value) {
    // c_str() would end at an inner NUL and a shortened value would be stored, so such a value is
    // refused with EINVAL.
    if (!valid_name(name) || value.find('\0') != std::string::npos) throw OSError(EINVAL);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw OSError(errno);
}

void unset_env(const std::string& name) {
    if (!valid_name(name)) throw OSError(EINVAL);
    if (::unsetenv(name.c_str()) != 0) throw OSError(errno);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        env.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return env;
}

}  // namespace lib::platform
