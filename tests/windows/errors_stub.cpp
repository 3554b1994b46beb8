// The error types' constructors for the Windows test driver. The library's
// own lib/errors.cpp captures the call chain with glibc's backtrace and GCC's
// libbacktrace, which the Windows cross build does not have; the driver
// needs only the messages.
#include <cstring>

#include "lib/errors.h"

namespace lib {

Error::Error(std::string message) : message_(std::move(message)) {}

std::string strerror_text(int err) { return std::strerror(err); }

OSError::OSError(int err)
    : Error("[Errno " + std::to_string(err) + "] " + strerror_text(err)), errno_(err), strerror_(strerror_text(err)) {}

const char* OSError::kind() const noexcept { return "OSError"; }

}  // namespace lib
