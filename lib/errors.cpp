#include "lib/errors.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <optional>
#include <variant>

namespace lib {

namespace {

constexpr int kMaxFrames = 64;

backtrace_state* trace_state() {
    // Created on first use only (printing a trace), never at start-up.
    static backtrace_state* state =
        backtrace_create_state(nullptr, 0, [](void*, const char*, int) {}, nullptr);
    return state;
}

std::string demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string result(out);
    std::free(out);
    return result;
}

struct FrameInfo {
    std::vector<std::string> lines;  // innermost first (inlined frames first)
};

bool is_runtime_frame(const std::string& fn) {
    return fn.empty() || fn.rfind("__libc_start", 0) == 0 || fn == "_start";
}

}  // namespace

CallChain CallChain::capture(int skip) {
    void* buf[kMaxFrames];
    int n = ::backtrace(buf, kMaxFrames);
    CallChain chain;
    chain.frames_ = std::make_shared<std::vector<void*>>();
    for (int i = skip + 1; i < n; ++i) chain.frames_->push_back(buf[i]);
    return chain;
}

std::string CallChain::format() const {
    if (empty()) return {};
    backtrace_state* state = trace_state();
    std::vector<std::string> lines;  // innermost first
    for (void* frame : *frames_) {
        auto pc = reinterpret_cast<uintptr_t>(frame) - 1;
        FrameInfo info;
        if (state) {
            backtrace_pcinfo(
                state, pc,
                [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
                    auto* fi = static_cast<FrameInfo*>(data);
                    std::string name = demangle(fn);
                    if (is_runtime_frame(name)) return 0;
                    // Frames of the standard library's templates and of the
                    // error's own construction say nothing about the cause.
                    if (file && std::strncmp(file, "/usr/", 5) == 0) return 0;
                    if (name.find("Error::Error(") != std::string::npos) return 0;
                    std::string text = "  at " + name;
                    if (file) text += std::string(" (") + file + ":" + std::to_string(line) + ")";
                    fi->lines.push_back(std::move(text));
                    return 0;
                },
                [](void*, const char*, int) {}, &info);
            if (info.lines.empty()) {
                backtrace_syminfo(
                    state, pc,
                    [](void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
                        auto* fi = static_cast<FrameInfo*>(data);
                        std::string name = demangle(sym);
                        if (!is_runtime_frame(name)) fi->lines.push_back("  at " + name);
                    },
                    [](void*, const char*, int) {}, &info);
            }
        }
        for (auto& l : info.lines) lines.push_back(std::move(l));
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
    return out;
}

Error::Error(std::string message) : message_(std::move(message)), chain_(CallChain::capture(1)) {}

std::string strerror_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? text : ("Unknown error " + std::to_string(err));
}

OSError::OSError(int err)
    : Error("[Errno " + std::to_string(err) + "] " + strerror_text(err)),
      errno_(err),
      strerror_(strerror_text(err)) {}

OSError::OSError(int err, const std::string& filename)
    : Error("[Errno " + std::to_string(err) + "] " + strerror_text(err) + ": '" + filename + "'"),
      errno_(err),
      strerror_(strerror_text(err)) {}

const char* OSError::kind() const noexcept {
    switch (errno_) {
        case ENOENT: return "FileNotFoundError";
        case EEXIST: return "FileExistsError";
        case EACCES:
        case EPERM: return "PermissionError";
        case ENOTDIR: return "NotADirectoryError";
        case EISDIR: return "IsADirectoryError";
        case ETIMEDOUT: return "TimeoutError";
        default: return "OSError";
    }
}

std::string error_kind(const std::exception& e) {
    if (auto* le = dynamic_cast<const Error*>(&e)) return le->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
    if (dynamic_cast<const std::range_error*>(&e)) return "OverflowError";
    if (dynamic_cast<const std::bad_variant_access*>(&e)) return "TypeError";
    if (dynamic_cast<const std::bad_optional_access*>(&e)) return "ValueError";
    return "RuntimeError";
}

std::string error_line(const std::exception& e) {
    std::string msg = e.what();
    std::string kind = error_kind(e);
    return msg.empty() ? kind : kind + ": " + msg;
}

std::string current_error_trace() {
    std::exception_ptr ep = std::current_exception();
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return "Traceback (most recent call last):\n" + e.chain().format() + error_line(e) + "\n";
    } catch (const std::exception& e) {
        return "Traceback (most recent call last):\n" + error_line(e) + "\n";
    } catch (...) {
        // Not an error of ours or of the standard library (the run-end
        // request is never handled here: its callers check first).
        return {};
    }
}

}  // namespace lib
