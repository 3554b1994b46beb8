// The private-file seam: a new file that only its owner may read and write,
// for secrets that a test hands to a program (a client option file).
#pragma once

#include <string>

#include "lib/platform/sys_error.h"

namespace lib::platform {

// Creates the file exclusively (never opening an existing one or following a
// link), readable and writable by its owner only, and writes the content.
// A name that is taken fails with an error that is_exists() tells (try
// another); on every failure nothing is left behind.
SysResult<void> create_private_file(const std::string& path, const std::string& content);

}  // namespace lib::platform
