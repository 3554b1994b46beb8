/*
 * Runs one podman service for the whole test process and hands its address to the tests. The first
 * request builds the engine: a new directory, private network and mounts, a written configuration,
 * then the service as a background child that is polled until it answers. Commands reach it as a
 * remote client over the socket or directly on its storage, and test images are imported only when
 * the storage lacks them. The engine lives in a function-local static, so its clean-up runs when
 * the process exits normally.
 */
#include "tests/support/container_engine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/disk.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/shell.h"
#include "lib/vhtest.h"
#include "tests/support/background_child.h"
#include "tests/support/namespaces.h"
#include "tests/support/run_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Template of containers.conf: the constructor puts the engine's directory in place of the three
// @DIR@ marks, so that networks and temporary files stay below it.
const char* const kConf =
    "# Written by the tests (tests/support/container_engine.cpp).\n"
    "[containers]\n"
    "default_ulimits = [\"nofile=1024:1024\", \"nproc=4096:4096\"]\n"
    "[network]\n"
    "network_backend = \"cni\"\n"
    "network_config_dir = \"@DIR@/networks\"\n"
    "[engine]\n"
    "runtime = \"runc\"\n"
    "cgroup_manager = \"cgroupfs\"\n"
    "events_logger = \"file\"\n"
    "tmp_dir = \"@DIR@/tmp\"\n"
    "image_copy_tmp_dir = \"@DIR@/tmp\"\n"
    "# How long the monitor of a finished exec session waits before it cleans\n"
    "# up (default 300 s, which keeps processes and mounts of removed\n"
    "# containers around for minutes).\n"
    "exit_command_delay = 10\n";

