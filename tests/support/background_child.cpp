/*
 * Runs a helper program next to a test and ends it again. The start function forks a child, points
 * its standard streams at /dev/null and the log file, and executes the program. The PID it returns
 * is all that the stop function needs: that one signals the child and polls until it is reaped,
 * with a harder signal if the first wait runs out.
 */
#include "tests/support/background_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

pid_t start_background_child(const std::vector<std::string>& argv, const std::filesystem::path& log_path,
                             const std::string& what, const std::optional<std::vector<std::string>>& env) {
    // The pointer arrays borrow the strings of argv and env and are finished before fork(), so the
    // child allocates nothing between fork() and exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const std::string& item : *env) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
    }
    // Close-on-exec drops these two descriptors in the new program, while the copies that dup2()
    // makes on 0, 1 and 2 stay open.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto close_both = [&] {
        if (log >= 0) ::close(log);
        if (null >= 0) ::close(null);
    };
    if (log < 0 || null < 0) {
        close_both();
        throw std::runtime_error("cannot open the " + what + " log");
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        close_both();
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A plain background child: same session, same process group as
        // far as the test is concerned; it goes when the test process goes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl() took effect, the death signal would never arrive. A
        // parent PID other than the one taken before fork() shows this, and the child gives up.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (env)
            ::execve(args[0], args.data(), envp.data());
        else
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    close_both();
    return pid;
}

namespace {

// Whether the child has ended (and is reaped) within the limit.
bool wait_child_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that there is no such child left to wait for, which counts as ended. A
        // result of 0 means that it still runs.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

void stop_background_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_child_exit(pid, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this second wait is mainly there to reap the child.
        wait_child_exit(pid, std::chrono::seconds(5));
    }
}

}  // namespace testsupport
