#include "lib/vhtest.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lib/platform/console.h"
#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/utf8.h"
#include "lib/value.h"

namespace lib::vhtest {

namespace fs = std::filesystem;

namespace {

bool& framework_loaded() {
    static bool loaded = false;
    return loaded;
}

// How long a container engine may take to accept a connection.
constexpr int kEngineProbeMs = 1000;

// Reads a fixture file whole as text: strict UTF-8, CR LF and lone CR read
// as LF. The failure message becomes the channel's text.
Result<std::string> read_fixture_file(const std::string& filename) {
    std::ifstream in(filename, std::ios::binary);
    std::string data;
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        int err = errno ? errno : EIO;
        return fail("I/O error \"" + strerror_text(err) + "\" while opening or reading " + filename);
    }
    if (!utf8::is_valid(data))
        return fail("Unknown error opening or reading " + filename + ": the file is not valid UTF-8");
    return utf8::unify_line_ends(data);
}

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

// The real path: links resolved, "." and ".." removed; a part that does not
// exist is kept as written. Nothing when the system refuses to tell.
std::optional<std::string> real_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
    return real.string();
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

std::string join_path(std::string_view dir, std::string_view value, PathFlavour flavour) {
    if (flavour == PathFlavour::posix) {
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

bool is_contained(std::string_view candidate, std::string_view dir, PathFlavour flavour) {
    char sep = flavour == PathFlavour::windows ? '\\' : '/';
    if (candidate == dir) return true;
    return candidate.size() > dir.size() && candidate.starts_with(dir) && candidate[dir.size()] == sep;
}

std::string read_fixture_beside(const std::string& exe_path, const std::string& value) {
    if (value.empty()) return value;
    // No path can hold a NUL: such a value is literal text.
    if (value.find('\0') != std::string::npos || exe_path.empty()) return value;
    std::optional<std::string> exe = real_path(exe_path);
    if (!exe) return value;
    fs::path dir = fs::path(*exe).parent_path() / FIXTURE_DIR;
    std::error_code ec;
    fs::file_status link = fs::symlink_status(dir, ec);
    if (!ec && fs::is_symlink(link)) return value;
    std::optional<std::string> real_dir = real_path(dir);
    if (!real_dir) return value;
    std::optional<std::string> candidate = real_path(join_path(*real_dir, value, NATIVE_FLAVOUR));
    if (!candidate || !is_contained(*candidate, *real_dir, NATIVE_FLAVOUR)) return value;
    if (!fs::is_regular_file(*candidate, ec) || ec) return value;
    Result<std::string> content = read_fixture_file(*candidate);
    return content ? *content : content.error();
}

std::string read_fixture(const std::string& value) {
    if (value.empty()) return value;
    return read_fixture_beside(platform::executable_path(), value);
}

}  // namespace detail

}  // namespace lib::vhtest
