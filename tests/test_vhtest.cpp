#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/path.h"
#include "lib/platform/console.h"
#include "lib/platform/environ.h"
#include "lib/vhtest.h"
#include "tests/support/env_var.h"
#include "tests/support/name_exchange.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using lib::disk::PathFlavour;
using lib::platform::get_env;
using lib::platform::set_env;
using lib::platform::unset_env;
using lib::vhtest::CommandResult;

namespace {

// When started as a child by the tests below (VHTEST_CHILD_OUT set), the
// executable resolves the --test items in VHTEST_CHILD_ARGS (separated by
// U+001F) and writes the result to that file, before any test runs.
const bool child_mode = [] {
    const char* out = std::getenv("VHTEST_CHILD_OUT");
    if (!out) return false;
    std::vector<std::string> args;
    std::string joined = std::getenv("VHTEST_CHILD_ARGS") ? std::getenv("VHTEST_CHILD_ARGS") : "";
    std::stringstream ss(joined);
    for (std::string item; std::getline(ss, item, '\x1f');) args.push_back(item);
    CommandResult r = lib::vhtest::test(args);
    std::ofstream(out, std::ios::binary) << r.stdout_text << '\0' << r.stderr_text << '\0' << r.exit_code;
    std::_Exit(0);
}();

using testsupport::slurp;
using testsupport::TempDir;
using testsupport::write_file;

// Saves the named environment variables and the test-framework mark, and
// puts them back afterwards.
class EnvGuard : public testsupport::SavedEnv {
public:
    using SavedEnv::SavedEnv;
    ~EnvGuard() { lib::vhtest::mark_test_framework_loaded(true); }
};

const std::vector<std::string> kContainerVars = {
    "VHTEST_NO_CONTAINER", "VHTEST_RUN_ID", "DOCKER_HOST", "CONTAINER_HOST", "TESTCONTAINERS_RYUK_DISABLED", "PATH"};

// An application directory with its fixtures, and a few things around it.
class FixtureTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path();
        app = root / "app";
        exe = app / "prog";
        fixtures = app / "unit-test";
        write_file(exe, "not really a program");
        write_file(fixtures / "stdout" / "ok", "all fine\r\nline 2\rline 3\n");
        write_file(fixtures / "empty", "");
        write_file(fixtures / "bad-utf8", "ok \xff\xfe");
        write_file(fixtures / "bom", "\xef\xbb\xbfx");
        fs::create_directories(fixtures / "sub");
        write_file(root / "secret", "secret text");
        write_file(app / "unit-testing" / "x", "beside, not inside");
        fs::create_symlink(root / "secret", fixtures / "link-out");
        fs::create_symlink(fixtures / "stdout" / "ok", fixtures / "link-in");
    }
    std::string read(const std::string& value) { return lib::vhtest::detail::read_fixture_beside(exe, value); }

    TempDir tmp{"vhtest"};
    fs::path root, app, exe, fixtures;
};

