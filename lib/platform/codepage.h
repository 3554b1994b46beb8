// The Windows OEM code page: what console programs on Windows write.
// On Windows the system's OEM code page is used (single-byte and double-byte
// code pages alike); elsewhere code page 850, so that the same code path runs
// and is tested everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/utf8.h"

namespace lib::platform {

// The codec's name for messages: "cp850", or "cp" and the number of the
// system's OEM code page on Windows.
std::string oem_codepage_name();

struct OemDecoded {
    char32_t cp;      // the character, or utf8::kInvalid when the bytes are undefined
    std::size_t len;  // bytes taken (at least 1)
};

// Decodes the character that starts at bytes[i] (i < bytes.size()).
OemDecoded oem_decode(std::string_view bytes, std::size_t i);

// Appends the code-page bytes of cp; false (nothing appended) when the code
// page has no such character.
bool oem_encode(char32_t cp, std::string& out);

// Decodes bytes in the OEM code page; bytes without a character become
// U+FFFD.
inline std::string decode_oem(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        OemDecoded d = oem_decode(bytes, i);
        utf8::append(out, d.cp == utf8::kInvalid ? char32_t(0xFFFD) : d.cp);
        i += d.len;
    }
    return out;
}

}  // namespace lib::platform
