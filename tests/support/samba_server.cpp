/*
 * Runs two smbd processes and one mute listener on loopback addresses for the tests, all owned by
 * a single object in a function-local static. The first samba() call builds that object, whose
 * constructor makes the directories, the account, the network namespace, the configurations and
 * the passwords before it launches anything. Control returns to the test only once both servers
 * accept TCP connections on port 445. Teardown goes through one routine, whether it comes from a
 * failed start, stop_samba() or normal process exit.
 */
#include "tests/support/samba_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/background_child.h"
#include "tests/support/namespaces.h"
#include "tests/support/run_dir.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbpasswd = "/usr/bin/smbpasswd";
constexpr const char* kUseradd = "/usr/sbin/useradd";

// Gives an empty string for an unreadable file, so an error message that quotes a server's log can
// still be built when there is no log.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Runs a program with the given standard input; returns its exit code and
// puts its output (both streams) into `output`.
int run(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
    // Close-on-exec matters here: dup2() clears the flag on descriptors 0 to 2 only, so the
    // executed program keeps no copy of in[1] and sees end of input once the parent closes its
    // own.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Built before the fork, so that the child has only dup2, execv and _exit left to call. The
    // pointers borrow the strings of argv, and execv needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The inputs here are a few bytes: they fit the pipe.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buf[4096];
    // Reads until end of file before waiting: a program that fills the pipe would block for ever
    // if the parent sat in waitpid() first. End of file comes only when every copy of the write
    // end is closed, hence the parent's own close above.
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) becomes
    // 137. 127 can also mean that execv failed in the child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

sockaddr_in address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Shows only that something listens on the address: the connection is closed again without any SMB
// exchange. Each attempt takes a new socket.
bool accepts(const std::string& ip) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a = address(ip, 445);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// An existing account is used as it is. stop() does not remove the account.
void ensure_unix_user(const std::string& user) {
    if (::getpwnam(user.c_str())) return;
    std::string out;
    int rc = run(
        {kUseradd, "--system", "--home-dir", "/nonexistent", "--no-create-home", "--shell", "/usr/sbin/nologin", user},
        "", out);
    // Another test process may have created it at the same moment.
    if (rc != 0 && !::getpwnam(user.c_str()))
        throw std::runtime_error("useradd " + user + " failed (" + std::to_string(rc) + "): " + out);
}

// A pid of -1 means that there is no process to stop; stop() and wait_ready() both keep to this.
struct Server {
    std::string ip;
    fs::path dir;
    fs::path conf;
    fs::path log;
    pid_t pid = -1;
};

class State {
public:
    SambaServers info;

