// Text functions: secret masking, conversion between text and bytes, text
// utilities and regular-expression helpers.
//
// Texts are UTF-8 in std::string; lengths and slices count code points. A
// byte that could not be decoded under the escaped-bytes handling is held as
// the lone surrogate U+DC80..U+DCFF in its generalised three-byte form.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/regex.h"
#include "lib/value.h"

namespace lib::txt {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// ---------------------------------------------------------------------------
// Secret masking

// The masking patterns, applied in this order.
inline constexpr const char* SENSITIVE_URL_PATTERN = R"re((?i)([a-z][a-z0-9+.-]*://[^\s:/@]*:)[^\s@/]+(@))re";
inline constexpr const char* SENSITIVE_FIELDS_PATTERN =
    R"re((?i)(\b(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)\b\s*=\s*|sshpass\s+-p\s*)[^\s&]+)re";
inline constexpr const char* SENSITIVE_JSON_PATTERN =
    R"re((?i)("(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)"\s*:\s*")[^"]*("))re";
inline constexpr const char* SENSITIVE_MAPPING_PATTERN =
    R"re((?i)('(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)'\s*:\s*')[^']*('))re";
inline constexpr const char* SENSITIVE_AUTH_PATTERN =
    R"re((?i)(Authorization:\s*(?:Bearer|Basic|Digest|Token)\s+)\S+)re";
