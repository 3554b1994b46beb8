// Containers, networks, image builds and MySQL-compatible test databases:
// the rules on their own, and the real operations against a private Podman
// engine that the tests start (tests/support/container_engine.h), through the
// docker and the podman client where they are installed. Tests that need the
// engine skip with the reason where it cannot run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/disk.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/shell.h"
#include "lib/utf8.h"
#include "lib/vhtest.h"
#include "tests/support/container_engine.h"
#include "tests/support/env_var.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using lib::platform::get_env;
using lib::platform::set_env;
using lib::platform::unset_env;
using lib::vhtest::Container;
using lib::vhtest::ContainerOptions;

namespace {

// Puts the variables back as they were.
class EnvGuard : public testsupport::SavedEnv {
public:
    // Every variable that a test in this file sets or unsets by name has to be listed here, or the
    // change would last into the tests that run after it in the same process.
    EnvGuard()
        : SavedEnv({"DOCKER_HOST", "CONTAINER_HOST", "VHTEST_NO_CONTAINER", "VHTEST_RUN_ID", "PATH",
                    "VHTEST_DB_CREDENTIAL"}) {}
};

using testsupport::slurp;
using testsupport::TempDir;
using testsupport::write_file;

// The client that lib::vhtest uses now, on the engine DOCKER_HOST names.
lib::shell::CommandResult client(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = lib::vhtest::detail::client_command(*get_env("DOCKER_HOST"));
    cmd.insert(cmd.end(), args.begin(), args.end());
    // A command that ran and failed is not an error here: its exit code goes back to the caller,
    // and several checks rely on a nonzero one. Only a command that gives no result at all throws.
    auto r = lib::shell::shell_exec(cmd, {.timeout = lib::shell::Seconds(120)});
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// Goes by the exit code alone: inspect ends with a nonzero code for an id that the engine does not
// know.
bool container_exists(const std::string& id) { return client({"container", "inspect", id}).exit_code == 0; }

// The containers that carry the run-id label with this value.
std::string labelled(const std::string& run_id) {
    // --all includes containers that have ended, so a leftover shows up whether or not it still
    // runs. Stripping the newline makes no match "" and one match the bare short id; several
    // matches would stay one to a line.
    return lib::utf8::strip(
        client({"ps", "--all", "--quiet", "--filter", std::string("label=") + lib::vhtest::RUN_ID_LABEL + "=" + run_id})
            .stdout_text);
}

// Reads what a TCP server on 127.0.0.1 sends first.
std::string read_from(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each read waits five seconds at most. The loop below ends when the server closes (0) or on
    // an error or time-out (-1), so a silent server cannot hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    // A failed connection is not reported separately: the result is then "", which fails the
    // caller's comparison.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A shell loop that answers every connection on the port with the text.
std::string serve(int port, const std::string& text) {
    // The text stands unquoted inside a single-quoted script, so it must be a plain word without
    // quotes or shell characters. The word "serving" is logged once, for wait_log; each client
    // then gets the text with echo's newline, "hello" as "hello\n".
    return "sh -c 'echo serving; while true; do echo " + text + " | nc -l -p " + std::to_string(port) + "; done'";
}

// ---- Without an engine ----------------------------------------------------

TEST(Containers, ForbiddenOrWithoutClientNothingIsCreated) {
    EnvGuard guard;
    TempDir tmp{"containers"};
    // A client that records every call.
    fs::path bin = tmp.path() / "bin";
    fs::path calls = tmp.path() / "calls";
    // Any call of this client, whatever its arguments, creates the calls file, so the absence of
    // that file shows that no client was run.
    write_file(bin / "docker", "#!/bin/sh\necho \"$@\" >>" + calls.string() + "\n");
    fs::permissions(bin / "docker", fs::perms::owner_all);
    set_env("PATH", bin.string());
    set_env("VHTEST_NO_CONTAINER", "1");
    // Gives build_image a directory with a build file in it, so that its skip is owed to the
    // variable and not to missing input.
    write_file(tmp.path() / "Containerfile", "FROM x\n");

    // Turns a skip into its reason, so that the cases can be compared as text. Any other exception
    // passes through and fails the test.
    auto skipped = [](auto&& op) -> std::string {
        try {
            op();
        } catch (const lib::vhtest::SkipTest& s) {
            return s.reason();
        }
        return "not skipped";
    };
    EXPECT_EQ(skipped([] { lib::vhtest::run_container("img"); }), "VHTEST_NO_CONTAINER is set");
    EXPECT_EQ(skipped([] { lib::vhtest::network(); }), "VHTEST_NO_CONTAINER is set");
    EXPECT_EQ(skipped([&] { lib::vhtest::build_image(tmp.path().string(), {.tag = "x"}); }),
              "VHTEST_NO_CONTAINER is set");
    EXPECT_EQ(skipped([&] { lib::vhtest::run_mysql_compatible_from_containerfile((tmp.path() / "none").string()); }),
              "VHTEST_NO_CONTAINER is set");  // before the file is read
    EXPECT_EQ(skipped([] { lib::vhtest::run_mariadb("mariadb:11"); }), "VHTEST_NO_CONTAINER is set");
    EXPECT_FALSE(fs::exists(calls));
    // The environment was prepared all the same.
    EXPECT_EQ(get_env("TESTCONTAINERS_RYUK_DISABLED"), "true");
    EXPECT_TRUE(get_env("DOCKER_HOST"));

    // The variable has to go before the next call, so that the missing client is the only reason
    // left to skip. The directory "empty" is never created, so the search path offers no program
    // at all.
    unset_env("VHTEST_NO_CONTAINER");
    set_env("PATH", (tmp.path() / "empty").string());
    EXPECT_EQ(skipped([] { lib::vhtest::run_container("img"); }), lib::vhtest::REASON_NO_CLIENT);
    EXPECT_FALSE(fs::exists(calls));
}

TEST(Containers, ClientCommandAndAddresses) {
    EnvGuard guard;
    TempDir tmp{"containers"};
    using lib::vhtest::detail::client_command;
    using lib::vhtest::detail::remote_engine_host;
    // Each client gets a directory of its own, so that PATH can offer either one alone or both in
    // a chosen order.
    for (const char* name : {"docker", "podman"}) {
        write_file(tmp.path() / name / name, "#!/bin/sh\n");
        fs::permissions(tmp.path() / name / name, fs::perms::owner_all);
    }
    set_env("PATH", (tmp.path() / "podman").string());
    EXPECT_EQ(client_command("unix:///s.sock"), (std::vector<std::string>{(tmp.path() / "podman" / "podman").string(),
                                                                          "--remote", "--url", "unix:///s.sock"}));
    // Podman's directory comes first in PATH and docker is still chosen: the preference goes by
    // the client's name, not by the order of the search path.
    set_env("PATH", (tmp.path() / "podman").string() + ":" + (tmp.path() / "docker").string());
    EXPECT_EQ(client_command("tcp://h:1"),
              (std::vector<std::string>{(tmp.path() / "docker" / "docker").string(), "--host", "tcp://h:1"}));

    const std::pair<const char*, std::optional<std::string>> hosts[] = {
        {"unix:///run/user/0/podman/podman.sock", std::nullopt},
        {"npipe:////./pipe/docker_engine", std::nullopt},
        {"tcp://192.0.2.7:2375", "192.0.2.7"},
        {"tcp://localhost:2375", "127.0.0.1"},  // never a name that a client may take for its socket
        {"tcp://[::1]:2375", "::1"},
        {"ssh://user@build-host", "build-host"},
        {"http://engine.example/", "engine.example"},
    };
    for (const auto& [address, want] : hosts) EXPECT_EQ(remote_engine_host(address), want) << address;
}

// A listening TCP socket on a loopback address (an ephemeral port), closed
// at the end of the scope.
class Listener {
public:
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it was. Any failure on the way leaves port_ at 0, and the destructor still
    // closes what was opened.
    explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
        sockaddr_storage sa{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            len = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *v4;
        }
        // The order matters: the port is known only after bind, and a connection succeeds only
        // after listen. The first failure stops the chain.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    }
    // A copy would hold the same descriptor, and both destructors would close it.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // 0 when the socket could not listen.
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(Containers, EngineProbeOfTcpAddresses) {
    using lib::platform::EngineProbe;
    using lib::platform::probe_container_engine;
    // Nothing accepts the connections: the kernel completes them by itself while the backlog of 4
    // has room. The table below makes four probes that reach v4, so further rows for it may need a
    // longer backlog in Listener.
    Listener v4(AF_INET), v6(AF_INET6);
    // The ports become part of the addresses below, so a socket that could not listen, such as v6
    // on a machine without an IPv6 loopback address, ends the test here.
    ASSERT_NE(v4.port(), 0);
    ASSERT_NE(v6.port(), 0);
    const std::string p4 = std::to_string(v4.port()), p6 = std::to_string(v6.port());
    // A port that nothing listens on: one just given up.
    std::string closed;
    {
        // The socket closes with this inner scope, before any probe runs. As v4 is still
        // listening, the kernel cannot hand out its port here, so closed differs from p4.
        Listener gone(AF_INET);
        closed = std::to_string(gone.port());
    }
    // An IP address or localhost with a valid port is really tried, and so is an empty host. A
    // port that is no number from 0 to 65535, a host name and the ssh scheme give not_examined,
    // but an unclosed bracket counts as unreachable.
    const std::pair<std::string, EngineProbe> cases[] = {
        {"tcp://127.0.0.1:" + p4, EngineProbe::reachable},
        {"tcp://localhost:" + p4, EngineProbe::reachable},
        {"tcp://:" + p4, EngineProbe::reachable},
        {"http://127.0.0.1:" + p4 + "/v1.41/info", EngineProbe::reachable},
        {"tcp://[::1]:" + p6, EngineProbe::reachable},
        {"tcp://127.0.0.1:" + closed, EngineProbe::unreachable},
        {"tcp://[::1", EngineProbe::unreachable},
        {"tcp://engine.example:" + p4, EngineProbe::not_examined},  // names are not looked up
        {"tcp://127.0.0.1:65536", EngineProbe::not_examined},
        {"tcp://127.0.0.1:http", EngineProbe::not_examined},
        {"tcp://127.0.0.1:-1", EngineProbe::not_examined},
        {"ssh://user@127.0.0.1", EngineProbe::not_examined},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(probe_container_engine(address, 2000), want) << address;
}

// ---- Against the private engine -------------------------------------------

// A test against the private engine, skipped with the reason where it cannot
// run: the engine is up with the test's image, and the variables that the
// test changes are put back afterwards.
class ContainersOnEngine : public ::testing::Test {
protected:
    void SetUp() override { start(testsupport::busybox_image); }

    // The image function is passed uncalled, so that it runs only once the engine is up, and
    // inside run_skippable, where a reason to skip is dealt with.
    void start(std::string (*test_image)()) {
        testsupport::run_skippable([&] {
            testsupport::container_engine();
            image = test_image();
        });
    }

    // Sets VHTEST_RUN_ID to the prefix and this process's PID; returns it.
    std::string use_run_id(const std::string& prefix) {
        // The PID keeps the label apart from that of another test process on the same engine, and
        // the prefix from that of other tests in this one. With PID 4711, "run" gives run-4711.
        std::string id = prefix + "-" + std::to_string(::getpid());
        set_env("VHTEST_RUN_ID", id);
        return id;
    }

    // As a member it saves the variables before SetUp runs and puts them back when the fixture is
    // destroyed after the test, so changes made while the engine starts are covered too.
    EnvGuard guard;
    std::string image;
};

// The same with the MariaDB image.
class MysqlCompatibleOnEngine : public ContainersOnEngine {
protected:
    // Replaces the base SetUp without calling it, so these tests do not ask for the busybox image.
    void SetUp() override { start(testsupport::mariadb_image); }
};

TEST_F(ContainersOnEngine, RunWithEnvironmentPortsCommandAndLabel) {
    const std::string run_id = use_run_id("run");
    std::string id;
    {
        // The value "two words" shows that a space survives the way into the container's
        // environment.
        Container c = lib::vhtest::run_container(image, {.env = {{"A", "1"}, {"B", "two words"}},
                                                         .ports = {8080},
                                                         .command = serve(8080, "hello"),
                                                         .wait_log = "serving",
                                                         .wait_log_timeout = 30});
        // Kept outside the block, because the check that the container is gone needs the id after
        // c has ended.
        id = c.id();
        EXPECT_EQ(c.host_address(), "127.0.0.1");
        int port = c.host_port(8080);
        EXPECT_EQ(read_from(port), "hello\n");
        // Port 9999 was never published, so there is no host port to return and the call throws
        // instead of giving 0.
        EXPECT_THROW(c.host_port(9999), lib::vhtest::RuntimeError);

        // The arguments go as a list without a shell on this side, so $A and $B are expanded in
        // the container. Exit code 3 comes back as a result, with both output streams kept apart,
        // and does not throw.
        lib::shell::CommandResult r = c.exec({"sh", "-c", "echo \"$A-$B\"; echo err >&2; exit 3"});
        EXPECT_EQ(r.stdout_text, "1-two words\n");
        EXPECT_EQ(r.stderr_text, "err\n");
        EXPECT_EQ(r.exit_code, 3);

        // Exactly the one label; bound to the loopback address only.
        nlohmann::json labels =
            nlohmann::json::parse(client({"inspect", "--format", "{{json .Config.Labels}}", id}).stdout_text);
        // Compares the whole object, so a further label from the image or the library would fail
        // as well.
        EXPECT_EQ(labels, nlohmann::json({{lib::vhtest::RUN_ID_LABEL, run_id}}));
        nlohmann::json ports =
            nlohmann::json::parse(client({"inspect", "--format", "{{json .NetworkSettings.Ports}}", id}).stdout_text);
        EXPECT_EQ(ports["8080/tcp"][0]["HostIp"], "127.0.0.1");
        // ps --quiet prints the first 12 characters of an id, while id() holds a longer one.
        EXPECT_EQ(labelled(run_id), id.substr(0, 12));
    }
    EXPECT_FALSE(container_exists(id));

    // No run id: no label; no command: the image's default (sh, which
    // ends at once without input); an empty list and mapping do nothing.
    set_env("VHTEST_RUN_ID", "");
    // The alias is given without a network and must have no effect. The container may end at once
    // but can still be inspected, as it is removed only when plain goes out of scope.
    Container plain = lib::vhtest::run_container(image, {.env = {}, .ports = {}, .network_alias = "ignored"});
    nlohmann::json labels =
        nlohmann::json::parse(client({"inspect", "--format", "{{json .Config.Labels}}", plain.id()}).stdout_text);
    // Clients differ in how they print an empty set of labels: as null or as {}.
    EXPECT_TRUE(labels.is_null() || labels.empty()) << labels;
    EXPECT_EQ(lib::utf8::strip(client({"inspect", "--format", "{{json .Config.Cmd}}", plain.id()}).stdout_text),
              "[\"sh\"]");
}

TEST_F(ContainersOnEngine, NetworkAliasAndRelease) {
    std::string name;
    {
        // Declared before the containers, so that it is destroyed after them: a network cannot be
        // removed while containers are attached, and both get a pointer to net.
        lib::vhtest::Network net = lib::vhtest::network();
        name = net.name();
        EXPECT_EQ(name.rfind("vhtest-", 0), 0u);
        Container backend = lib::vhtest::run_container(image, {.command = serve(9000, "from-backend"),
                                                               .wait_log = "serving",
                                                               .network = &net,
                                                               .network_alias = "backend"});
        // The text reaches front's log only if the alias resolved and backend answered, so
        // wait_log is itself the test of the network. The sleep keeps the container, and with it
        // its network namespace, alive for the checks below.
        Container front = lib::vhtest::run_container(image, {.command = "sh -c 'nc backend 9000 </dev/null; sleep 60'",
                                                             .wait_log = "from-backend",
                                                             .wait_log_timeout = 30,
                                                             .network = &net});
        EXPECT_NE(front.logs().stdout_text.find("from-backend"), std::string::npos);

        // The network and the engine's state stay in this process: the
        // test runner that started it sees neither the containers'
        // links, nor their network namespaces, nor the address leases.
        const fs::path parent = "/proc/" + std::to_string(::getppid());
        // Each link reads like net:[4026531840], with the number of the namespace, so different
        // texts mean different namespaces.
        EXPECT_NE(fs::read_symlink("/proc/self/ns/net"), fs::read_symlink(parent / "ns/net"));
        const std::string sandbox = lib::utf8::strip(
            client({"inspect", "--format", "{{.NetworkSettings.SandboxKey}}", front.id()}).stdout_text);
        // Ends the test on an empty or relative path, because the next lines rely on the leading
        // slash.
        ASSERT_TRUE(sandbox.starts_with("/")) << sandbox;
        EXPECT_TRUE(fs::exists(sandbox));
        // The root entry under /proc shows the file system as that process sees it, with its own
        // mounts. The slash is cut off because joining an absolute path would discard everything
        // before it and look in this process's own tree.
        EXPECT_FALSE(fs::exists(parent / "root" / sandbox.substr(1))) << sandbox;
        EXPECT_TRUE(fs::exists("/var/lib/cni/networks/" + name));
        EXPECT_FALSE(fs::exists(parent / "root/var/lib/cni/networks" / name));
        const std::string parent_links = slurp(parent / "net/dev");
        std::istringstream own_links(slurp("/proc/self/net/dev"));
        int veths = 0;
        for (std::string line; std::getline(own_links, line);) {
            // A line such as "  eth0: 1200 8" gives "eth0". The heading lines do not start with
            // veth and are passed over.
            const std::string link = lib::utf8::strip(line.substr(0, line.find(':')));
            if (!link.starts_with("veth")) continue;
            ++veths;
            EXPECT_EQ(parent_links.find(" " + link + ":"), std::string::npos) << link;
        }
        // Each of the two containers has one veth end on this side. The count also shows that the
        // loop above had links to look at.
        EXPECT_EQ(veths, 2);
    }
    EXPECT_NE(client({"network", "inspect", name}).exit_code, 0);
}

TEST_F(ContainersOnEngine, FailedStartsAndErrorsInTheBlockRemoveTheContainer) {
    // Must come before the first container: attempts that throw return no id, so the label is the
    // only way to find their leftovers at the end.
    const std::string run_id = use_run_id("fail");

    // Ended before the text: reported at once, not after the time-out.
    auto start = std::chrono::steady_clock::now();
    try {
        lib::vhtest::run_container(image,
                                   {.command = "sh -c 'echo bye'", .wait_log = "never", .wait_log_timeout = 100});
        ADD_FAILURE() << "no error";
    } catch (const lib::vhtest::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The container ended before \"never\" appeared"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("bye"), std::string::npos) << e.what();
    }
    // The wait would allow 100 seconds, so finishing in under 60 means that the end of the
    // container was noticed, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    try {
        lib::vhtest::run_container(image, {.command = "sleep 60", .wait_log = "never", .wait_log_timeout = 1});
        ADD_FAILURE() << "no error";
    } catch (const lib::vhtest::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("\"never\" did not appear in the container's log output within 1 seconds"),
                  std::string::npos)
            << e.what();
    }
    // A command that cannot run: the engine creates the container but
    // cannot start it; it is removed all the same (checked at the end).
    EXPECT_THROW(lib::vhtest::run_container(image, {.command = "/no/such/program"}), lib::vhtest::RuntimeError);
    // An image that does not exist (no registry either): the client's error.
    EXPECT_THROW(lib::vhtest::run_container("vhtest-no-such-image"), lib::vhtest::RuntimeError);
    // Bad arguments give ValueError, not the RuntimeError of a failed run: 70000 is above the
    // highest port, 65535, and an image name with a leading dash would be read by the client as an
    // option.
    EXPECT_THROW(lib::vhtest::run_container(image, {.ports = {70000}}), lib::ValueError);
    EXPECT_THROW(lib::vhtest::run_container("--privileged"), lib::ValueError);

    // A type of its own, so that the catch below cannot take an error of the library for the one
    // thrown here. Unwinding destroys c, which has to remove the running container.
    struct Boom {};
    try {
        Container c = lib::vhtest::run_container(image, {.command = "sleep 60"});
        EXPECT_TRUE(container_exists(c.id()));
        throw Boom{};
    } catch (const Boom&) {
    }
    // Covers every container started in this test, including those whose start threw.
    EXPECT_EQ(labelled(run_id), "");
}

TEST_F(ContainersOnEngine, ImageBuildKeepsOrRemovesTheImage) {
    TempDir tmp{"containers"};
    // The file /built exists only in the new image, so reading it later proves that the container
    // runs the build and not its base.
    write_file(tmp.path() / "Build_File", "FROM " + image + "\nRUN echo built > /built\n");
    const std::string kept = "vhtest-kept-" + std::to_string(::getpid());
    const std::string gone = "vhtest-gone-" + std::to_string(::getpid());
    {
        // A bare file name is found in the build directory although the test runs elsewhere; the
        // second build gives the full path of the same file.
        lib::vhtest::ImageBuild b =
            lib::vhtest::build_image(tmp.path().string(), {.dockerfile = "Build_File", .tag = kept, .clean_up = false});
        EXPECT_EQ(b.tag(), kept);
        Container c = lib::vhtest::run_container(b.tag(), {.command = "sleep 60"});
        EXPECT_EQ(c.exec({"cat", "/built"}).stdout_text, "built\n");
    }
    {
        // With clean_up left at its default the image goes when b ends, which is why its existence
        // is checked inside the block.
        lib::vhtest::ImageBuild b = lib::vhtest::build_image(
            tmp.path().string(), {.dockerfile = (tmp.path() / "Build_File").string(), .tag = gone});
        EXPECT_EQ(client({"image", "inspect", gone}).exit_code, 0);
    }
    EXPECT_EQ(client({"image", "inspect", kept}).exit_code, 0);
    EXPECT_NE(client({"image", "inspect", gone}).exit_code, 0);
    // Nothing else removes this image, as clean_up was false. The container that used it ended
    // with the block above.
    client({"rmi", kept});
    // No build container is left behind (no other test builds on busybox).
    lib::shell::CommandResult left =
        testsupport::engine_podman({"ps", "--all", "--external", "--format", "{{.Names}}"});
    EXPECT_EQ(left.stdout_text.find("vhtest-busybox-working-container"), std::string::npos) << left.stdout_text;

    // The build step ends with code 7, so the build as a whole has to fail with an error.
    write_file(tmp.path() / "Broken", "FROM " + image + "\nRUN exit 7\n");
    EXPECT_THROW(lib::vhtest::build_image(tmp.path().string(), {.dockerfile = "Broken", .tag = gone}),
                 lib::vhtest::RuntimeError);
    EXPECT_THROW(lib::vhtest::build_image(tmp.path().string(), {}), lib::ValueError);
}

// Both clients, where installed, against the same engine.
TEST_F(ContainersOnEngine, EachInstalledClient) {
    TempDir tmp{"containers"};
    // Both programs are looked up before the loop, because each round narrows PATH to a single
    // directory and would hide the other client.
    std::vector<std::pair<std::string, std::string>> clients;
    for (const char* name : {"docker", "podman"})
        if (std::optional<std::string> program = lib::platform::find_program(name))
            clients.emplace_back(name, *program);
    for (const auto& [name, program] : clients) {
        // Only this client on the search path.
        fs::create_directories(tmp.path() / name);
        fs::create_symlink(program, tmp.path() / name / name);
        set_env("PATH", (tmp.path() / name).string());
        // Makes sure that the round really uses this client; otherwise both rounds could test the
        // same one.
        ASSERT_EQ(lib::vhtest::detail::container_client(), (tmp.path() / name / name).string());
        lib::vhtest::Network net = lib::vhtest::network();
        Container c = lib::vhtest::run_container(
            image, {.ports = {7000}, .command = serve(7000, name), .wait_log = "serving", .network = &net});
        EXPECT_EQ(read_from(c.host_port(7000)), name + "\n") << name;
        // With -n echo adds no newline, so the output must equal the name exactly: exec neither
        // adds nor strips anything.
        EXPECT_EQ(c.exec({"echo", "-n", name}).stdout_text, name);
        // stop() empties the id, so a copy is needed to ask the engine about the container
        // afterwards.
        const std::string id = c.id();
        // The container has to leave before the network can be removed. The destructors of c and
        // net still run at the end of the round, after stop() and remove() have done the work.
        c.stop();
        EXPECT_TRUE(c.id().empty());
        EXPECT_FALSE(container_exists(id)) << name;
        const std::string net_name = net.name();
        net.remove();
        EXPECT_NE(client({"network", "inspect", net_name}).exit_code, 0) << name;
    }
    // Without any client the loop would check nothing and the test would pass unnoticed.
    EXPECT_GE(clients.size(), 1u);
}

// ---- MySQL-compatible databases: the rules --------------------------------

TEST(MysqlCompatible, StartupCommandAndFamily) {
    using lib::vhtest::detail::mysql_compatible_startup_command;
    const std::optional<std::string> none;
    struct Case {
        const char* image;
        std::optional<std::string> extra;
        std::optional<std::string> want;
    };
    // An image with "sclorg" in its name gets run-mysqld and the port in any case. Others keep
    // their default command (no value) unless there are extra options; then the name picks the
    // server, ignoring case: MariaDB:11.4 with --x gives mariadbd --x.
    const Case cases[] = {
        {"quay.io/sclorg/mariadb-105-c9s", none, "run-mysqld --port=3306"},
        {"quay.io/sclorg/mariadb-105-c9s", "--max-connections=42", "run-mysqld --port=3306 --max-connections=42"},
        {"quay.io/sclorg/mysql-80-c9s", "", "run-mysqld --port=3306"},  // empty counts as not given
        {"docker.io/library/mysql:8.4", none, none},
        {"docker.io/library/mysql:8.4", "--a --b", "mysqld --a --b"},
        {"docker.io/library/mariadb:11.4", none, none},
        {"docker.io/library/MariaDB:11.4", "--x", "mariadbd --x"},
        {"registry.example/MARIADB-mirror/server:1", "--x", "mariadbd --x"},
        {"quay.io/SCLORG/mariadb-105", "--x", "mariadbd --x"},  // the sclorg marker is case-sensitive
        {"quay.io/SCLORG/mysql-80", none, none},
    };
    for (const Case& c : cases) EXPECT_EQ(mysql_compatible_startup_command(c.image, c.extra), c.want) << c.image;
    EXPECT_TRUE(lib::vhtest::detail::is_mariadb_image("X/MariaDb"));
    EXPECT_FALSE(lib::vhtest::detail::is_mariadb_image("mysql:8"));
    // Capitals become small letters, as image names must be lower-case, and underscores become
    // hyphens; dots stay.
    EXPECT_EQ(lib::vhtest::detail::containerfile_image_tag("MariaDB_10_11"), "vhos-mysql-mariadb-10-11");
    EXPECT_EQ(lib::vhtest::detail::containerfile_image_tag("mysql-8.4"), "vhos-mysql-mysql-8.4");
}

TEST(MysqlCompatible, FromLineOfTheContainerfile) {
    TempDir tmp{"containers"};
    using lib::vhtest::detail::dockerfile_from_image;
    // The first line that starts with FROM and a space counts, in any mix of case; more white
    // space may follow, and "AS base" is dropped. In the last case FROMx and FROM with a tab are
    // passed over, so "real" is found.
    const std::pair<std::string, std::string> cases[] = {
        {"\n  \n# a comment\n   # another\nfrom docker.io/library/MariaDB:11.4 AS base\nFROM later\n",
         "docker.io/library/MariaDB:11.4"},
        {"ARG V=1\r\nFROM  \t quay.io/sclorg/mysql-80-c9s\r\n", "quay.io/sclorg/mysql-80-c9s"},
        {"\xef\xbb\xbf"
         "FROM x\nFrOm   y\n",
         "y"},  // a byte-order mark is no white space
        {"FROMx\nFROM\tz\nFROM real\n", "real"},
    };
    int i = 0;
    for (const auto& [content, want] : cases) {
        fs::path p = tmp.path() / ("c" + std::to_string(i++));
        write_file(p, content);
        EXPECT_EQ(dockerfile_from_image(p.string()), want) << content;
    }
    // No FROM line: a tab after the keyword does not count.
    fs::path tab = tmp.path() / "tab";
    write_file(tab, "# only\nFROM\tmariadb:11\n");
    try {
        dockerfile_from_image(tab.string());
        ADD_FAILURE() << "no error";
    } catch (const lib::vhtest::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "No FROM line found in " + tab.string());
    }
    EXPECT_THROW(dockerfile_from_image((tmp.path() / "missing").string()), lib::vhtest::RuntimeError);
    // The byte E9 on its own is Latin-1 and not valid UTF-8, so the file is refused instead of
    // yielding a damaged image name.
    write_file(tmp.path() / "latin1", "FROM caf\xe9\n");
    EXPECT_THROW(dockerfile_from_image((tmp.path() / "latin1").string()), lib::vhtest::RuntimeError);
}

TEST(MysqlCompatible, CredentialOptionFileAndSeed) {
    EnvGuard guard;
    // A value from outside would be used in place of a generated one, so it has to go first.
    unset_env("VHTEST_DB_CREDENTIAL");
    std::string generated = lib::vhtest::test_db_credential();
    EXPECT_EQ(generated.size(), 16u);
    EXPECT_EQ(generated.rfind("vh", 0), 0u);
    EXPECT_EQ(lib::vhtest::test_db_credential(), generated);  // one per process
    // The variable is read on each call and wins even after a credential was generated.
    set_env("VHTEST_DB_CREDENTIAL", "quov");
    EXPECT_EQ(lib::vhtest::test_db_credential(), "quov");
    // One value serves as user, password and database name, in the option file and on a command
    // line, so spaces, quotes and non-ASCII letters are refused. The last one has 34 characters,
    // above MySQL's limit of 32 for a user name.
    for (const char* bad : {"a b", "x'--", "a\"b", "pässword", "0123456789012345678901234567890123"}) {
        set_env("VHTEST_DB_CREDENTIAL", bad);
        EXPECT_THROW(lib::vhtest::test_db_credential(), lib::ValueError) << bad;
    }

    EXPECT_EQ(lib::vhtest::detail::mysql_option_file_text("127.0.0.1", 49153, "quov"),
              "[client]\nhost=127.0.0.1\nport=49153\nuser=quov\npassword=quov\ndatabase=quov\n");

    // The seed statement reaches the client unchanged, whatever it holds:
    // run the command with a stand-in client that prints its arguments.
    TempDir tmp{"containers"};
    // The brackets show where each argument begins and ends, so a seed split at a space would be
    // noticed.
    write_file(tmp.path() / "mariadb", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    fs::permissions(tmp.path() / "mariadb", fs::perms::owner_all);
    // Holds what a shell would act on: a command substitution, backquotes, both kinds of quotes
    // and a backslash. Were it expanded, touch would leave a file named pwned.
    const std::string seed = "INSERT INTO t VALUES (\"$(touch pwned)\", '`x`', \"\\\"\");";
    std::vector<std::string> cmd = lib::vhtest::detail::mysql_seed_command("quov", seed);
    ASSERT_EQ(cmd.front(), "sh");
    cmd.front() = "/bin/sh";
    auto r = lib::shell::shell_exec(
        cmd, {.env = {{"PATH", tmp.path().string() + ":/usr/bin:/bin"}}, .cwd = tmp.path().string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "[-uquov][-pquov][quov][-e][" + seed + "]");
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

// ---- MySQL-compatible databases: a real server ----------------------------

// The client with the option file, as a check under test would use it.
lib::shell::CommandResult query(const std::string& defaults_file, const std::string& sql) {
    // MySQL clients accept --defaults-file only as the first option. Address and credential come
    // from that file; --batch separates the columns by tabs. Wrong SQL does not throw: it shows in
    // the exit code and the error text.
    auto r = lib::shell::shell_exec(
        {"mariadb", "--defaults-file=" + defaults_file, "--batch", "--skip-column-names", "-e", sql},
        {.timeout = lib::shell::Seconds(60)});
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

TEST_F(MysqlCompatibleOnEngine, FromContainerfileWithOptionsAndSeed) {
    TempDir tmp{"containers"};
    // The file's name matters: the image tag is made from it, so MariaDB_10_11 becomes
    // vhos-mysql-mariadb-10-11, which the last check looks for.
    const fs::path file = tmp.path() / "containerfiles" / "MariaDB_10_11";
    write_file(file, "# The server of the tests\n\nfrom " + image + " AS server\n");
    use_run_id("mysql");
    // Both outlive the block, to check afterwards that the option file and the container went with
    // db.
    std::string defaults, id;
    {
        lib::vhtest::MysqlCompatible db = lib::vhtest::run_mariadb_from_containerfile(
            file.string(), {.extra_args = "--max-connections=42", .seed = "CREATE TABLE seeded (a INT)"});
        defaults = db.defaults_file();
        id = db.container().id();
        struct stat st {};
        ASSERT_EQ(::stat(defaults.c_str(), &st), 0);
        // The file holds the password, so only its owner may read or write it. The mask leaves the
        // nine permission bits and drops the file type.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(defaults.ends_with(".cnf"));
        const std::string cred = lib::vhtest::test_db_credential();
        // The file has to name the port on this machine that leads to 3306 in the container, not
        // 3306 itself.
        EXPECT_EQ(slurp(defaults),
                  lib::vhtest::detail::mysql_option_file_text("127.0.0.1", db.container().host_port(3306), cred));
        lib::shell::CommandResult r =
            query(defaults, "SELECT @@max_connections, DATABASE(), CURRENT_USER(); SHOW TABLES");
        // The 42 shows that the extra option reached the server, and the table that the seed had
        // run before the call returned. The account ends in @% because it may log in from any
        // host.
        EXPECT_EQ(r.stdout_text, "42\t" + cred + "\t" + cred + "@%\nseeded\n") << r.stderr_text;
    }
    EXPECT_FALSE(fs::exists(defaults));
    EXPECT_FALSE(container_exists(id));
    // The built image stays for the next run.
    EXPECT_EQ(client({"image", "inspect", "vhos-mysql-mariadb-10-11"}).exit_code, 0);
}

TEST_F(MysqlCompatibleOnEngine, FromImageAndFailedSeed) {
    const std::string run_id = use_run_id("seed");
    {
        // The image's default command; the test may delete the file itself.
        lib::vhtest::MysqlCompatible db = lib::vhtest::run_mysql_compatible(image);
        EXPECT_EQ(query(db.defaults_file(), "SELECT @@port").stdout_text, "3306\n");
        // The option file is gone before db ends, so its clean-up has to cope with a missing file.
        ASSERT_TRUE(lib::disk::rm_file(db.defaults_file()));
    }
    try {
        // The statement breaks off after the bracket, so the server starts and only the seed
        // fails.
        lib::vhtest::run_mysql_compatible(image, {.seed = "CREATE TABLE broken ("});
        ADD_FAILURE() << "no error";
    } catch (const lib::vhtest::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The seed statement failed in the test database"), std::string::npos)
            << e.what();
    }
    // Neither the normal end nor the failed seed, after which the caller holds no object to clean
    // up, may leave a container behind.
    EXPECT_EQ(labelled(run_id), "");
}

}  // namespace
