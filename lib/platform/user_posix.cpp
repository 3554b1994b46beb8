// POSIX side of the user seam. The user database is read without the C
// library's name service functions (getpwnam and its kin): in a statically
// linked program they load the installed C library's modules at run time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/process.h"
#include "lib/platform/user.h"

namespace lib::platform {

namespace detail {

namespace {

// The entry of one line, or nothing.
std::optional<PasswdEntry> parse_passwd_line(std::string_view line) {
    std::string_view fields[7];
    std::size_t n = 0;
    for (;;) {
        std::size_t colon = line.find(':');
        if (n == 6 || colon == std::string_view::npos) {
            fields[n++] = line;
            break;
        }
        fields[n++] = line.substr(0, colon);
        line.remove_prefix(colon + 1);
    }
    if (n < 6) return std::nullopt;
    std::string_view name = fields[0], uid = fields[2];
    if (name.empty() || name.front() == '+' || name.front() == '-' || uid.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec != std::errc() || end != uid.data() + uid.size() || value > 0xFFFFFFFFu) return std::nullopt;
    return PasswdEntry{std::string(name), value, std::string(fields[5])};
}

template <class Match>
std::optional<PasswdEntry> find_entry(std::string_view text, Match match) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (std::optional<PasswdEntry> e = parse_passwd_line(line); e && match(*e)) return e;
    }
    return std::nullopt;
}

}  // namespace

std::optional<PasswdEntry> find_passwd_entry(std::string_view text, std::string_view name) {
    return find_entry(text, [&](const PasswdEntry& e) { return e.name == name; });
}

std::optional<PasswdEntry> find_passwd_entry(std::string_view text, std::uint64_t uid) {
    return find_entry(text, [&](const PasswdEntry& e) { return e.uid == uid; });
}

}  // namespace detail

namespace {

constexpr const char* kGetent[] = {"/usr/bin/getent", "/bin/getent"};
constexpr double kLookupSeconds = 10;

// The user database's text for the key (a name, or a user ID in decimal):
// getent's answer, the empty text when it knows no such user; /etc/passwd
// whole where no getent can be started.
std::string user_database_text(const std::string& key) {
    for (const char* getent : kGetent) {
        if (!process::is_executable_file(getent)) continue;
        process::Request rq;
        rq.argv = {getent, "passwd", "--", key};
        for (auto& [name, value] : environment())
            rq.env.push_back({.name = std::move(name), .value = std::move(value), .inherited = true});
        rq.timeout = kLookupSeconds;
        process::Outcome oc = process::run(rq);
        if (oc.kind == process::Outcome::Kind::StartFailed) continue;
        if (oc.kind == process::Outcome::Kind::Exited && oc.exit_code == 0) return oc.out;
        if (oc.kind == process::Outcome::Kind::Exited && oc.exit_code == 2) return {};  // no such user
        std::string why = oc.kind == process::Outcome::Kind::TimedOut
                              ? "no answer within " + std::to_string(static_cast<int>(kLookupSeconds)) + " seconds"
                              : "exit code " + std::to_string(oc.exit_code);
        throw Error("Cannot look up the user \"" + key + "\" (" + getent + " passwd: " + why + ")");
    }
    std::string text;
    int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::uint64_t> user_id() { return static_cast<std::uint64_t>(::getuid()); }

std::optional<std::uint64_t> effective_uid() { return static_cast<std::uint64_t>(::geteuid()); }

std::optional<std::uint64_t> user_id(const std::string& name) {
    // No user's name: never asked for.
    if (name.empty() || name.find_first_of(std::string_view(":\n\0", 3)) != std::string::npos) return std::nullopt;
    std::optional<detail::PasswdEntry> e = detail::find_passwd_entry(user_database_text(name), name);
    if (!e) return std::nullopt;
    return e->uid;
}

std::optional<std::string> home_dir() {
    if (std::optional<std::string> h = get_env("HOME"); h && !h->empty()) return h;
    const std::uint64_t uid = ::getuid();
    std::optional<detail::PasswdEntry> e = detail::find_passwd_entry(user_database_text(std::to_string(uid)), uid);
    if (e && !e->home.empty()) return e->home;
    return std::nullopt;
}

}  // namespace lib::platform
