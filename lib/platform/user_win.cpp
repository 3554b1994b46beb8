// Windows has no effective user IDs: the temporary directory is already
// private to the user, so the per-user directory checks never run here.
#include <windows.h>

#include <string>

#include "lib/platform/user.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

bool windows_paths() { return true; }

std::optional<std::uint64_t> effective_uid() { return std::nullopt; }

namespace {

using wide::widen;

std::string last_error_text() { return "Windows error " + std::to_string(GetLastError()); }

}  // namespace

Result<LinkStatus> status_nofollow(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("embedded null byte");
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(last_error_text());
    LinkStatus s;
    s.is_link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    s.is_dir = !s.is_link && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return s;
}

Result<void> make_dirs(const std::string& path, unsigned /*mode*/) {
    if (path.find('\0') != std::string::npos) return fail("embedded null byte");
    std::wstring w = widen(path);
    for (std::size_t pos = w.find_first_of(L"\\/", 3); pos != std::wstring::npos;
         pos = w.find_first_of(L"\\/", pos + 1)) {
        CreateDirectoryW(w.substr(0, pos).c_str(), nullptr);
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
        DWORD err = GetLastError();
        DWORD attrs = GetFileAttributesW(w.c_str());
        if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return {};
        return fail("Windows error " + std::to_string(err));
    }
    return {};
}

}  // namespace lib::platform
