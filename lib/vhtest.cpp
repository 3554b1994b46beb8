/*
 * Supports tests of command-line programs by serving canned output from fixture files, running a
 * program against declared testcases, and starting disposable containers and databases. Fixture
 * values pass through test() to read_fixture_beside, which hands the value itself back when no
 * file applies; test_text, test_json and test_http_response take that echo as "missing". Container
 * work calls prepare_container_env before require_container_runtime, because the probe and the
 * client both use the engine address settled there. Network, Container, ImageBuild and
 * MysqlCompatible own what was started: a move hands ownership over, and destructors clean up
 * without letting an exception out.
 */
#include "lib/vhtest.h"

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "lib/base.h"
#include "lib/disk.h"
#include "lib/path.h"
#include "lib/platform/console.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/crypto.h"
#include "lib/platform/environ.h"
#include "lib/platform/fs.h"
#include "lib/platform/private_file.h"
#include "lib/platform/user.h"
#include "lib/unicode.h"
#include "lib/utf8.h"
#include "lib/value.h"

namespace lib::vhtest {

namespace stdfs = std::filesystem;

namespace {

// Returned by reference so that mark_test_framework_loaded can write the same process-wide flag
// that in_test_process reads.
bool& framework_loaded() {
    static bool loaded = false;
    return loaded;
}

// How long a container engine may take to accept a connection.
constexpr int kEngineProbeMs = 1000;

}  // namespace

void mark_test_framework_loaded(bool loaded) { framework_loaded() = loaded; }

// The presence of either variable is enough here; its value is not looked at.
// container_runtime_problem is stricter and wants NO_CONTAINER_ENV to be non-empty before it
// forbids containers.
bool in_test_process() {
    if (framework_loaded()) return true;
    if (platform::get_env(NO_CONTAINER_ENV)) return true;
    if (platform::get_env(RUN_ID_ENV)) return true;
    return false;
}

// Settles the engine address in the process environment, where container_engine_address and child
// processes find it. Values that are already set are kept, so a second call changes nothing. The
// container entry points pass force = true; init passes false, which leaves the environment of a
// process outside a test alone.
void prepare_container_env(bool force) {
    if (!force && !in_test_process()) return;
    if (!platform::get_env("DOCKER_HOST")) {
        // CONTAINER_HOST, the Podman name for the same setting, comes before the guess. The guess
        // is the per-user Podman socket: user ID 1000 gives a path under /run/user/1000.
        if (std::optional<std::string> host = platform::get_env("CONTAINER_HOST")) {
            platform::set_env("DOCKER_HOST", *host);
        } else if (std::optional<std::uint64_t> uid = platform::user_id()) {
            platform::set_env("DOCKER_HOST", "unix:///run/user/" + std::to_string(*uid) + "/podman/podman.sock");
        }
        // Without user IDs (Windows) the client keeps its own default.
    }
    // Testcontainers reads this variable to decide whether to start its Ryuk clean-up container. A
    // value chosen by the caller wins.
    if (!platform::get_env("TESTCONTAINERS_RYUK_DISABLED")) platform::set_env("TESTCONTAINERS_RYUK_DISABLED", "true");
}

// Probes anew on each call, so the answer can change while the process runs, for instance when the
// engine is started or stopped.
bool container_runtime_available() { return !detail::container_runtime_problem(); }

// Turns the reason into a SkipTest, so a machine without an engine skips the test instead of
// failing it.
void require_container_runtime() {
    if (std::optional<std::string> reason = detail::container_runtime_problem()) throw SkipTest(*reason);
}

void init() { prepare_container_env(false); }

// The list is positional: stdout value, stderr value, exit code. Missing items count as empty, and
// an empty or missing third item leaves result.exit_code at its default. The two text values may
// each name a fixture file or be literal text.
CommandResult test(const std::vector<std::string>& args) {
    CommandResult result;
    // The exit code first: a bad one fails before any file is touched.
    if (args.size() > 2 && !args[2].empty()) {
        // An integer too large for an exit code is a bad exit code too, not
        // an arithmetic fault.
        std::int64_t code = 0;
        // Stays false when read_int throws OverflowError, so a number too large for 64 bits and
        // one that only misses the int range end in the same ValueError. With a 32-bit int,
        // "3000000000" is read without trouble but exceeds 2147483647 and is refused. Other
        // exceptions from read_int pass through.
        bool in_range = false;
        try {
            code = read_int(args[2]);
            in_range = code >= INT_MIN && code <= INT_MAX;
        } catch (const OverflowError&) {
        }
        if (!in_range)
            throw ValueError("exit code out of range: " + quoted_text(args[2]) + " (from " + std::to_string(INT_MIN) +
                             " to " + std::to_string(INT_MAX) + ")");
        // The cast cannot lose anything, as the range was checked above.
        result.exit_code = static_cast<int>(code);
    }
    std::string out = args.empty() ? std::string() : args[0];
    std::string err = args.size() > 1 ? args[1] : std::string();
    result.stdout_text = detail::read_fixture(out);
    result.stderr_text = detail::read_fixture(err);
    return result;
}

namespace detail {

// Docker is looked for first, so with both programs installed the docker one is used.
// client_command picks its options by the name of the program found.
std::optional<std::string> container_client() {
    for (const char* name : {"docker", "podman"})
        if (std::optional<std::string> path = platform::find_program(name)) return path;
    return std::nullopt;
}

// An empty DOCKER_HOST counts as unset and gives the platform's default address.
std::string container_engine_address() {
    std::optional<std::string> host = platform::get_env("DOCKER_HOST");
    if (host && !host->empty()) return *host;
    return platform::default_container_engine_address();
}

// Returns the reason why containers cannot be used, or nothing when they can. The checks run from
// cheap to costly: an environment variable, a program search, then a connection attempt of up to
// kEngineProbeMs.
std::optional<std::string> container_runtime_problem() {
    std::optional<std::string> forbid = platform::get_env(NO_CONTAINER_ENV);
    if (forbid && !forbid->empty()) return std::string(REASON_NO_CONTAINER);
    if (!container_client()) return std::string(REASON_NO_CLIENT);
    std::string address = container_engine_address();
    // Only "unreachable" is a problem. With another probe result the test goes ahead, and a later
    // client call reports what is wrong.
    if (platform::probe_container_engine(address, kEngineProbeMs) == platform::EngineProbe::unreachable)
        return "No container engine answers at " + address +
               ": start the Docker daemon or the Podman service (podman system service) to run this test.";
    return std::nullopt;
}

// Resolves value against the fixture directory next to the executable and returns the file's
// content. When the value names no usable file there, it comes back unchanged, which callers rely
// on to tell text from fixtures. An open or read that fails gives the error text instead.
std::string read_fixture_beside(const std::string& exe_path, const std::string& value) {
    if (value.empty()) return value;
    // No path can hold a NUL: such a value is literal text.
    if (value.find('\0') != std::string::npos || exe_path.empty()) return value;
    const path::PathFlavour flavour = path::native_flavour();
    // Links to the executable are followed first, so a program started through a link still finds
    // the fixtures beside the real file.
    std::optional<std::string> exe = platform::fs::real_path(exe_path);
    if (!exe) return value;
    std::string dir = path::platform_join(path::parent(*exe, flavour), FIXTURE_DIR, flavour);
    // Checked before real_path follows it: a linked fixture directory would move the boundary used
    // below to wherever the link points.
    if (disk::is_symlink(dir)) return value;
    std::optional<std::string> real_dir = platform::fs::real_path(dir);
    if (!real_dir) return value;
    // A value whose links cannot be followed to their end is inside nothing.
    std::optional<std::string> candidate = platform::fs::real_path(path::platform_join(*real_dir, value, flavour));
    // Both sides are fully resolved here, so "../other" or a link that leads out of the directory
    // fails the comparison and stays literal text.
    if (!candidate || !path::within(*candidate, *real_dir, flavour)) return value;
    std::optional<disk::FileStatus> st = disk::stat(*candidate);
    // A directory or device is not a fixture, so a value such as the name of a subdirectory is
    // returned as text.
    if (!st || !st->is_regular()) return value;
    // The file read is the one that was checked: a link or another file put
    // in the candidate's place (or in that of a directory on its way) since
    // makes the value literal text, as one that leads out does.
    std::optional<Result<disk::ReadStream>> stream = disk::open_checked(*candidate, *candidate);
    // Two layers are unpacked here: an empty optional means the file is no longer the checked one
    // and gives the literal value, while a Result without a stream means that opening failed and
    // gives the error text.
    if (!stream) return value;
    if (!*stream) return stream->error();
    Result<std::string> content = (*stream)->read();
    return content ? *content : content.error();
}

std::string read_fixture(const std::string& value) {
    if (value.empty()) return value;
    // The lookup starts at the executable, so the working directory of the test plays no part.
    return read_fixture_beside(platform::executable_path(), value);
}

}  // namespace detail

}  // namespace lib::vhtest

