/*
 * Walks UTF-8 bytes one code point at a time and builds the text operations on that step. Two
 * decoders do the reading: a lenient one that accepts surrogates and steps over a bad byte singly,
 * and a strict one that says why and how far a sequence fails. Validity rests on the strict one;
 * counting, slicing, stripping and splitting rest on the lenient one, so they get through
 * malformed text without failing. Nothing is kept between calls, and positions are byte offsets
 * into the caller's view.
 */
#include "lib/utf8.h"

#include <cstdint>
#include <cstring>

namespace lib::utf8 {

namespace {

// The position of the first byte at or after i that is not ASCII, or s.size().
std::size_t ascii_end(std::string_view s, std::size_t i) {
    // Eight bytes at a time while none of them has its high bit set.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // The bound keeps the load inside the text, and memcpy allows it at any alignment. The mask is
    // the same in each byte, so the machine's byte order does not matter. On a hit the loop only
    // stops; the byte loop below finds which of the eight it was.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & kHigh) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

// Needs i < s.size(), since the first byte is read unchecked. Later bytes are tested for existence
// and for the 10xxxxxx form before their bits are used. The length is at least 1 even for a bad
// byte, so a loop that adds it moves on.
Decoded decode(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Example:
    // C3 9F gives (0x03 << 6) | 0x1F = 0xDF.
    if (c >= 0xC2 && c <= 0xDF) {
        if (cont(i + 1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
        return {kInvalid, 1};
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return {kInvalid, 1};
        unsigned char c1 = b(i + 1);
        // A second byte below A0 would give a value under 0x800, which has a shorter form. ED has
        // no such limit here, which is what lets ED B2 80 through as U+DC80.
        if (c == 0xE0 && c1 < 0xA0) return {kInvalid, 1};  // overlong
        char32_t cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return {cp, 3};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {kInvalid, 1};
        unsigned char c1 = b(i + 1);
        // After F0 a second byte below 90 would give a value under 0x10000; after F4 one above 8F
        // would pass 0x10FFFF.
        if (c == 0xF0 && c1 < 0x90) return {kInvalid, 1};
        if (c == 0xF4 && c1 > 0x8F) return {kInvalid, 1};
        char32_t cp = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return {cp, 4};
    }
    return {kInvalid, 1};
}

// The size of cp picks the number of bytes: U+20AC takes the three-byte branch and gives E2 82 AC.
// Surrogates fall in that branch too and get no special treatment, so decode can read them back.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Takes kInvalid as well. The recursion ends at once, because 0xFFFD fits the three-byte
        // branch.
        append(out, 0xFFFD);
    }
}

std::string encode(char32_t cp) {
    std::string s;
    append(s, cp);
    return s;
}

// Needs i < s.size(). The lead byte sets how many bytes must follow and which range the second one
// may have; one loop then checks and collects them all.
Strict decode_strict(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1, Fault::None};
    std::size_t need = 0;
    // These limits apply to the second byte alone. Narrowing them there shuts out overlong forms
    // (E0, F0), surrogates (ED) and values above 0x10FFFF (F4), so the finished code point needs
    // no range check.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        return {kInvalid, 1, Fault::BadStart};
    }
    char32_t cp = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    for (std::size_t k = 1; k <= need; ++k) {
        // The k bytes before this point were good, so k is the length of the broken start. E2 82
        // at the end of the text gives 2 and Truncated.
        if (i + k >= s.size()) return {kInvalid, k, Fault::Truncated};
        auto b = static_cast<unsigned char>(s[i + k]);
        // The offending byte is not counted, so a caller can start afresh on it: E2 82 41 gives
        // length 2, and the 41 is then read as "A".
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kInvalid, k, Fault::BadContinuation};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, Fault::None};
}

const char* fault_text(Fault fault) {
    switch (fault) {
        case Fault::BadStart:
            return "invalid start byte";
        case Fault::BadContinuation:
            return "invalid continuation byte";
        case Fault::Truncated:
            return "unexpected end of data";
        case Fault::None:
            break;
    }
    return "";
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and index
        // outside the digits.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    return out;
}

// ASCII runs are skipped in bulk and only other bytes go through decode_strict. Both steps advance
// by at least one byte, so the loop ends. An empty text is valid.
bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i = ascii_end(s, i);
            continue;
        }
        Strict d = decode_strict(s, i);
        if (d.fault != Fault::None) return false;
        i += d.len;
    }
    return true;
}

std::size_t length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            std::size_t end = ascii_end(s, i);
            // The loop header adds one more, hence the -1: a run of 5 ASCII bytes adds 4 here and
            // 1 there.
            count += end - i - 1;
            i = end;
        } else {
            i += decode(s, i).len;
        }
    }
    return count;
}

// Surrogates pass through unchanged, but an invalid byte is lost, so from_u32 cannot restore it.
// The byte count is an upper bound for the result, so the reserve is enough.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        out.push_back(d.cp == kInvalid ? char32_t(0xFFFD) : d.cp);
        i += d.len;
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append(out, cp);
    return out;
}

