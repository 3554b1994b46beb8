// The process environment seam: environment variables of the running
// process (UTF-8 names and values).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/os.h"

namespace lib::platform {

// The variable's value (possibly empty), or nothing when it is not defined.
// A name that is empty or holds "=" or a NUL is no variable's name: nothing.
std::optional<std::string> get_env(const std::string& name);

// Defines or replaces a variable in the running process, so that every
// later reader and every child process sees it. Raises OSError when the
// system refuses (an empty name, a name with "=" or a NUL).
void set_env(const std::string& name, const std::string& value);

// Removes a variable; one that is not defined is no error.
void unset_env(const std::string& name);

// The environment of this process, in its order (on Windows without the
// hidden "=C:" entries).
std::vector<std::pair<std::string, std::string>> environment();
// Whether variable names compare without case (Windows).
inline constexpr bool env_names_ignore_case() { return kWindows; }

}  // namespace lib::platform