// ---- Fixture readers ------------------------------------------------------

namespace lib::vhtest {

namespace {

// The caller's list with its first item replaced (or supplied) by path.
std::vector<std::string> with_path(const std::vector<std::string>& args, const std::optional<std::string>& path) {
    // Works on a copy, so the caller's list stays as it was. Later items keep their places: {"a",
    // "err", "2"} with path "x" becomes {"x", "err", "2"}, and without a path the list is
    // unchanged.
    std::vector<std::string> copy = args;
    if (path) {
        if (copy.empty())
            copy.push_back(*path);
        else
            copy[0] = *path;
    }
    return copy;
}

// The value that test() will treat as stdout; the readers compare its result with this to detect a
// missing fixture.
std::string first_item(const std::vector<std::string>& args) { return args.empty() ? std::string() : args[0]; }

// Declared noreturn, so it depends on base::cu not coming back. Callers go on as if the fixture
// exists once they are past this call.
[[noreturn]] void fixture_not_found(const std::string& wanted) {
    base::cu("Test fixture not found: \"" + wanted + "\".");
}

}  // namespace

std::optional<std::string> test_text(const std::vector<std::string>& args, const TextFixtureOptions& opts) {
    std::vector<std::string> copy = with_path(args, opts.path);
    std::string wanted = first_item(copy);
    std::string text = test(copy).stdout_text;
    // test() echoes a value that names no file, so equality means "not found". An empty or absent
    // value lands here too, and so does a fixture whose content is exactly its own name.
    if (text == wanted) {
        if (opts.missing_ok) return std::nullopt;
        fixture_not_found(wanted);
    }
    return text;
}

// Looks the fixture up as test_text does, but has no option to tolerate a missing one: both a
// missing file and malformed JSON end in base::cu.
nlohmann::json test_json(const std::vector<std::string>& args, const std::optional<std::string>& path) {
    std::vector<std::string> copy = with_path(args, path);
    std::string wanted = first_item(copy);
    std::string text = test(copy).stdout_text;
    if (text == wanted) fixture_not_found(wanted);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Inside the handler: the unknown-exit attaches the parse error.
        base::cu("Test fixture \"" + wanted + "\" does not hold valid JSON: " + e.what());
    }
}

