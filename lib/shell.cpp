#include "lib/shell.h"

#include <cmath>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/os.h"
#include "lib/platform/process.h"
#include "lib/platform/user.h"
#include "lib/txt.h"
#include "lib/utf8.h"

namespace lib::shell {

namespace proc = lib::platform::process;

// The integer is kept apart from the double, so a large whole number of seconds prints exactly.
std::string Seconds::text() const { return integral_ ? std::to_string(int_) : number_text(value_); }

namespace detail {

std::string decode_windows_output(std::string_view raw) {
    const Bytes bytes(raw);
    // The strict pass must come first: the OEM pass replaces what it cannot decode, so it would
    // leave no error to fall back on.
    try {
        return txt::to_text(bytes, {.errors = "strict"});
    } catch (const UnicodeDecodeError&) {
        return txt::to_text(bytes, {.encoding = OEM_CODEC, .errors = "replace"});
    }
}

}  // namespace detail

namespace {

// This process's environment with the caller's variables written over it:
// the inherited entries as they stand, the names that the caller gives
// marked for the check before the start.
std::vector<proc::EnvEntry> child_environment(const ExecOptions& opts) {
    const bool icase = platform::env_names_ignore_case();
    auto same = [icase](const std::string& a, const std::string& b) {
        if (!icase) return a == b;
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
            if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
            if (x != y) return false;
        }
        return true;
    };
    struct Entry {
        std::string name;
        std::optional<std::string> value;
        bool inherited;
    };
    std::vector<Entry> env;
    for (auto& [k, v] : platform::environment()) env.push_back({std::move(k), std::move(v), true});
    auto put = [&](const std::string& k, const std::optional<std::string>& v) {
        for (Entry& e : env) {
            if (same(e.name, k)) {
                e.value = v;
                e.inherited = false;
                return;
            }
        }
        env.push_back({k, v, false});
    };
    for (const auto& [k, v] : opts.env) put(k, v);
    put("LC_ALL", opts.lc_all);
    std::vector<proc::EnvEntry> out;
    out.reserve(env.size());
    for (Entry& e : env)
        if (e.value) out.push_back({std::move(e.name), std::move(*e.value), e.inherited});
    return out;
}

}  // namespace

Result<CommandResult> shell_exec(const std::vector<std::string>& cmd, const ExecOptions& opts) {
    // Taken from cmd, not rq.argv, so that a start failure names the caller's program even when
    // sudo is what gets started.
    const std::string program = cmd.empty() ? std::string() : cmd.front();
    std::optional<double> timeout;
    if (opts.timeout) {
        // NaN compares false with every number, so a deadline made from it could never be seen to
        // pass.
        if (std::isnan(opts.timeout->value())) throw ValueError("Invalid timeout: nan");
        timeout = opts.timeout->value();
    }
    proc::Request rq;
    rq.cwd = opts.cwd;
    if (opts.run_as && !opts.run_as->empty()) {
        std::optional<std::uint64_t> uid = platform::user_id(*opts.run_as);
        if (!uid) return fail("Unknown user: " + *opts.run_as);
        // For user svc with ID 1001 and the command podman ps, this builds sudo --user svc env
        // XDG_RUNTIME_DIR=/run/user/1001 podman ps.
        rq.argv = {"sudo", "--user", *opts.run_as};
        if (opts.run_as_session) {
            rq.argv.push_back("env");
            rq.argv.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(*uid));
        }
        rq.argv.insert(rq.argv.end(), cmd.begin(), cmd.end());
        // The other user may have no access to the caller's current directory.
        if (!rq.cwd) rq.cwd = "/";
    } else {
        rq.argv = cmd;
    }
    rq.input = txt::to_bytes(opts.input).data;
    rq.env = child_environment(opts);
    rq.timeout = timeout;
    rq.kill_grace = detail::KILL_GRACE;

    proc::Outcome oc = proc::run(rq);
    switch (oc.kind) {
        case proc::Outcome::Kind::StartFailed:
            return fail("Error \"" + oc.start_error + "\" while calling command \"" + program + "\"");
        case proc::Outcome::Kind::TimedOut:
            return fail("Timeout after " + opts.timeout->text() + " seconds.");
        case proc::Outcome::Kind::Exited:
            break;
    }
    return CommandResult{detail::decode_windows_output(oc.out), detail::decode_windows_output(oc.err), oc.exit_code};
}

// Converts all elements before anything starts, so one of the wrong kind stops the whole command;
// the failure names that kind and the first element.
Result<CommandResult> detail::shell_exec_value(const Value& cmd, const ExecOptions& opts) {
    if (!cmd.is_list() && !cmd.is_tuple())
        throw TypeError(
            std::string("shell_exec() requires cmd as a list of arguments (for example [\"df\", \"-h\"]), got ") +
            cmd.type_name() + ".");
    const std::vector<Value>& items = cmd.is_list() ? cmd.as_list() : cmd.as_tuple().items;
    std::vector<std::string> argv;
    argv.reserve(items.size());
    for (const Value& v : items) {
        if (v.is_text()) {
            argv.push_back(v.as_text());
        } else if (v.is_bytes()) {
            argv.push_back(v.as_bytes().data);
        } else {
            std::string program = items.empty() ? std::string() : text_form(items.front());
            return fail(std::string("Error \"expected str, bytes or os.PathLike object, not ") + v.type_name() +
                        "\" while calling command \"" + program + "\"");
        }
    }
    return shell_exec(argv, opts);
}

std::string quote_cli_value(const Value& value) {
    std::string s = text_form(value);
    if (s.empty()) return "''";
    bool safe = true;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return s;
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quoting closes, a double-quoted '
        // follows and the quoting reopens: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Looks at texts only; a value of another kind, such as the integer -5, is returned unchanged.
Result<Value> safe_cli_value(const Value& value, const std::string& name) {
    if (value.is_text() && !value.as_text().empty() && value.as_text()[0] == '-')
        return fail("Refusing " + name + " that starts with \"-\": " + value.as_text());
    return value;
}

std::optional<std::string> which(const std::string& name) {
    return detail::which_in(name, platform::get_env("PATH"), platform::get_env("PATHEXT"), platform::kWindows,
                            [](const std::string& p) { return proc::is_executable_file(p); });
}

void init() {}

}  // namespace lib::shell
