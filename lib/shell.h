// External commands: run a program from an argument vector (never through a
// shell) with a controlled environment, optional input, working directory,
// deadline and, on Linux, as another user; quote values for commands shown to
// a person; refuse values that a program could take for an option; find a
// program on the search path.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/value.h"

namespace lib::shell {

inline constexpr const char* VERSION = "2026092201";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// The exit codes of the sshpass tool with their meanings.
inline constexpr std::array<std::pair<int, const char*>, 7> RETC_SSHPASS = {{
    {1, "Invalid command line argument"},
    {2, "Conflicting arguments given"},
    {3, "General runtime error"},
    {4, "Unrecognized response from ssh (parse error)"},
    {5, "Invalid/incorrect password"},
    {6, "Host public key is unknown. sshpass exits without confirming the new key."},
    {7, "IP public key changed. sshpass exits without confirming the new key."},
}};

// The standard output, standard error and exit code of a child that ran to
// its end (minus the signal number for a child killed by a signal).
struct CommandResult {
    std::string stdout_text;
    std::string stderr_text;
    int exit_code = 0;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// A number of seconds as the caller wrote it: an integer or a floating-point
// number, so that messages show "3" for 3 and "2.5" for 2.5.
class Seconds {
public:
    Seconds(int s) : value_(s), integral_(true), int_(s) {}
    Seconds(long s) : value_(static_cast<double>(s)), integral_(true), int_(s) {}
    Seconds(long long s) : value_(static_cast<double>(s)), integral_(true), int_(s) {}
    Seconds(double s) : value_(s), integral_(false) {}
    double value() const { return value_; }
    // The number text: "3", "2.5", "3.0".
    std::string text() const;

private:
    double value_;
    bool integral_;
    std::int64_t int_ = 0;
};

// Variables written over the current environment; nothing removes one.
using Environment = OrderedMap<std::string, std::optional<std::string>>;

struct ExecOptions {
    Environment env = {};
    // Written to the child's standard input (UTF-8; escaped bytes
    // U+DC80..U+DCFF as the bytes they stand for); empty sends nothing.
    std::string input = {};
    std::optional<std::string> cwd = std::nullopt;
    // The deadline for the whole exchange; nothing waits without limit.
    std::optional<Seconds> timeout = std::nullopt;
    // LC_ALL of the child, always set.
    std::string lc_all = "C";
    // A local user to run the command as, through sudo (Linux); nothing or
    // empty runs it as the current user.
    std::optional<std::string> run_as = std::nullopt;
    // With run_as: export the user's session runtime directory (env
    // XDG_RUNTIME_DIR=/run/user/{uid}) in front of the command.
    bool run_as_session = true;
};

// Runs the command (the program first, each element one argument) and
// returns its output decoded (strict UTF-8, else the OEM code page) and exit
// code; a non-zero exit code is no failure. Failures:
// "Error "{error}" while calling command "{program}"" (only the program is
// named, never an argument), "Timeout after {timeout} seconds." (the child is
// killed and given a second to end), "Unknown user: {run_as}".
// Raises ValueError for a timeout that is NaN, lib::Error for run_as where
// the system has no user database, UnicodeEncodeError for input holding a
// surrogate outside the escaped bytes.
Result<CommandResult> shell_exec(const std::vector<std::string>& cmd, const ExecOptions& opts = {});

namespace detail {
Result<CommandResult> shell_exec_value(const Value& cmd, const ExecOptions& opts);
}

// The command as a value: a list or tuple of texts (byte strings pass as
// they are). Any other value is a programming error and raises TypeError
// "shell_exec() requires cmd as a list of arguments (for example ["df",
// "-h"]), got {kind}." before anything starts; shell_exec(Value("df -h"))
// raises. (Templates, so that a braced list {"prog", "arg"} always picks the
// vector form.)
template <class V>
requires std::same_as<V, Value> Result<CommandResult> shell_exec(const V& cmd, const ExecOptions& opts = {}) {
    return detail::shell_exec_value(cmd, opts);
}
// A command given as one plain text does not even compile.
template <class S>
requires std::convertible_to<const S&, std::string_view> Result<CommandResult> shell_exec(const S& cmd,
                                                                                          const ExecOptions& opts = {})
= delete;

// One POSIX shell word for a command shown to a person: unchanged when made
// of ASCII letters, digits and _@%+=:,./-, '' for the empty text, else in
// single quotes.
std::string quote_cli_value(const Value& value);

// The value unchanged, or (false, "Refusing {name} that starts with "-":
// {value}") for a text that begins with "-".
Result<Value> safe_cli_value(const Value& value, const std::string& name = "value");

// The path of the executable that the search path (PATH) gives for name, or
// nothing. A name with a directory part is looked up there only. On Windows
// the current directory comes first and PATHEXT extensions are tried.
std::optional<std::string> which(const std::string& name);

namespace detail {

inline constexpr int KILL_GRACE = 1;
inline constexpr const char* OEM_CODEC = "oem";

// Child output as text: strict UTF-8, or else the whole of it in the OEM
// code page with U+FFFD for undefined bytes.
std::string decode_windows_output(std::string_view raw);

// The lookup of which(): windows selects the current directory first and the
// PATHEXT extensions; is_exec tests one candidate path.
template <class IsExec>
std::optional<std::string> which_in(const std::string& name, const std::optional<std::string>& path_var,
                                    const std::optional<std::string>& pathext_var, bool windows, IsExec is_exec);

}  // namespace detail

void init();

}  // namespace lib::shell

// ---- template implementation ----

namespace lib::shell::detail {

template <class IsExec>
std::optional<std::string> which_in(const std::string& name, const std::optional<std::string>& path_var,
                                    const std::optional<std::string>& pathext_var, bool windows, IsExec is_exec) {
    auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return s;
    };
    std::vector<std::string> names;
    if (windows) {
        std::string exts = pathext_var.value_or(".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC");
        std::vector<std::string> ext_list;
        for (std::size_t i = 0; i <= exts.size();) {
            std::size_t j = exts.find(';', i);
            if (j == std::string::npos) j = exts.size();
            if (j > i) ext_list.push_back(exts.substr(i, j - i));
            i = j + 1;
        }
        bool has_ext = false;
        for (const std::string& e : ext_list)
            if (lower(name).ends_with(lower(e))) has_ext = true;
        if (has_ext)
            names.push_back(name);
        else
            for (const std::string& e : ext_list) names.push_back(name + e);
    } else {
        names.push_back(name);
    }
    bool has_dir = false;
    for (char c : name) has_dir = has_dir || is_sep(c);
    if (has_dir) {
        for (const std::string& n : names)
            if (is_exec(n)) return n;
        return std::nullopt;
    }
    std::string path = path_var.value_or(windows ? "" : "/bin:/usr/bin");
    const char list_sep = windows ? ';' : ':';
    std::vector<std::string> dirs;
    if (windows) dirs.push_back(".");
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find(list_sep, i);
        if (j == std::string::npos) j = path.size();
        std::string d = path.substr(i, j - i);
        if (!(windows && d.empty())) dirs.push_back(d);
        i = j + 1;
    }
    for (const std::string& d : dirs) {
        for (const std::string& n : names) {
            std::string candidate = d.empty() ? n : (is_sep(d.back()) ? d + n : d + (windows ? "\\" : "/") + n);
            if (is_exec(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace lib::shell::detail
