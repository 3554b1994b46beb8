// Windows side of the process environment seam: the wide-character
// environment, so that names and values keep every character.
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

namespace {

std::optional<std::wstring> wide_name(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    return wide::widen_strict(name);
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    std::optional<std::wstring> wname = wide_name(name);
    if (!wname) return std::nullopt;
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // defined and empty
        }
        if (n < buf.size()) return wide::narrow(buf.data(), n);
        buf.resize(n);
    }
}

void set_env(const std::string& name, const std::string& value) {
    std::optional<std::wstring> wname = wide_name(name);
    std::optional<std::wstring> wvalue = wide::widen_strict(value);
    if (!wname || !wvalue) throw OSError(EINVAL);
    // _wputenv_s keeps the C runtime's copy in step with the process's.
    // An empty value there would remove the variable: set it directly then.
    if (wvalue->empty()) {
        _wputenv_s(wname->c_str(), L"");
        if (!SetEnvironmentVariableW(wname->c_str(), L"")) throw OSError(EINVAL);
        return;
    }
    if (_wputenv_s(wname->c_str(), wvalue->c_str()) != 0) throw OSError(EINVAL);
}

void unset_env(const std::string& name) {
    std::optional<std::wstring> wname = wide_name(name);
    if (!wname) throw OSError(EINVAL);
    _wputenv_s(wname->c_str(), L"");
    SetEnvironmentVariableW(wname->c_str(), nullptr);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\dir" entries are hidden ones
        if (entry[0] == L'=' || eq == std::wstring::npos) continue;
        env.emplace_back(wide::narrow(entry.data(), eq), wide::narrow(entry.data() + eq + 1, entry.size() - eq - 1));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

}  // namespace lib::platform