TEST_F(FixtureTree, ResolvesOnlyRegularFilesInsideTheFixtureDirectory) {
    const std::string ok = "all fine\nline 2\nline 3\n";
    const std::string secret = (root / "secret").string();
    // Chains of links inside the directory: c0 -> c1 -> ... -> the target.
    auto chain = [&](const std::string& name, int links, const fs::path& target) {
        for (int k = 0; k < links; ++k)
            fs::create_symlink(k + 1 < links ? fixtures / (name + std::to_string(k + 1)) : target,
                               fixtures / (name + std::to_string(k)));
    };
    chain("c", 41, root / "secret");  // more links than a lookup follows, ending outside
    chain("d", 40, fixtures / "stdout" / "ok");
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"stdout/ok", ok},                           // line ends unified
        {"empty", ""},                               // an empty fixture is empty text
        {"bom", "\xef\xbb\xbfx"},                    // the byte-order mark stays
        {"stdout/../stdout/ok", ok},                 // ".." that stays inside
        {"./stdout//ok", ok},                        //
        {"link-in", ok},                             // a link that stays inside
        {"Everything is ok", "Everything is ok"},    // no such file: literal text
        {"", ""},                                    //
        {"sub", "sub"},                              // a directory is literal text
        {".", "."},                                  // the directory itself
        {"../../secret", "../../secret"},            // ".." out of the directory
        {secret, secret},                            // an absolute path
        {"link-out", "link-out"},                    // a link that leads out
        {"c0", "c0"},                                // a chain that cannot be followed to its end
        {"d0", ok},                                  // the longest chain a lookup follows
        {"../unit-testing/x", "../unit-testing/x"},  // a sibling that shares the prefix
        {"stdout\\ok", "stdout\\ok"},                // a backslash is no separator here
        {std::string("stdout/ok\0x", 11), std::string("stdout/ok\0x", 11)},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.value), c.want) << c.value;

    // A fixture that cannot be decoded: the read's message, naming the file.
    std::string msg = read("bad-utf8");
    EXPECT_EQ(msg.rfind("Unknown error opening or reading " + (fixtures / "bad-utf8").string(), 0), 0u) << msg;
}

TEST_F(FixtureTree, AFixtureExchangedWithALinkIsNeverReadOutside) {
    // A second thread exchanges a fixture, or a directory on its way, with a
    // link that leads out while it is read: the fixture or the literal
    // value, never the outside file.
    write_file(fixtures / "swap", "inside");
    write_file(fixtures / "dir" / "f", "inside");
    write_file(root / "out" / "f", "secret text");
    fs::create_symlink(root / "secret", fixtures / "swap-out");
    fs::create_symlink(root / "out", fixtures / "dir-out");
    struct Case {
        const char *value, *a, *b;
    };
    for (const Case& c : {Case{"swap", "swap", "swap-out"}, Case{"dir/f", "dir", "dir-out"}}) {
        testsupport::NameExchange exchange(fixtures / c.a, fixtures / c.b);
        int tries = testsupport::race(4000, [&] {
            std::string got = read(c.value);
            if (got == "inside" || got == c.value) return true;
            ADD_FAILURE() << c.value << ": " << got;
            return false;
        });
        EXPECT_GT(exchange.exchanges(), 0u) << c.value << " after " << tries << " reads";
    }
}

TEST_F(FixtureTree, FixtureDirectoryBesideTheRealExecutable) {
    // Started through a link: the fixtures beside the link's target count.
    fs::path links = root / "links";
    write_file(links / "unit-test" / "stdout" / "ok", "decoy");
    fs::create_symlink(exe, links / "prog");
    EXPECT_EQ(lib::vhtest::detail::read_fixture_beside(links / "prog", "stdout/ok"), "all fine\nline 2\nline 3\n");

    // A fixture directory that is itself a link: every value is literal.
    fs::path other = root / "other";
    write_file(other / "prog", "");
    fs::create_directory_symlink(fixtures, other / "unit-test");
    EXPECT_EQ(lib::vhtest::detail::read_fixture_beside(other / "prog", "stdout/ok"), "stdout/ok");

    // No fixture directory at all (a deployed host).
    fs::remove_all(fixtures);
    EXPECT_EQ(read("stdout/ok"), "stdout/ok");
}

