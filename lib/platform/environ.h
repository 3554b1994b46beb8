// The process environment seam: environment variables of the running
// process (UTF-8 names and values) and its numeric user ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lib::platform {

// The variable's value (possibly empty), or nothing when it is not defined.
std::optional<std::string> get_env(const std::string& name);

// Defines or replaces a variable in the running process, so that every
// later reader and every child process sees it. Raises OSError when the
// system refuses (an empty name, a name with "=" or a NUL).
void set_env(const std::string& name, const std::string& value);

// Removes a variable; one that is not defined is no error.
void unset_env(const std::string& name);

// The numeric (real) user ID of the process; nothing where the system has
// none (Windows).
std::optional<std::uint64_t> user_id();

}  // namespace lib::platform
