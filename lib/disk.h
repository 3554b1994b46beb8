// Local files: listing, status, the temporary directory, writing, copying,
// removing and confined reading.
#pragma once

#include <string>

#include "lib/value.h"

namespace lib::disk {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// The absolute path of the directory for temporary files: the first usable
// directory named by TMPDIR, TEMP or TMP, then the platform's defaults, then
// the working directory. Found once per process; never fails ("/tmp").
std::string get_tmpdir();

// Deletes a file: (true) or (false, "OS error "{strerror}" while deleting
// {filename}"). Never raises.
Result<void> rm_file(const std::string& filename);

void init();

}  // namespace lib::disk
