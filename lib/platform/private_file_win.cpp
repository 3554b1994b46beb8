// Windows side of the private-file seam: a new file whose DACL grants access
// to its owner only (no inherited entries).
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>

#include "lib/platform/private_file.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

SysResult<void> create_private_file(const std::string& path, const std::string& content) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Protected DACL: full access for the owner, nothing inherited.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
        return sys_fail(static_cast<int>(GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::wstring wpath = wide::file_path(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) return sys_fail(static_cast<int>(err));
    std::size_t done = 0;
    while (err == 0 && done < content.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(h, content.data() + done, chunk, &written, nullptr))
            err = GetLastError();
        else if (written == 0)
            err = ERROR_WRITE_FAULT;
        else
            done += written;
    }
    if (!CloseHandle(h) && err == 0) err = GetLastError();
    if (err != 0) {
        DeleteFileW(wpath.c_str());
        return sys_fail(static_cast<int>(err));
    }
    return {};
}

}  // namespace lib::platform
