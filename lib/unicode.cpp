#include "lib/unicode.h"

#include "lib/utf8.h"

namespace lib::unicode {

int decimal_value(char32_t cp) {
    if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
    return -1;
}

bool is_digit(char32_t cp) { return decimal_value(cp) >= 0; }

bool is_word(char32_t cp) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || decimal_value(cp) >= 0 || cp == U'_' ||
           (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7 && cp < 0x2000);
}

bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0x2000 && cp <= 0x200F) return false;
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    if (cp >= 0x205F && cp <= 0x2064) return false;
    if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    return cp <= 0x10FFFF;
}

char32_t to_lower(char32_t cp) {
    if (cp >= U'A' && cp <= U'Z') return cp + 32;
    return cp;
}

char32_t to_upper(char32_t cp) {
    if (cp >= U'a' && cp <= U'z') return cp - 32;
    return cp;
}

namespace {
template <class F>
std::string map_text(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid)
            out.append(s.substr(i, d.len));
        else
            utf8::append(out, f(d.cp));
        i += d.len;
    }
    return out;
}
}  // namespace

std::string lower(std::string_view s) { return map_text(s, to_lower); }
std::string upper(std::string_view s) { return map_text(s, to_upper); }

}  // namespace lib::unicode
