// UTF-8 helpers for text held in std::string.
//
// Lengths, widths and slices of texts count code points, never bytes. A lone
// surrogate (the escaped bytes U+DC80..U+DCFF, or what a Windows wide command
// line can carry) is stored in the generalised three-byte form (ED B2 80 for
// U+DC80); output paths write it as "?" (to_output).
//
// Two predicates that must not be confused:
//   is_space      - the Unicode White_Space property (strip, fields).
//   is_line_break - the breaks of "lines of a text": LF, CR, VT, FF,
//                   U+001C..U+001E, U+0085, U+2028, U+2029 (lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lib::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t cp;      // the code point, or kInvalid for a byte that starts no valid sequence
    std::size_t len;  // bytes consumed (1 for an invalid byte)
};

// Decodes the code point at s[i]. Accepts surrogates in their generalised
// three-byte form; an invalid or truncated sequence consumes one byte and
// gives kInvalid.
Decoded decode(std::string_view s, std::size_t i);

// Appends the UTF-8 form of cp (surrogates in their generalised form).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Strict decoding: well-formed UTF-8 without surrogates. One step at s[i]
// gives the code point and its length, or kInvalid with why and the length
// of the maximal invalid subpart (the longest start of a well-formed
// sequence, at least one byte; for Truncated the bytes up to the end of s).
enum class Fault : unsigned char { None, BadStart, BadContinuation, Truncated };
struct Strict {
    char32_t cp;
    std::size_t len;
    Fault fault;
};
Strict decode_strict(std::string_view s, std::size_t i);
// The decoder's words for a fault: "invalid start byte", "invalid
// continuation byte", "unexpected end of data".
const char* fault_text(Fault fault);

// Strict validity: well-formed UTF-8 without surrogates.
bool is_valid(std::string_view s);

// Number of code points (an invalid byte counts as one).
std::size_t length(std::string_view s);

std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string from_u32(std::u32string_view s);

// Code-point slice: up to count code points from start.
std::string substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);

bool is_space(char32_t cp);
bool is_line_break(char32_t cp);

std::string strip(std::string_view s);
// The same part of s, without a copy.
std::string_view strip_view(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// Lines of a text: split at every line break (CR LF counts once), without the
// breaks; a final break adds no empty line; an empty text has no lines.
std::vector<std::string> lines(std::string_view s);

// Fields of a line: split at runs of white space, no empty field.
std::vector<std::string> fields(std::string_view s);

// Every CR LF and every lone CR become LF.
std::string unify_line_ends(std::string_view s);

// Every occurrence of `from`, left to right and without overlaps, replaced
// by `to`; an empty `from` puts `to` before every code point and at the end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The items (anything a string_view can be made of) with sep between each
// two.
template <class Range>
std::string join(const Range& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.append(sep);
        first = false;
        out.append(std::string_view(item));
    }
    return out;
}

// The bytes in lower-case hexadecimal, two digits each.
std::string hex(std::string_view bytes);

// The text as it may be written to an output: every lone surrogate becomes "?"
// and every byte that starts no valid sequence becomes U+FFFD. A text that
// is_valid comes back unchanged.
std::string to_output(std::string_view s);

}  // namespace lib::utf8
