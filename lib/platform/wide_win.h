// Conversions between the library's UTF-8 texts and Windows' UTF-16, for the
// Windows units of the seams only. A lone surrogate travels in both
// directions in its generalised three-byte form.
#pragma once

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "lib/path.h"
#include "lib/utf8.h"

namespace lib::platform::wide {

// Appends the UTF-16 form of c (a surrogate as a unit of its own).
inline void append_utf16(std::wstring& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<wchar_t>(c);
    }
}

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
inline std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        append_utf16(out, d.cp == utf8::kInvalid ? 0xFFFD : d.cp);
        i += d.len;
    }
    return out;
}

// UTF-8 to UTF-16 for a text the system must get exactly (a name, a value of
// the environment): nothing when it has a byte that starts no valid sequence
// or an embedded NUL.
inline std::optional<std::wstring> widen_strict(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid || d.cp == 0) return std::nullopt;
        append_utf16(out, d.cp);
        i += d.len;
    }
    return out;
}

inline std::string narrow(const wchar_t* w, std::size_t n) {
    std::string out;
    out.reserve(n);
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

inline std::string narrow(const std::wstring& w) { return narrow(w.data(), w.size()); }

// A NUL-terminated text; the empty text for a null pointer.
inline std::string narrow(const wchar_t* w) { return w ? narrow(w, std::wcslen(w)) : std::string(); }

// From this length on (UTF-16 units) a path reaches the limit that the file
// functions keep for a program that has not opted out of it: 260 with the
// final NUL, less the 12 of a short name for a directory that is created.
inline constexpr std::size_t kShortPathMax = MAX_PATH - 12;

// A path for the wide file functions: an absolute path of that length in its
// long form ("\\?\C:\..." or "\\?\UNC\server\share\...", which has no
// such limit: lib/path.h), every other path as it is. Short paths keep the
// form the system reads them in as usual.
inline std::wstring file_path(const std::string& path) {
    std::wstring w = widen(path);
    if (w.size() < kShortPathMax) return w;
    std::optional<std::string> long_form = path::windows_long_form(path);
    return long_form ? widen(*long_form) : w;
}
inline std::wstring file_path(const std::wstring& path) {
    return path.size() < kShortPathMax ? path : file_path(narrow(path));
}

// The system's text for an error code as FormatMessageW gives it (with its
// line end), or nothing when the system has none.
inline std::optional<std::string> format_message(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::optional<std::string> text;
    if (n && buf) text = narrow(buf, n);
    if (buf) LocalFree(buf);
    return text;
}

// The system's text for an error code, without the trailing period and line
// end that FormatMessage adds.
inline std::string system_message(DWORD code) {
    std::string text = format_message(code).value_or("Unknown error " + std::to_string(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace lib::platform::wide