// Starts a copy of this executable through a link, under another name and in
// a directory with decoy fixtures; it resolves the items beside its real
// file.
TEST(TestFixtures, RealProcessReadsBesideItsOwnExecutable) {
    TempDir tmp{"vhtest"};
    fs::path real = tmp.path() / "real" / "prog";
    fs::create_directories(real.parent_path());
    fs::copy_file(lib::platform::executable_path(), real);
    write_file(real.parent_path() / "unit-test" / "stdout" / "ok", "real fixture\r\n");
    write_file(real.parent_path() / "unit-test" / "stderr" / "x", "real stderr");
    fs::path link = tmp.path() / "link" / "renamed";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    write_file(link.parent_path() / "unit-test" / "stdout" / "ok", "decoy beside the link");
    fs::path cwd = tmp.path() / "cwd";
    write_file(cwd / "unit-test" / "stdout" / "ok", "decoy in the working directory");

    fs::path out = tmp.path() / "result";
    std::vector<std::string> env_items;
    for (char** e = environ; *e; ++e) env_items.emplace_back(*e);
    env_items.push_back("VHTEST_CHILD_OUT=" + out.string());
    env_items.push_back("VHTEST_CHILD_ARGS=stdout/ok\x1fstderr/x\x1f 3 ");
    std::vector<char*> envp;
    for (std::string& s : env_items) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string argv0 = "unit-test-decoy";
    char* argv[] = {argv0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, link.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(out), std::string("real fixture\n\0real stderr\0"
                                      "3",
                                      27));
}

