// The user of the process and the private directories that belong to it: the
// effective user ID where the system has one, the status of a path without
// following a symbolic link, and directory creation with a mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/value.h"

namespace lib::platform {

// The effective user ID of the process, or nothing on a system without user
// IDs (Windows).
std::optional<std::uint64_t> effective_uid();

// True where paths follow the Windows rules (backslash and slash separate,
// drive prefixes).
bool windows_paths();

// The status of a path itself, a symbolic link not followed.
struct LinkStatus {
    bool is_link = false;
    bool is_dir = false;
    std::uint64_t owner = 0;
    unsigned mode = 0;  // the permission bits (07777)
};

// The status of `path` without following a link; the failure is the
// system's error text.
Result<LinkStatus> status_nofollow(const std::string& path);

// Creates `path` with `mode` (subject to the file-creation mask) and any
// missing parent directories with the default mode. A directory that exists
// already is accepted. The failure is the system's error text.
Result<void> make_dirs(const std::string& path, unsigned mode);

}  // namespace lib::platform
