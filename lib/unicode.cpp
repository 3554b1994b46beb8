/*
 * Classifies code points and changes the case of UTF-8 text by binary search in sorted range
 * tables. Most single-character functions settle code points below 0x80 by direct comparison and
 * search a table only above that. The text functions decode one character at a time, try the
 * special mappings first and fall back to the simple ones, while undecodable bytes and surrogates
 * are copied through unchanged. Lowering switches to an array of code points when the text holds a
 * capital sigma, because that letter's result depends on its neighbours.
 */
#include "lib/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "lib/utf8.h"

namespace lib::unicode {

namespace {

struct Range {
    char32_t first, last;
};
// Values rise by one along a run: with first 0x660 and value 0, 0x665 gives 5.
struct DecimalRun {
    char32_t first, last;
    int value;  // of first
};
// Only every stride-th code point from first is mapped: with first 0x100 and stride 2, 0x102 gets
// delta added and 0x101 stays as it is. A stride of 0 would divide by zero in map_simple.
struct CaseRun {
    char32_t first, last;
    std::uint8_t stride;
    std::int32_t delta;
};
struct SpecialCase {
    char32_t cp;
    const char* mapped;  // UTF-8
};

#include "lib/unicode_tables.inc"

// The entry whose range may hold cp: the last one with first <= cp.
template <class T, std::size_t N>
const T* find_run(const T (&table)[N], char32_t cp) {
    // The search needs entries sorted by first and not overlapping; then only the entry before the
    // first one starting above cp can hold it.
    const T* it =
        std::upper_bound(std::begin(table), std::end(table), cp, [](char32_t c, const T& r) { return c < r.first; });
    if (it == std::begin(table)) return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) {
    return find_run(table, cp) != nullptr;
}

template <std::size_t N>
char32_t map_simple(const CaseRun (&table)[N], char32_t cp) {
    const CaseRun* r = find_run(table, cp);
    if (!r || (cp - r->first) % r->stride != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r->delta);
}

template <std::size_t N>
const char* map_special(const SpecialCase (&table)[N], char32_t cp) {
    // Needs the table sorted by cp; unlike find_run, only an exact match counts.
    const SpecialCase* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                             [](const SpecialCase& s, char32_t c) { return s.cp < c; });
    return it != std::end(table) && it->cp == cp ? it->mapped : nullptr;
}

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;

// Final_Sigma: a cased letter before (case-ignorable characters between) and
// none after.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
    bool before = false;
    for (std::size_t k = i; k-- > 0;) {
        // Tested before is_cased, so a character in both classes is skipped and does not decide
        // the result.
        if (is_case_ignorable(cps[k])) continue;
        before = is_cased(cps[k]);
        break;
    }
    if (!before) return false;
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

template <class Map>
std::string map_text(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        // Surrogates may stand for escaped bytes, so their raw form is kept and never reaches map.
        if (d.cp == utf8::kInvalid || (d.cp >= 0xD800 && d.cp <= 0xDFFF))
            out.append(s.substr(i, d.len));
        else
            map(out, d.cp);
        i += d.len;
    }
    return out;
}

}  // namespace

int decimal_value(char32_t cp) {
    if (cp < 0x80) return cp >= U'0' && cp <= U'9' ? static_cast<int>(cp - U'0') : -1;
    const DecimalRun* r = find_run(kDecimal, cp);
    return r ? r->value + static_cast<int>(cp - r->first) : -1;
}

bool is_digit(char32_t cp) {
    if (cp < 0x80) return cp >= U'0' && cp <= U'9';
    return in_ranges(kDigit, cp);
}

bool is_word(char32_t cp) {
    if (cp < 0x80)
        return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
    return in_ranges(kWord, cp);
}

bool is_printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    return in_ranges(kPrintable, cp);
}

bool is_cased(char32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }

char32_t to_lower(char32_t cp) {
    if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? cp + 32 : cp;
    return map_simple(kToLower, cp);
}

char32_t to_upper(char32_t cp) {
    if (cp < 0x80) return cp >= U'a' && cp <= U'z' ? cp - 32 : cp;
    return map_simple(kToUpper, cp);
}

std::string lower(std::string_view s) {
    bool has_sigma = s.find("\xCE\xA3") != std::string_view::npos;
    if (!has_sigma) {
        return map_text(s, [](std::string& out, char32_t cp) {
            if (const char* m = map_special(kSpecialLower, cp))
                out += m;
            else
                utf8::append(out, to_lower(cp));
        });
    }
    // The final sigma depends on the neighbours: work on the code points.
    std::vector<char32_t> cps;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        // The placeholder keeps cps and offsets in step, one entry per decoded piece.
        cps.push_back(d.cp == utf8::kInvalid ? char32_t(0xFFFD) : d.cp);
        offsets.push_back(i);
        i += d.len;
    }
    // The end offset lets the last piece be sliced like the others.
    offsets.push_back(s.size());
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        std::string_view raw = s.substr(offsets[k], offsets[k + 1] - offsets[k]);
        // Decoded again from the raw bytes, because cps no longer tells an invalid byte from a
        // real U+FFFD.
        utf8::Decoded d = utf8::decode(raw, 0);
        if (d.cp == utf8::kInvalid || (d.cp >= 0xD800 && d.cp <= 0xDFFF)) {
            out.append(raw);
        } else if (d.cp == kCapitalSigma) {
            utf8::append(out, is_final_sigma(cps, k) ? kFinalSigma : char32_t(0x3C3));
        } else if (const char* m = map_special(kSpecialLower, d.cp)) {
            out += m;
        } else {
            utf8::append(out, to_lower(d.cp));
        }
    }
    return out;
}

std::string upper(std::string_view s) {
    return map_text(s, [](std::string& out, char32_t cp) {
        // Comes first because a special mapping can yield several characters, which to_upper
        // cannot.
        if (const char* m = map_special(kSpecialUpper, cp))
            out += m;
        else
            utf8::append(out, to_upper(cp));
    });
}

}  // namespace lib::unicode
