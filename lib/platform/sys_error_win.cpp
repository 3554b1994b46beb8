// Windows side of the seams' failure: GetLastError() codes and the system's
// messages for them.
#include <windows.h>

#include "lib/platform/sys_error.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

std::string SysError::platform_text(int code) {
    // Tested before the cast: as a DWORD, -1004 would become 4294966292 and be looked up as a
    // system code.
    if (code == kChanged) return "The file changed while it was being opened";
    return wide::system_message(static_cast<DWORD>(code));
}

// Windows tells a missing file from a missing directory on the way to it; POSIX has ENOENT for
// both.
bool SysError::is_not_found() const noexcept { return code_ == ERROR_FILE_NOT_FOUND || code_ == ERROR_PATH_NOT_FOUND; }
// Test with this, not with == exists(), which compares codes and misses ERROR_FILE_EXISTS.
bool SysError::is_exists() const noexcept { return code_ == ERROR_ALREADY_EXISTS || code_ == ERROR_FILE_EXISTS; }
SysError SysError::exists() noexcept { return SysError(ERROR_ALREADY_EXISTS); }
SysError SysError::not_dir() noexcept { return SysError(ERROR_DIRECTORY); }
SysError SysError::invalid() noexcept { return SysError(ERROR_INVALID_PARAMETER); }

}  // namespace lib::platform
