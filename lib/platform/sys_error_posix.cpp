// POSIX side of the seams' failure: errno codes and their texts.
#include <cerrno>

#include "lib/errors.h"
#include "lib/platform/sys_error.h"

namespace lib::platform {

std::string SysError::text() const {
    switch (code_) {
        case kNul:
            return "embedded null byte";
        case kSameFile:
            return "source and destination are the same file";
        case kLinkTop:
            return "Is a symbolic link";
        case kChanged:
            return "The directory changed while it was being opened";
        case kFifo:
            return "is a named pipe";
        default:
            return strerror_text(code_);
    }
}

bool SysError::is_not_found() const noexcept { return code_ == ENOENT; }
bool SysError::is_exists() const noexcept { return code_ == EEXIST; }
SysError SysError::exists() noexcept { return SysError(EEXIST); }
SysError SysError::not_dir() noexcept { return SysError(ENOTDIR); }
SysError SysError::invalid() noexcept { return SysError(EINVAL); }

}  // namespace lib::platform