inline constexpr const char* SENSITIVE_ARGV_PATTERN =
    R"re((?i)((?:[\'"]sshpass[\'"]\s*,\s*[\'"]-p[\'"]|[\'"]--(?:password|pass|token|secret|api[_-]?key|access[_-]?token|http[_-]?auth)[\'"])\s*,\s*[\'"])[^\'"]*([\'"]))re";

inline constexpr const char* DEFAULT_REPLACEMENT = "******";

// Masks secrets in a text: field values, URL passwords, JSON and mapping
// entries, Authorization credentials, argument-list items. Never raises.
std::string sanitize_sensitive_data(std::string_view msg, std::string_view replacement = DEFAULT_REPLACEMENT);
inline std::string sanitize_sensitive_data(const std::string& msg, std::string_view replacement = DEFAULT_REPLACEMENT) {
    return sanitize_sensitive_data(std::string_view(msg), replacement);
}
inline std::string sanitize_sensitive_data(const char* msg, std::string_view replacement = DEFAULT_REPLACEMENT) {
    return sanitize_sensitive_data(std::string_view(msg), replacement);
}
// Any value: a text is masked, every other value comes back unchanged. A
// replacement that is not a text is used as its text form.
Value sanitize_sensitive_data(const Value& msg, const Value& replacement = Value(DEFAULT_REPLACEMENT));

// ---------------------------------------------------------------------------
// Text and byte conversion
//
// Encodings: "utf-8" (also "utf8"), "latin-1" (also "latin1", "iso-8859-1"),
// and "oem", the Windows OEM code page (also its own name, "cp850" on other
// systems, where code page 850 stands in for it). Names are compared without
// regard to case, "_" and " " counting as "-". Any other name raises a
// LookupError.
//
// Error handlings (`errors`):
//   strict            invalid input raises UnicodeDecodeError/UnicodeEncodeError
//                     naming the encoding, the position and the reason
//   replace           decoding: one U+FFFD per maximal invalid subpart;
//                     encoding: "?" per character the encoding lacks
//   ignore            drops them
//   escaped bytes     nullopt, "surrogate_or_replace", "surrogate_or_strict",
//                     "surrogate_then_replace" (and "surrogateescape"): an
//                     undecodable byte 0x80..0xFF becomes U+DC80..U+DCFF and
//                     back; bytes decoded and encoded again come back as they
//                     were
//   strict_or_latin1  to_text: strict, and on invalid bytes the whole byte
//                     string as Latin-1; to_bytes: the same as strict
//   backslashreplace  \xNN (decoding), \xNN, \uNNNN, \UNNNNNNNN (encoding)
// Any other name raises a LookupError when the first invalid byte or
// character needs it.
//
// A text holding bytes that are not UTF-8 (not made by this module) is
// encoded as if each such byte were its escaped form U+DC80..U+DCFF.

// Keyword arguments of to_text/to_native/to_bytes.
struct Conversion {
    std::string_view encoding = "utf-8";
    std::optional<std::string_view> errors = std::nullopt;
    // For values that are neither text nor bytes: "simplerepr" (text form),
    // "passthru" (the value itself), "empty", "strict" (TypeError).
    std::string_view nonstring = "simplerepr";
};

namespace detail {
// The names of the error handlings that mean escaped bytes (nullopt among them).
bool is_surrogate_errors(std::optional<std::string_view> errors);
}  // namespace detail

// A text comes back unchanged.
inline std::string to_text(std::string_view text, const Conversion& = {}) { return std::string(text); }
inline std::string to_text(const std::string& text, const Conversion& = {}) { return text; }
inline std::string to_text(const char* text, const Conversion& = {}) { return text; }
// The encoding's own name ("utf-8", "latin-1", the OEM code page's); raises
// LookupError for a name that is no encoding.
std::string codec_name(std::string_view encoding);
// Decodes bytes.
std::string to_text(const Bytes& bytes, const Conversion& conv = {});
// Any value: text unchanged, bytes decoded, every other kind by `nonstring`.
Value to_text(const Value& obj, const Conversion& conv = {});

// A second name of to_text.
template <class T>
auto to_native(const T& obj, const Conversion& conv = {}) {
    return to_text(obj, conv);
}

// Encodes a text. Under the default handling (nullopt) and
// "surrogate_then_replace", a character the encoding lacks becomes "?".
Bytes to_bytes(std::string_view text, const Conversion& conv = {});
inline Bytes to_bytes(const std::string& text, const Conversion& conv = {}) {
    return to_bytes(std::string_view(text), conv);
}
inline Bytes to_bytes(const char* text, const Conversion& conv = {}) { return to_bytes(std::string_view(text), conv); }
// Bytes come back unchanged.
inline Bytes to_bytes(const Bytes& bytes, const Conversion& = {}) { return bytes; }
// Any value: bytes unchanged, text encoded, every other kind by `nonstring`.
Value to_bytes(const Value& obj, const Conversion& conv = {});

// ---------------------------------------------------------------------------
// Text utilities

// The noun followed by the ending that the count selects (singular for a
// count of 1). A suffix with a comma is "singular,plural", split at the first
// comma and stripped; without one it is the plural ending and the singular
// noun stays as it is.
template <std::integral T>
std::string pluralize(std::string_view noun, T value, std::string_view suffix = "s");
// A double is truncated toward zero (an infinity raises OverflowError, NaN
// ValueError).
std::string pluralize(std::string_view noun, double value, std::string_view suffix = "s");
// Any value by integer conversion: a text is read as a decimal integer
// (ValueError otherwise); none and other kinds raise TypeError.
std::string pluralize(std::string_view noun, const Value& value, std::string_view suffix = "s");

namespace detail {
std::string pluralize_count(std::string_view noun, bool singular, std::string_view suffix);
}

template <std::integral T>
std::string pluralize(std::string_view noun, T value, std::string_view suffix) {
    return detail::pluralize_count(noun, value == 1, suffix);
}

// Cuts out of the middle so that the result is max_len code points long:
// head, ellipsis, tail. A text that fits comes back unchanged; with no room
// beside the ellipsis the first max_len characters (a negative max_len drops
// that many from the end).
std::string shorten(std::string_view text, long long max_len, std::string_view ellipsis = "...");

// The first head items, "...", the last tail items, when there are more
// than head + tail items; otherwise (or for a negative head or tail) a copy.
List shorten_list(const List& items, long long head = 5, long long tail = 5);
std::vector<std::string> shorten_list(const std::vector<std::string>& items, long long head = 5, long long tail = 5);

// The words of the text (split at white space) without repetitions, joined by
// one blank.
std::string uniq(std::string_view string);

// Each key replaced by the text form of its value, in the mapping's order,
// each replacement working on the result of the one before.
std::string multi_replace(std::string_view text, const Dict& replacements);

struct ExtractOptions {
    bool include_fromto = false;
    bool be_tolerant = true;
};
// The text between the first from_txt and the next to_txt.
std::string extract_str(std::string_view s, std::string_view from_txt, std::string_view to_txt,
                        const ExtractOptions& opts = {});

struct Mltext2arrayOptions {
    bool skip_header = false;
    long long sort_key = -1;  // -1: keep the order; else the field to sort by
};
// The lines of the stripped text, each split into its fields; sorted stably
// by one field (code point order) when sort_key is not -1. A row without that
// field raises IndexError.
std::vector<std::vector<std::string>> mltext2array(std::string_view input, const Mltext2arrayOptions& opts = {});

// "Kind: message" of an error; the message is the kind's name when the error
// has no text of its own.
std::string exception2text(const std::exception& e);

// One terminal escape sequence (compiled with dot-matches-newline).
inline constexpr const char* ANSI_ESCAPE_PATTERN =
    R"re(\x1b(?:\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|[\x5d\x50\x58\x5e\x5f].*?(?:\x1b\\|\x07)|[\x20-\x2f]*[\x30-\x7e]))re";

// Every terminal escape sequence removed; any value that is no text comes
// back unchanged.
std::string strip_ansi(std::string_view text);
inline std::string strip_ansi(const std::string& text) { return strip_ansi(std::string_view(text)); }
inline std::string strip_ansi(const char* text) { return strip_ansi(std::string_view(text)); }
Value strip_ansi(const Value& text);

// HTML character references resolved by the HTML5 rules (named references,
// longest match, the legacy names without ";", numeric references with the
// standard's replacements). A text without "&" comes back unchanged.
std::string unescape(std::string_view text);
inline std::string unescape(const std::string& text) { return unescape(std::string_view(text)); }
inline std::string unescape(const char* text) { return unescape(std::string_view(text)); }
// A copy of the mapping with the text values of `keys` (all keys when
// nullopt) resolved, in the order given; the caller's mapping never changes.
Dict unescape(const Dict& obj, const std::optional<std::vector<std::string>>& keys = std::nullopt);
// A text or mapping as above; any other value unchanged.
Value unescape(const Value& obj, const std::optional<std::vector<std::string>>& keys = std::nullopt);

// ---------------------------------------------------------------------------
// Regular-expression helpers

// Compile flags (may be or-ed). Any other bit raises ValueError.
inline constexpr std::uint32_t IGNORECASE = 1u << 0;  // case-insensitive
inline constexpr std::uint32_t MULTILINE = 1u << 1;   // ^ and $ at every line
inline constexpr std::uint32_t DOTALL = 1u << 2;      // "." matches a line feed too
inline constexpr std::uint32_t VERBOSE = 1u << 3;     // white space and # comments ignored

// The compiled pattern, or "`{regex}` ({key}) contains one or more errors:
// {error}" (without " ({key})" for an empty key).
Result<Regex> compile_regex(std::string_view regex, std::string_view key = "", std::uint32_t flags = 0);
// One result per pattern, in order.
std::vector<Result<Regex>> compile_regex(const std::vector<std::string>& regexes, std::string_view key = "",
                                         std::uint32_t flags = 0);

// The match at the start of `string` (nullopt: valid, no match there), or
// "`{regex}` contains one or more errors: ({key}) {error}" (without "({key}) "
// for an empty key). The match refers to `string`, which must outlive it.
Result<std::optional<RegexMatch>> match_regex(std::string_view regex, std::string_view string,
                                              std::string_view key = "");

// Compiles the module's patterns (the first use would do it as well).
void init();

}  // namespace lib::txt