// Builds a response from two fixtures that share a base name: "page" reads "page-header" and
// "page-body". The third list item, elsewhere an exit code, serves as the HTTP status, so {"page",
// "", "404"} gives status 404.
std::optional<HttpResponse> test_http_response(const std::vector<std::string>& args,
                                               const std::optional<std::string>& path) {
    std::vector<std::string> copy = with_path(args, path);
    const std::string base_path = first_item(copy);
    // with_path puts in a first item even when the list was empty, so header_args[0] below exists.
    std::vector<std::string> header_args = with_path(copy, base_path + "-header");
    CommandResult raw = test(header_args);
    // The header fixture decides whether there is a response at all. A missing body, in contrast,
    // only gives an empty one.
    if (raw.stdout_text == header_args[0]) return std::nullopt;

    HttpResponse response;
    response.status_code = raw.exit_code;
    for (const std::string& line : utf8::lines(raw.stdout_text)) {
        std::size_t colon = line.find(':');
        // Lines without a colon are skipped, which covers a status line such as "HTTP/1.1 200 OK"
        // and blank lines.
        if (colon == std::string::npos) continue;
        // Names are lowercased so that lookups need one spelling. Only the first colon splits:
        // "Location: a:b" is stored as "location" with the value "a:b".
        std::string name = unicode::lower(utf8::strip(std::string_view(line).substr(0, colon)));
        // When a header name occurs twice, the later line replaces the earlier one.
        response.response_header.insert_or_assign(name, utf8::strip(std::string_view(line).substr(colon + 1)));
    }
    response.response = test_text(copy, {.path = base_path + "-body", .missing_ok = true}).value_or("");
    return response;
}

// ---- Testcase runner ------------------------------------------------------

void run(TestInstance& test_instance, const std::string& plugin, const Testcase& testcase, shell::Seconds timeout) {
    // The command is an argument list: the program, the split params, then --test last.
    // shell_split only handles quoting and backslashes, so variables and wildcards in params reach
    // the program as written.
    std::vector<std::string> cmd{plugin};
    for (std::string& word : detail::shell_split(testcase.params)) cmd.push_back(std::move(word));
    // Throws before anything is started, as a testcase without test data cannot be run.
    if (!testcase.test) throw KeyError("test");
    cmd.push_back("--test=" + *testcase.test);

    // A program that never ends would hold up the whole test run: killed at
    // the deadline, which shell_exec reports as "Timeout after {timeout}
    // seconds." (a program that cannot be started goes to coe as before).
    Result<shell::CommandResult> ran = shell::shell_exec(cmd, {.timeout = timeout});
    // The time-out is recognised by the start of the error text, so this prefix has to match the
    // wording of shell_exec. Other errors go on to base::coe.
    if (!ran && ran.error().starts_with("Timeout after "))
        throw RuntimeError(fmt::format("The program under test {} did not end within {} seconds and was killed.",
                                       plugin, timeout.text()));
    shell::CommandResult result = base::coe(std::move(ran));

    // The assertions run in a fixed order, and the first that reports false ends the testcase, so
    // later ones are not evaluated. The exit code comes first and is compared only when the
    // testcase gives one.
    if (testcase.assert_retc &&
        !test_instance.assert_equal(*testcase.assert_retc, result.exit_code,
                                    fmt::format("Expected retc {}, got {}", *testcase.assert_retc, result.exit_code)))
        return;
    // Unlike the exit code and the pattern, the expected stderr is not optional: it is compared
    // for each testcase that gets this far.
    if (!test_instance.assert_equal(testcase.assert_stderr, result.stderr_text)) return;
    for (const std::string& member : testcase.assert_in)
        if (!test_instance.assert_in(member, result.stdout_text)) return;
    for (const std::string& member : testcase.assert_not_in)
        if (!test_instance.assert_not_in(member, result.stdout_text)) return;
    if (testcase.assert_regex) {
        // Compiled only after the plain checks have passed, so a bad pattern shows up only once
        // those hold.
        Regex regex = Regex::compile(*testcase.assert_regex);
        if (!test_instance.assert_regex(result.stdout_text, regex)) return;
    }
}

void attach_tests(TestClass& test_class, const std::vector<Testcase>& tests, const std::string& plugin_attr) {
    // Holds the names given out in this call only; methods already on test_class are not looked
    // at.
    std::set<std::string> seen;
    for (const Testcase& testcase : tests) {
        if (!testcase.id) throw KeyError("id");
        std::string name = detail::method_name(*testcase.id);
        detail::claim_method_name(seen, "attach_tests: duplicate test id", *testcase.id, name);
        // The closure keeps its own copy of the testcase, so the list may be gone when the test
        // runs. The attribute is read at run time from the instance, so the program path can be
        // set after the tests are attached.
        test_class.set_method(
            name, [testcase, plugin_attr](TestInstance& test) { run(test, test.attribute(plugin_attr), testcase); });
    }
}

