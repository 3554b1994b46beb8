// Call-chain seam for the error trace: the return addresses of the running
// thread, taken when an error is made, and what the program's debugging
// information says about them when the trace is printed. POSIX systems:
// glibc's backtrace and GCC's libbacktrace (stacktrace_posix.cpp); Windows:
// the system's stack capture and the executable's own COFF symbol table
// (stacktrace_win.cpp).
#pragma once

#include <string>
#include <vector>

namespace lib::platform::stacktrace {

// The return addresses of the calling thread, innermost first, without this
// function's own frame and the `skip` frames below it. Cheap: nothing is
// looked up.
std::vector<void*> capture(int skip);

struct Frame {
    std::string function;  // as the debugging information names it (possibly mangled)
    std::string file;      // empty when unknown
    int line = 0;
};

// What is known about one return address.
struct Location {
    // From the line tables, the innermost (inlined) function first; empty
    // when the program has no line tables for the address.
    std::vector<Frame> frames;
    // The symbol that holds the address (possibly mangled), or empty.
    std::string symbol;
};

// The locations of return addresses from capture(), in the same order.
std::vector<Location> describe(const std::vector<void*>& pcs);

}  // namespace lib::platform::stacktrace
