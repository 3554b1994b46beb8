#include "lib/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace lib::disk {

namespace {

bool usable_tmpdir(const std::string& dir) {
    std::string probe = dir + "/.tmp-probe-" + std::to_string(::getpid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, "x", 1) == 1;
    ::close(fd);
    ok = (::unlink(probe.c_str()) == 0) && ok;
    return ok;
}

std::string find_tmpdir() {
    std::vector<std::string> candidates;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(var);
        if (v && *v) candidates.emplace_back(v);
    }
    for (const char* d : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(d);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) candidates.push_back(cwd.string());
    for (const std::string& c : candidates) {
        std::error_code aec;
        std::string abs = std::filesystem::absolute(c, aec).lexically_normal().string();
        if (aec) continue;
        while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
        if (usable_tmpdir(abs)) return abs;
    }
    return "/tmp";
}

}  // namespace

std::string get_tmpdir() {
    static const std::string dir = find_tmpdir();
    return dir;
}

Result<void> rm_file(const std::string& filename) {
    if (::unlink(filename.c_str()) != 0) {
        return fail("OS error \"" + strerror_text(errno) + "\" while deleting " + filename);
    }
    return {};
}

void init() {}

}  // namespace lib::disk
