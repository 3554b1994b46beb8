/*
 * Starts a child with its three standard streams on pipes, feeds and drains them from a single
 * poll loop, and collects its exit status. The entry point checks the request, builds the pipes,
 * spawns the child and then moves bytes until all three of its pipe ends are closed; only after
 * that does it wait for the process itself. One deadline, fixed before the spawn, covers both the
 * exchange and the wait. Failures before the child exists come back as an outcome, while system
 * errors during the exchange kill the child and are thrown.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "lib/errors.h"
#include "lib/platform/process.h"

namespace lib::platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit an unrelated descriptor that had
// reused it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // Closes what is held before taking the new descriptor; without an argument it just closes and
    // leaves the object empty, so a repeated call does nothing.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// that duplicating them onto 0, 1 and 2 in the child is always a real dup.
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    // If this process runs with standard streams closed, pipe2 can hand out 0, 1 or 2. For fds {0,
    // 3}, the 0 is copied to the lowest free number from 3 up, say 4, and the pair becomes {4, 3}.
    // A dup2 of a descriptor onto itself would leave close-on-exec set, and the child would lose
    // that stream.
    for (int& fd : fds) {
        if (fd <= 2) {
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            // Saved before the close below, which may overwrite errno.
            int e = errno;
            ::close(fd);
            if (moved < 0) {
                ::close(fds[0] == fd ? fds[1] : fds[0]);
                return e;
            }
            fd = moved;
        }
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

std::string errno_text(int e) { return "[Errno " + std::to_string(e) + "] " + strerror_text(e); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Why a child could not change into the directory, or 0.
int cwd_error(const std::string& dir) {
    // Checked in this order so that a missing directory, a plain file and a directory without
    // search permission each give their own error number.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return ::access(dir.c_str(), X_OK) == 0 ? 0 : errno;
}

// Blocks SIGPIPE for the calling thread while it writes into a pipe whose
// reader may be gone, and discards a SIGPIPE that the writes raised, unless
// the signal is ignored anyway.
class SigpipeGuard {
public:
    SigpipeGuard() {
        struct sigaction cur;
        // With SIGPIPE ignored a write already fails with plain EPIPE, so the guard stays inactive
        // and its destructor leaves the signal mask alone.
        if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN) return;
        active_ = true;
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the guard is not ours, so the destructor must not
        // swallow it.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        if (!active_) return;
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            // The zero timeout takes the pending signal without waiting. This must come before the
            // old mask is restored, since unblocking SIGPIPE while it is still pending would
            // deliver it and by default end the process.
            struct timespec zero = {0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    bool active_ = false;
    bool was_pending_ = false;
    sigset_t set_;
    sigset_t old_;
};

// Folds a wait status into one number: a child that exits with 3 gives 3, one killed by SIGKILL
// (9) gives -9.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// Waits for the child until the deadline; true with its status when it ended.
bool wait_until(pid_t pid, std::optional<Clock::time_point> deadline, int& status) {
    if (!deadline) {
        for (;;) {
            pid_t r = ::waitpid(pid, &status, 0);
            if (r == pid) return true;
            if (r < 0 && errno != EINTR) throw OSError(errno);
        }
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Owns the process descriptor for the length of the wait; if the call failed, it holds -1 and
    // closes nothing.
    Fd guard(pidfd);
    Clock::duration pause = std::chrono::microseconds(200);
    for (;;) {
        // The child is asked before the clock is read, so one that has already ended counts as
        // ended even when the deadline has passed.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) throw OSError(errno);
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // A process descriptor becomes readable when the child ends, so poll wakes at once. The
        // time left is rounded up to whole milliseconds: 0.3 ms becomes 1, where rounding down to
        // 0 would spin until the deadline.
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        } else {
            // No process descriptors: poll the child at growing intervals.
            auto step = std::min<Clock::duration>(pause, left);
            struct timespec ts = {
                static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(step).count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count() % 1000000000)};
            ::nanosleep(&ts, nullptr);
            // Doubles from 0.2 ms through 0.4, 0.8 and so on to 12.8, then stays at 20 ms: short
            // children are noticed quickly and long ones cost few wakeups.
            pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(20));
        }
    }
}

// Result of a start: pid is meaningful only while error is 0. posix_spawn returns its error number
// rather than setting errno, so it is carried here.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn(const Request& rq, const std::vector<char*>& argv, const std::vector<char*>& envp, int in_fd, int out_fd,
              int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    // File actions run in the order they are added. The pipe ends must be copied onto 0, 1 and 2
    // before everything from 3 up is closed, and the copies lose close-on-exec, so they survive
    // the exec.
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // Nothing of ours above the standard streams reaches the child: not the
    // pipes, not a database or a socket opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The directory changes before the program is executed, so a relative program path or search
    // path entry is resolved from the child's working directory.
    if (rq.cwd) posix_spawn_file_actions_addchdir_np(&fa, rq.cwd->c_str());

    // An exec keeps the blocked mask and ignored signals, so the child gets an empty mask, and
    // SIGPIPE and SIGXFSZ go back to their default action even if this process ignores them.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string& program = rq.argv[0];
    Spawned s;
    if (program.find('/') != std::string::npos) {
        s.error = posix_spawn(&s.pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
        return s;
    }
    // The search path of the child's environment, as execvp would walk it.
    std::string path = "/bin:/usr/bin";
    // No break: if the environment names PATH twice, the last entry decides.
    for (const EnvEntry& e : rq.env)
        if (e.name == "PATH") path = e.value;
    bool denied = false;
    s.error = ENOENT;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = path.find(':', i);
        std::string dir = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // An empty element means the current directory: for the program x, "/a::/b" tries /a/x,
        // ./x and /b/x in turn.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        int e = posix_spawn(&s.pid, candidate.c_str(), &fa, &attr, argv.data(), envp.data());
        if (e == 0) {
            s.error = 0;
            return s;
        }
        // A file that may not be executed does not end the search, because a later directory may
        // hold a usable one. It is remembered so that the final error is EACCES rather than
        // ENOENT.
        if (e == EACCES)
            denied = true;
        else if (e != ENOENT && e != ENOTDIR && e != ENAMETOOLONG && e != ELOOP) {
            s.error = e;
            return s;
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    s.error = denied ? EACCES : ENOENT;
    return s;
}

}  // namespace

Outcome run(const Request& rq) {
    Outcome oc;
    if (std::optional<std::string> fault = detail::request_fault(rq)) return detail::start_failed(std::move(*fault));
    std::vector<std::string> env_strings;
    env_strings.reserve(rq.env.size());
    for (const EnvEntry& e : rq.env) env_strings.push_back(e.name + "=" + e.value);
    std::vector<char*> argv, envp;
    for (const std::string& a : rq.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only once env_strings is complete, since growing the vector could move
    // the strings. Both it and the request must outlive the spawn.
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    for (auto [r, w] : {std::pair{&in_r, &in_w}, {&out_r, &out_w}, {&err_r, &err_w}})
        if (int e = make_pipe(*r, *w)) return detail::start_failed(errno_text(e));

    const auto deadline = detail::deadline_after(rq.timeout);
    Spawned child = spawn(rq, argv, envp, in_r.get(), out_w.get(), err_w.get());
    // The child's ends must be closed here: while this process held a write end, the outputs would
    // never reach end of file, and while it held the read end, a child that closed its input would
    // go unnoticed.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (child.error) {
        // The child changes into the working directory before it runs the
        // program, and a failure there looks like a missing program (a bare
        // name is then looked for in every directory of the search path):
        // a directory that cannot be entered is named.
        if (int e = rq.cwd ? cwd_error(*rq.cwd) : 0) return detail::start_failed(errno_text(e) + ": '" + *rq.cwd + "'");
        return detail::start_failed(errno_text(child.error));
    }

    SigpipeGuard sigpipe;
    // Writability promises room for only part of a chunk. A blocking write of 64 KiB could
    // therefore stall here while the child is itself stuck on a full output pipe.
    for (Fd* f : {&in_w, &out_r, &err_r}) ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);

    // Waits at most kill_grace for the killed child and swallows a failed wait, so the caller can
    // still report the timeout or the error that led here.
    auto kill_and_reap = [&]() {
        ::kill(child.pid, SIGKILL);
        int status;
        try {
            wait_until(child.pid,
                       Clock::now() +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rq.kill_grace)),
                       status);
        } catch (const OSError&) {
        }
    };

    std::size_t written = 0;
    // Closing at once gives the child end of file. Left open, the loop would keep writing zero
    // bytes and never reach the branch that closes the pipe.
    if (rq.input.empty()) in_w.reset();
    std::string* sinks[2] = {&oc.out, &oc.err};
    Fd* sources[2] = {&out_r, &err_r};
    char buf[65536];
    bool timed_out = false;
    while (in_w.open() || out_r.open() || err_r.open()) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                timed_out = true;
                break;
            }
            timeout_ms = static_cast<int>(
                std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
        }
        struct pollfd fds[3];
        nfds_t n = 0;
        int idx_in = -1, idx_src[2] = {-1, -1};
        if (in_w.open()) {
            idx_in = static_cast<int>(n);
            fds[n++] = {in_w.get(), POLLOUT, 0};
        }
        for (int k = 0; k < 2; ++k) {
            if (sources[k]->open()) {
                idx_src[k] = static_cast<int>(n);
                fds[n++] = {sources[k]->get(), POLLIN, 0};
            }
        }
        int rc = ::poll(fds, n, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            kill_and_reap();
            throw OSError(e);
        }
        if (rc == 0) continue;  // the deadline is checked at the top
        if (idx_in >= 0 && fds[idx_in].revents) {
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                in_w.reset();  // the child closed its input: nothing more to write
            } else {
                std::size_t chunk = std::min<std::size_t>(rq.input.size() - written, 65536);
                ssize_t w = ::write(in_w.get(), rq.input.data() + written, chunk);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                    if (written == rq.input.size()) in_w.reset();
                } else if (w < 0 && errno == EPIPE) {
                    in_w.reset();
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    int e = errno;
                    kill_and_reap();
                    throw OSError(e);
                }
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (idx_src[k] < 0 || !fds[idx_src[k]].revents) continue;
            // Reads on any event, a hangup included, because data may remain after the writer is
            // gone; only a read of 0 closes the source.
            ssize_t r = ::read(sources[k]->get(), buf, sizeof buf);
            if (r > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(r));
            } else if (r == 0) {
                sources[k]->reset();
            } else if (errno != EAGAIN && errno != EINTR) {
                int e = errno;
                kill_and_reap();
                throw OSError(e);
            }
        }
    }
    int status = 0;
    // Closed streams do not mean an ended child, so the wait goes on under the same deadline, and
    // running out of time here also counts as a timeout.
    if (!timed_out && wait_until(child.pid, deadline, status)) {
        oc.exit_code = exit_code_of(status);
        return oc;
    }
    kill_and_reap();
    in_w.reset();
    out_r.reset();
    err_r.reset();
    // Drops the output gathered so far: a timed-out outcome carries empty out and err.
    oc = Outcome{};
    oc.kind = Outcome::Kind::TimedOut;
    return oc;
}

bool is_executable_file(const std::string& path) {
    // c_str() would end at the null byte, and the check would then look at a different, shorter
    // path.
    if (has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // Every block from the heap (none mapped on its own), and the heap's top
    // kept when blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value allowed
    // Lets up to 1 GiB of free memory stay at the top of the heap before any is returned to the
    // system.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace lib::platform::process
