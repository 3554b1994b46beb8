// The directory of the test run: ./test makes one for each of its runs
// ($TMPDIR/checks-test.XXXXXX), names it in CHECKS_RUN_DIR and removes it
// when the run ends, also when it is interrupted or fails. Every scratch
// directory of the tests (test files, the Samba servers' and the container
// engine's directories, the Wine prefix) lies below it then.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace testsupport {

// The run's directory, or nothing when the tests run without ./test (ctest
// by hand): each caller then has its own place.
inline std::optional<std::filesystem::path> run_dir() {
    const char* dir = std::getenv("CHECKS_RUN_DIR");
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

}  // namespace testsupport
