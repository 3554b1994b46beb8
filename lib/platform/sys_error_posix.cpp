// POSIX side of the seams' failure: errno codes and their texts.
#include <cerrno>

#include "lib/errors.h"
#include "lib/platform/sys_error.h"

namespace lib::platform {

std::string SysError::platform_text(int code) {
    if (code == kChanged) return "The directory changed while it was being opened";
    return strerror_text(code);
}

bool SysError::is_not_found() const noexcept { return code_ == ENOENT; }
bool SysError::is_exists() const noexcept { return code_ == EEXIST; }
SysError SysError::exists() noexcept { return SysError(EEXIST); }
SysError SysError::not_dir() noexcept { return SysError(ENOTDIR); }
SysError SysError::invalid() noexcept { return SysError(EINVAL); }

}  // namespace lib::platform
