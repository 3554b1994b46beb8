// Fixtures and test-run support.
//
// At run time a check uses only test(): the --test option's value turned into
// the output of the check's data source, with fixture files read only from
// the directory "unit-test" beside the program's real executable file. The
// rest serves the unit tests: fixture readers for checks that ask their data
// source several times per run, the data-driven testcase runner, telling a
// test process from a monitoring run, preparing the environment of the
// container client, whether a test may and can start containers, throw-away
// containers, networks and MySQL-compatible databases.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/regex.h"
#include "lib/shell.h"
#include "lib/value.h"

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

// What a check's data source would have produced: a command result.
using CommandResult = shell::CommandResult;

// The output of a --test value (the option's comma-separated items): the
// first item gives standard output, the second standard error (each a
// fixture path below the fixture directory, or literal text), the third the
// exit code as decimal text (missing or empty: 0); further items are
// ignored. The exit code is converted first: a text that is not an integer
// raises ValueError (OverflowError beyond the range of an exit code) before
// any file is read.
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

// ---- Fixture readers ------------------------------------------------------
//
// For a check that asks its data source several times per run: the Fixture
// value keeps pointing at a base path, and each request reads its own
// fixture by a path derived from it. Every reader resolves through test() on
// a copy of the caller's list (the caller's list is never changed), so the
// confinement to the fixture directory holds unchanged. A fixture is missing
// when the text that test() gives back equals the path that was asked for.
// The readers end the run only through lib::base::cu (state UNKNOWN); the
// ValueError of test() for a bad exit-code item passes through all of them.

struct TextFixtureOptions {
    // Takes the place of the first item of the Fixture value.
    std::optional<std::string> path = std::nullopt;
    // A missing fixture gives nothing instead of ending the run.
    bool missing_ok = false;
};

// The fixture's text (an empty fixture gives the empty text), or nothing for
// a missing fixture with missing_ok. A missing fixture without missing_ok
// ends the run: "Test fixture not found: "{wanted}".".
std::optional<std::string> test_text(const std::vector<std::string>& args, const TextFixtureOptions& opts = {});

// The fixture parsed as one JSON document (include <nlohmann/json.hpp> to use
// the value). Ends the run for a missing fixture (as test_text) and for text
// that is not standard JSON: "Test fixture "{wanted}" does not hold valid
// JSON: {error}", with the error trace attached.
nlohmann::json test_json(const std::vector<std::string>& args, const std::optional<std::string>& path = std::nullopt);