namespace detail {

// Turns a free-form id into an identifier: word characters are kept, each run of others becomes
// one "_", and underscores at both ends are trimmed. "Foo -- bar!" first becomes "Foo_bar_" and
// ends as "test_Foo_bar".
std::string method_name(std::string_view id) {
    std::string name;
    bool in_run = false;
    for (std::size_t i = 0; i < id.size();) {
        utf8::Decoded d = utf8::decode(id, i);
        // Bytes that are not valid UTF-8 count as non-word characters, so they turn into "_" and
        // never reach the name.
        bool word = d.cp != utf8::kInvalid && unicode::is_word(d.cp);
        if (word) {
            name.append(id.substr(i, d.len));
            in_run = false;
        } else if (!in_run) {
            name += '_';
            in_run = true;
        }
        i += d.len;
    }
    std::size_t first = name.find_first_not_of('_');
    // Nothing usable is left of an empty id or one made of punctuation only, so all such ids share
    // the name "test_".
    if (first == std::string::npos) return "test_";
    std::size_t last = name.find_last_not_of('_');
    return "test_" + name.substr(first, last - first + 1);
}

void claim_method_name(std::set<std::string>& seen, std::string_view what, const std::string& id,
                       const std::string& name) {
    // Different ids can give the same name: "a-b" and "a b" both become "test_a_b". Raising here
    // keeps the second test from taking the name of the first.
    if (!seen.insert(name).second)
        throw ValueError(fmt::format("{} \"{}\" maps to method name \"{}\"", what, id, name));
}

std::vector<std::string> shell_split(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty(), because a pair of empty quotes starts a word that has no
    // characters and must still be pushed.
    bool in_word = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            // The word may just have been moved from, which leaves its content unspecified;
            // clearing it gives the next word a known start.
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        if (c == '\\') {
            // A backslash as the last character has nothing to escape and is an error.
            if (i + 1 >= n) throw ValueError("No escaped character");
            // A backslash and a line end join two lines: both vanish.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            // Nothing is special inside single quotes, not even a backslash, so the text up to the
            // next single quote is taken whole.
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) throw ValueError("No closing quotation");
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n) throw ValueError("No closing quotation");
                char d = text[i];
                if (d == '"') break;
                if (d == '\\' && i + 1 < n) {
                    char e = text[i + 1];
                    // Within double quotes a backslash escapes only these characters, and before a
                    // line end both vanish. Before others it is kept: "\d" stays a backslash and a
                    // d.
                    if (e == '$' || e == '`' || e == '"' || e == '\\' || e == '\n') {
                        if (e != '\n') word += e;
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
            ++i;
            continue;
        }
        word += c;
        ++i;
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace detail

}  // namespace lib::vhtest

// ---- Containers and networks ----------------------------------------------

namespace lib::vhtest {

namespace {

// Time limits of one client call: most answer at once; a start may pull an
// image and a build runs a whole Containerfile.
constexpr int kClientTimeout = 120;
// Also the limit for a command run through Container::exec.
constexpr int kSlowClientTimeout = 1800;
// How often a start looks for its wait text.
constexpr auto kLogPoll = std::chrono::milliseconds(100);

// Gives two digits for each byte, so random_hex(6) is 12 characters long.
std::string random_hex(std::size_t bytes) {
    return utf8::hex(platform::crypto::random_bytes(bytes));
}

std::string program_name(const std::vector<std::string>& client) {
    return client.empty() ? std::string() : std::string(path::last_component(client[0], path::native_flavour()));
}

// The last lines of a text, for an error message.
std::string tail_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> all = utf8::lines(text);
    // With 25 lines and a count of 20 this starts at index 5; a shorter text is shown from its
    // beginning.
    std::size_t from = all.size() > count ? all.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < all.size(); ++i) out += (out.empty() ? "" : "\n") + all[i];
    return out;
}

// Runs the client with the arguments. Only a client that cannot be started
// or does not end in time is an error here.
shell::CommandResult client_call(const std::vector<std::string>& client, const std::vector<std::string>& args,
                                 int timeout = kClientTimeout) {
    // The client part already holds the global options that choose the engine, and these must come
    // before the subcommand, so the arguments go at the end.
    std::vector<std::string> cmd = client;
    cmd.insert(cmd.end(), args.begin(), args.end());
    shell::ExecOptions opts;
    opts.timeout = shell::Seconds(timeout);
    Result<shell::CommandResult> result = shell::shell_exec(cmd, opts);
    if (!result) throw RuntimeError(result.error());
    return *result;
}

// The result of a client call; an exit code other than 0 raises, naming the
// client and its subcommand (never the arguments, which may carry values of
// a test).
shell::CommandResult checked(const std::vector<std::string>& client, std::string_view what,
                             shell::CommandResult result) {
    if (result.exit_code != 0) {
        // Clients normally explain a failure on stderr; stdout is used only when stderr is blank,
        // so the message still says something.
        std::string detail = utf8::strip(result.stderr_text);
        if (detail.empty()) detail = utf8::strip(result.stdout_text);
        throw RuntimeError(fmt::format("The container client {} failed to {} (exit code {}): {}", program_name(client),
                                       what, result.exit_code, tail_lines(detail, 20)));
    }
    return result;
}

// As client_call, checked.
shell::CommandResult client_checked(const std::vector<std::string>& client, std::string_view what,
                                    const std::vector<std::string>& args, int timeout = kClientTimeout) {
    return checked(client, what, client_call(client, args, timeout));
}

// The client for the engine that the environment names now.
std::vector<std::string> current_client() { return detail::client_command(detail::container_engine_address()); }

// The client would take a value that starts with "-" for an option of its own, since the value
// stands where options can still follow.
void refuse_option_like(const std::string& value, std::string_view what) {
    if (value.empty() || value.front() == '-')
        throw ValueError(fmt::format("Refusing {} \"{}\": empty or starting with \"-\"", what, value));
}

// Used by destructors and clean-up paths, where an exception must not escape but the failure
// should still be seen.
void warn(const std::string& text) { platform::write_stderr("vhtest: " + text + "\n"); }

void wait_for_log(const Container& container, const std::vector<std::string>& client, const std::string& text,
                  int timeout) {
    using clock = std::chrono::steady_clock;
    // A zero or negative timeout puts the deadline at now. The loop still looks once before it
    // checks the deadline, so text that is already there is found.
    const auto deadline = clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
    for (;;) {
        // The state first: when the container had ended by then, the logs
        // read next are complete.
        shell::CommandResult state = client_checked(client, "inspect a container",
                                                    {"inspect", "--format", "{{.State.Running}}", container.id()});
        bool running = utf8::strip(state.stdout_text) == "true";
        shell::CommandResult logs = container.logs();
        // Both streams are searched, as programs differ in where they write their readiness
        // message.
        if (logs.stdout_text.find(text) != std::string::npos || logs.stderr_text.find(text) != std::string::npos)
            return;
        std::string last = tail_lines(logs.stdout_text + logs.stderr_text, 20);
        // Tested after the search, so a short-lived container that printed the text and then ended
        // counts as a success.
        if (!running)
            throw RuntimeError(
                fmt::format("The container ended before \"{}\" appeared in its log output:\n{}", text, last));
        if (clock::now() >= deadline)
            throw RuntimeError(fmt::format("\"{}\" did not appear in the container's log output within {} seconds:\n{}",
                                           text, timeout, last));
        // The sleep is cut to the time left, so the last look happens close to the deadline and
        // not a full interval later.
        std::this_thread::sleep_for(std::min<clock::duration>(kLogPoll, deadline - clock::now()));
    }
}

}  // namespace

