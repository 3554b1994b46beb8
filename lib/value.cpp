/*
 * Compares dynamically typed values, writes them as text and reads numbers back from text. Writing
 * starts at quoted_form, which picks a writer by the type held and calls itself for the items of
 * containers. Reading goes through one shared step that turns a numeral into plain ASCII before
 * read_int or read_float checks its shape; to_int and to_float choose the route by type. Unusable
 * input is reported by exceptions whose messages quote it through the same writers. No state is
 * kept between calls.
 */
#include "lib/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib {

bool operator==(const Tuple& a, const Tuple& b) { return a.items == b.items; }

namespace {

// An integer against a double, exactly: converting the integer to a double
// would round it beyond 2^53 (2^53 + 1 would equal 2^53 + 0.0).
std::partial_ordering compare_int_float(std::int64_t i, double d) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    // Both limits are exact doubles. Outside them the cast below would be undefined, and the order
    // is already certain, as no int64 lies there. -2^63 itself goes on, because it fits.
    if (d >= 9223372036854775808.0) return std::partial_ordering::less;  // 2^63
    if (d < -9223372036854775808.0) return std::partial_ordering::greater;
    const std::int64_t t = static_cast<std::int64_t>(d);  // toward zero, exact in this range
    // Different whole parts settle the order: 3 against 2.5 compares 3 with 2. With equal parts
    // the fraction decides: 2 is less than 2.5, and -2 is greater than -2.5.
    if (i != t) return i <=> t;
    const double frac = d - static_cast<double>(t);  // exact: t is d without its fraction
    return frac > 0 ? std::partial_ordering::less
                    : (frac < 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
}

}  // namespace

// Both values must be numbers: the helper below takes whatever is neither int nor float for a
// bool. Two floats compare directly, two integers exactly as int64, and a mixed pair through
// compare_int_float. A NaN on either side gives unordered.
std::partial_ordering compare_numbers(const Value& a, const Value& b) {
    auto integer = [](const Value& v) -> std::int64_t { return v.is_int() ? v.as_int() : (v.as_bool() ? 1 : 0); };
    if (a.is_float() && b.is_float()) return a.as_float() <=> b.as_float();
    // The helper takes the integer first, so the operands are swapped here and 0 <=> turns the
    // answer round; unordered stays unordered.
    if (a.is_float()) return 0 <=> compare_int_float(integer(b), a.as_float());
    if (b.is_float()) return compare_int_float(integer(a), b.as_float());
    return integer(a) <=> integer(b);
}

// True, 1 and 1.0 are all equal, while a NaN differs even from itself, because unordered == 0 is
// false. Beyond numbers, values of different types are unequal, so a text does not equal bytes
// with the same content.
bool operator==(const Value& a, const Value& b) {
    // Numbers compare by value across int, float and bool, as arithmetic does.
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    return a.v == b.v;
}

const char* Value::type_name() const {
    // The numbers are the positions of the types in the variant v. Reordering its alternatives
    // would still compile but give wrong names, also in the messages of to_int and to_float.
    switch (v.index()) {
        case 0: return "NoneType";
        case 1: return "bool";
        case 2: return "int";
        case 3: return "float";
        case 4: return "str";
        case 5: return "bytes";
        case 6: return "list";
        case 7: return "tuple";
        default: return "dict";
    }
}

std::string number_text(std::int64_t i) { return std::to_string(i); }

std::string number_text(bool b) { return b ? "True" : "False"; }