// One HTTP response of a fixture pair: "{base}-header" holds one header field
// per line ("Name: value"), "{base}-body" the body; the status is the
// Fixture value's exit code.
struct HttpResponse {
    std::string response;                                  // the body; empty when the body fixture is missing
    OrderedMap<std::string, std::string> response_header;  // name lower-cased and trimmed, value trimmed
    std::int64_t status_code = 0;
    friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// The response at the base path (the first item, or path), or nothing when
// the header fixture is missing (a request that got no answer); the body
// fixture is then not looked at. Lines of the header fixture without a colon
// are skipped; a later field of the same name replaces an earlier one.
// Never ends the run itself.
std::optional<HttpResponse> test_http_response(const std::vector<std::string>& args,
                                               const std::optional<std::string>& path = std::nullopt);

// ---- Testcase runner ------------------------------------------------------
//
// Data-driven tests: each testcase names a --test value, further command-line
// parameters and what the check must print and return. run() starts the
// check as a child process (lib::shell::shell_exec, no shell, killed after
// TESTCASE_TIMEOUT seconds) and asserts its exit code, standard error and
// standard output through the unit-test framework; attach_tests() and
// attach_each() turn a list into one separately named and reported test
// each. The framework is reached through the two interfaces below
// (tests/support/vhtest_gtest.h implements them for GoogleTest), so that the
// library does not depend on it.

struct Testcase {
    // The name from which attach_tests makes the test's name (required there).
    std::optional<std::string> id = std::nullopt;
    // The --test value for the check (required by run: KeyError without it).
    std::optional<std::string> test = std::nullopt;
    // Further parameters, written as on a POSIX shell command line: blanks
    // separate words, single quotes keep their content, double quotes group
    // and allow backslash escapes of $ ` " \ and a line end, a backslash
    // outside quotes escapes the next character; no comments, no expansion.
    std::string params = {};
    // The exit code the check must end with; nothing asserts none.
    std::optional<std::int64_t> assert_retc = std::nullopt;
    // Texts that must each occur in standard output, in this order.
    std::vector<std::string> assert_in = {};
    // Texts none of which may occur in standard output.
    std::vector<std::string> assert_not_in = {};
    // A pattern (lib::Regex) that must be found somewhere in standard output.
    std::optional<std::string> assert_regex = std::nullopt;
    // The exact standard-error text; the default requires an empty one.
    std::string assert_stderr = {};
};

// A running test of the unit-test framework: its assertions and the
// attributes of its class. Each assertion reports a failure to the framework
// with the framework's own description and returns false; the caller then
// makes no further assertion.
class TestInstance {
public:
    virtual ~TestInstance() = default;
    // The value of the named attribute of the test's class, read now.
    virtual std::string attribute(const std::string& name) const = 0;
    virtual bool assert_equal(std::int64_t expected, std::int64_t actual, const std::string& msg) = 0;
    virtual bool assert_equal(const std::string& expected, const std::string& actual) = 0;
    virtual bool assert_in(const std::string& member, const std::string& container) = 0;
    virtual bool assert_not_in(const std::string& member, const std::string& container) = 0;
    virtual bool assert_regex(const std::string& text, const Regex& regex) = 0;
};

// A class of tests of the unit-test framework.
class TestClass {
public:
    using Method = std::function<void(TestInstance&)>;
    virtual ~TestClass() = default;
    // Adds the test method under the name, replacing one of the same name.
    virtual void set_method(const std::string& name, Method method) = 0;
};

// How long run() waits for the program under test, in seconds.
inline constexpr int TESTCASE_TIMEOUT = 60;

// Runs the check `plugin` with the testcase's parameters and
// "--test={test}", then asserts, stopping at the first failure: the exit code
// ("Expected retc {want}, got {retc}"), standard error, each assert_in,
// each assert_not_in, assert_regex (a search). A program that cannot be
// started ends the run through lib::base::coe. Raises KeyError without a
// test value, ValueError for parameters with an unclosed quote or a lone
// trailing backslash, and the pattern's ValueError for a bad assert_regex.
// A program still running after `timeout` seconds is killed and raises
// RuntimeError "The program under test {plugin} did not end within
// {timeout} seconds and was killed." (the program only, no argument).
void run(TestInstance& test_instance, const std::string& plugin, const Testcase& testcase,
         shell::Seconds timeout = TESTCASE_TIMEOUT);

// Adds one method per testcase, named "test_" and the id with every run of
// characters other than letters, digits and "_" turned into one "_" and "_"
// removed at both ends. The method reads the class attribute plugin_attr
// when it runs and calls run(). Raises KeyError for a testcase without id
// and ValueError "attach_tests: duplicate test id "{id}" maps to method
// name "{name}"" for a name already made in this call (the testcases before
// it stay attached).
void attach_tests(TestClass& test_class, const std::vector<Testcase>& tests, const std::string& plugin_attr = "check");

namespace detail {
std::string method_name(std::string_view id);
// Adds name to seen, or raises the duplicate error of the attach operation.
void claim_method_name(std::set<std::string>& seen, std::string_view what, const std::string& id,
                       const std::string& name);

// The text form of an id: a text as it is, anything else as lib::text_form.
template <class T>
std::string id_text(const T& id) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return std::string(std::string_view(id));
    else
        return text_form(Value(id));
}
struct TextFormId {
    template <class T>
    std::string operator()(const T& item) const {
        return id_text(item);
    }
};
}  // namespace detail

// Adds one method per item: the method calls action(test, item) with its own
// copy of the item and ignores what action returns. The id of an item is
// id_func(item) (by default the item's text form); names as attach_tests.
// Raises ValueError "attach_each: duplicate id "{id}" maps to method name
// "{name}"".
template <class Item, class Action, class IdFunc = detail::TextFormId>
void attach_each(TestClass& test_class, const std::vector<Item>& items, Action action, IdFunc id_func = {}) {
    std::set<std::string> seen;
    for (const Item& item : items) {
        std::string id = detail::id_text(id_func(item));
        std::string name = detail::method_name(id);
        detail::claim_method_name(seen, "attach_each: duplicate id", id, name);
        test_class.set_method(name, [item, action](TestInstance& test) { static_cast<void>(action(test, item)); });
    }
}

// ---- Containers and networks ----------------------------------------------
//
// Throw-away containers and networks through the container client program
// (docker, else podman; see container_client()), which talks to the engine
// at DOCKER_HOST: docker with --host, podman as a remote client with --url.
// Each is a scoped resource: the object's end releases what its creation
// started, on every way out of the test (also an error or the end of a run).
// Before anything is created, the environment is prepared (forced) and
// require_container_runtime() may end the test as skipped (SkipTest).
// Failures of the container client raise RuntimeError naming the client and
// its subcommand (never the arguments) with the client's error text.

// An error of the container client or of the container-based databases.
class RuntimeError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "RuntimeError"; }
};

