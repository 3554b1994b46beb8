/*
 * Gives a test process its own network and mount namespaces and finds what is left in them. Two
 * probes try a namespace change in a forked child and send the result back through a pipe, so that
 * the calling process stays where it is. The entering functions do move the caller, and what the
 * calling thread starts afterwards inherits the new namespaces. Unmounting and the process search
 * work from /proc, where a process may vanish between listing and reading.
 */
#include "tests/support/namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Sent as raw bytes through the pipe of private_network_unavailable(). The step pointer stays
// valid on the way because it points to a string literal, and a forked child has the same address
// layout as its parent.
struct NetworkError {
    const char* step = nullptr;  // nullptr: no error
    int error = 0;
};

// Moves the calling thread into a new network namespace whose loopback is
// up. Allocates nothing (it also runs in a forked child).
NetworkError unshare_network() {
    if (::unshare(CLONE_NEWNET) != 0) return {"unshare(CLONE_NEWNET)", errno};
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {"socket", errno};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    NetworkError e;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        e = {"reading the flags of lo", errno};
    } else {
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) e = {"bringing lo up", errno};
    }
    ::close(s);
    return e;
}

std::string describe(const NetworkError& e) { return std::string(e.step) + ": " + std::strerror(e.error); }

// Reads errno, so it has to be called right after the failing call.
[[noreturn]] void fail(const std::string& step) { throw std::runtime_error(step + ": " + std::strerror(errno)); }

// A mount point of /proc/self/mountinfo, its octal escapes (\040 for a
// space) decoded.
std::string unescape_mount_point(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto octal = [&](std::size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
        // Needs a backslash and three octal digits inside the string: \040 gives 0 * 64 + 4 * 8 +
        // 0 = 32, a space. Anything else is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && octal(1) && octal(2) && octal(3)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool at_or_below(const std::string& p, const std::string& dir) {
    // The character after the prefix has to be a slash: /run/netns is below /run, /runner is not.
    // dir must not be empty, as its last character is read.
    return p == dir ||
           (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && (dir.back() == '/' || p[dir.size()] == '/'));
}

}  // namespace

std::optional<std::string> private_network_unavailable() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork failed");
    if (pid == 0) {
        NetworkError e = unshare_network();
        (void)!::write(out[1], &e, sizeof e);
        ::_exit(0);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that dies before writing makes read() return 0
    // instead of blocking; the size check below turns that into a message.
    NetworkError e;
    ssize_t n;
    while ((n = ::read(out[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof e)) return std::string("the network namespace probe ended early");
    if (!e.step) return std::nullopt;
    return "no private network namespace: " + describe(e);
}

void enter_private_network() {
    static bool entered = false;
    if (entered) return;
    if (NetworkError e = unshare_network(); e.step)
        throw std::runtime_error("cannot make a private network namespace: " + describe(e));
    // Set only after success. Later calls then keep the namespace, where another unshare() would
    // cut the thread off from what already runs in it.
    entered = true;
}

void enter_private_mounts(const fs::path& changes, const std::vector<std::string>& dirs) {
    // In overlay options a comma separates options, a colon separates lower directories and a
    // backslash escapes. Both checks come before unshare(), so a refusal leaves the mounts as they
    // were.
    for (const std::string& d : dirs)
        if ((changes.string() + d).find_first_of(",:\\") != std::string::npos)
            throw std::runtime_error("an overlay cannot name " + changes.string() + " or " + d +
                                     " (a comma, colon or backslash)");
    if (!root_is_the_namespace_root()) throw std::runtime_error(std::string(kChrootRoot));
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    // Nothing mounted here from now on reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making the mounts private");
    // A memory file system: overlays can be made on it wherever the test's
    // directory lies (an overlay on an overlay cannot).
    if (::mount("tmpfs", changes.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        fail("mounting a tmpfs at " + changes.string());
    for (const std::string& d : dirs) {
        // "/var/lib" becomes "var-lib", so its layers are changes/var-lib/upper and
        // changes/var-lib/work, which an overlay needs on one file system. The directory is its
        // own lower layer: its files stay visible while writes go to upper. Paths have to be
        // absolute, as the first character is dropped.
        std::string name = d.substr(1);
        std::replace(name.begin(), name.end(), '/', '-');
        const fs::path upper = changes / name / "upper", work = changes / name / "work";
        fs::create_directories(upper);
        fs::create_directories(work);
        const std::string options = "lowerdir=" + d + ",upperdir=" + upper.string() + ",workdir=" + work.string();
        if (::mount("overlay", d.c_str(), "overlay", 0, options.c_str()) != 0) fail("an overlay on " + d);
    }
}

void unmount_below(const std::vector<fs::path>& paths) {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        point = unescape_mount_point(point);
        for (const fs::path& p : paths)
            if (at_or_below(point, p.string())) points.push_back(point);
    }
    // The deepest first; a mount point met twice (mounts stacked on it) is
    // unmounted as often.
    std::stable_sort(points.begin(), points.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A point below another has the longer path, so the sort by length puts it first. MNT_DETACH
    // takes busy mounts out of the tree too, and errors are ignored.
    for (const std::string& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

namespace {

// The state letter and the parent of a process (from /proc/PID/stat), or
// nothing when it is gone.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // From "57 (my (x) app) S 1" this leaves " S 1": state S, parent 1.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return std::make_pair(state, static_cast<pid_t>(ppid));
}

}  // namespace

bool process_running(pid_t pid) {
    const auto s = state_and_parent(pid);
    // A zombie (Z) runs no code but keeps its entry until its parent reaps it, so it counts as
    // ended.
    return s && s->first != 'Z' && s->first != 'X';
}

bool root_is_the_namespace_root() {
    struct stat own {};
    if (::stat("/", &own) != 0) return false;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Entering the mount namespace sets the root to the namespace's.
        struct stat there {};
        const int ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        const bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 && ::stat("/", &there) == 0;
        // Zeros stand for failure: they do not match the device and inode of a real root, so the
        // answer is then false.
        const dev_t id[2] = {ok ? there.st_dev : 0, ok ? static_cast<dev_t>(there.st_ino) : 0};
        (void)!::write(out[1], id, sizeof id);
        ::_exit(0);
    }
    ::close(out[1]);
    dev_t id[2] = {0, 0};
    ssize_t n;
    while ((n = ::read(out[0], id, sizeof id)) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof id) && id[0] == own.st_dev && id[1] == static_cast<dev_t>(own.st_ino);
}

std::vector<pid_t> others_in_this_mount_namespace() {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/ns/mnt", ec);
    // Going on with an empty path would match each process whose link cannot be read below.
    if (ec) return pids;
    const pid_t self = ::getpid();
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        std::error_code ignore;
        if (fs::read_symlink(e.path() / "ns" / "mnt", ignore) != own) continue;
        const auto s = state_and_parent(pid);
        // Children of this process are left out, as are processes that have ended or vanished
        // since the listing.
        if (s && s->first != 'Z' && s->first != 'X' && s->second != self) pids.push_back(pid);
    }
    return pids;
}

}  // namespace testsupport
