#include "lib/txt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "lib/platform/codepage.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace lib::txt {

namespace {

// The engine treats bytes that are no UTF-8 (and the escaped bytes, lone
// surrogates) as barriers that no match crosses: a secret holding one would
// stay partly visible, an escape sequence holding one would stay. Each such
// unit is shielded by a private-use character of its own while the patterns
// run (like a surrogate, it is no word character and no white space), and
// put back afterwards.
class Shield {
public:
    // Notes the stand-ins that a text holds itself, which cannot be used.
    void add(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            utf8::Decoded d = utf8::decode(text, i);
            if (d.cp >= kFirst && d.cp != utf8::kInvalid) taken_.push_back(d.cp);
            i += d.len;
        }
        std::sort(taken_.begin(), taken_.end());
    }

    // Nothing when the text has more such units than there are free stand-ins.

    std::optional<std::string> shield(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            utf8::Decoded d = utf8::decode(text, i);
            if (d.cp == utf8::kInvalid || (d.cp >= 0xD800 && d.cp <= 0xDFFF)) {
                while (next_ <= kLast && std::binary_search(taken_.begin(), taken_.end(), next_)) ++next_;
                if (next_ > kLast) return std::nullopt;
                originals_.emplace_back(next_, std::string(text.substr(i, d.len)));
                utf8::append(out, next_++);
            } else {
                out.append(text.substr(i, d.len));
            }
            i += d.len;
        }
        return out;
    }

    std::string restore(std::string_view text) const {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            utf8::Decoded d = utf8::decode(text, i);
            auto it = d.cp >= kFirst ? std::lower_bound(originals_.begin(), originals_.end(), d.cp,
                                                        [](const auto& o, char32_t cp) { return o.first < cp; })
                                     : originals_.end();
            if (it != originals_.end() && it->first == d.cp)
                out += it->second;
            else
                out.append(text.substr(i, d.len));
            i += d.len;
        }
        return out;
    }

private:
    static constexpr char32_t kFirst = 0xF0000;  // planes 15 and 16: private use
    static constexpr char32_t kLast = 0x10FFFD;
    std::vector<char32_t> taken_;                              // stand-ins the texts hold themselves
    std::vector<std::pair<char32_t, std::string>> originals_;  // ascending stand-ins
    char32_t next_ = kFirst;
};

}  // namespace

// ---------------------------------------------------------------------------
// Secret masking