// A new container network, removed when the object ends.
class Network {
public:
    Network(Network&& other) noexcept;
    Network& operator=(Network&&) = delete;
    Network(const Network&) = delete;
    ~Network();
    const std::string& name() const { return name_; }
    // Removes it now; raises RuntimeError when the client fails.
    void remove();

private:
    friend Network network();
    Network(std::string name, std::vector<std::string> client) : name_(std::move(name)), client_(std::move(client)) {}
    std::string name_;
    std::vector<std::string> client_;  // the client command that created it
};

// Creates a network (named "vhtest-" and random characters).
Network network();

struct ContainerOptions {
    // Environment variables of the container, in this order.
    OrderedMap<std::string, std::string> env = {};
    // Container ports (TCP) published to host ports that the engine chooses;
    // on a local engine they are bound to 127.0.0.1 only.
    std::vector<int> ports = {};
    // Replaces the image's start command; split into words by the POSIX shell
    // rules of Testcase::params. Empty keeps the image's default.
    std::string command = {};
    // Text to wait for in the container's log output (standard output or
    // error) before the container is handed over.
    std::string wait_log = {};
    int wait_log_timeout = 120;  // seconds
    // A network to attach the container to, and its host name there (an
    // alias without a network is ignored).
    const Network* network = nullptr;
    std::string network_alias = {};
};

// A started container, stopped and removed (with its anonymous volumes) when
// the object ends.
class Container {
public:
    Container(Container&& other) noexcept;
    Container& operator=(Container&&) = delete;
    Container(const Container&) = delete;
    ~Container();
    const std::string& id() const { return id_; }
    // The address under which this host reaches the published ports:
    // 127.0.0.1 for a local engine, the engine's host for a tcp:// one.
    std::string host_address() const;
    // The host port to which the container port is published; raises
    // RuntimeError when it is not published.
    int host_port(int container_port) const;
    // Runs the command (an argument vector) inside the running container
    // once and returns its output and exit code; raises RuntimeError when
    // the client cannot run it at all.
    shell::CommandResult exec(const std::vector<std::string>& argv) const;
    // The container's log output so far: standard output and standard error.
    shell::CommandResult logs() const;
    // Stops and removes it now; raises RuntimeError when the client fails.
    void stop();

private:
    friend Container run_container(const std::string& image, const ContainerOptions& opts);
    Container(std::string id, std::vector<std::string> client, std::string address)
        : id_(std::move(id)), client_(std::move(client)), address_(std::move(address)) {}
    std::string id_;
    std::vector<std::string> client_;  // the client command that started it
    std::string address_;              // and its engine address
};

// Starts a container of the image (pulled when needed), labelled
// RUN_ID_LABEL={run id} when VHTEST_RUN_ID holds a value. With wait_log, the
// start returns once the text has appeared; a container that ends first, or
// a text that does not appear within wait_log_timeout seconds, raises
// RuntimeError, and the container is removed before the error leaves.
Container run_container(const std::string& image, const ContainerOptions& opts = {});

struct ImageBuildOptions {
    // The Containerfile, relative to the build context or absolute.
    std::string dockerfile = "Dockerfile";
    // The tag of the built image (required).
    std::string tag = {};
    // Removes the image when the object ends; off keeps it for the next run,
    // which then reuses its cached layers.
    bool clean_up = true;
};

// An image built from a build context, present while the object lives (and
// afterwards without clean_up).
class ImageBuild {
public:
    ImageBuild(ImageBuild&& other) noexcept;
    ImageBuild& operator=(ImageBuild&&) = delete;
    ImageBuild(const ImageBuild&) = delete;
    ~ImageBuild();
    const std::string& tag() const { return tag_; }

private:
    friend ImageBuild build_image(const std::string& context_dir, const ImageBuildOptions& opts);
    ImageBuild(std::string tag, bool clean_up, std::vector<std::string> client)
        : tag_(std::move(tag)), clean_up_(clean_up), client_(std::move(client)) {}
    std::string tag_;
    bool clean_up_;
    std::vector<std::string> client_;
};

// Builds and tags the image when called; raises RuntimeError when the build
// fails, ValueError without a tag.
ImageBuild build_image(const std::string& context_dir, const ImageBuildOptions& opts);

// ---- MySQL-compatible test databases -------------------------------------
//
// A throw-away MySQL or MariaDB server in a container, handed to the test
// with a temporary client option file that points at it, so that a check
// runs with --defaults-file={defaults_file}. Four image families: the sclorg
// images (Red Hat family, both servers), and the upstream MariaDB and MySQL
// images. One credential serves as root password, user name, user password
// and database name (test_db_credential()).

// Names the credential of the test servers; when unset or empty, each test
// process makes a random one of its own (nothing is built in).
inline constexpr const char* DB_CREDENTIAL_ENV = "VHTEST_DB_CREDENTIAL";

