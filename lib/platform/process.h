// Process-creation seam: start a program from an argument vector with piped
// standard streams, an environment, a working directory and a deadline. One
// implementation per platform (process_posix.cpp, process_win.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lib::platform::process {

// One entry of a child's environment: "name=value".
struct EnvEntry {
    std::string name;
    std::string value;
    // Taken over from this process's own environment as it stands, and then
    // passed on unchecked: the system may have started this process with an
    // entry whose name no caller could give (an empty one: "=x").
    bool inherited = false;
};

struct Request {
    // argv[0] names the program: a path, or a name looked up on the PATH of
    // the child's environment.
    std::vector<std::string> argv;
    // The whole environment of the child, in order.
    std::vector<EnvEntry> env;
    std::optional<std::string> cwd;
    // Bytes written to the child's standard input, which is then closed.
    std::string input;
    // Seconds for the whole exchange; nothing waits without limit.
    std::optional<double> timeout;
    // Seconds to wait for a child after it was killed at the deadline.
    double kill_grace = 1;
};

struct Outcome {
    enum class Kind { Exited, StartFailed, TimedOut };
    Kind kind = Kind::Exited;
    std::string out;
    std::string err;
    // The exit code; minus the signal number for a child killed by a signal.
    int exit_code = 0;
    // Why the start failed: "[Errno 2] No such file or directory".
    std::string start_error;
};

namespace detail {

// Why a request cannot start, the same on every platform: "empty command",
// "embedded null byte" (in an argument, the working directory or the
// environment) or "illegal environment variable name" (a name that is not
// inherited: empty or holding "="); nothing for a request that may start.
inline std::optional<std::string> request_fault(const Request& rq) {
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (rq.argv.empty()) return "empty command";
    for (const std::string& a : rq.argv)
        if (nul(a)) return "embedded null byte";
    if (rq.cwd && nul(*rq.cwd)) return "embedded null byte";
    for (const EnvEntry& e : rq.env) {
        if (nul(e.name) || nul(e.value)) return "embedded null byte";
        if (!e.inherited && (e.name.empty() || e.name.find('=') != std::string::npos))
            return "illegal environment variable name";
    }
    return std::nullopt;
}

// The time point seconds from now (capped at a century); nothing for no
// limit (none or infinity).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<double> seconds);

// The outcome of a child that did not start, with the reason.
inline Outcome start_failed(std::string reason) {
    Outcome oc;
    oc.kind = Outcome::Kind::StartFailed;
    oc.start_error = std::move(reason);
    return oc;
}

}  // namespace detail

// Runs the child to its end (or the deadline). A request that cannot start
// (detail::request_fault) gives Kind::StartFailed with that text. Writes the
// input while both outputs are read, so a child that fills a pipe cannot
// stall the exchange; a child that stops reading its input is no failure. No descriptor or handle of
// this process other than the three pipes reaches the child. An error of the
// exchange itself raises lib::OSError (the child is killed first).
Outcome run(const Request& request);

// The one command line of a Windows child for argv (what the Windows side
// hands to the system), quoted by the rules of the Microsoft C runtime so that
// each element arrives as one argument. Built on every platform.
std::string windows_command_line(const std::vector<std::string>& argv);

// An existing file that this process may execute (not a directory).
bool is_executable_file(const std::string& path);

// Lets the C library keep the memory this process frees for its later
// allocations, instead of handing large blocks back to the system at once
// (every page it takes again costs a page fault): for a short run that builds
// large tables. Nothing where the C library has no such setting.
void keep_freed_memory();

}  // namespace lib::platform::process