namespace {

struct MaskPattern {
    Regex regex;
    bool has_tail;  // group 2 stays behind the replacement
};

// Characters that every match of the pattern with the same number must
// contain (all of them). A text without them cannot match, so the patterns
// are only compiled and run for texts that might hold a secret.
constexpr const char* kRequired[6] = {":/", "", "\":", "':", ":", ","};

bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Whether "-" is followed by one of the two letters somewhere.
bool has_option_p(std::string_view text) {
    for (std::size_t i = text.find('-'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('-', i + 1))
        if (text[i + 1] == 'p' || text[i + 1] == 'P') return true;
    return false;
}

bool may_match(std::string_view text, int index) {
    if (index == 1) {
        // "name=value" or "sshpass -p value" ("p" has no other case forms).
        return has(text, '=') || has_option_p(text);
    }
    for (const char* c = kRequired[index]; *c; ++c)
        if (!has(text, *c)) return false;
    // An argument list is quoted items joined by commas.
    if (index == 5) return has(text, '\'') || has(text, '"');
    return true;
}

// Each pattern is compiled when a text first needs it, once: a function-local
// static per pattern, so that first uses from several threads are safe.
template <int I>
const MaskPattern& compiled_mask_pattern() {
    static constexpr const char* sources[6] = {SENSITIVE_URL_PATTERN,  SENSITIVE_FIELDS_PATTERN,
                                               SENSITIVE_JSON_PATTERN, SENSITIVE_MAPPING_PATTERN,
                                               SENSITIVE_AUTH_PATTERN, SENSITIVE_ARGV_PATTERN};
    static constexpr bool tails[6] = {true, false, true, true, false, true};
    static const MaskPattern p{Regex::compile(sources[I]), tails[I]};
    return p;
}

const MaskPattern& mask_pattern(int index) {
    using Get = const MaskPattern& (*)();
    static constexpr Get get[6] = {compiled_mask_pattern<0>, compiled_mask_pattern<1>, compiled_mask_pattern<2>,
                                   compiled_mask_pattern<3>, compiled_mask_pattern<4>, compiled_mask_pattern<5>};
    return get[index]();
}

bool may_match_any(std::string_view text) {
    for (int i = 0; i < 6; ++i)
        if (may_match(text, i)) return true;
    return false;
}

void mask_all(std::string& text, std::string_view replacement) {
    for (int i = 0; i < 6; ++i) {
        if (!may_match(text, i)) continue;
        const MaskPattern& p = mask_pattern(i);
        std::vector<RegexMatch> matches = p.regex.find_all(text);
        if (matches.empty()) continue;
        // Our own substitution loop: the replacement is inserted literally.
        std::string out;
        out.reserve(text.size());
        std::size_t last = 0;
        for (const RegexMatch& m : matches) {
            out.append(text, last, m.start() - last);
            out.append(m.group(1));
            out.append(replacement);
            if (p.has_tail) out.append(m.group(2));
            last = m.end();
        }
        out.append(text, last, std::string::npos);
        text = std::move(out);
    }
}

std::string mask(std::string_view msg, std::string_view replacement) {
    // The characters that the patterns need are ASCII, which the shield
    // below leaves as they are: a text without them needs nothing more.
    std::string text(msg);
    if (!may_match_any(msg)) return text;
    if (utf8::is_valid(msg) && utf8::is_valid(replacement)) {
        mask_all(text, replacement);
        return text;
    }
    Shield shield;
    shield.add(msg);
    shield.add(replacement);
    std::optional<std::string> shielded = shield.shield(msg);
    std::optional<std::string> shielded_replacement = shield.shield(replacement);
    if (!shielded || !shielded_replacement) return std::string(replacement);
    mask_all(*shielded, *shielded_replacement);
    return shield.restore(*shielded);
}

}  // namespace

std::string sanitize_sensitive_data(std::string_view msg, std::string_view replacement) {
    try {
        return mask(msg, replacement);
    } catch (const std::exception&) {
        // The engine gave up on this text: show nothing of it rather than a secret.
        return std::string(replacement);
    }
}

Value sanitize_sensitive_data(const Value& msg, const Value& replacement) {
    if (!msg.is_text()) return msg;
    return Value(sanitize_sensitive_data(msg.as_text(), text_form(replacement)));
}

// ---------------------------------------------------------------------------
// Text and byte conversion

namespace {

enum class Encoding { Utf8, Latin1, Oem };

struct Codec {
    Encoding enc;
    std::string name;  // as messages show it
};

std::string normalise_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c == '_' || c == ' ') c = '-';
        out.push_back(c);
    }
    return out;
}

Codec lookup_codec(std::string_view encoding) {
    std::string n = normalise_name(encoding);
    if (n == "utf-8" || n == "utf8") return {Encoding::Utf8, "utf-8"};
    if (n == "latin-1" || n == "latin1" || n == "iso-8859-1" || n == "iso8859-1") return {Encoding::Latin1, "latin-1"};
    if (n == "oem" || n == normalise_name(platform::oem_codepage_name()))
        return {Encoding::Oem, platform::oem_codepage_name()};
    throw LookupError("unknown encoding: " + std::string(encoding));
}

enum class Handling { Strict, Replace, Ignore, Escape, Backslash, Unknown };

struct Handler {
    Handling how;
    std::string_view name;
};

Handler handler_for(std::optional<std::string_view> errors) {
    if (detail::is_surrogate_errors(errors) || *errors == "surrogateescape") return {Handling::Escape, {}};
    std::string_view e = *errors;
    if (e == "strict" || e == "strict_or_latin1") return {Handling::Strict, e};
    if (e == "replace") return {Handling::Replace, e};
    if (e == "ignore") return {Handling::Ignore, e};
    if (e == "backslashreplace") return {Handling::Backslash, e};
    return {Handling::Unknown, e};
}

[[noreturn]] void unknown_handler(const Handler& h) {
    throw LookupError("unknown error handler name " + quoted_text(h.name));
}

// The character as an encoding error names it: '\xe9', '\u20ac', '\U0001f600'.
std::string escaped_char(char32_t cp) {
    char buf[16];
    if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    return buf;
}

struct Step {
    char32_t cp;  // kInvalid: bytes [i, i + len) are one maximal invalid subpart
    std::size_t len;
    const char* reason;  // for an invalid subpart
};

