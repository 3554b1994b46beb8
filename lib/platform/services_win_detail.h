// The paging loop of the Windows service enumeration, for the Windows side
// of the seam and its test driver only (needs <windows.h>).
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <vector>

#include "lib/platform/services.h"

namespace lib::platform::detail {

using EnumServicesFn = BOOL(WINAPI*)(SC_HANDLE, SC_ENUM_TYPE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD, LPDWORD,
                                     LPCWSTR);

// Every Win32 service of every state through `fn` (EnumServicesStatusExW):
// a first buffer of `first_bytes` (at least one record, at most the system's
// 256 KiB), grown while not even one record fits, and further calls with the
// resume handle while the system answers ERROR_MORE_DATA. Raises the seam's
// errors.
std::vector<ServiceEntry> enumerate_services(EnumServicesFn fn, SC_HANDLE scm, std::size_t first_bytes);

}  // namespace lib::platform::detail