namespace detail {

// Names the engine explicitly on the command line, so each call reaches the same address that was
// probed. The prefix test also matches names such as "podman.exe".
std::vector<std::string> client_command(const std::string& address) {
    std::optional<std::string> client = container_client();
    if (!client) throw RuntimeError(REASON_NO_CLIENT);
    std::string_view name = path::last_component(*client, path::native_flavour());
    if (name.starts_with("podman")) return {*client, "--remote", "--url", address};
    return {*client, "--host", address};
}

// Returns the host of a network address, or nothing for other kinds such as a local socket. After
// the scheme, "user@box:99/x" is cut to "box:99/x" and then to "box"; "[::1]:99" gives "::1".
std::optional<std::string> remote_engine_host(std::string_view address) {
    std::string_view rest;
    for (std::string_view scheme : {"tcp://", "http://", "https://", "ssh://"}) {
        if (address.starts_with(scheme)) {
            rest = address.substr(scheme.size());
            break;
        }
    }
    if (rest.empty()) return std::nullopt;
    std::size_t at = rest.find('@');
    std::size_t slash = rest.find('/');
    // An "@" marks user information only before the first slash; one further on belongs to the
    // path and must stay.
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) rest = rest.substr(at + 1);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    // An address without a host, or with "localhost", becomes the numeric IPv4 loopback address,
    // so name resolution cannot pick IPv6 instead.
    if (host.empty() || host == "localhost") return std::string("127.0.0.1");
    return std::string(host);
}

}  // namespace detail

// The name is exchanged for an empty one, not just moved, because an empty name is what tells
// remove() and the destructor of the source that it owns nothing.
Network::Network(Network&& other) noexcept
    : name_(std::exchange(other.name_, std::string())), client_(std::move(other.client_)) {}

