// The parts of the seams that are the same on every platform, built into
// both the POSIX and the Windows library.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "lib/platform/fs.h"
#include "lib/platform/process.h"

namespace lib::platform {

namespace fs {

std::string random_name() {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // One generator for the process, seeded from the system's random source
    // when the first name is made (a run that makes none seeds nothing), and
    // drawn from under a lock: threads that make names at the same time
    // never share its state unguarded.
    static std::mutex lock;
    static std::mt19937 gen{random_seed()};
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof chars) - 2);
    std::string s(8, 'x');
    std::lock_guard<std::mutex> held(lock);
    for (char& c : s) c = chars[pick(gen)];
    return s;
}

}  // namespace fs

namespace process::detail {

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds || std::isinf(*seconds)) return std::nullopt;
    // Beyond a century is "without limit" for a check run.
    double s = std::min(*seconds, 3.2e9);
    using Clock = std::chrono::steady_clock;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace process::detail

namespace process {

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // Backslashes before a quote are doubled, and the quote escaped.
                line.append(backslashes * 2 + 1, '\\');
                line += '"';
                backslashes = 0;
            } else {
                line.append(backslashes, '\\');
                backslashes = 0;
                line += c;
            }
        }
        line.append(backslashes, '\\');
        if (quote) {
            line.append(backslashes, '\\');  // doubled before the closing quote
            line += '"';
        }
    }
    return line;
}

}  // namespace process

}  // namespace lib::platform
