// Windows side of the private-file seam: a new file whose DACL grants access
// to its owner only (no inherited entries).
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>

#include "lib/platform/private_file.h"
#include "lib/utf8.h"

namespace lib::platform {

namespace {

std::wstring widen(const std::string& s) {
    std::wstring out;
    for (char32_t c : utf8::to_u32(s)) {
        if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::string error_text(DWORD err) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    for (DWORD i = 0; i < n; ++i) {
        wchar_t c = buf[i];
        if (c == L'\r' || c == L'\n') continue;
        utf8::append(out, static_cast<char32_t>(static_cast<char16_t>(c)));
    }
    if (buf) LocalFree(buf);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(err) : out;
}

}  // namespace

PrivateFileResult create_private_file(const std::string& path, const std::string& content, std::string* error) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Protected DACL: full access for the owner, nothing inherited.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
        *error = error_text(GetLastError());
        return PrivateFileResult::failed;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::wstring wpath = widen(path);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return PrivateFileResult::exists;
        *error = error_text(err);
        return PrivateFileResult::failed;
    }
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
        *error = error_text(err);
        return PrivateFileResult::failed;
    }
    return PrivateFileResult::created;
}

}  // namespace lib::platform
