/*
 * Keeps one Podman service per test process and makes the test images inside it. The first request
 * for the engine checks that the machine can run it, writes its configuration, starts the service
 * as a background child and polls its socket until it answers; later requests reuse it. The image
 * functions go through the same entry point, so asking for an image also starts the engine.
 * Sockets and logs carry the PID, while storage, configuration and images are shared by parallel
 * test processes, hence the rename and the file lock.
 */
#include "tests/support/container_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/disk.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/shell.h"
#include "lib/vhtest.h"
#include "tests/support/background_child.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// @DIR@ is a placeholder that the Engine constructor replaces with the real directory before the
// text is written.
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
    "# How long the monitor of a finished exec session waits before it cleans\n"
    "# up (default 300 s, which keeps processes and mounts of removed\n"
    "# containers around for minutes).\n"
    "exit_command_delay = 10\n";

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text goes to a file named after the PID and is then renamed over the target, so a process
// that reads the configuration meanwhile sees the old or the new text, never half of it. Equal
// content is left untouched.
void write_if_changed(const fs::path& p, const std::string& content) {
    if (fs::exists(p) && read_text(p) == content) return;
    fs::path tmp = p;
    tmp += "." + std::to_string(::getpid());
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, p);
}

// Keeps the end of the text: with 5000 characters and a limit of 2000, the result starts at offset
// 3000.
std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

fs::path engine_dir() { return fs::path(lib::disk::get_tmpdir()) / "vhtest-podman"; }

// Owns the running service. The constructor's order matters: directories and configuration must
// exist before launch(), and DOCKER_HOST is set only after wait_ready() has returned, so a failed
// start leaves that variable as it was.
class Engine {
public:
    Engine() {
        // Dereferenced without a check because container_engine() constructs an Engine only after
        // container_engine_unavailable() has found podman.
        info.podman = *lib::platform::find_program("podman");
        dir_ = engine_dir();
        for (const char* sub : {"storage", "run", "networks", "sock", "logs"}) fs::create_directories(dir_ / sub);
        fs::permissions(dir_, fs::perms::owner_all);
        std::string conf = kConf;
        // The 5 is the length of "@DIR@"; with a directory /tmp/vhtest-podman the entry becomes
        // "/tmp/vhtest-podman/networks".
        conf.replace(conf.find("@DIR@"), 5, dir_.string());
        write_if_changed(dir_ / "containers.conf", conf);
        const std::string pid = std::to_string(::getpid());
        sock_ = dir_ / "sock" / (pid + ".sock");
        log_ = dir_ / "logs" / (pid + ".log");
        // An earlier process with the same PID may have left its socket file here.
        fs::remove(sock_);
        info.address = "unix://" + sock_.string();
        launch();
        wait_ready();
        lib::platform::set_env("DOCKER_HOST", info.address);
    }
    ~Engine() { stop(); }

    ContainerEngine info;
    fs::path dir_;

private:
    void launch() {
        // A time of 0 turns off the service's idle timeout, so it stays up between tests that make
        // no requests.
        std::vector<std::string> argv = {info.podman,
                                         "--root",
                                         (dir_ / "storage").string(),
                                         "--runroot",
                                         (dir_ / "run").string(),
                                         "system",
                                         "service",
                                         "--time=0",
                                         info.address};
        // The environment of this process with the service's configuration.
        std::vector<std::string> env_items;
        // An inherited CONTAINERS_CONF is left out, so that the entry added below is the only one
        // and there is no doubt which one wins.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("CONTAINERS_CONF=")) env_items.emplace_back(*e);
        env_items.push_back("CONTAINERS_CONF=" + (dir_ / "containers.conf").string());
        pid_ = start_background_child(argv, log_, "podman service", env_items);
    }

    void wait_ready() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lib::platform::probe_container_engine(info.address, 200) != lib::platform::EngineProbe::reachable) {
            int status;
            // This waitpid() reaps a service that has ended by itself. Its PID may then be reused,
            // so pid_ is reset and no later stop() can signal a stranger.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw lib::vhtest::SkipTest("The podman service ended at start: " + tail(read_text(log_), 2000));
            }
            if (std::chrono::steady_clock::now() > end) {
                stop();
                throw lib::vhtest::SkipTest("The podman service did not answer within 20 s: " +
                                            tail(read_text(log_), 2000));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() {
        if (pid_ > 0) {
            stop_background_child(pid_);
            pid_ = -1;
        }
        // The error_code overloads do not throw on a failed removal, which matters because stop()
        // runs from the destructor.
        std::error_code ec;
        fs::remove(sock_, ec);
        fs::remove(log_, ec);
    }

    fs::path sock_, log_;
    // -1 means that there is no service to stop.
    pid_t pid_ = -1;
};