// One step of strict UTF-8 decoding, with the reason of an invalid subpart.
Step utf8_step(std::string_view s, std::size_t i) {
    utf8::Strict d = utf8::decode_strict(s, i);
    return {d.cp, d.len, d.fault == utf8::Fault::None ? nullptr : utf8::fault_text(d.fault)};
}

UnicodeDecodeError decode_error(const Codec& c, std::string_view b, std::size_t i, std::size_t len,
                                const char* reason) {
    std::string msg = "'" + c.name + "' codec can't decode ";
    if (len == 1)
        msg += "byte 0x" + utf8::hex(b.substr(i, 1)) + " in position " + std::to_string(i);
    else
        msg += "bytes in position " + std::to_string(i) + "-" + std::to_string(i + len - 1);
    return UnicodeDecodeError(msg + ": " + reason);
}

std::string decode(std::string_view b, const Codec& c, const Handler& h) {
    if (c.enc == Encoding::Utf8 && utf8::is_valid(b)) return std::string(b);
    std::string out;
    out.reserve(b.size() + b.size() / 2);
    if (c.enc == Encoding::Latin1) {
        for (char ch : b) utf8::append(out, static_cast<unsigned char>(ch));
        return out;
    }
    for (std::size_t i = 0; i < b.size();) {
        Step st;
        if (c.enc == Encoding::Utf8) {
            st = utf8_step(b, i);
        } else {
            platform::OemDecoded d = platform::oem_decode(b, i);
            st = {d.cp, d.len, "character maps to <undefined>"};
        }
        if (st.cp != utf8::kInvalid) {
            utf8::append(out, st.cp);
            i += st.len;
            continue;
        }
        switch (h.how) {
            case Handling::Strict:
                throw decode_error(c, b, i, st.len, st.reason);
            case Handling::Replace:
                utf8::append(out, 0xFFFD);
                break;
            case Handling::Ignore:
                break;
            case Handling::Escape:
                for (std::size_t k = i; k < i + st.len; ++k) {
                    auto byte = static_cast<unsigned char>(b[k]);
                    if (byte < 0x80) throw decode_error(c, b, i, st.len, st.reason);
                }
                for (std::size_t k = i; k < i + st.len; ++k)
                    utf8::append(out, 0xDC00 + static_cast<unsigned char>(b[k]));
                break;
            case Handling::Backslash:
                for (std::size_t k = i; k < i + st.len; ++k) out += "\\x" + utf8::hex(b.substr(k, 1));
                break;
            case Handling::Unknown:
                unknown_handler(h);
        }
        i += st.len;
    }
    return out;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Appends the encoded character; false when the encoding lacks it.
bool encode_char(const Codec& c, char32_t cp, std::string& out) {
    switch (c.enc) {
        case Encoding::Utf8:
            if (is_surrogate(cp)) return false;
            utf8::append(out, cp);
            return true;
        case Encoding::Latin1:
            if (cp > 0xFF) return false;
            out.push_back(static_cast<char>(cp));
            return true;
        case Encoding::Oem:
            if (is_surrogate(cp)) return false;
            return platform::oem_encode(cp, out);
    }
    return false;
}

const char* encode_reason(const Codec& c, char32_t cp) {
    switch (c.enc) {
        case Encoding::Utf8:
            return "surrogates not allowed";
        case Encoding::Latin1:
            return "ordinal not in range(256)";
        case Encoding::Oem:
            break;
    }
    return is_surrogate(cp) ? "surrogates not allowed" : "character maps to <undefined>";
}

UnicodeEncodeError encode_error(const Codec& c, char32_t cp, std::size_t pos) {
    return UnicodeEncodeError("'" + c.name + "' codec can't encode character '" + escaped_char(cp) + "' in position " +
                              std::to_string(pos) + ": " + encode_reason(c, cp));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

Bytes encode(std::string_view text, const Codec& c, const Handler& h) {
    if (is_ascii(text) || (c.enc == Encoding::Utf8 && utf8::is_valid(text))) return Bytes(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;  // in code points
    for (std::size_t i = 0; i < text.size(); ++pos) {
        utf8::Decoded d = utf8::decode(text, i);
        // A byte that is no UTF-8 stands for its escaped form.
        char32_t cp = d.cp == utf8::kInvalid ? 0xDC00 + static_cast<unsigned char>(text[i]) : d.cp;
        i += d.len;
        if (encode_char(c, cp, out)) continue;
        switch (h.how) {
            case Handling::Strict:
                throw encode_error(c, cp, pos);
            case Handling::Replace:
                out.push_back('?');
                break;
            case Handling::Ignore:
                break;
            case Handling::Escape:
                if (cp < 0xDC80 || cp > 0xDCFF) throw encode_error(c, cp, pos);
                out.push_back(static_cast<char>(cp - 0xDC00));
                break;
            case Handling::Backslash:
                out += escaped_char(cp);
                break;
            case Handling::Unknown:
                unknown_handler(h);
        }
    }
    return Bytes(std::move(out));
}

}  // namespace

bool detail::is_surrogate_errors(std::optional<std::string_view> errors) {
    return !errors || *errors == "surrogate_or_replace" || *errors == "surrogate_or_strict" ||
           *errors == "surrogate_then_replace";
}

std::string codec_name(std::string_view encoding) { return std::string(lookup_codec(encoding).name); }

std::string to_text(const Bytes& bytes, const Conversion& conv) {
    Codec codec = lookup_codec(conv.encoding);
    if (conv.errors && *conv.errors == "strict_or_latin1") {
        try {
            return decode(bytes.data, codec, {Handling::Strict, "strict"});
        } catch (const UnicodeDecodeError&) {
            return decode(bytes.data, {Encoding::Latin1, "latin-1"}, {Handling::Strict, "strict"});
        }
    }
    return decode(bytes.data, codec, handler_for(conv.errors));
}

Value to_text(const Value& obj, const Conversion& conv) {
    if (obj.is_text()) return obj;
    if (obj.is_bytes()) return Value(to_text(obj.as_bytes(), conv));
    if (conv.nonstring == "simplerepr") return Value(text_form(obj));
    if (conv.nonstring == "passthru") return obj;
    if (conv.nonstring == "empty") return Value(std::string());
    if (conv.nonstring == "strict") throw TypeError("obj must be a string type");
    throw TypeError("Invalid value " + quoted_text(conv.nonstring) + " for to_text's nonstring parameter");
}

Bytes to_bytes(std::string_view text, const Conversion& conv) {
    Codec codec = lookup_codec(conv.encoding);
    try {
        return encode(text, codec, handler_for(conv.errors));
    } catch (const UnicodeEncodeError&) {
        if (conv.errors && *conv.errors != "surrogate_then_replace") throw;
    }
    // The character the encoding lacks becomes "?": through UTF-8 with
    // escaped bytes (a lone surrogate outside them raises here), back with
    // replacement, and into the encoding with replacement.
    Codec utf8_codec{Encoding::Utf8, "utf-8"};
    Bytes raw = encode(text, utf8_codec, {Handling::Escape, {}});
    std::string replaced = decode(raw.data, utf8_codec, {Handling::Replace, "replace"});
    return encode(replaced, codec, {Handling::Replace, "replace"});
}

Value to_bytes(const Value& obj, const Conversion& conv) {
    if (obj.is_bytes()) return obj;
    if (obj.is_text()) return Value(to_bytes(obj.as_text(), conv));
    if (conv.nonstring == "simplerepr")
        return Value(encode(text_form(obj), lookup_codec(conv.encoding), handler_for(conv.errors)));
    if (conv.nonstring == "passthru") return obj;
    if (conv.nonstring == "empty") return Value(Bytes());
    if (conv.nonstring == "strict") throw TypeError("obj must be a string type");
    throw TypeError("Invalid value " + quoted_text(conv.nonstring) + " for to_bytes' nonstring parameter");
}

// ---------------------------------------------------------------------------
// Text utilities

std::string detail::pluralize_count(std::string_view noun, bool singular, std::string_view suffix) {
    std::size_t comma = suffix.find(',');
    if (comma != std::string_view::npos) {
        std::string ending = singular ? utf8::strip(suffix.substr(0, comma)) : utf8::strip(suffix.substr(comma + 1));
        return std::string(noun) + ending;
    }
    if (singular) return std::string(noun);
    return std::string(noun) + std::string(suffix);
}

namespace {

// The count, truncated toward zero, equals 1.
bool count_is_one(double d) {
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    return d >= 1.0 && d < 2.0;
}

}  // namespace

std::string pluralize(std::string_view noun, double value, std::string_view suffix) {
    return detail::pluralize_count(noun, count_is_one(value), suffix);
}

std::string pluralize(std::string_view noun, const Value& value, std::string_view suffix) {
    bool one = false;
    if (value.is_float()) {
        one = count_is_one(value.as_float());
    } else {
        try {
            one = to_int(value) == 1;
        } catch (const OverflowError&) {
            // A numeral beyond 64 bits is a valid count, and not 1.
            if (!value.is_text() && !value.is_bytes()) throw;
        }
    }
    return detail::pluralize_count(noun, one, suffix);
}

std::string shorten(std::string_view text, long long max_len, std::string_view ellipsis) {
    if (text.empty()) return {};
    auto len = static_cast<long long>(utf8::length(text));
    if (len <= max_len) return std::string(text);
    long long keep = max_len - static_cast<long long>(utf8::length(ellipsis));
    if (keep <= 0) {
        // The first max_len characters; a negative max_len counts from the end.
        long long n = max_len >= 0 ? max_len : std::max(0LL, len + max_len);
        return utf8::substr(text, 0, static_cast<std::size_t>(n));
    }
    long long head = keep / 2, tail = keep - head;
    return utf8::substr(text, 0, static_cast<std::size_t>(head)) + std::string(ellipsis) +
           utf8::substr(text, static_cast<std::size_t>(len - tail));
}

namespace {

template <class Seq, class Marker>
Seq shorten_seq(const Seq& items, long long head, long long tail, const Marker& marker) {
    if (head < 0 || tail < 0) return items;
    auto n = static_cast<unsigned long long>(items.size());
    // head + tail cannot overflow: both are below 2^63.
    if (n <= static_cast<unsigned long long>(head) + static_cast<unsigned long long>(tail)) return items;
    Seq out(items.begin(), items.begin() + head);
    out.push_back(marker);
    out.insert(out.end(), items.end() - tail, items.end());
    return out;
}

}  // namespace

List shorten_list(const List& items, long long head, long long tail) {
    return shorten_seq(items, head, tail, Value("..."));
}

std::vector<std::string> shorten_list(const std::vector<std::string>& items, long long head, long long tail) {
    return shorten_seq(items, head, tail, std::string("..."));
}

std::string uniq(std::string_view string) {
    std::unordered_set<std::string> seen;
    std::string out;
    for (std::string& word : utf8::fields(string)) {
        if (!seen.insert(word).second) continue;
        if (!out.empty()) out.push_back(' ');
        out += word;
    }
    return out;
}

std::string multi_replace(std::string_view text, const Dict& replacements) {
    std::string out(text);
    for (const auto& [key, value] : replacements) out = utf8::replace_all(out, key, text_form(value));
    return out;
}

std::string extract_str(std::string_view s, std::string_view from_txt, std::string_view to_txt,
                        const ExtractOptions& opts) {
    std::size_t pos1 = s.find(from_txt);
    if (pos1 == std::string_view::npos) return {};
    std::size_t start = opts.include_fromto ? pos1 : pos1 + from_txt.size();
    std::size_t pos2 = s.find(to_txt, start);
    if (pos2 != std::string_view::npos) {
        std::size_t end = opts.include_fromto ? pos2 + to_txt.size() : pos2;
        return std::string(s.substr(start, end - start));
    }
    if (!opts.be_tolerant) return {};
    return std::string(s.substr(start));
}

std::vector<std::vector<std::string>> mltext2array(std::string_view input, const Mltext2arrayOptions& opts) {
    std::vector<std::string> lines = utf8::lines(utf8::strip(input));
    if (opts.skip_header && !lines.empty()) lines.erase(lines.begin());
    std::vector<std::vector<std::string>> rows;
    rows.reserve(lines.size());
    for (const std::string& line : lines) rows.push_back(utf8::fields(line));
    if (opts.sort_key == -1) return rows;
    auto index = [&](const std::vector<std::string>& row) {
        long long k = opts.sort_key < 0 ? opts.sort_key + static_cast<long long>(row.size()) : opts.sort_key;
        if (k < 0 || k >= static_cast<long long>(row.size())) throw IndexError("list index out of range");
        return static_cast<std::size_t>(k);
    };
    for (const auto& row : rows) index(row);
    // std::string compares bytes as unsigned: UTF-8 byte order is code point order.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return a[index(a)] < b[index(b)]; });
    return rows;
}

std::string exception2text(const std::exception& e) {
    try {
        std::string kind = error_kind(e);
        std::string msg = e.what();
        // No text of its own: the one-line summary, which is the kind's name.
        if (msg.empty()) msg = kind;
        return kind + ": " + msg;
    } catch (const std::exception&) {
        return error_kind(e) + "()";
    }
}

namespace {

// ANSI_ESCAPE_PATTERN in parts, each matched on a short stretch of the text.
// A match of the pattern over the whole text costs time in proportion to the
// rest of the text (the engine checks the UTF-8 of the rest on every call),
// and the string sequence's ".*?(?:\x1b\\|\x07)" runs to the end again for
// every sequence without a terminator.
//
// escape_start() is the pattern with the string sequence cut after its first
// character (group 1). Only that part reaches past a next ESC, so the stretch
// up to the next ESC decides the rest as the whole text does.
const Regex& escape_start() {
    static const Regex re = Regex::compile(
        R"re(\x1b(?:\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|([\x5d\x50\x58\x5e\x5f])|[\x20-\x2f]*[\x30-\x7e]))re");
    return re;
}

// The run of any characters, line ends included, up to a byte that is no
// UTF-8 (which no part of a pattern matches).
const Regex& any_run() {
    static const Regex re = Regex::compile(R"re((?s:.)*+)re");
    return re;
}

// Where the first string terminator (ESC "\" or BEL) at or after pos begins,
// or else where the sequence's characters end (the end of the text or a byte
// that is no UTF-8), and the end of the terminator (npos when there is none).
std::pair<std::size_t, std::size_t> string_end(std::string_view text, std::size_t pos) {
    constexpr std::size_t npos = std::string_view::npos;
    for (;;) {
        std::size_t p = std::min(text.find_first_of("\x1b\x07", pos), text.size());
        std::size_t run = pos + any_run().match(text.substr(pos, p - pos))->end();
        if (run < p || p == text.size()) return {run, npos};
        if (text[p] == '\x07') return {p, p + 1};
        if (p + 1 < text.size() && text[p + 1] == '\\') return {p, p + 2};
        pos = p + 1;  // an ESC that ends nothing is one more character of the sequence
    }
}

std::string strip_all(std::string_view text) {
    constexpr std::size_t npos = std::string_view::npos;
    std::string out;
    std::size_t last = 0;
    // The stop found for an earlier string sequence; sequences come in
    // ascending order, and one that begins before this stop stops there too.
    std::pair<std::size_t, std::size_t> stop{0, npos};
    for (std::size_t i = text.find('\x1b'); i != npos;) {
        std::size_t next = text.find('\x1b', i + 1);
        std::optional<RegexMatch> m;
        if (next - i >= 2) m = escape_start().match(text.substr(i, next - i));  // ESC and one more
        if (!m) {
            i = next;
            continue;
        }
        out.append(text.substr(last, i - last));
        last = i + m->end();
        if (m->matched(1)) {
            if (stop.first < last) stop = string_end(text, last);
            // Without a terminator only ESC and the character after it go.
            if (stop.second != npos) last = stop.second;
        }
        i = text.find('\x1b', last);
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    if (text.find('\x1b') == std::string_view::npos) return std::string(text);
    if (utf8::is_valid(text)) return strip_all(text);
    Shield shield;
    shield.add(text);
    std::optional<std::string> shielded = shield.shield(text);
    if (!shielded) return strip_all(text);
    return shield.restore(strip_all(*shielded));
}

Value strip_ansi(const Value& text) {
    if (!text.is_text()) return text;
    return Value(strip_ansi(text.as_text()));
}

// HTML character references

namespace {

struct Entity {
    std::string_view name;  // with or without the final ";"
    const char* value;      // UTF-8
};

#include "lib/html_entities.inc"

// The longest name of the table that `rest` begins with: its length and value.
std::pair<std::size_t, const char*> longest_entity(std::string_view rest) {
    std::pair<std::size_t, const char*> best{0, nullptr};
    std::size_t max = std::min(kMaxEntityName, rest.size());
    const Entity* first = std::begin(kEntities);
    for (std::size_t len = 1; len <= max; ++len) {
        std::string_view prefix = rest.substr(0, len);
        // The first name not below the prefix begins with it if any name
        // does; a name that begins with the longer prefix comes no earlier,
        // and when the first name of the shorter one does, it stays first.
        if (len == 1 || !first->name.starts_with(prefix)) {
            first = std::lower_bound(first, std::end(kEntities), prefix,
                                     [](const Entity& e, std::string_view p) { return e.name < p; });
            if (first == std::end(kEntities) || !first->name.starts_with(prefix)) break;
        }
        if (first->name.size() == len) best = {len, first->value};
    }
    return best;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point that a numeric reference stands for, after the standard's
// replacements.
char32_t numeric_reference(unsigned long value) {
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    if (value >= 0x80 && value <= 0x9F) {
        char16_t r = kWindows1252[value - 0x80];
        if (r != 0) return r;
    }
    return static_cast<char32_t>(value);
}

// Resolves the reference after the "&" at s[amp]; appends its text and
// returns the position after it, or 0 when there is no reference there.
std::size_t resolve_reference(std::string_view s, std::size_t amp, std::string& out) {
    std::size_t i = amp + 1;
    if (i < s.size() && s[i] == '#') {
        ++i;
        bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
        if (hex) ++i;
        std::size_t digits_start = i;
        unsigned long value = 0;
        for (; i < s.size(); ++i) {
            int d = hex ? hex_digit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
            if (d < 0) break;
            // Beyond the code space the value stays there (it gives U+FFFD).
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
        }
        if (i == digits_start) return 0;  // no digits: not a reference
        if (i < s.size() && s[i] == ';') ++i;
        utf8::append(out, numeric_reference(value));
        return i;
    }
    if (i >= s.size() || !is_ascii_alnum(s[i])) return 0;
    auto [len, value] = longest_entity(s.substr(i));
    if (!value) return 0;
    out += value;
    return i + len;
}

}  // namespace

std::string unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        if (amp < last) continue;
        out.append(text.substr(last, amp - last));
        std::size_t after = resolve_reference(text, amp, out);
        if (after == 0) {
            out.push_back('&');
            last = amp + 1;
        } else {
            last = after;
        }
    }
    out.append(text.substr(last));
    return out;
}

Dict unescape(const Dict& obj, const std::optional<std::vector<std::string>>& keys) {
    Dict copy = obj;
    auto resolve = [&](const std::string& key) {
        Value* v = copy.find(key);
        if (v && v->is_text()) *v = Value(unescape(v->as_text()));
    };
    if (keys) {
        for (const std::string& key : *keys) resolve(key);
    } else {
        for (const auto& kv : obj) resolve(kv.first);
    }
    return copy;
}

Value unescape(const Value& obj, const std::optional<std::vector<std::string>>& keys) {
    if (obj.is_text()) return Value(unescape(obj.as_text()));
    if (obj.is_dict()) return Value(unescape(obj.as_dict(), keys));
    return obj;
}

// ---------------------------------------------------------------------------
// Regular-expression helpers

namespace {

std::uint32_t regex_options(std::uint32_t flags) {
    constexpr std::uint32_t known = IGNORECASE | MULTILINE | DOTALL | VERBOSE;
    if (flags & ~known) throw ValueError("unknown regular expression flags " + std::to_string(flags & ~known));
    std::uint32_t options = 0;
    if (flags & IGNORECASE) options |= Regex::kCaseless;
    if (flags & MULTILINE) options |= Regex::kMultiline;
    if (flags & DOTALL) options |= Regex::kDotAll;
    if (flags & VERBOSE) options |= Regex::kExtended;
    return options;
}

}  // namespace

Result<Regex> compile_regex(std::string_view regex, std::string_view key, std::uint32_t flags) {
    Result<Regex> r = Regex::try_compile(regex, regex_options(flags));
    if (r) return r;
    std::string msg = "`" + std::string(regex) + "`";
    if (!key.empty()) msg += " (" + std::string(key) + ")";
    return fail(msg + " contains one or more errors: " + r.error());
}

std::vector<Result<Regex>> compile_regex(const std::vector<std::string>& regexes, std::string_view key,
                                         std::uint32_t flags) {
    std::vector<Result<Regex>> out;
    out.reserve(regexes.size());
    for (const std::string& regex : regexes) out.push_back(compile_regex(regex, key, flags));
    return out;
}

Result<std::optional<RegexMatch>> match_regex(std::string_view regex, std::string_view string, std::string_view key) {
    Result<Regex> r = Regex::try_compile(regex);
    if (!r) {
        std::string msg = "`" + std::string(regex) + "` contains one or more errors: ";
        if (!key.empty()) msg += "(" + std::string(key) + ") ";
        return fail(msg + r.error());
    }
    return r->match(string);
}

void init() {}

}  // namespace lib::txt
