// Fixtures and test-run support.
//
// At run time a check uses only test(): the --test option's value turned into
// the output of the check's data source, with fixture files read only from
// the directory "unit-test" beside the program's real executable file. The
// rest serves the unit tests: telling a test process from a monitoring run,
// preparing the environment of the container client, and whether a test may
// and can start containers.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/disk.h"

namespace lib::vhtest {

inline constexpr const char* VERSION = "2026092201";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// Environment variables: a non-empty VHTEST_NO_CONTAINER forbids tests to
// start containers; either variable, with any value, marks a test process;
// the value of VHTEST_RUN_ID labels every container that a test starts.
inline constexpr const char* NO_CONTAINER_ENV = "VHTEST_NO_CONTAINER";
inline constexpr const char* RUN_ID_ENV = "VHTEST_RUN_ID";
// The label key under which started containers carry the test-run id.
inline constexpr const char* RUN_ID_LABEL = "example.vornhalt.vhtest.run-id";

// The fixture directory's name, beside the executable.
inline constexpr const char* FIXTURE_DIR = "unit-test";

// What a check's data source would have produced.
struct CommandResult {
    std::string stdout_text;
    std::string stderr_text;
    std::int64_t returncode = 0;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// The output of a --test value (the option's comma-separated items): the
// first item gives standard output, the second standard error (each a
// fixture path below the fixture directory, or literal text), the third the
// exit code as decimal text (missing or empty: 0); further items are
// ignored. The exit code is converted first: a text that is not an integer
// raises ValueError (OverflowError beyond 64 bits) before any file is read.
CommandResult test(const std::vector<std::string>& args);

// The module's one-time set-up at program start: prepares the container
// environment when this is a test process (prepare_container_env()).
void init();

// Whether this process runs unit tests: the test framework is loaded
// (mark_test_framework_loaded), or VHTEST_NO_CONTAINER or VHTEST_RUN_ID is
// defined, with any value. A monitoring run has none of these signs.
bool in_test_process();

// Called by the test runner before its first test (every test executable of
// the project does this, see tests/support/test_process.cpp).
void mark_test_framework_loaded(bool loaded = true);

// In a test process, or with force: sets DOCKER_HOST when it is absent (to
// CONTAINER_HOST when that is defined, else to the per-user rootless Podman
// socket "unix:///run/user/<uid>/podman/podman.sock"; where the system has
// no user IDs it stays absent) and TESTCONTAINERS_RYUK_DISABLED to "true"
// when it is absent. Values that are defined, also empty ones, stay.
void prepare_container_env(bool force = false);

// The test's skip signal: a test that may not, or cannot, start a container.
// tests/support/skip.h turns it into a skipped test.
class SkipTest : public std::exception {
public:
    explicit SkipTest(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// Whether a test may and can start a container now (no reason below).
// Never skips, never raises on account of a reason.
bool container_runtime_available();

// Raises SkipTest with the reason when a test may not or cannot start a
// container; returns otherwise.
void require_container_runtime();

// The reasons, in the order in which they are tested.
inline constexpr const char* REASON_NO_CONTAINER = "VHTEST_NO_CONTAINER is set";
inline constexpr const char* REASON_NO_CLIENT =
    "No container client is installed: install Docker or Podman (a docker or podman program on PATH) to run this "
    "test.";

namespace detail {

// The reason why a test may not or cannot start a container now, or
// nothing: VHTEST_NO_CONTAINER non-empty; no container client; no engine
// answering at DOCKER_HOST (or the client's default address) within a
// second.
std::optional<std::string> container_runtime_problem();

// The container client program (docker, else podman) found on PATH.
std::optional<std::string> container_client();

// The engine address that the container client uses: DOCKER_HOST when it is
// not empty, else the client's default.
std::string container_engine_address();

// The fixture content that a channel value names, or the value unchanged,
// for a program whose executable file is exe_path (its real path is taken).
std::string read_fixture_beside(const std::string& exe_path, const std::string& value);

// read_fixture_beside for the running program's own executable.
std::string read_fixture(const std::string& value);

// The path rules of both platforms (tested everywhere):
// joins a value below a directory: a value that is absolute (or, on Windows,
// has a root or a drive) is not appended but takes the directory's place.
std::string join_path(std::string_view dir, std::string_view value, disk::PathFlavour flavour);

// Whether the candidate is the directory itself or lies below it: a plain,
// case-sensitive comparison with the directory followed by the separator.
bool is_contained(std::string_view candidate, std::string_view dir, disk::PathFlavour flavour);

}  // namespace detail

}  // namespace lib::vhtest
