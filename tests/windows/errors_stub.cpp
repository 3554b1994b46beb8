// The error type's constructor for the Windows test driver. The library's
// own lib/errors.cpp captures the call chain with glibc's backtrace and GCC's
// libbacktrace, which the Windows cross build does not have; the driver
// needs only the message.
#include "lib/errors.h"

namespace lib {

Error::Error(std::string message) : message_(std::move(message)) {}

}  // namespace lib