TEST(TestFixtures, ExitCodeIsConvertedFirst) {
    struct Case {
        std::vector<std::string> args;
        CommandResult want;
    };
    const Case cases[] = {
        {{""}, {"", "", 0}},
        {{}, {"", "", 0}},
        {{"Everything is ok"}, {"Everything is ok", "", 0}},
        {{"out", "err", ""}, {"out", "err", 0}},
        {{"out", "err", "2"}, {"out", "err", 2}},
        {{"out", "err", "-1"}, {"out", "err", -1}},
        {{"out", "err", " +7 "}, {"out", "err", 7}},
        {{"out", "", "1", "ignored", "too"}, {"out", "", 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(lib::vhtest::test(c.args), c.want) << c.args.size();
    EXPECT_THROW(lib::vhtest::test({"stdout/ok", "", "two"}), lib::ValueError);
    EXPECT_THROW(lib::vhtest::test({"stdout/ok", "", "1.5"}), lib::ValueError);
    // An integer that no exit code can hold is a bad exit code like any other.
    for (const char* big : {"2147483648", "-2147483649", "99999999999999999999"}) {
        try {
            lib::vhtest::test({"stdout/ok", "", big});
            ADD_FAILURE() << big;
        } catch (const lib::ValueError& e) {
            EXPECT_EQ(e.message(),
                      std::string("exit code out of range: '") + big + "' (from -2147483648 to 2147483647)");
        }
    }
    EXPECT_EQ(lib::vhtest::test({"", "", "2147483647"}).exit_code, 2147483647);
    EXPECT_EQ(lib::vhtest::test({"", "", "-2147483648"}).exit_code, INT_MIN);
}

TEST(PathRules, JoinAndContainment) {
    // The fixture lookup's rules: the platform's join, containment by text.
    const PathFlavour P = PathFlavour::Posix, W = PathFlavour::Windows;
    struct Case {
        PathFlavour flavour;
        const char* dir;
        const char* value;
        const char* want;
    };
    const Case joins[] = {
        {P, "/a/unit-test", "stdout/ok", "/a/unit-test/stdout/ok"},
        {P, "/a/unit-test/", "x", "/a/unit-test/x"},
        {P, "/a/unit-test", "/etc/passwd", "/etc/passwd"},
        {P, "/a/unit-test", "..\\x", "/a/unit-test/..\\x"},
        {W, "C:\\a\\unit-test", "stdout/ok", "C:\\a\\unit-test\\stdout/ok"},
        {W, "C:\\a\\unit-test", "\\x", "C:\\x"},  // a root keeps the drive
        {W, "C:\\a\\unit-test", "/x", "C:/x"},
        {W, "C:\\a\\unit-test", "D:\\x", "D:\\x"},  // another drive replaces all
        {W, "C:\\a\\unit-test", "D:x", "D:x"},
        {W, "C:\\a\\unit-test", "c:x", "c:\\a\\unit-test\\x"},  // the same drive
        {W, "\\\\srv\\share\\unit-test", "x", "\\\\srv\\share\\unit-test\\x"},
        {W, "\\\\srv\\share", "x", "\\\\srv\\share\\x"},
        {W, "C:\\a\\unit-test", "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
    };
    for (const Case& c : joins)
        EXPECT_EQ(lib::path::platform_join(c.dir, c.value, c.flavour), c.want) << c.dir << " + " << c.value;

    EXPECT_TRUE(lib::path::within("/a/unit-test", "/a/unit-test", P));
    EXPECT_TRUE(lib::path::within("/a/unit-test/x", "/a/unit-test", P));
    EXPECT_FALSE(lib::path::within("/a/unit-testing/x", "/a/unit-test", P));
    EXPECT_FALSE(lib::path::within("/a/unit-test\\x", "/a/unit-test", P));
    EXPECT_FALSE(lib::path::within("/A/unit-test/x", "/a/unit-test", P));
    EXPECT_TRUE(lib::path::within("C:\\a\\unit-test\\x", "C:\\a\\unit-test", W));
    EXPECT_FALSE(lib::path::within("C:\\a\\unit-test/x", "C:\\a\\unit-test", W));
    EXPECT_FALSE(lib::path::within("c:\\a\\unit-test\\x", "C:\\a\\unit-test", W));  // case-sensitive
}

TEST(TestProcess, MarkersAndModuleSetUp) {
    EnvGuard guard(kContainerVars);
    guard.clear();
    // This executable marked itself before its first test.
    EXPECT_TRUE(lib::vhtest::in_test_process());

    lib::vhtest::mark_test_framework_loaded(false);
    EXPECT_FALSE(lib::vhtest::in_test_process());
    set_env("VHTEST_RUN_ID", "");
    EXPECT_TRUE(lib::vhtest::in_test_process());
    unset_env("VHTEST_RUN_ID");
    set_env("VHTEST_NO_CONTAINER", "");
    EXPECT_TRUE(lib::vhtest::in_test_process());
    unset_env("VHTEST_NO_CONTAINER");

    // A monitoring run: the set-up changes nothing.
    lib::vhtest::init();
    lib::vhtest::prepare_container_env();
    EXPECT_FALSE(get_env("DOCKER_HOST"));
    EXPECT_FALSE(get_env("TESTCONTAINERS_RYUK_DISABLED"));
    // Forced, or in a test process, it prepares.
    lib::vhtest::prepare_container_env(true);
    EXPECT_EQ(get_env("DOCKER_HOST"), "unix:///run/user/" + std::to_string(::getuid()) + "/podman/podman.sock");
    EXPECT_EQ(get_env("TESTCONTAINERS_RYUK_DISABLED"), "true");

    guard.clear();
    lib::vhtest::mark_test_framework_loaded(true);
    lib::vhtest::init();
    EXPECT_TRUE(get_env("DOCKER_HOST"));
    EXPECT_EQ(get_env("TESTCONTAINERS_RYUK_DISABLED"), "true");
}

TEST(TestProcess, PreparationKeepsWhatIsSet) {
    EnvGuard guard(kContainerVars);
    struct Case {
        std::optional<std::string> docker_host, container_host, ryuk;
        std::string want_docker_host, want_ryuk;
    };
    const Case cases[] = {
        {std::nullopt, "tcp://127.0.0.1:2375", std::nullopt, "tcp://127.0.0.1:2375", "true"},
        {std::nullopt, "", std::nullopt, "", "true"},
        {"", "tcp://127.0.0.1:2375", "false", "", "false"},
        {"unix:///x.sock", std::nullopt, "", "unix:///x.sock", ""},
    };
    for (const Case& c : cases) {
        guard.clear();
        if (c.docker_host) set_env("DOCKER_HOST", *c.docker_host);
        if (c.container_host) set_env("CONTAINER_HOST", *c.container_host);
        if (c.ryuk) set_env("TESTCONTAINERS_RYUK_DISABLED", *c.ryuk);
        lib::vhtest::prepare_container_env();
        lib::vhtest::prepare_container_env();  // idempotent
        EXPECT_EQ(get_env("DOCKER_HOST"), c.want_docker_host);
        EXPECT_EQ(get_env("TESTCONTAINERS_RYUK_DISABLED"), c.want_ryuk);
    }
}

// A listening Unix socket, closed at the end of the scope.
class Listener {
public:
    explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    }
    explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_;
    bool ok_ = false;
    int port_ = 0;
};

TEST(ContainerRuntime, Reasons) {
    EnvGuard guard(kContainerVars);
    using lib::vhtest::detail::container_runtime_problem;
    TempDir tmp{"vhtest"};
    fs::path empty_bin = tmp.path() / "empty-bin";
    fs::path client_bin = tmp.path() / "client-bin";
    fs::create_directories(empty_bin);
    write_file(client_bin / "podman", "#!/bin/sh\nexit 0\n");
    fs::permissions(client_bin / "podman", fs::perms::owner_all);

    // 1: forbidden, whatever else holds.
    guard.clear();
    set_env("PATH", empty_bin.string());
    set_env("VHTEST_NO_CONTAINER", "1");
    EXPECT_EQ(container_runtime_problem(), "VHTEST_NO_CONTAINER is set");
    EXPECT_FALSE(lib::vhtest::container_runtime_available());

    // 2: no client; an empty VHTEST_NO_CONTAINER forbids nothing.
    set_env("VHTEST_NO_CONTAINER", "");
    EXPECT_EQ(container_runtime_problem(), lib::vhtest::REASON_NO_CLIENT);

    // A client, and an engine that answers or does not.
    set_env("PATH", empty_bin.string() + ":" + client_bin.string());
    EXPECT_EQ(lib::vhtest::detail::container_client(), (client_bin / "podman").string());
    fs::path sock = tmp.path() / "engine.sock";
    set_env("DOCKER_HOST", "unix://" + sock.string());
    std::optional<std::string> reason = container_runtime_problem();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("No container engine answers at unix://" + sock.string(), 0), 0u) << *reason;
    {
        Listener engine(sock);
        ASSERT_TRUE(engine.ok());
        EXPECT_EQ(container_runtime_problem(), std::nullopt);
        EXPECT_TRUE(lib::vhtest::container_runtime_available());
        EXPECT_NO_THROW(lib::vhtest::require_container_runtime());
    }
    int port = 0;
    {
        Listener engine(AF_INET);
        ASSERT_TRUE(engine.ok());
        port = engine.port();
        set_env("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(container_runtime_problem(), std::nullopt);
    }
    EXPECT_TRUE(container_runtime_problem());        // closed again
    set_env("DOCKER_HOST", "ssh://user@192.0.2.1");  // not probed
    EXPECT_EQ(container_runtime_problem(), std::nullopt);
}

TEST(ContainerRuntime, RequireEndsTheTestAsSkipped) {
    EnvGuard guard(kContainerVars);
    set_env("VHTEST_NO_CONTAINER", "yes");
    try {
        lib::vhtest::require_container_runtime();
        ADD_FAILURE() << "no skip signal";
    } catch (const lib::vhtest::SkipTest& s) {
        EXPECT_EQ(s.reason(), "VHTEST_NO_CONTAINER is set");
    }
    // The test framework sees a skipped test with the reason, not a failure.
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        bool after = false;
        testsupport::run_skippable([&] {
            lib::vhtest::require_container_runtime();
            after = true;
        });
        EXPECT_FALSE(after);
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).skipped());
    EXPECT_STREQ(results.GetTestPartResult(0).message(), "VHTEST_NO_CONTAINER is set");
}

}  // namespace