// Without a precision to_chars gives the shortest digits that read back as the same double. They
// are then laid out by hand: fixed notation for exponents -4 to 15, scientific outside. A whole
// number keeps ".0", so it does not look like an int, and negative zero gives "-0.0".
std::string number_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]D[.DDD]e(+|-)XX
    bool neg = sci[0] == '-';
    // The sign is set aside so that the digits can be cut by position. 1234.5 arrives as
    // 1.2345e+03 and becomes digits 12345 with exponent 3.
    std::size_t start = neg ? 1 : 0;
    std::size_t epos = sci.find('e');
    std::string mant = sci.substr(start, epos - start);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    // 1e16 is written "1e+16", while 1e15 still appears with all its zeros and ".0".
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        // The sign is written separately, so the number is passed without it. At least two digits
        // are shown: 1e-7 gives "1e-07".
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return out + ebuf;
    }
    if (exp < 0) {
        // One zero stands before the point and -exp - 1 after it: 0.00123 has digits 123 and
        // exponent -3, so two zeros precede them.
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        return out;
    }
    // The number of digits before the point. For 1234.5 it is 4, which splits 12345 into 1234 and
    // 5; for 100.0 the single digit 1 is padded to 3 places.
    auto point = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= point) {
        out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

// Keeps six significant digits, so unlike number_text the result may not read back as the same
// value: 1234567 gives "1.23457e+06". Whole numbers get no point: 3.0 gives "3".
std::string general_format(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

namespace {

void append_hex(std::string& out, const char* prefix, unsigned value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
    out += buf;
}

// Double quotes are used only when the text has a single quote and no double one. With both kinds
// present the single quote is the delimiter and the writers escape it inside.
char choose_quote(std::string_view s) {
    bool single = s.find('\'') != std::string_view::npos;
    bool dbl = s.find('"') != std::string_view::npos;
    return (single && !dbl) ? '"' : '\'';
}

}  // namespace

// Goes through the text by code point and copies what is printable. The order of the tests
// matters: quote, backslash and the short escapes must come before the ASCII case, which would
// copy the first two unescaped.
std::string quoted_text(std::string_view s) {
    char q = choose_quote(s);
    std::string out(1, q);
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        char32_t cp = d.cp;
        if (cp == utf8::kInvalid) {
            // A byte that is no UTF-8: shown as the escape it stands for.
            append_hex(out, "\\udc", static_cast<unsigned char>(s[i]), 2);
        } else if (cp == static_cast<char32_t>(q) || cp == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (unicode::is_printable(cp)) {
            out.append(s.substr(i, d.len));
        } else if (cp < 0x100) {
            append_hex(out, "\\x", cp, 2);
        } else if (cp < 0x10000) {
            append_hex(out, "\\u", cp, 4);
        } else {
            append_hex(out, "\\U", cp, 8);
        }
        i += d.len;
    }
    out.push_back(q);
    return out;
}

namespace {

// Works on single bytes, so non-ASCII UTF-8 is escaped rather than shown: C3 A9 gives b'\xc3\xa9'.
std::string quoted_bytes(const Bytes& b) {
    char q = choose_quote(b.data);
    std::string out = "b";
    out.push_back(q);
    for (char ch : b.data) {
        auto c = static_cast<unsigned char>(ch);
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            append_hex(out, "\\x", c, 2);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(q);
    return out;
}

// Calls quoted_form for each item, which comes back here for nested lists and tuples, so the
// recursion is as deep as the nesting.
template <class Seq>
std::string join_quoted(const Seq& items) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += quoted_form(item);
    }
    return out;
}

}  // namespace

std::string quoted_form(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, NoneType>) return "None";
            else if constexpr (std::is_same_v<T, bool>) return number_text(x);
            else if constexpr (std::is_same_v<T, std::int64_t>) return number_text(x);
            else if constexpr (std::is_same_v<T, double>) return number_text(x);
            else if constexpr (std::is_same_v<T, std::string>) return quoted_text(x);
            else if constexpr (std::is_same_v<T, Bytes>) return quoted_bytes(x);
            else if constexpr (std::is_same_v<T, List>) return "[" + join_quoted(x) + "]";
            else if constexpr (std::is_same_v<T, Tuple>) {
                // The trailing comma tells a tuple of one from a value in parentheses. An empty
                // tuple takes the next line and gives "()".
                if (x.items.size() == 1) return "(" + quoted_form(x.items[0]) + ",)";
                return "(" + join_quoted(x.items) + ")";
            } else {
                std::string out = "{";
                bool first = true;
                // Entries appear in the order in which the container yields them; keys are texts
                // and go straight to quoted_text.
                for (const auto& [k, val] : x) {
                    if (!first) out += ", ";
                    first = false;
                    out += quoted_text(k) + ": " + quoted_form(val);
                }
                return out + "}";
            }
        },
        v.v);
}

std::string display_form(const Value& v) { return quoted_form(v); }

// Only a text at the top level loses its quotes. Inside a container it keeps them, so a list
// holding the text a gives "['a']".
std::string text_form(const Value& v) {
    if (v.is_text()) return v.as_text();
    return quoted_form(v);
}

namespace {

// The ASCII form of a numeral: white space stripped, digits of other scripts
// turned into ASCII digits, single underscores between digits removed.
// Returns false when an underscore stands anywhere else.
bool normalise_digits(std::string_view text, std::string& out) {
    std::string s = utf8::strip(text);
    out.clear();
    // Zero is no digit, so an underscore at the very start is refused.
    char32_t prev = 0;
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        i += d.len;
        if (d.cp == utf8::kInvalid) return false;
        if (d.cp == U'_') {
            // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and
            // "1__0" fail.
            if (unicode::decimal_value(prev) < 0 || i >= s.size()) return false;
            utf8::Decoded next = utf8::decode(s, i);
            if (unicode::decimal_value(next.cp) < 0) return false;
            prev = d.cp;
            continue;
        }
        int dv = unicode::decimal_value(d.cp);
        if (dv >= 0) {
            // Each digit is replaced by its value, so the callers need to look for '0'..'9' only.
            // Other ASCII characters pass unchecked and are left to the callers; any other
            // character fails.
            out.push_back(static_cast<char>('0' + dv));
        } else if (d.cp < 0x80) {
            out.push_back(static_cast<char>(d.cp));
        } else {
            return false;
        }
        prev = d.cp;
    }
    return true;
}

// Folds the case of a alone, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

