/*
 * Searches PATH for a program and tests whether something accepts connections at an engine
 * address. The probe turns its timeout into one deadline, picks the Unix or TCP routine by the
 * address prefix, and both finish in the same bounded connect. Nothing is sent over the
 * connection, so "reachable" says only that a listener accepted it. Failures come back as results.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/platform/container_engine.h"

namespace lib::platform {

namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted, since two owners
// would close the same number twice; get() lends the number without giving it up.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A non-blocking connect, finished within the time left.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline) {
    if (::connect(fd, addr, len) == 0) return true;
    // After EINPROGRESS or EINTR the connect goes on in the background, so it is waited for below
    // and not called again.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
    for (;;) {
        // The time left is computed anew in each round, so signals that interrupt poll cannot
        // stretch the total wait. Less than a full millisecond counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // poll reports the socket as ready after a failed connect too; only SO_ERROR tells a
        // refusal from a success.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return false;
        return err == 0;
    }
}

EngineProbe probe_unix(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    sockaddr_un sa{};
    // A path that fills sun_path is refused because its terminating zero, which comes from the
    // cleared structure, would not fit.
    if (path.empty() || path.size() >= sizeof sa.sun_path || path.find('\0') != std::string::npos)
        return EngineProbe::unreachable;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return EngineProbe::unreachable;
    return connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline)
               ? EngineProbe::reachable
               : EngineProbe::unreachable;
}

EngineProbe probe_tcp(std::string_view hostport, std::chrono::steady_clock::time_point deadline) {
    // host:port, [v6]:port; anything after the port (a path) is ignored.
    std::size_t slash = hostport.find('/');
    if (slash != std::string_view::npos) hostport = hostport.substr(0, slash);
    std::string host, port;
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return EngineProbe::unreachable;
        host = std::string(hostport.substr(1, close - 1));
        if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = std::string(hostport.substr(close + 2));
    } else {
        std::size_t colon = hostport.rfind(':');
        host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) port = std::string(hostport.substr(colon + 1));
    }
    if (port.empty()) port = "2375";
    // Numeric addresses only: a name lookup could take longer than the bound.
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number: "80x" stops early and "70000" is too large, and both count
    // as not examined.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return EngineProbe::not_examined;
    sockaddr_storage sa{};
    socklen_t len = 0;
    // The address text itself decides the family, IPv4 first. The family set here is read back
    // through ss_family when the socket is made.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&sa); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(value));
        len = sizeof *v4;
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
               ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(value));
        len = sizeof *v6;
    } else {
        return EngineProbe::not_examined;
    }
    Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return EngineProbe::unreachable;
    return connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len, deadline) ? EngineProbe::reachable
                                                                                           : EngineProbe::unreachable;
}

}  // namespace

// A name with a slash is tested as the path it is; any other is looked up in the PATH entries in
// order, and the first match wins.
std::optional<std::string> find_program(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    auto runnable = [](const std::string& p) {
        struct stat st {};
        // The file type is tested as well because directories usually carry the execute bit too.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        return runnable(p) ? std::optional<std::string>(p) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fallback list serves only when PATH is unset; a PATH that is set but empty finds
    // nothing.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry would mean the working directory: never searched.
        if (!dir.empty()) {
            std::string p = std::string(dir) + "/" + std::string(name);
            if (runnable(p)) return p;
        }
        // This must come before the step to the next entry: npos + 1 wraps to 0, so nothing would
        // be removed and the loop would not end.
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string default_container_engine_address() { return "unix:///var/run/docker.sock"; }

EngineProbe probe_container_engine(std::string_view address, int timeout_ms) {
    // A timeout of zero or less still allows one connect attempt, which counts if it succeeds at
    // once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    if (address.starts_with("unix://")) return probe_unix(std::string(address.substr(7)), deadline);
    if (address.starts_with("tcp://")) return probe_tcp(address.substr(6), deadline);
    if (address.starts_with("http://")) return probe_tcp(address.substr(7), deadline);
    return EngineProbe::not_examined;
}

}  // namespace lib::platform
