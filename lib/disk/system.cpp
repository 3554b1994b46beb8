// lib.disk: block devices, mounts, inode usage and the package owner of a
// file (Linux hosts).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/platform/fs.h"
#include "lib/platform/os.h"
#include "lib/shell.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

bool is_link_path(const std::string& path) {
    fs::SysResult<FileStatus> st = fs::query_status(path, false);
    return st && st->is_link();
}

// The device and mount point of a mounts line; nothing for a line without
// a mount point, which no kernel writes.
std::optional<std::pair<std::string, std::string>> mount_fields(const std::string& line) {
    std::vector<std::string> f = utf8::fields(line);
    if (f.size() < 2) return std::nullopt;
    return std::pair{std::move(f[0]), std::move(f[1])};
}

}  // namespace

namespace detail {

std::string bd2dmd(const std::string& device, const std::string& root) {
    if (platform::kWindows) return "";
    std::string_view kernel_name = path::last_component(device, PathFlavour::Posix);
    auto name = read_file(root + "/sys/class/block/" + std::string(kernel_name) + "/dm/name");
    if (!name || name->empty()) return "";
    std::string dmd = "/dev/mapper/" + utf8::strip(*name);
    return is_link_path(root + dmd) ? dmd : "";
}

std::vector<BlockDevice> get_block_devices(const std::string& root) {
    if (platform::kWindows) return {};
    auto stats = read_file(root + "/proc/diskstats");
    if (!stats) return {};
    std::unordered_map<std::string, std::string> mounts;
    if (auto table = read_file(root + "/proc/mounts")) {
        for (const std::string& line : utf8::lines(*table)) {
            if (!line.starts_with("/dev/")) continue;
            auto fields = mount_fields(line);
            if (!fields) continue;
            auto& [device, mp] = *fields;
            auto [it, fresh] = mounts.try_emplace(device, mp);
            if (!fresh) it->second += " " + mp;
        }
    }
    std::vector<BlockDevice> out;
    for (const std::string& line : utf8::lines(*stats)) {
        std::vector<std::string> f = utf8::fields(line);
        if (f.size() < 3) continue;
        const std::string& name = f[2];
        bool pseudo = false;
        for (const char* prefix : PSEUDO_DEVICE_PREFIXES) pseudo = pseudo || name.starts_with(prefix);
        if (pseudo) continue;
        BlockDevice d;
        d.bd = "/dev/" + name;
        d.dmd = bd2dmd(name, root);
        if (auto it = mounts.find(d.bd); it != mounts.end())
            d.mp = it->second;
        else if (auto dit = d.dmd.empty() ? mounts.end() : mounts.find(d.dmd); dit != mounts.end())
            d.mp = dit->second;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<BlockDevice> get_real_disks(const std::string& root) {
    if (platform::kWindows) return {};
    auto table = read_file(root + "/proc/mounts");
    if (!table) return {};
    std::vector<BlockDevice> out;
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string& line : utf8::lines(*table)) {
        if (!line.starts_with("/dev/") || line.starts_with("/dev/loop")) continue;
        auto fields = mount_fields(line);
        if (!fields) continue;
        auto& [device, mp] = *fields;
        BlockDevice d;
        if (device.starts_with("/dev/mapper/")) {
            d.dmd = device;
            d.bd = udevadm(device, "DEVNAME");
        } else {
            d.bd = device;
            std::string name = udevadm(device, "DM_NAME");
            if (!name.empty()) d.dmd = "/dev/mapper/" + name;
        }
        // A mapper device whose node udevadm did not name (no udevadm in a
        // container) is told apart by its mapper path, not merged under "".
        auto [it, fresh] = index.try_emplace(d.bd.empty() ? device : d.bd, out.size());
        if (fresh) {
            d.mp = mp;
            out.push_back(std::move(d));
        } else {
            out[it->second].mp += " " + mp;
        }
    }
    return out;
}

double round_decimals(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return value;
    double out = value;
    std::from_chars(buf, r.ptr, out);
    return out;
}

std::optional<InodeUsage> inode_usage(std::int64_t total, std::int64_t free) {
    if (total == 0) return std::nullopt;
    InodeUsage u;
    u.total = total;
    u.free = free;
    u.used = total - free;
    u.percent = round_decimals(static_cast<double>(u.used) / static_cast<double>(total) * 100, 1);
    return u;
}

std::string dpkg_search_arg(const std::string& path, const std::string& cwd) {
    std::string p = path;
    if (!p.empty() && p[0] != '/' && !cwd.empty()) p = abspath(path, cwd, PathFlavour::Posix);
    std::string out;
    out.reserve(p.size());
    for (char c : p) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace detail

std::string bd2dmd(const std::string& device) { return detail::bd2dmd(device, ""); }

std::vector<BlockDevice> get_block_devices() { return detail::get_block_devices(""); }

std::vector<BlockDevice> get_real_disks() { return detail::get_real_disks(""); }

std::string udevadm(const std::string& device, const std::string& property) {
    if (device.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::optional<std::string> resolved = fs::real_path(device);
    if (!resolved || !resolved->starts_with("/dev/")) return "";
    // All properties, the wanted one picked out here: older versions of the
    // command have no --property option.
    auto r = shell::shell_exec(std::vector<std::string>{"udevadm", "info", "--query=property", "--name=" + *resolved});
    if (!r) return "";
    for (const std::string& line : utf8::lines(utf8::strip(r->stdout_text))) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (std::string_view(line).substr(0, eq) == property) return line.substr(eq + 1);
    }
    return "";
}

Result<std::optional<InodeUsage>> get_inode_usage(const std::string& mount) {
    if (!fs::has_statvfs()) return fail("statvfs() is not available on this platform");
    if (mount.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    fs::SysResult<fs::InodeCounts> c = fs::inode_counts(mount);
    if (!c) return fail("I/O error \"" + c.error().text() + "\" while reading inodes of " + mount);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (c->total > max || c->free > max) throw OverflowError("inode count out of range for " + mount);
    return detail::inode_usage(static_cast<std::int64_t>(c->total), static_cast<std::int64_t>(c->free));
}

std::string get_package(const std::string& path) {
    if (path.empty()) return "";
    // A tool would read a leading "-" as one of its options.
    if (!shell::safe_cli_value(Value(path), "path")) return "";
    std::vector<std::string> argv;
    bool dpkg = false;
    if (shell::which("rpm")) {
        argv = {"rpm", "--query", "--file", path};
    } else if (shell::which("dpkg")) {
        // dpkg reads its argument as a pattern: a relative path would match
        // as a substring anywhere, and "*", "?", "[" and "\" as wildcards.
        argv = {"dpkg", "--search", detail::dpkg_search_arg(path, fs::current_dir().value_or(""))};
        dpkg = true;
    } else {
        return "";
    }
    auto r = shell::shell_exec(argv);
    if (!r || r->exit_code != 0 || utf8::strip(r->stdout_text).empty()) return "";
    std::vector<std::string> lines = utf8::lines(r->stdout_text);
    std::size_t first = 0;
    // dpkg names the diversions of a path before its owner.
    if (dpkg)
        while (first < lines.size() &&
               (lines[first].starts_with("diversion by ") || lines[first].starts_with("local diversion ")))
            ++first;
    if (first >= lines.size()) return "";
    const std::string& line = lines[first];
    return utf8::strip(std::string_view(line).substr(0, line.find(':')));
}

}  // namespace lib::disk