double read_float(std::string_view text) {
    auto bad = [&]() -> ValueError {
        return ValueError("could not convert string to float: " + quoted_text(text));
    };
    // body below is a view into this string, which therefore has to stay alive and unchanged until
    // the end.
    std::string s;
    if (!normalise_digits(text, s) || s.empty()) throw bad();
    std::size_t pos = 0;
    bool neg = false;
    // The sign is taken off by hand because from_chars accepts no leading plus. It is applied
    // again at the end, so "-0" gives negative zero.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        pos = 1;
    }
    std::string_view body(s.data() + pos, s.size() - pos);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // The sign is dropped here: "-nan" gives the same quiet NaN as "nan".
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Validate the shape: digits [. digits] [e [sign] digits], digits on at
    // least one side of the point.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) throw bad();
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) throw bad();
    }
    // Anything left over, such as the x in "1.5x", is refused here. from_chars would stop before
    // it and still report success, and its end pointer is not looked at below.
    if (i != body.size()) throw bad();
    double value = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars leaves value untouched in this case and does not say which way the range was
    // left, so infinity or zero has to be worked out from the numeral.
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: decide by the magnitude of the numeral.
        std::size_t epos = body.find_first_of("eE");
        std::string_view mant = body.substr(0, epos);
        long long exp10 = 0;
        if (epos != std::string_view::npos) {
            std::string_view e = body.substr(epos + 1);
            bool eneg = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
            for (char c : e) {
                // Stops growing once it has nine digits, so that a very long exponent cannot
                // overflow exp10.
                if (exp10 < 100000000) exp10 = exp10 * 10 + (c - '0');
            }
            if (eneg) exp10 = -exp10;
        }
        // Position of the first non-zero digit relative to the point.
        std::size_t point = mant.find('.');
        if (point == std::string_view::npos) point = mant.size();
        long long magnitude = 0;
        bool found = false;
        for (std::size_t k = 0; k < mant.size(); ++k) {
            if (mant[k] == '.') continue;
            if (mant[k] != '0') {
                // Counts the places before the point from the first non-zero digit on, or goes to
                // zero and below for a fraction: "123.4" gives 3, "0.1" gives 0 and "0.001" gives
                // -2.
                magnitude = k < point ? static_cast<long long>(point - k) : -static_cast<long long>(k - point) + 1;
                found = true;
                break;
            }
        }
        // For "1e400" the sum is 1 + 400 = 401, so infinity; for "1e-400" it is 1 - 400 = -399, so
        // zero.
        bool overflow = found && magnitude + exp10 > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc()) {
        throw bad();
    }
    return neg ? -value : value;
}

// Unlike read_float, which turns overflow into infinity, a numeral outside int64 throws
// OverflowError. The shape is checked in full first, so a long malformed numeral gets the
// ValueError.
std::int64_t read_int(std::string_view text) {
    auto bad = [&]() -> ValueError {
        return ValueError("invalid literal for int() with base 10: " + quoted_text(text));
    };
    std::string s;
    if (!normalise_digits(text, s) || s.empty()) throw bad();
    std::size_t pos = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        pos = 1;
    }
    if (pos >= s.size()) throw bad();
    for (std::size_t k = pos; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') throw bad();
    // Accumulate as negative so that INT64_MIN fits.
    std::int64_t value = 0;
    for (std::size_t k = pos; k < s.size(); ++k) {
        int digit = s[k] - '0';
        // Tests before multiplying, as signed overflow is undefined. The division rounds toward
        // zero, which makes the limit exact: after 922337203685477580 a digit 8 still fits the
        // negative range, a 9 does not.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            throw OverflowError("int too large to convert");
        value = value * 10 - digit;
    }
    if (!neg) {
        // The value 2^63 fits only with a minus sign; negating it would overflow.
        if (value == std::numeric_limits<std::int64_t>::min()) throw OverflowError("int too large to convert");
        value = -value;
    }
    return value;
}

bool double_fits_int64(double d) {
    // Truncation towards zero must land in [-2^63, 2^63).
    return std::isfinite(d) && d > -9223372036854775809.0 && d < 9223372036854775808.0;
}

std::int64_t to_int(const Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_float()) {
        double d = v.as_float();
        // NaN and infinity are sorted out before the cast, which is undefined for them, and each
        // gets its own message.
        if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
        if (!double_fits_int64(d)) throw OverflowError("int too large to convert");
        // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(d);
    }
    if (v.is_text()) return read_int(v.as_text());
    if (v.is_bytes()) {
        try {
            return read_int(v.as_bytes().data);
        } catch (const ValueError&) {
            // read_int quotes its input as a text; the message is built again so that bytes appear
            // in their own form, such as b'x'.
            throw ValueError("invalid literal for int() with base 10: " + quoted_form(v));
        }
    }
    throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                    v.type_name() + "'");
}

double to_float(const Value& v) {
    if (v.is_float()) return v.as_float();
    // Integers beyond 2^53 may be rounded here, which is why compare_numbers does not take this
    // way.
    if (v.is_int()) return static_cast<double>(v.as_int());
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    if (v.is_text()) return read_float(v.as_text());
    if (v.is_bytes()) {
        try {
            return read_float(v.as_bytes().data);
        } catch (const ValueError&) {
            // Thrown anew for the same reason as in to_int: the message should show the bytes form
            // of the input.
            throw ValueError("could not convert string to float: " + quoted_form(v));
        }
    }
    throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name() + "'");
}

}  // namespace lib