// Both loops walk from the front, so the cost grows with start + count. A start past the end
// leaves begin at s.size() and gives an empty text. Invalid bytes count as one each and are copied
// unchanged.
std::string substr(std::string_view s, std::size_t start, std::size_t count) {
    std::size_t i = 0, cp = 0;
    while (i < s.size() && cp < start) {
        i += decode(s, i).len;
        ++cp;
    }
    std::size_t begin = i, taken = 0;
    while (i < s.size() && taken < count) {
        i += decode(s, i).len;
        ++taken;
    }
    return std::string(s.substr(begin, i - begin));
}

// U+001C..U+001E are line breaks below but not white space here, so lines splits at them while
// fields and strip keep them.
bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// CR and LF are each a break on their own here; lines is what joins the pair into one.
bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

namespace {

std::size_t first_non_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        Decoded d = decode(s, i);
        if (d.cp == kInvalid || !is_space(d.cp)) break;
        i += d.len;
    }
    return i;
}

// Returns the length of s without its trailing white space, 0 if there is nothing else. For "a"
// and U+3000 (61 E3 80 80), end is 4, start goes back from 3 to 1, three bytes decode as a space
// and end becomes 1; "a" then stops the loop.
std::size_t end_of_non_space(std::string_view s) {
    // Backwards from the end: the code point that ends at `end` starts at
    // the last byte that is no continuation byte (within four bytes).
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        Decoded d = decode(s, start);
        if (d.len != end - start) return end;  // not one whole code point: no white space
        if (d.cp == kInvalid || !is_space(d.cp)) return end;
        end = start;
    }
    return 0;
}

}  // namespace

// The result points into the caller's bytes and must not outlive them. The end is searched in what
// the front scan left, so a text of white space alone gives an empty view.
std::string_view strip_view(std::string_view s) {
    // Most texts begin and end with an ASCII character that is no space.
    auto plain = [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
    };
    if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
    std::string_view rest = s.substr(first_non_space(s));
    return rest.substr(0, end_of_non_space(rest));
}

std::string strip(std::string_view s) { return std::string(strip_view(s)); }

std::string lstrip(std::string_view s) { return std::string(s.substr(first_non_space(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, end_of_non_space(s))); }

std::vector<std::string> lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        Decoded d = decode(s, i);
        if (d.cp != kInvalid && is_line_break(d.cp)) {
            out.emplace_back(s.substr(start, i - start));
            i += d.len;
            // Steps over the LF of a CR LF pair, which would otherwise yield an extra empty line.
            if (d.cp == 0x0D && i < s.size() && s[i] == '\n') ++i;
            start = i;
        } else {
            i += d.len;
        }
    }
    // After a final break start equals s.size() and nothing is added: "a\n\nb\n" gives "a", "" and
    // "b".
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    // npos in start means that no field is open. An invalid byte is not white space, so it opens
    // or continues a field.
    std::size_t i = 0, start = std::string::npos;
    while (i < s.size()) {
        Decoded d = decode(s, i);
        bool space = d.cp != kInvalid && is_space(d.cp);
        if (space) {
            if (start != std::string::npos) {
                out.emplace_back(s.substr(start, i - start));
                start = std::string::npos;
            }
        } else if (start == std::string::npos) {
            start = i;
        }
        i += d.len;
    }
    if (start != std::string::npos) out.emplace_back(s.substr(start));
    return out;
}

// A plain byte search is enough, because 0x0D cannot occur inside a multi-byte sequence.
std::string unify_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    for (std::size_t cr = s.find('\r'); cr != std::string_view::npos; cr = s.find('\r', last)) {
        out.append(s.substr(last, cr - last));
        out.push_back('\n');
        // Only an LF directly after the CR is swallowed: "\r\r\n" becomes two LFs, one for the
        // lone CR and one for the pair.
        last = cr + 1 < s.size() && s[cr + 1] == '\n' ? cr + 2 : cr + 1;
    }
    out.append(s.substr(last));
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // An empty pattern needs its own path: find would match at last each time and the loop below
    // would not end. "ab" with "-" gives "-a-b-", and an empty text gives "-".
    if (from.empty()) {
        // Before every character and at the end.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t len = decode(text, i).len;
            out.append(to);
            out.append(text.substr(i, len));
            i += len;
        }
        out.append(to);
        return out;
    }
    std::size_t last = 0;
    for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, last)) {
        out.append(text.substr(last, pos - last));
        out.append(to);
        // Goes on after the match in the source, so inserted text is not searched again: "aaa"
        // with "aa" to "b" gives "ba".
        last = pos + from.size();
    }
    out.append(text.substr(last));
    return out;
}

std::string to_output(std::string_view s) {
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        // decode steps over one byte here, so a cut-off E2 82 gives two replacement characters,
        // while a three-byte surrogate gives a single "?".
        if (d.cp == kInvalid) {
            out += "\xEF\xBF\xBD";
        } else if (d.cp >= 0xD800 && d.cp <= 0xDFFF) {
            out.push_back('?');
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

}  // namespace lib::utf8