// Empty until an Engine has been constructed completely, so a start that throws is tried again on
// the next request. The static object is destroyed at normal process exit, which stops the
// service.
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
    // Only a command that gave no result throws; a non-zero exit code is returned for the caller
    // to judge, as the "image exists" queries need.
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// A key of the image's content: the script and the files it copies.
std::string fingerprint(const std::vector<std::string>& files) {
    // The key is the script's text plus path, size and modification time of each file: a
    // /bin/busybox of 1000 bytes changed at second 50 adds "/bin/busybox:1000:50;". A file that
    // stat() cannot read adds nothing.
    std::string key = read_text(fs::path(CHECKS_SOURCE_DIR) / "tests/support/test_images.sh");
    for (const std::string& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0)
            key += f + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ";";
    }
    // Sixteen hexadecimal digits, zero-padded, and the terminating null: a hash of 255 gives
    // "00000000000000ff".
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(key));
    return buf;
}

// Imports the image once; test processes side by side wait for each other.
std::string ensure_image(const std::string& kind, const std::vector<std::string>& files,
                         const std::vector<std::string>& changes) {
    const std::string ref = "localhost/vhtest-" + kind + ":" + fingerprint(files);
    container_engine();
    // The usual case, an image that is already there, returns without taking the lock.
    if (podman({"image", "exists", ref}).exit_code == 0) return ref;
    const fs::path dir = engine_dir();
    int lock = ::open((dir / "images.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test images");
    // Closing the descriptor releases the lock on each way out below, whether by return or by
    // exception.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Asked again under the lock, because another process may have imported the image while this
    // one waited.
    if (podman({"image", "exists", ref}).exit_code == 0) return ref;
    const fs::path tar = dir / (kind + "-" + std::to_string(::getpid()) + ".tar");
    auto made = lib::shell::shell_exec(
        {"/bin/sh", (fs::path(CHECKS_SOURCE_DIR) / "tests/support/test_images.sh").string(), kind, tar.string()});
    if (!made || made->exit_code != 0) {
        fs::remove(tar);
        throw std::runtime_error("cannot make the " + kind + " image: " + (made ? made->stderr_text : made.error()));
    }
    // The argument order is options, archive, reference: for busybox it is import, --change, the
    // CMD setting, the tar path and the image reference.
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

// The second path is returned unchecked; container_engine_unavailable() tests that it exists.
std::string busybox_path() { return fs::exists("/bin/busybox") ? "/bin/busybox" : "/usr/bin/busybox"; }

}  // namespace

std::optional<std::string> container_engine_unavailable() {
    std::optional<std::string> forbidden = lib::platform::get_env(lib::vhtest::NO_CONTAINER_ENV);
    // A variable that is set but empty does not forbid containers.
    if (forbidden && !forbidden->empty()) return std::string(lib::vhtest::REASON_NO_CONTAINER);
    if (!lib::platform::find_program("podman"))
        return "podman is not installed (the packages of scripts/packages-test.txt)";
    // The fixed paths are tried as well as the program search, since a PATH may lack /usr/sbin.
    if (!fs::exists("/usr/sbin/runc") && !fs::exists("/usr/bin/runc") && !lib::platform::find_program("runc"))
        return "runc is not installed (the packages of scripts/packages-test.txt)";
    if (::geteuid() != 0) return "the private container engine of the tests runs as root only";
    if (!fs::exists(busybox_path())) return "busybox is not installed (the packages of scripts/packages-test.txt)";
    return std::nullopt;
}

const ContainerEngine& container_engine() {
    if (!engine()) {
        if (std::optional<std::string> reason = container_engine_unavailable()) throw lib::vhtest::SkipTest(*reason);
        engine() = std::make_unique<Engine>();
    } else {
        // Set again on each call, as a test may have changed or removed the variable since the
        // engine started.
        lib::platform::set_env("DOCKER_HOST", engine()->info.address);
    }
    return engine()->info;
}

lib::shell::CommandResult engine_podman(const std::vector<std::string>& args, int timeout) {
    // Starting the engine first ensures that the directories and containers.conf used below exist.
    // Root, runroot and configuration must match those in launch(), or this podman would look at
    // different storage.
    const ContainerEngine& e = container_engine();
    const fs::path dir = engine_dir();
    std::vector<std::string> cmd = {e.podman, "--root", (dir / "storage").string(), "--runroot",
                                    (dir / "run").string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    lib::shell::ExecOptions opts;
    opts.env.insert_or_assign("CONTAINERS_CONF", (dir / "containers.conf").string());
    opts.timeout = lib::shell::Seconds(timeout);
    auto r = lib::shell::shell_exec(cmd, opts);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

std::string busybox_image() { return ensure_image("busybox", {busybox_path()}, {"CMD [\"sh\"]"}); }

std::string mariadb_image() {
    const char* server = "/usr/sbin/mariadbd";
    if (!fs::exists(server) || !fs::exists("/usr/bin/mariadb"))
        throw lib::vhtest::SkipTest("mariadb-server is not installed (the packages of scripts/packages-test.txt)");
    // The file list serves only the fingerprint; the script gets just the kind and the archive
    // path. An updated server program thus gives a new reference and a new import.
    return ensure_image("mariadb", {busybox_path(), server, "/usr/bin/mariadb"},
                        {"ENTRYPOINT [\"/entrypoint.sh\"]", "CMD [\"mariadbd\"]"});
}

}  // namespace testsupport
