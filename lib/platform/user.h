// The user of the process: its real and effective user IDs where the system
// has them, the user ID of a local user by name, and the home directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lib::platform {

// The numeric (real) user ID of the process; nothing where the system has
// none (Windows).
std::optional<std::uint64_t> user_id();

// The effective user ID of the process, or nothing on a system without user
// IDs (Windows).
std::optional<std::uint64_t> effective_uid();

// The numeric user ID of a local user, or nothing for an unknown name.
// Raises lib::Error where the system has no user database (Windows).
std::optional<std::uint64_t> user_id(const std::string& name);

// The home directory of the current user (POSIX: HOME, else the user
// database; Windows: USERPROFILE, else HOMEDRIVE and HOMEPATH), or nothing.
std::optional<std::string> home_dir();

}  // namespace lib::platform
