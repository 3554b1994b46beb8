// Times the tag escaping of messages, the removal of terminal escape
// sequences and the masking of secrets on crafted inputs of 1 MiB each, the
// shapes that made them scan to the end of the text again for every
// candidate or match.
// Usage: escape [GOAL_SECONDS [INPUT_BYTES]]; exits 1 when a case is over
// the goal.
#include <chrono>
#include <cstdio>
#include <string>

#include "lib/base.h"
#include "lib/txt.h"

namespace {

std::string repeat(const std::string& unit, std::size_t bytes) {
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes) s += unit;
    return s;
}

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double goal = argc > 1 ? std::stod(argv[1]) : 0.5;
    const std::size_t mb = argc > 2 ? std::stoul(argv[2]) : 1 << 20;
    enum class Op { tags, ansi, mask };
    struct Case {
        const char* name;
        std::string input;
        Op op;
    };
    const Case cases[] = {
        {"tags: \"<a b=\" without \">\"", repeat("<a b=", mb), Op::tags},
        {"tags: \"<a b=\" with bytes that are no UTF-8", repeat("<a b=\xff", mb), Op::tags},
        {"tags: file names \"<a b=N\" in lines", repeat("<a b=12345 ! 1.0 KiB\n", mb), Op::tags},
        {"ansi: ESC \"]\" without terminator", repeat("\x1b]", mb), Op::ansi},
        {"ansi: ESC \"P\" and bytes that are no UTF-8", repeat("\x1bP\xff", mb), Op::ansi},
        {"mask: file names \"token=N\" in lines", repeat("/tmp/token=12345 ! 1.0 KiB\n", mb), Op::mask},
        {"mask: \"token=x \" with bytes that are no UTF-8", repeat("token=x \xff", mb), Op::mask},
    };
    int failed = 0;
    for (const Case& c : cases) {
        std::size_t out = 0;
        double s = seconds([&] {
            switch (c.op) {
                case Op::tags: out = lib::base::detail::escape_tag_start(c.input).size(); break;
                case Op::ansi: out = lib::txt::strip_ansi(c.input).size(); break;
                case Op::mask: out = lib::txt::sanitize_sensitive_data(c.input).size(); break;
            }
        });
        std::printf("%-45s %7zu KiB in, %7zu KiB out: %.3f s\n", c.name, c.input.size() / 1024, out / 1024, s);
        std::fflush(stdout);
        if (s > goal) ++failed;
    }
    if (failed)
        std::printf("%d case(s) over the goal of %.2f s\n", failed, goal);
    else
        std::printf("all within the goal of %.2f s\n", goal);
    return failed ? 1 : 0;
}
