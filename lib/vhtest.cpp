#include "lib/vhtest.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "lib/disk.h"
#include "lib/platform/console.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/platform/fs.h"
#include "lib/value.h"

namespace lib::vhtest {

namespace stdfs = std::filesystem;

namespace {

bool& framework_loaded() {
    static bool loaded = false;
    return loaded;
}

// How long a container engine may take to accept a connection.
constexpr int kEngineProbeMs = 1000;

// splitdrive of the Windows path rules: "X:", or the "\\server\share" of
// a UNC path (also "\\?\UNC\server\share"), and the rest.
std::pair<std::string_view, std::string_view> split_drive_windows(std::string_view p) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (p.size() >= 2) {
        if (is_sep(p[0]) && is_sep(p[1])) {
            std::string norm(p);
            for (char& c : norm)
                if (c == '/') c = '\\';
            std::string head = norm.substr(0, 8);
            for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::size_t start = head == "\\\\?\\UNC\\" ? 8 : 2;
            std::size_t index = norm.find('\\', start);
            if (index == std::string::npos) return {p, {}};
            std::size_t index2 = norm.find('\\', index + 1);
            if (index2 == std::string::npos) return {p, {}};
            return {p.substr(0, index2), p.substr(index2)};
        }
        if (p[1] == ':') return {p.substr(0, 2), p.substr(2)};
    }
    return {{}, p};
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void mark_test_framework_loaded(bool loaded) { framework_loaded() = loaded; }

bool in_test_process() {
    if (framework_loaded()) return true;
    if (platform::get_env(NO_CONTAINER_ENV)) return true;
    if (platform::get_env(RUN_ID_ENV)) return true;
    return false;
}

void prepare_container_env(bool force) {
    if (!force && !in_test_process()) return;
    if (!platform::get_env("DOCKER_HOST")) {
        if (std::optional<std::string> host = platform::get_env("CONTAINER_HOST")) {
            platform::set_env("DOCKER_HOST", *host);
        } else if (std::optional<std::uint64_t> uid = platform::user_id()) {
            platform::set_env("DOCKER_HOST", "unix:///run/user/" + std::to_string(*uid) + "/podman/podman.sock");
        }
        // Without user IDs (Windows) the client keeps its own default.
    }
    if (!platform::get_env("TESTCONTAINERS_RYUK_DISABLED")) platform::set_env("TESTCONTAINERS_RYUK_DISABLED", "true");
}

bool container_runtime_available() { return !detail::container_runtime_problem(); }

void require_container_runtime() {
    if (std::optional<std::string> reason = detail::container_runtime_problem()) throw SkipTest(*reason);
}

void init() { prepare_container_env(false); }

CommandResult test(const std::vector<std::string>& args) {
    CommandResult result;
    // The exit code first: a bad one fails before any file is touched.
    if (args.size() > 2 && !args[2].empty()) result.returncode = read_int(args[2]);
    std::string out = args.empty() ? std::string() : args[0];
    std::string err = args.size() > 1 ? args[1] : std::string();
    result.stdout_text = detail::read_fixture(out);
    result.stderr_text = detail::read_fixture(err);
    return result;
}

namespace detail {

std::optional<std::string> container_client() {
    for (const char* name : {"docker", "podman"})
        if (std::optional<std::string> path = platform::find_program(name)) return path;
    return std::nullopt;
}

std::string container_engine_address() {
    std::optional<std::string> host = platform::get_env("DOCKER_HOST");
    if (host && !host->empty()) return *host;
    return platform::default_container_engine_address();
}

std::optional<std::string> container_runtime_problem() {
    std::optional<std::string> forbid = platform::get_env(NO_CONTAINER_ENV);
    if (forbid && !forbid->empty()) return std::string(REASON_NO_CONTAINER);
    if (!container_client()) return std::string(REASON_NO_CLIENT);
    std::string address = container_engine_address();
    if (platform::probe_container_engine(address, kEngineProbeMs) == platform::EngineProbe::unreachable)
        return "No container engine answers at " + address +
               ": start the Docker daemon or the Podman service (podman system service) to run this test.";
    return std::nullopt;
}

std::string join_path(std::string_view dir, std::string_view value, disk::PathFlavour flavour) {
    if (flavour == disk::PathFlavour::Posix) {
        if (!value.empty() && value.front() == '/') return std::string(value);
        std::string out(dir);
        if (!out.empty() && out.back() != '/') out += '/';
        return out + std::string(value);
    }
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    auto [result_drive, result_path_view] = split_drive_windows(dir);
    std::string drive(result_drive), path(result_path_view);
    auto [p_drive, p_path] = split_drive_windows(value);
    if (!p_path.empty() && is_sep(p_path.front())) {
        // A rooted value: it replaces the path, and the drive when it has one.
        if (!p_drive.empty() || drive.empty()) drive = std::string(p_drive);
        path = std::string(p_path);
    } else if (!p_drive.empty() && p_drive != drive) {
        if (lower_ascii(p_drive) != lower_ascii(drive)) {
            // Another drive: the directory is dropped entirely.
            drive = std::string(p_drive);
            path = std::string(p_path);
        } else {
            drive = std::string(p_drive);
            if (!path.empty() && !is_sep(path.back())) path += '\\';
            path += std::string(p_path);
        }
    } else {
        if (!path.empty() && !is_sep(path.back())) path += '\\';
        path += std::string(p_path);
    }
    // A separator between a UNC drive and a relative path.
    if (!path.empty() && !is_sep(path.front()) && !drive.empty() && drive.back() != ':') return drive + "\\" + path;
    return drive + path;
}

bool is_contained(std::string_view candidate, std::string_view dir, disk::PathFlavour flavour) {
    char sep = disk::separator(flavour);
    if (candidate == dir) return true;
    return candidate.size() > dir.size() && candidate.starts_with(dir) && candidate[dir.size()] == sep;
}

std::string read_fixture_beside(const std::string& exe_path, const std::string& value) {
    if (value.empty()) return value;
    // No path can hold a NUL: such a value is literal text.
    if (value.find('\0') != std::string::npos || exe_path.empty()) return value;
    const disk::PathFlavour flavour = disk::native_flavour();
    std::string exe = platform::fs::real_path(exe_path);
    std::string dir = stdfs::path(exe).parent_path().string();
    dir = join_path(dir, FIXTURE_DIR, flavour);
    if (disk::is_symlink(dir)) return value;
    dir = platform::fs::real_path(dir);
    std::string candidate = platform::fs::real_path(join_path(dir, value, flavour));
    if (!is_contained(candidate, dir, flavour)) return value;
    std::error_code ec;
    if (!stdfs::is_regular_file(candidate, ec) || ec) return value;
    Result<std::string> content = disk::read_file(candidate);
    return content ? *content : content.error();
}

std::string read_fixture(const std::string& value) {
    if (value.empty()) return value;
    return read_fixture_beside(platform::executable_path(), value);
}

}  // namespace detail

}  // namespace lib::vhtest
