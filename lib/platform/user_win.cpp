// Windows has no user IDs: the temporary directory is already private to the
// user, so the per-user directory checks never run here.
#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/user.h"

namespace lib::platform {

std::optional<std::uint64_t> user_id() { return std::nullopt; }

std::optional<std::uint64_t> effective_uid() { return std::nullopt; }

std::optional<std::uint64_t> user_id(const std::string&) {
    throw Error("Running a command as another user needs the user database (pwd), which this system does not have");
}

std::optional<std::string> home_dir() {
    if (auto p = get_env("USERPROFILE"); p && !p->empty()) return p;
    auto drive = get_env("HOMEDRIVE"), hp = get_env("HOMEPATH");
    if (hp) return drive.value_or("") + *hp;
    return std::nullopt;
}

}  // namespace lib::platform
