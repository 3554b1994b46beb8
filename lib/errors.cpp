/*
 * Turns exceptions into readable text: a kind name, a message line and a trace of the calls that
 * led to the throw. Constructing an Error stores only raw addresses; symbol lookup, demangling and
 * filtering wait until format() runs, so an error that is caught and dropped never pays for them.
 * current_error_trace() joins the pieces inside a catch handler, taking the kind from error_kind()
 * through error_line() and the calls from the error's own chain.
 */
#include "lib/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <optional>
#include <variant>

#include "lib/platform/stacktrace.h"

namespace lib {

namespace {

std::string demangle(const std::string& name) {
    if (name.empty()) return {};
    int status = 0;
    // With a null buffer the function allocates the result with malloc, so it is copied into a
    // string and released with free. A name that is not mangled, such as a plain C function, gives
    // a nonzero status and comes back unchanged.
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string result(out);
    std::free(out);
    return result;
}

bool is_runtime_frame(const std::string& fn) {
    // An empty name counts as a runtime frame, so frames without a symbol are dropped too. rfind
    // with position 0 is a prefix test, needed because the C library's start functions carry
    // different endings.
    return fn.empty() || fn.rfind("__libc_start", 0) == 0 || fn == "_start" || fn == "__tmainCRTStartup" ||
           fn == "mainCRTStartup" || fn == "WinMainCRTStartup";
}

}  // namespace

CallChain CallChain::capture(int skip) {
    CallChain chain;
    // One is added to skip for this function's own frame. The addresses sit behind a shared
    // pointer, so copies of an error share one list instead of duplicating it.
    chain.frames_ = std::make_shared<std::vector<void*>>(platform::stacktrace::capture(skip + 1));
    return chain;
}

std::string CallChain::format() const {
    if (empty()) return {};
    std::vector<std::string> lines;  // innermost first
    // One address can describe several frames, as happens with inlined calls, so each address
    // collects its own lines before they join the full list.
    for (const platform::stacktrace::Location& loc : platform::stacktrace::describe(*frames_)) {
        std::vector<std::string> found;
        for (const platform::stacktrace::Frame& f : loc.frames) {
            std::string name = demangle(f.function);
            if (is_runtime_frame(name)) continue;
            // Frames of the standard library's templates and of the error's
            // own construction say nothing about the cause.
            if (f.file.rfind("/usr/", 0) == 0) continue;
            if (name.find("Error::Error(") != std::string::npos) continue;
            std::string text = "  at " + name;
            if (!f.file.empty()) text += " (" + f.file + ":" + std::to_string(f.line) + ")";
            found.push_back(std::move(text));
        }
        // This is also reached when the filters above dropped every frame of the address, so the
        // symbol has to pass name tests of its own.
        if (found.empty()) {
            // Without line tables (the Windows build): the symbol alone, and
            // the standard library's by its name.
            std::string name = demangle(loc.symbol);
            if (!is_runtime_frame(name) && name.rfind("std::", 0) != 0 && name.find("Error::Error(") == std::string::npos)
                found.push_back("  at " + name);
        }
        for (auto& l : found) lines.push_back(std::move(l));
    }
    std::string out;
    // The addresses run from the innermost call outwards; walking backwards puts the outermost
    // call first, right under the trace heading.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
    return out;
}

Error::Error(std::string message) : message_(std::move(message)), chain_(CallChain::capture(1)) {}

std::string strerror_text(int err) {
    char buf[256];
#ifdef _WIN32
    // The C runtime's text, copied into buf.
    const char* text = strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr;
#else
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(err, buf, sizeof buf);
#endif
    // Building the returned string copies the text before buf goes out of scope.
    return text ? text : ("Unknown error " + std::to_string(err));
}

// The text is fetched twice because the base class is built before strerror_ exists. For ENOENT on
// Linux, number 2, the message reads "[Errno 2] No such file or directory".
OSError::OSError(int err)
    : Error("[Errno " + std::to_string(err) + "] " + strerror_text(err)),
      errno_(err),
      strerror_(strerror_text(err)) {}

OSError::OSError(int err, const std::string& filename)
    : Error("[Errno " + std::to_string(err) + "] " + strerror_text(err) + ": '" + filename + "'"),
      errno_(err),
      strerror_(strerror_text(err)) {}

// The kind depends on the stored number rather than on a subclass, so a handler catches OSError
// and tells the cases apart by kind() or err().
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
    // An Error names itself through its virtual kind(). The standard types tested below do not
    // derive from one another, so their order is free; those not listed, such as a plain
    // std::logic_error, end as RuntimeError.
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
    // Without a message the kind stands alone, with no trailing colon.
    return msg.empty() ? kind : kind + ": " + msg;
}

std::string current_error_trace() {
    std::exception_ptr ep = std::current_exception();
    if (!ep) return {};
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. The Error handler must
        // precede the std::exception one, which would otherwise catch it as its base and lose the
        // call chain.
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
