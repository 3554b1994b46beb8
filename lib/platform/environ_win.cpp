// Windows side of the process environment seam: the wide-character
// environment, so that names and values keep every character.
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/utf8.h"

namespace lib::platform {

namespace {

std::optional<std::wstring> widen(const std::string& s) {
    std::wstring out;
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid || d.cp == 0) return std::nullopt;
        if (d.cp >= 0x10000) {
            char32_t v = d.cp - 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(d.cp));
        }
        i += d.len;
    }
    return out;
}

std::string narrow(const wchar_t* w, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
            char32_t lo = static_cast<char16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        utf8::append(out, c);
    }
    return out;
}

std::optional<std::wstring> wide_name(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    return widen(name);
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
        if (n < buf.size()) return narrow(buf.data(), n);
        buf.resize(n);
    }
}

void set_env(const std::string& name, const std::string& value) {
    std::optional<std::wstring> wname = wide_name(name);
    std::optional<std::wstring> wvalue = widen(value);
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

std::optional<std::uint64_t> user_id() { return std::nullopt; }

}  // namespace lib::platform