// A destructor that lets an exception out ends the process, so a failed removal becomes a warning.
Network::~Network() {
    try {
        remove();
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

void Network::remove() {
    if (name_.empty()) return;
    // Cleared before the call: a second remove(), or the destructor after a failed one, then does
    // nothing instead of trying again.
    std::string name = std::exchange(name_, std::string());
    client_checked(client_, "remove a network", {"network", "rm", name});
}

Network network() {
    // Must come before the check below, which probes the address that this call may set.
    prepare_container_env(true);
    require_container_runtime();
    std::vector<std::string> client = current_client();
    std::string name = "vhtest-" + random_hex(6);
    client_checked(client, "create a network", {"network", "create", name});
    // The object takes over only after the network was created, so a failed creation leaves
    // nothing for a destructor to remove.
    return Network(name, client);
}

// Leaves the source with an empty id, so its destructor does not remove the container that now
// belongs to the new object.
Container::Container(Container&& other) noexcept
    : id_(std::exchange(other.id_, std::string())),
      client_(std::move(other.client_)),
      address_(std::move(other.address_)) {}

Container::~Container() {
    try {
        stop();
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

void Container::stop() {
    if (id_.empty()) return;
    // As in Network::remove, ownership ends before the client is called, so stop() can be called
    // repeatedly and the destructor adds no second attempt.
    std::string id = std::exchange(id_, std::string());
    // Killed first: a forced removal would wait for the stop time-out of a
    // process that ignores SIGTERM. Fails harmlessly when it already ended.
    client_call(client_, {"kill", id});
    // --volumes also removes the anonymous volumes of the container, which would otherwise pile up
    // from run to run.
    client_checked(client_, "remove a container", {"rm", "--force", "--volumes", id});
}

// Addresses without a network host give the loopback address, which matches where run_container
// publishes the ports for them.
std::string Container::host_address() const { return detail::remote_engine_host(address_).value_or("127.0.0.1"); }

// Asks the engine which host port it picked. For port 3306 the key is "3306/tcp", and a binding
// whose HostPort is "49153" returns 49153. Only TCP is looked up.
int Container::host_port(int container_port) const {
    shell::CommandResult r =
        client_checked(client_, "inspect a container", {"inspect", "--format", "{{json .NetworkSettings.Ports}}", id_});
    const std::string key = std::to_string(container_port) + "/tcp";
    // Parsing without exceptions gives a value that is not an object on bad output, so that case
    // ends in the same error as an unpublished port. A port that is exposed but not published is
    // no array and ends there too.
    nlohmann::json ports = nlohmann::json::parse(r.stdout_text, nullptr, false);
    if (ports.is_object() && ports.contains(key) && ports[key].is_array()) {
        for (const nlohmann::json& binding : ports[key]) {
            // Bindings without a usable port are passed over, so the first valid one wins.
            if (!binding.is_object() || !binding.contains("HostPort") || !binding["HostPort"].is_string()) continue;
            const std::string text = binding["HostPort"].get<std::string>();
            try {
                std::int64_t port = read_int(text);
                if (port > 0 && port <= 65535) return static_cast<int>(port);
            } catch (const ValueError&) {
            }
        }
    }
    throw RuntimeError(fmt::format("Container port {} is not published to the host", container_port));
}

// The exit code is returned, not raised: the caller has to check it. The arguments follow the
// container id, so options among them go to the command and not to the client.
shell::CommandResult Container::exec(const std::vector<std::string>& argv) const {
    if (argv.empty()) throw ValueError("exec() needs a command");
    std::vector<std::string> args{"exec", id_};
    args.insert(args.end(), argv.begin(), argv.end());
    return client_call(client_, args, kSlowClientTimeout);
}

shell::CommandResult Container::logs() const {
    return client_checked(client_, "read a container's logs", {"logs", id_});
}

Container run_container(const std::string& image, const ContainerOptions& opts) {
    prepare_container_env(true);
    require_container_runtime();
    refuse_option_like(image, "the image");
    const std::string address = detail::container_engine_address();
    // Depends on the scheme, not on where the engine really runs: tcp, http, https and ssh
    // addresses count as remote.
    const bool remote = detail::remote_engine_host(address).has_value();
    // Each start names its container (the name is set per attempt below).
    std::vector<std::string> args{"run", "--detach", "--name", ""};
    std::optional<std::string> run_id = platform::get_env(RUN_ID_ENV);
    // The label ties the container to its test run, so it can be found by that run's id. Without
    // an id no label is set.
    if (run_id && !run_id->empty()) {
        args.push_back("--label");
        args.push_back(std::string(RUN_ID_LABEL) + "=" + *run_id);
    }
    for (const auto& [name, value] : opts.env) {
        // The name ends at the first "=" in the argument, so a name that holds one would set a
        // different variable. Values may contain "=".
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            throw ValueError(fmt::format("Not an environment variable name: \"{}\"", name));
        args.push_back("--env");
        args.push_back(name + "=" + value);
    }
    for (int port : opts.ports) {
        if (port < 1 || port > 65535) throw ValueError(fmt::format("Not a port number: {}", port));
        args.push_back("--publish");
        // A local engine publishes on the loopback address only.
        args.push_back(remote ? std::to_string(port) : "127.0.0.1::" + std::to_string(port));
    }
    if (opts.network) {
        args.push_back("--network");
        args.push_back(opts.network->name());
        if (!opts.network_alias.empty()) {
            args.push_back("--network-alias");
            args.push_back(opts.network_alias);
        }
    }
    // The image ends the client's own options; what follows is the command inside the container.
    // An empty opts.command adds no words, so the image's default command runs.
    args.push_back(image);
    for (std::string& word : detail::shell_split(opts.command)) args.push_back(std::move(word));

    std::vector<std::string> client = detail::client_command(address);
    // A start that fails can leave the container it created behind (state
    // "Created": a command that cannot run, a lost port); it is removed by
    // its name, on every way out of the attempt.
    auto start = [&] {
        // A new name for each attempt, so a retry cannot clash with a container left by the one
        // before.
        args[3] = "vhtest-" + random_hex(6);
        auto remove_created = [&] {
            try {
                client_call(client, {"rm", "--force", "--volumes", args[3]});  // fails when none was created
            } catch (const std::exception& e) {
                warn(e.what());
            }
        };
        shell::CommandResult r;
        try {
            r = client_call(client, args, kSlowClientTimeout);
        } catch (const std::exception&) {
            // The client may have been killed at its time limit after the engine had created the
            // container, so removal is tried here too before the error goes on.
            remove_created();
            throw;
        }
        if (r.exit_code != 0) remove_created();
        return r;
    };
    // The engine picks the host ports; another process can take a picked
    // port before the engine binds it, so such a start is tried again.
    shell::CommandResult started = start();
    // At most three starts in all, and only for a lost port. Without requested ports there is
    // nothing to lose, and other failures would only repeat.
    for (int attempt = 1; attempt < 3 && started.exit_code != 0 && !opts.ports.empty() &&
                          started.stderr_text.find("address already in use") != std::string::npos;
         ++attempt)
        started = start();
    checked(client, "start a container", started);
    std::vector<std::string> out = utf8::lines(started.stdout_text);
    // The id is taken from the last line, so output ahead of it does no harm.
    std::string id = out.empty() ? std::string() : utf8::strip(out.back());
    if (id.empty()) throw RuntimeError("The container client " + program_name(client) + " reported no container");
    // From here on the container is removed on every way out.
    Container container(id, client, address);
    // If the wait fails, its exception destroys the container object and with it the container.
    if (!opts.wait_log.empty()) wait_for_log(container, client, opts.wait_log, opts.wait_log_timeout);
    return container;
}

// An empty tag marks the source as owning nothing, so only the new object can remove the image.
ImageBuild::ImageBuild(ImageBuild&& other) noexcept
    : tag_(std::exchange(other.tag_, std::string())), clean_up_(other.clean_up_), client_(std::move(other.client_)) {}

ImageBuild::~ImageBuild() {
    // With clean_up_ false the image stays after the object is gone.
    if (tag_.empty() || !clean_up_) return;
    try {
        client_checked(client_, "remove an image", {"rmi", tag_});
    } catch (const std::exception& e) {
        warn(e.what());
    }
}

ImageBuild build_image(const std::string& context_dir, const ImageBuildOptions& opts) {
    // Checked before the engine is probed, so a bad tag is reported even where containers are not
    // available.
    refuse_option_like(opts.tag, "the image tag");
    prepare_container_env(true);
    require_container_runtime();
    stdfs::path context = stdfs::absolute(context_dir);
    stdfs::path dockerfile = opts.dockerfile;
    // A relative name is taken from the build context, not from the working directory.
    if (dockerfile.is_relative()) dockerfile = context / dockerfile;
    std::vector<std::string> client = current_client();
    // --force-rm: without it the Docker-compatible build of Podman leaves its
    // working container (and the container's mount) behind.
    client_checked(client, "build an image",
                   {"build", "--force-rm", "--tag", opts.tag, "--file", dockerfile.string(), context.string()},
                   kSlowClientTimeout);
    return ImageBuild(opts.tag, opts.clean_up, client);
}

}  // namespace lib::vhtest

// ---- MySQL-compatible test databases -------------------------------------

namespace lib::vhtest {

namespace {

// These characters need no quoting in the shell script of mysql_seed_command or in the option
// file, where the credential is inserted as it is. Widening the set would mean adding quoting in
// both places.
bool is_credential_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Writes the option file under a new name in the temporary directory.
std::string write_option_file(const std::string& content) {
    const std::string dir = disk::get_tmpdir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = path::platform_join(dir, "vhtest-" + random_hex(8) + ".cnf", path::native_flavour());
        auto made = platform::create_private_file(path, content);
        if (made) return path;
        // A name that is taken leads to another random one; other errors would hit the next name
        // as well and are raised at once.
        if (made.error().is_exists()) continue;
        throw RuntimeError(
            fmt::format("OS error \"{}\" while creating a MySQL option file in {}", made.error().text(), dir));
    }
    throw RuntimeError("No free name for a MySQL option file in " + dir);
}

}  // namespace

// One value serves as user, password and database name alike. A value from the environment is
// checked and an empty one counts as unset.
std::string test_db_credential() {
    std::optional<std::string> set = platform::get_env(DB_CREDENTIAL_ENV);
    if (set && !set->empty()) {
        bool ok = set->size() <= 32;
        for (char c : *set) ok = ok && is_credential_char(c);
        if (!ok) throw ValueError(std::string(DB_CREDENTIAL_ENV) + " must be 1 to 32 ASCII letters, digits or \"_\"");
        return *set;
    }
    // Made once per process, so each database started in it shares the credential. "vh" plus 14
    // hex digits is 16 characters and satisfies the rule applied above.
    static const std::string generated = "vh" + random_hex(7);
    return generated;
}

namespace detail {

bool is_mariadb_image(std::string_view image_ref) {
    return unicode::lower(image_ref).find("mariadb") != std::string::npos;
}

// Returns nothing when the image's own default command will do. Otherwise a "sclorg/" image gets
// its run script, and others get the server program by name: "mariadb" with extra arguments "--x"
// gives "mariadbd --x", while without extra arguments it gives nothing.
std::optional<std::string> mysql_compatible_startup_command(std::string_view image_ref,
                                                            const std::optional<std::string>& extra_args) {
    const bool extra = extra_args && !extra_args->empty();
    std::string command;
    if (image_ref.find("sclorg/") != std::string_view::npos)
        command = "run-mysqld --port=3306";
    else if (!extra)
        return std::nullopt;
    else
        command = is_mariadb_image(image_ref) ? "mariadbd" : "mysqld";
    if (extra) command += " " + *extra_args;
    return command;
}

// Returns the second word of the first FROM line that has one. Blank lines and comments are
// skipped, and the keyword may be in either case.
std::string dockerfile_from_image(const std::string& containerfile_path) {
    Result<std::string> content = disk::read_file(containerfile_path);
    if (!content) throw RuntimeError(content.error());
    std::string_view text = *content;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string line = utf8::strip(text.substr(0, end));
        // The last line may lack a line end; the rest then becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (!unicode::upper(line).starts_with("FROM ")) continue;
        std::vector<std::string> words = utf8::fields(line);
        if (words.size() >= 2) return words[1];
    }
    throw RuntimeError("No FROM line found in " + containerfile_path);
}

// Image names must be lowercase, so the prefix and file name are lowered together; underscores
// become hyphens. "My_File" gives the prefix followed by "my-file", as does "my-file", so such
// files share a tag.
std::string containerfile_image_tag(std::string_view dockerfile_name) {
    std::string tag = unicode::lower(std::string(MYSQL_IMAGE_TAG_PREFIX) + std::string(dockerfile_name));
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::string mysql_option_file_text(const std::string& host, int port, const std::string& credential) {
    return fmt::format("[client]\nhost={}\nport={}\nuser={}\npassword={}\ndatabase={}\n", host, port, credential,
                       credential, credential);
}

// The client is chosen inside the container, as images carry it under either name. The seed is
// passed as the argument $1, after a "sh" that fills $0, so its quotes and dollar signs are not
// interpreted by the shell.
std::vector<std::string> mysql_seed_command(const std::string& credential, const std::string& seed) {
    std::string script =
        "if command -v mariadb >/dev/null 2>&1; then CLIENT=mariadb; else CLIENT=mysql; fi; \"$CLIENT\" -u" +
        credential + " -p" + credential + " " + credential + " -e \"$1\"";
    return {"sh", "-c", script, "sh", seed};
}

// Starts the server, waits for its log text, runs the seed, then writes the option file. The order
// matters: the seed needs a ready server, and the file needs the published port. An exception on
// the way removes the container through its destructor.
MysqlCompatible run_mysql_compatible_resolved(const std::string& image_ref, const std::optional<std::string>& command,
                                              const std::string& seed) {
    const std::string credential = test_db_credential();
    ContainerOptions opts;
    for (const char* name : {"MYSQL_ROOT_PASSWORD", "MYSQL_USER", "MYSQL_PASSWORD", "MYSQL_DATABASE"})
        opts.env.insert_or_assign(name, credential);
    // The port inside the container; the option file gets the host port that host_port looks up.
    opts.ports = {MYSQL_PORT};
    opts.command = command.value_or("");
    opts.wait_log = MYSQL_READY_LOG;
    opts.wait_log_timeout = MYSQL_READY_TIMEOUT;
    Container container = run_container(image_ref, opts);
    if (!seed.empty()) {
        shell::CommandResult r = container.exec(mysql_seed_command(credential, seed));
        if (r.exit_code != 0)
            throw RuntimeError(fmt::format("The seed statement failed in the test database (exit code {}): {}",
                                           r.exit_code, tail_lines(utf8::strip(r.stderr_text), 20)));
    }
    std::string host = container.host_address();
    int port = container.host_port(MYSQL_PORT);
    // Last step that can fail before the result takes ownership, so a failure further up leaves no
    // file behind.
    std::string file = write_option_file(mysql_option_file_text(host, port, credential));
    return MysqlCompatible(std::move(container), std::move(file));
}

}  // namespace detail

// The emptied path keeps the destructor of the source from deleting the file that the new object
// still uses.
MysqlCompatible::MysqlCompatible(MysqlCompatible&& other) noexcept
    : build_(std::move(other.build_)),
      container_(std::move(other.container_)),
      defaults_file_(std::exchange(other.defaults_file_, std::string())) {}

MysqlCompatible::~MysqlCompatible() {
    // The file first (a test that deleted it itself sees no error), then
    // the container (member order), then the build scope.
    if (!defaults_file_.empty()) static_cast<void>(disk::rm_file(defaults_file_));
}

// The startup command is derived from the image name given here. The Containerfile variant has to
// take it from the FROM line instead, as the tag of its built image does not show the origin.
MysqlCompatible run_mysql_compatible(const std::string& image, const MysqlOptions& opts) {
    return detail::run_mysql_compatible_resolved(
        image, detail::mysql_compatible_startup_command(image, opts.extra_args), opts.seed);
}

MysqlCompatible run_mysql_compatible_from_containerfile(const std::string& containerfile_path,
                                                        const MysqlOptions& opts) {
    // Prepared first, so that the engine that the build and the start will
    // use is the one that decides whether the test can run.
    prepare_container_env(true);
    require_container_runtime();
    const stdfs::path path = stdfs::absolute(containerfile_path);
    const std::string from_image = detail::dockerfile_from_image(path.string());
    std::optional<std::string> command = detail::mysql_compatible_startup_command(from_image, opts.extra_args);
    const std::string name = path.filename().string();
    ImageBuild build =
        build_image(path.parent_path().string(),
                    {.dockerfile = name, .tag = detail::containerfile_image_tag(name), .clean_up = false});
    MysqlCompatible db = detail::run_mysql_compatible_resolved(build.tag(), command, opts.seed);
    // Handed over after the start, so the database object keeps the build with it. If the start
    // throws, the local build is destroyed and, with clean_up false, leaves the image in place.
    db.build_.emplace(std::move(build));
    return db;
}

}  // namespace lib::vhtest
