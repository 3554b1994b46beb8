// A server program of the tests as a plain background child of the test
// process, and its stop.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Starts argv[0] (a path) with its standard input from /dev/null and its
// output and errors into `log` (emptied first). The child stays in the
// session and process group of the test and gets SIGTERM when the test
// process ends. `env` is its whole environment ("NAME=value" entries), or
// nothing for this process's. Throws std::runtime_error: "cannot open the
// <what> log", "fork failed".
pid_t start_background_child(const std::vector<std::string>& argv, const std::filesystem::path& log,
                             const std::string& what, const std::optional<std::vector<std::string>>& env = {});

// Stops the child: SIGTERM and up to 10 s, then SIGKILL and up to 5 s.
void stop_background_child(pid_t pid);

}  // namespace testsupport
