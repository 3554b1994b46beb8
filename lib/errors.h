// Error kinds of the library and the error trace.
//
// Every error the library raises derives from lib::Error, which knows the
// kind name that the error trace prints ("ValueError", "TypeError", ...).
// The chain of calls is captured when the error is constructed, because by the
// time the program's catch-all handler runs the stack is gone.
//
// Outside-world failures are not errors: they come back as lib::Result<T>.
#pragma once

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace lib {

// The call chain captured at throw time: raw return addresses, innermost first.
class CallChain {
public:
    CallChain() = default;
    static CallChain capture(int skip = 1);
    // "  at function (file:line)" lines, outermost first, each ending in "\n".
    std::string format() const;
    bool empty() const { return !frames_ || frames_->empty(); }

private:
    std::shared_ptr<std::vector<void*>> frames_;
};

class Error : public std::exception {
public:
    explicit Error(std::string message);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* kind() const noexcept { return "Error"; }
    const CallChain& chain() const noexcept { return chain_; }

private:
    std::string message_;
    CallChain chain_;
};

#define LIB_DEFINE_ERROR(Name, Base)                                   \
    class Name : public Base {                                         \
    public:                                                            \
        using Base::Base;                                              \
        const char* kind() const noexcept override { return #Name; }   \
    };

LIB_DEFINE_ERROR(TypeError, Error)
LIB_DEFINE_ERROR(ValueError, Error)
LIB_DEFINE_ERROR(IndexError, Error)
LIB_DEFINE_ERROR(KeyError, Error)
LIB_DEFINE_ERROR(OverflowError, Error)
LIB_DEFINE_ERROR(LookupError, Error)
// Text decoding and encoding errors count as value errors.
LIB_DEFINE_ERROR(UnicodeDecodeError, ValueError)
LIB_DEFINE_ERROR(UnicodeEncodeError, ValueError)
// Option errors of the command-line parser (an invalid option value).
LIB_DEFINE_ERROR(ArgumentTypeError, Error)

#undef LIB_DEFINE_ERROR

// An operating-system error: an error number and the system's text for it.
class OSError : public Error {
public:
    explicit OSError(int err);
    OSError(int err, const std::string& filename);
    const char* kind() const noexcept override;
    int err() const noexcept { return errno_; }
    const std::string& strerror() const noexcept { return strerror_; }

private:
    int errno_;
    std::string strerror_;
};

// The system's text for an error number, without the number.
std::string strerror_text(int err);

// Kind name and message of any exception: "ValueError: message".
std::string error_line(const std::exception& e);
// Kind name of any exception ("ValueError", or a generic name for the
// standard library's own exceptions).
std::string error_kind(const std::exception& e);

// The error trace of the exception being handled: the captured call chain,
// outermost first, then "Kind: message" and a line feed. Empty when no
// exception is being handled.
std::string current_error_trace();

}  // namespace lib