// The system directories where the engine and its helpers keep state at
// fixed places: overlays in the process's mount namespace.
const std::vector<std::string> kOverlaid = {"/run", "/var/lib", "/var/tmp"};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Whether the process (not a child of this one) has ended within the limit.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Engine {
public:
    Engine() {
        // The dereference relies on container_engine(), which builds an Engine only after
        // container_engine_unavailable() has found podman.
        info.podman = *lib::platform::find_program("podman");
        std::string tmpl =
            (testsupport::run_dir().value_or(fs::path(lib::disk::get_tmpdir())) / "vhtest-podman.XXXXXX").string();
        // mkdtemp() writes the chosen name over the X characters in tmpl itself. A failure here
        // throws before dir_ is set, with nothing yet to undo.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the engine's directory " + tmpl);
        dir_ = tmpl;
        try {
            for (const char* sub : {"storage", "run", "tmp", "networks", "changes"}) fs::create_directories(dir_ / sub);
            // Both namespaces come before launch(): a child inherits those of the thread that
            // forks it, so the service and its helpers start inside them.
            enter_private_network();
            enter_private_mounts(dir_ / "changes", kOverlaid);
            std::string conf = kConf;
            for (std::size_t at; (at = conf.find("@DIR@")) != std::string::npos;) conf.replace(at, 5, dir_.string());
            std::ofstream(dir_ / "containers.conf", std::ios::binary) << conf;
            sock_ = dir_ / "podman.sock";
            log_ = dir_ / "podman.log";
            info.address = "unix://" + sock_.string();
            launch();
            wait_ready();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the clean-up has to be run
            // here before the exception goes on.
            stop();
            throw;
        }
        lib::platform::set_env("DOCKER_HOST", info.address);
    }
    ~Engine() { stop(); }

    // The environment of the engine's own programs: this process's with the
    // engine's configuration and temporary directory.
    std::vector<std::string> environment() const {
        std::vector<std::string> items;
        for (char** e = environ; *e; ++e) {
            const std::string_view item(*e);
            // The inherited values are dropped before the new ones are appended: with two entries
            // of one name, a lookup would usually find the first, old one.
            if (!item.starts_with("CONTAINERS_CONF=") && !item.starts_with("TMPDIR=")) items.emplace_back(item);
        }
        items.push_back("CONTAINERS_CONF=" + (dir_ / "containers.conf").string());
        items.push_back("TMPDIR=" + (dir_ / "tmp").string());
        return items;
    }
    std::vector<std::string> podman_command() const {
        return {info.podman, "--root", (dir_ / "storage").string(), "--runroot", (dir_ / "run").string()};
    }

    ContainerEngine info;
    fs::path dir_;

private:
    void launch() {
        std::vector<std::string> argv = podman_command();
        for (const char* a : {"system", "service", "--time=0"}) argv.emplace_back(a);
        argv.push_back(info.address);
        pid_ = start_background_child(argv, log_, "podman service", environment());
    }

    void wait_ready() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lib::platform::probe_container_engine(info.address, 200) != lib::platform::EngineProbe::reachable) {
            int status;
            // With WNOHANG the call returns 0 while the service runs and its PID once it has
            // ended, so an early end is reported at once, not after 20 s. The child is then
            // reaped, and pid_ goes back to -1 so that stop() does not signal a PID that may
            // belong to another process by now.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw lib::vhtest::SkipTest("The podman service ended at start: " + tail(read_text(log_), 2000));
            }
            if (std::chrono::steady_clock::now() > end)
                throw lib::vhtest::SkipTest("The podman service did not answer within 20 s: " +
                                            tail(read_text(log_), 2000));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready_ = true;
    }

    // The containers first (their monitors run their clean-up through the
    // service's storage), then the service, then whatever the engine left
    // running in this process's mount namespace (monitors waiting out their
    // delay, name servers of removed networks), then its mounts and files.
    void stop() {
        // A service that never answered has no containers to remove, so a failed start skips this
        // command. Its result is ignored, as the steps below have to run either way.
        if (pid_ > 0 && ready_) {
            std::vector<std::string> rm = podman_command();
            for (const char* a : {"rm", "--all", "--force", "--time", "0"}) rm.emplace_back(a);
            lib::shell::ExecOptions opts;
            opts.env.insert_or_assign("CONTAINERS_CONF", (dir_ / "containers.conf").string());
            opts.env.insert_or_assign("TMPDIR", (dir_ / "tmp").string());
            opts.timeout = lib::shell::Seconds(60);
            (void)lib::shell::shell_exec(rm, opts);
        }
        if (pid_ > 0) {
            stop_background_child(pid_);
            pid_ = -1;
        }
        end_leftovers();
        if (!dir_.empty()) {
            // Mounts go before files, because a directory that is still a mount point cannot be
            // removed.
            std::vector<fs::path> mounts(kOverlaid.begin(), kOverlaid.end());
            mounts.push_back(dir_);
            unmount_below(mounts);
            // The overload with an error code keeps remove_all() from throwing on a file it cannot
            // remove, since stop() also runs in the destructor.
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    static void end_leftovers() {
        std::vector<pid_t> left = others_in_this_mount_namespace();
        for (pid_t p : left) ::kill(p, SIGTERM);
        for (pid_t p : left)
            if (!ended_within(p, std::chrono::seconds(5))) {
                ::kill(p, SIGKILL);
                ended_within(p, std::chrono::seconds(5));
            }
    }

    fs::path sock_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::unique_ptr<Engine>& engine() {
    static std::unique_ptr<Engine> e;
    return e;
}

// The podman client of the engine, as a remote client.
lib::shell::CommandResult podman(const std::vector<std::string>& args, int timeout = 300) {
    const ContainerEngine& e = container_engine();
    std::vector<std::string> cmd = {e.podman, "--remote", "--url", e.address};
    cmd.insert(cmd.end(), args.begin(), args.end());
    lib::shell::ExecOptions opts;
    opts.timeout = lib::shell::Seconds(timeout);
    auto r = lib::shell::shell_exec(cmd, opts);
    // An error of shell_exec() itself throws; a non-zero exit code goes back to the caller, as
    // ensure_image() needs for "image exists".
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// Imports the image into this process's engine once.
std::string ensure_image(const std::string& kind, const std::vector<std::string>& changes) {
    // The kind "busybox" gives localhost/vhtest-busybox:latest. Once that name is in the storage,
    // later calls return before any image is made.
    const std::string ref = "localhost/vhtest-" + kind + ":latest";
    container_engine();
    if (podman({"image", "exists", ref}).exit_code == 0) return ref;
    // The archive lies in the engine's directory, so it goes with that directory even when an
    // exception skips the removals below.
    const fs::path tar = engine()->dir_ / "tmp" / (kind + ".tar");
    auto made = lib::shell::shell_exec(
        {"/bin/sh", (fs::path(CHECKS_SOURCE_DIR) / "tests/support/test_images.sh").string(), kind, tar.string()});
    if (!made || made->exit_code != 0) {
        fs::remove(tar);
        throw std::runtime_error("cannot make the " + kind + " image: " + (made ? made->stderr_text : made.error()));
    }
    // A plain archive holds files but no image settings, so each change is passed as its own
    // --change pair; for busybox: import --change 'CMD ["sh"]' TAR REF.
    std::vector<std::string> args = {"import"};
    for (const std::string& c : changes) {
        args.push_back("--change");
        args.push_back(c);
    }
    args.push_back(tar.string());
    args.push_back(ref);
    lib::shell::CommandResult r = podman(args);
    fs::remove(tar);
    if (r.exit_code != 0) throw std::runtime_error("cannot import the " + kind + " image: " + r.stderr_text);
    return ref;
}

std::string busybox_path() { return fs::exists("/bin/busybox") ? "/bin/busybox" : "/usr/bin/busybox"; }

}  // namespace

std::optional<std::string> container_engine_unavailable() {
    std::optional<std::string> forbidden = lib::platform::get_env(lib::vhtest::NO_CONTAINER_ENV);
    if (forbidden && !forbidden->empty()) return std::string(lib::vhtest::REASON_NO_CONTAINER);
    if (!lib::platform::find_program("podman"))
        return "podman is not installed (the packages of scripts/packages-test.txt)";
    if (!fs::exists("/usr/sbin/runc") && !fs::exists("/usr/bin/runc") && !lib::platform::find_program("runc"))
        return "runc is not installed (the packages of scripts/packages-test.txt)";
    if (::geteuid() != 0) return "the private container engine of the tests runs as root only";
    // Static, so the forked probe runs once per process, and only when the checks above have
    // passed.
    static const std::optional<std::string> network = private_network_unavailable();
    if (network) return "the private container engine of the tests needs " + *network;
    static const bool namespace_root = root_is_the_namespace_root();
    if (!namespace_root)
        return "the private container engine of the tests cannot run where " + std::string(kChrootRoot);
    if (!fs::exists(busybox_path())) return "busybox is not installed (the packages of scripts/packages-test.txt)";
    return std::nullopt;
}

const ContainerEngine& container_engine() {
    if (!engine()) {
        if (std::optional<std::string> reason = container_engine_unavailable()) throw lib::vhtest::SkipTest(*reason);
        // If the constructor throws, the pointer stays empty and the next call tries a new start.
        engine() = std::make_unique<Engine>();
    } else {
        // Set again on later calls, because a test may have changed or removed the variable in
        // between, for example with EnvVar.
        lib::platform::set_env("DOCKER_HOST", engine()->info.address);
    }
    return engine()->info;
}

lib::shell::CommandResult engine_podman(const std::vector<std::string>& args, int timeout) {
    // Starts the engine if needed, so that engine() can be dereferenced below. Without --remote,
    // podman opens the storage itself, with the same configuration and temporary directory as the
    // service.
    container_engine();
    std::vector<std::string> cmd = engine()->podman_command();
    cmd.insert(cmd.end(), args.begin(), args.end());
    lib::shell::ExecOptions opts;
    opts.env.insert_or_assign("CONTAINERS_CONF", (engine()->dir_ / "containers.conf").string());
    opts.env.insert_or_assign("TMPDIR", (engine()->dir_ / "tmp").string());
    opts.timeout = lib::shell::Seconds(timeout);
    auto r = lib::shell::shell_exec(cmd, opts);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

std::string busybox_image() { return ensure_image("busybox", {"CMD [\"sh\"]"}); }

std::string mariadb_image() {
    const char* server = "/usr/sbin/mariadbd";
    if (!fs::exists(server) || !fs::exists("/usr/bin/mariadb"))
        throw lib::vhtest::SkipTest("mariadb-server is not installed (the packages of scripts/packages-test.txt)");
    // The command is the argument of the entry point, so a container started without a command of
    // its own runs "/entrypoint.sh mariadbd".
    return ensure_image("mariadb", {"ENTRYPOINT [\"/entrypoint.sh\"]", "CMD [\"mariadbd\"]"});
}

}  // namespace testsupport