    State() {
        // In the test run's directory (open to others), else below /tmp
        // whatever TMPDIR says: the shares are served as the Samba user, who
        // must reach them, and a test's TMPDIR may lie below a directory
        // closed to others (such as /root).
        std::string tmpl = (run_dir().value_or("/tmp") / "samba-test.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        root_ = tmpl;
        // The shares are served as the Samba user, who must reach them.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        info.share_dir = root_ / "data";
        info.secure_dir = root_ / "secure";
        fs::create_directories(info.share_dir);
        fs::create_directories(info.secure_dir);
        info.password = "Pw-" + std::to_string(::getpid()) + "-t3st";
        try {
            start();
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so a partly
            // finished start is undone here.
            stop();
            throw;
        }
    }
    ~State() { stop(); }

    // May run more than once: each resource is marked as gone after its release. The servers end
    // before their directory tree is removed, and the error_code overload keeps a failed removal
    // from throwing out of the destructor.
    void stop() {
        for (auto& s : servers_) {
            if (s.pid <= 0) continue;
            stop_background_child(s.pid);
            s.pid = -1;
        }
        if (silent_ >= 0) {
            ::close(silent_);
            silent_ = -1;
        }
        if (!root_.empty()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
            root_.clear();
        }
    }

private:
    fs::path root_;
    std::vector<Server> servers_;
    int silent_ = -1;

    // The listener on port 445 that never answers.
    void listen_silently(const std::string& ip) {
        // Nothing ever calls accept(): the kernel completes the handshake for connections in the
        // backlog, so a client connects and then waits for a reply.
        silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(ip, 445);
        if (silent_ < 0 || ::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(silent_, 16) != 0)
            throw std::runtime_error("cannot listen on " + ip + ":445: " + std::strerror(errno));
    }

    std::string config(const Server& s, bool encrypting) const {
        // Each server needs its own state, lock, pid and password directories, and must bind only
        // its own address, since both use port 445 in one namespace.
        const fs::path d = s.dir;
        std::ostringstream c;
        c << "[global]\n"
          << "server role = standalone server\n"
          << "workgroup = WORKGROUP\n"
          << "interfaces = " << s.ip << "/8\n"
          << "bind interfaces only = yes\n"
          << "smb ports = 445\n"
          << "disable netbios = yes\n"
          << "private dir = " << (d / "private").string() << "\n"
          << "lock directory = " << (d / "lock").string() << "\n"
          << "state directory = " << (d / "state").string() << "\n"
          << "cache directory = " << (d / "cache").string() << "\n"
          << "pid directory = " << (d / "pid").string() << "\n"
          << "ncalrpc dir = " << (d / "ncalrpc").string() << "\n"
          << "usershare path = " << (d / "usershares").string() << "\n"
          << "log file = " << (d / "log" / "log.%m").string() << "\n"
          << "log level = 1\n"
          << "passdb backend = tdbsam:" << (d / "private" / "passdb.tdb").string() << "\n"
          << "map to guest = never\n"
          << "load printers = no\n"
          << "printcap name = /dev/null\n"
          << "disable spoolss = yes\n"
          << "server smb encrypt = " << (encrypting ? "desired" : "off") << "\n"
          << "\n[" << info.share << "]\n"
          << "path = " << info.share_dir.string() << "\n"
          << "valid users = " << info.user << "\n"
          << "read only = yes\n";
        // Only the encrypting server defines this share; the plain server's configuration has no
        // such section.
        if (encrypting) {
            c << "\n[" << info.secure_share << "]\n"
              << "path = " << info.secure_dir.string() << "\n"
              << "valid users = " << info.user << "\n"
              << "force user = root\n"
              << "read only = yes\n"
              << "server smb encrypt = required\n";
        }
        return c.str();
    }

    // With --foreground smbd does not detach, so the stored pid is the server's own, which waiting
    // and stopping rely on.
    void launch(Server& s) {
        std::string conf_arg = "--configfile=" + s.conf.string();
        std::vector<std::string> argv = {kSmbd, "--foreground", conf_arg, "--debug-stdout"};
        s.pid = start_background_child(argv, s.log, "smbd");
    }

    void wait_ready(Server& s) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(s.ip)) {
            int status;
            if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
                // waitpid() has reaped the process, and its number may be reused; clearing it
                // keeps stop() from acting on a stranger.
                s.pid = -1;
                throw std::runtime_error("smbd on " + s.ip + " ended at start:\n" + read_text(s.log));
            }
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("smbd on " + s.ip + " did not answer within 20 s:\n" + read_text(s.log));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The namespace must come before the listener and the launches, because sockets and child
    // processes belong to the namespace current at their creation.
    void start() {
        ensure_unix_user(info.user);
        enter_private_network();
        info.host = "127.0.0.1";
        info.plain_host = "127.0.0.2";
        info.silent_host = "127.0.0.3";
        info.closed_host = "127.0.0.4";
        listen_silently(info.silent_host);
        for (int i = 0; i < 2; ++i) {
            Server s;
            s.ip = i == 0 ? info.host : info.plain_host;
            s.dir = root_ / ("server" + std::to_string(i + 1));
            for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "usershares", "log"})
                fs::create_directories(s.dir / sub);
            s.conf = s.dir / "smb.conf";
            s.log = s.dir / "smbd.log";
            write_text(s.conf, config(s, i == 0));
            std::string out;
            // With -s smbpasswd reads the new password and its repetition from standard input; -c
            // makes it write to this server's own password database.
            std::string pw = info.password + "\n" + info.password + "\n";
            int rc = run({kSmbpasswd, "-c", s.conf.string(), "-s", "-a", info.user}, pw, out);
            if (rc != 0) throw std::runtime_error("smbpasswd failed (" + std::to_string(rc) + "): " + out);
            servers_.push_back(s);
        }
        // Launching works on the vector's elements, not the loop's copies, so stop() finds the
        // pids. Both start before either is awaited, which lets their start-up times overlap.
        for (auto& s : servers_) launch(s);
        for (auto& s : servers_) wait_ready(s);
    }
};

// Empty until samba() fills it; being static, it is destroyed at normal process exit, which stops
// the servers.
std::unique_ptr<State>& state() {
    static std::unique_ptr<State> s;
    return s;
}

}  // namespace

std::optional<std::string> samba_unavailable() {
    if (::geteuid() != 0) return std::string("the Samba test servers need root (port 445 and a Unix account)");
    // The namespace probe runs once and its answer is kept; a process without root returns before
    // it.
    static const std::optional<std::string> network = private_network_unavailable();
    if (network) return "the Samba test servers need a private network namespace: " + *network;
    return std::nullopt;
}

const SambaServers& samba() {
    auto& s = state();
    if (!s) {
        if (::access(kSmbd, X_OK) != 0)
            throw std::runtime_error(std::string(kSmbd) + " is missing: install scripts/packages-test.txt");
        // If the constructor throws, the pointer stays empty and the next call tries again. The
        // returned reference holds until stop_samba(), after which a new call builds new servers
        // in a new directory.
        s = std::make_unique<State>();
    }
    return s->info;
}

void stop_samba() { state().reset(); }

}  // namespace testsupport
