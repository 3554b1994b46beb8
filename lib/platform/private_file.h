// The private-file seam: a new file that only its owner may read and write,
// for secrets that a test hands to a program (a client option file).
#pragma once

#include <string>

namespace lib::platform {

enum class PrivateFileResult {
    created,
    exists,  // the name is taken: try another
    failed,
};

// Creates the file exclusively (never opening an existing one or following a
// link), readable and writable by its owner only, and writes the content.
// On failure *error holds the system's text and nothing is left behind.
PrivateFileResult create_private_file(const std::string& path, const std::string& content, std::string* error);

}  // namespace lib::platform
