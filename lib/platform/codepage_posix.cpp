// Code page 850 (the OEM code page of Western European Windows) from a
// generated table.
#include <algorithm>
#include <array>
#include <utility>

#include "lib/platform/codepage.h"

namespace lib::platform {

namespace {

#include "lib/platform/cp850_table.inc"

}  // namespace

std::string oem_codepage_name() { return "cp850"; }

OemDecoded oem_decode(std::string_view bytes, std::size_t i) {
    return {kCp850[static_cast<unsigned char>(bytes[i])], 1};
}

bool oem_encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return true;
    }
    // The bytes 0x80..0xFF sorted by their characters, built on first use.
    static const auto reverse = [] {
        std::array<std::pair<char16_t, unsigned char>, 128> r{};
        for (unsigned b = 0x80; b < 0x100; ++b) r[b - 0x80] = {kCp850[b], static_cast<unsigned char>(b)};
        std::sort(r.begin(), r.end());
        return r;
    }();
    if (cp > 0xFFFF) return false;
    auto it = std::lower_bound(reverse.begin(), reverse.end(), std::pair<char16_t, unsigned char>{cp, 0});
    if (it == reverse.end() || it->first != cp) return false;
    out.push_back(static_cast<char>(it->second));
    return true;
}

}  // namespace lib::platform
