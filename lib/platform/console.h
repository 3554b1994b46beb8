// The console seam: the program's command line, its standard streams and
// the path of its executable file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib::platform {

// The argument list as the operating system gives it (UTF-8; on Windows
// read from the wide-character command line), the first element replaced by
// the full path of the running executable.
std::vector<std::string> command_line(int argc, char** argv);

// The full path of the running executable as the system reports it
// (/proc/self/exe, GetModuleFileNameW), or the empty text when unknown.
std::string executable_path();

// Binds a standard input, output or error stream that does not exist to the
// null device, and keeps a closed pipe from killing the process. Changes
// nothing of the console that the process runs in.
void setup_standard_streams();

// Writes the whole text to standard output (or error), looping on partial
// writes and interrupted calls. Returns false when the stream failed. The
// text is UTF-8 and goes out as these bytes, except to a Windows console,
// which gets it as UTF-16 (a byte that starts no valid sequence as U+FFFD),
// so that the console's code pages stay as the program found them.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace lib::platform