// The test servers' credential: VHTEST_DB_CREDENTIAL, or "vh" and 14 random
// hexadecimal digits, the same for the whole process. Raises ValueError for
// a value that is not 1 to 32 ASCII letters, digits or "_" (it is written
// into SQL, shell command lines and the option file unquoted).
std::string test_db_credential();

inline constexpr int MYSQL_PORT = 3306;
// The server's readiness text in its log output and the longest wait for it.
inline constexpr const char* MYSQL_READY_LOG = "port: 3306";
inline constexpr int MYSQL_READY_TIMEOUT = 180;
inline constexpr const char* MYSQL_IMAGE_TAG_PREFIX = "vhos-mysql-";

struct MysqlOptions {
    // Extra server options (empty: none).
    std::string extra_args = {};
    // One SQL statement run in the test database before the option file is
    // written (empty: none). A statement that fails raises RuntimeError.
    std::string seed = {};
};

class MysqlCompatible;
namespace detail {
MysqlCompatible run_mysql_compatible_resolved(const std::string& image_ref, const std::optional<std::string>& command,
                                              const std::string& seed);
}

// A running server and its option file ("[client]", host, port, user,
// password, database; readable by its owner only), deleted when the object
// ends, before the container is stopped.
class MysqlCompatible {
public:
    MysqlCompatible(MysqlCompatible&& other) noexcept;
    MysqlCompatible& operator=(MysqlCompatible&&) = delete;
    MysqlCompatible(const MysqlCompatible&) = delete;
    ~MysqlCompatible();
    Container& container() { return container_; }
    const std::string& defaults_file() const { return defaults_file_; }

private:
    friend MysqlCompatible detail::run_mysql_compatible_resolved(const std::string&, const std::optional<std::string>&,
                                                                 const std::string&);
    friend MysqlCompatible run_mysql_compatible_from_containerfile(const std::string&, const MysqlOptions&);
    MysqlCompatible(Container container, std::string defaults_file)
        : container_(std::move(container)), defaults_file_(std::move(defaults_file)) {}
    // In this order: the container is stopped before the build scope ends.
    std::optional<ImageBuild> build_;
    Container container_;
    std::string defaults_file_;
};

// Starts a server from an image reference (publishes 3306, waits up to 180 s
// for "port: 3306", runs the seed, writes the option file).
MysqlCompatible run_mysql_compatible(const std::string& image, const MysqlOptions& opts = {});

// Builds the image of a Containerfile first (tag "vhos-mysql-" and the file's
// name, lower-cased, "_" as "-"; the image is kept for later runs) and starts
// it as run_mysql_compatible does; the image family is told from the file's
// first FROM line. May end the test as skipped before the file is read.
MysqlCompatible run_mysql_compatible_from_containerfile(const std::string& containerfile_path,
                                                        const MysqlOptions& opts = {});

// Second names of the same operations.
inline MysqlCompatible run_mariadb(const std::string& image, const MysqlOptions& opts = {}) {
    return run_mysql_compatible(image, opts);
}
inline MysqlCompatible run_mariadb_from_containerfile(const std::string& containerfile_path,
                                                      const MysqlOptions& opts = {}) {
    return run_mysql_compatible_from_containerfile(containerfile_path, opts);
}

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

// The words of a POSIX shell command line (see Testcase::params); raises
// ValueError "No closing quotation" / "No escaped character".
std::vector<std::string> shell_split(std::string_view text);

// The container client with an engine address: {docker, --host, ADDRESS}
// or {podman, --remote, --url, ADDRESS}. Raises RuntimeError without a
// client.
std::vector<std::string> client_command(const std::string& address);

// The host part of a tcp:// (or http://) engine address, or nothing for a
// local engine (a Unix socket, a named pipe).
std::optional<std::string> remote_engine_host(std::string_view address);

bool is_mariadb_image(std::string_view image_ref);
// The server's start-up command for the image family, or nothing for the
// image's default command; an empty extra_args counts as not given.
std::optional<std::string> mysql_compatible_startup_command(std::string_view image_ref,
                                                            const std::optional<std::string>& extra_args);
// The image reference of the first FROM line; raises RuntimeError "No FROM
// line found in {path}", or with the read's message when the file cannot be
// read or is not UTF-8.
std::string dockerfile_from_image(const std::string& containerfile_path);
// "vhos-mysql-" and the file name, lower-cased, every "_" as "-".
std::string containerfile_image_tag(std::string_view dockerfile_name);
// The client option file's six lines.
std::string mysql_option_file_text(const std::string& host, int port, const std::string& credential);
// The seed command inside the container (an argument vector for sh; the
// statement is passed as a positional parameter, never as script text).
std::vector<std::string> mysql_seed_command(const std::string& credential, const std::string& seed);

}  // namespace detail

}  // namespace lib::vhtest
