// The system's OEM code page through the Windows code-page functions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>

#include "lib/platform/codepage.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

namespace {

// The same sentinel that decode_oem compares with, so undefined bytes come out there as U+FFFD.
constexpr char32_t kUndefined = utf8::kInvalid;

// What every single byte means, and which bytes lead a double-byte
// character; asked of the system once, on first use.
struct ByteTable {
    std::array<char32_t, 256> cp{};
    std::array<bool, 256> lead{};
};

// Built inside a function-local static, so concurrent first callers wait for one build and later
// calls just return the reference.
const ByteTable& byte_table() {
    static const ByteTable table = [] {
        ByteTable t;
        for (unsigned b = 0; b < 256; ++b) {
            char c = static_cast<char>(b);
            t.lead[b] = IsDBCSLeadByteEx(CP_OEMCP, static_cast<BYTE>(b)) != 0;
            wchar_t w[2];
            // Lead bytes skip the conversion, since they mean nothing alone. Without
            // MB_ERR_INVALID_CHARS an undefined byte could come back as a substitute character
            // instead of n == 0.
            int n = t.lead[b] ? 0 : MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, &c, 1, w, 2);
            t.cp[b] = n == 1 ? static_cast<char32_t>(w[0]) : kUndefined;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string oem_codepage_name() { return "cp" + std::to_string(GetOEMCP()); }

OemDecoded oem_decode(std::string_view bytes, std::size_t i) {
    const ByteTable& t = byte_table();
    auto b = static_cast<unsigned char>(bytes[i]);
    if (!t.lead[b]) return {t.cp[b], 1};
    if (i + 1 >= bytes.size()) return {kUndefined, 1};
    wchar_t w[2];
    int n = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data() + i, 2, w, 2);
    if (n == 1) return {static_cast<char32_t>(w[0]), 2};
    // Only the lead byte is taken from a rejected pair, so the byte after it is decoded again by
    // itself and not lost.
    return {kUndefined, 1};
}

bool oem_encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return true;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    std::wstring w;
    wide::append_utf16(w, cp);
    char buf[8];
    BOOL used_default = FALSE;
    // WC_NO_BEST_FIT_CHARS stops a lookalike from being written for a character the page lacks;
    // the default character is used then, and used_default reports it.
    int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), buf, sizeof buf,
                                nullptr, &used_default);
    if (n <= 0 || used_default) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace lib::platform
