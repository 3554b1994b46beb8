// POSIX side of the call-chain seam: glibc's backtrace for the addresses,
// GCC's libbacktrace for the names, files and lines.
#include <backtrace.h>
#include <execinfo.h>

#include <cstdint>

#include "lib/platform/stacktrace.h"

namespace lib::platform::stacktrace {

namespace {

constexpr int kMaxFrames = 64;

backtrace_state* trace_state() {
    // Created on first use only (printing a trace), never at start-up.
    static backtrace_state* state =
        backtrace_create_state(nullptr, 0, [](void*, const char*, int) {}, nullptr);
    return state;
}

}  // namespace

std::vector<void*> capture(int skip) {
    void* buf[kMaxFrames];
    int n = ::backtrace(buf, kMaxFrames);
    std::vector<void*> pcs;
    for (int i = skip + 1; i < n; ++i) pcs.push_back(buf[i]);
    return pcs;
}

std::vector<Location> describe(const std::vector<void*>& pcs) {
    std::vector<Location> out(pcs.size());
    backtrace_state* state = trace_state();
    if (!state) return out;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        // The call instruction, not the one after it.
        auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]) - 1;
        backtrace_pcinfo(
            state, pc,
            [](void* data, std::uintptr_t, const char* file, int line, const char* fn) -> int {
                static_cast<Location*>(data)->frames.push_back({fn ? fn : "", file ? file : "", line});
                return 0;
            },
            [](void*, const char*, int) {}, &out[i]);
        backtrace_syminfo(
            state, pc,
            [](void* data, std::uintptr_t, const char* sym, std::uintptr_t, std::uintptr_t) {
                if (sym) static_cast<Location*>(data)->symbol = sym;
            },
            [](void*, const char*, int) {}, &out[i]);
    }
    return out;
}

}  // namespace lib::platform::stacktrace
