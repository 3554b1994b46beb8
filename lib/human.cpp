/*
 * Converts between numbers and the short texts people read and write: sizes, bit rates, counts,
 * durations and threshold ranges. Output picks a unit by magnitude, divides and hands the quotient
 * to fixed_format(), while durations are split unit by unit. Input separates the unit from the
 * number, multiplies as a double, truncates, and continues as BigInt so that large results stay
 * exact. The *_exact functions return that BigInt, and their public counterparts pass it through
 * narrow(), which throws when it does not fit 64 bits. Unreadable text mostly yields 0 rather than
 * an error.
 */
#include "lib/human.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>

#include "lib/errors.h"
#include "lib/regex.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::human {

namespace {

using detail::Number;
using detail::Threshold;
using detail::uint128;

// The exact integer value of an integer-valued finite double.
BigInt exact_integer(double d) {
    if (d == 0) return 0;
    int exp = 0;
    double m = std::frexp(std::fabs(d), &exp);  // |d| = m * 2^exp, 0.5 <= m < 1
    // Scaling by 2^53 turns the whole significand of a double into an integer without loss. For 6,
    // m is 0.75 and exp is 3; the mantissa is 0.75 * 2^53, exp becomes -50, and shifting right by
    // 50 bits gives 6.
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
    exp -= 53;
    BigInt r = mantissa;
    if (exp > 0)
        r <<= exp;
    else if (exp < 0)
        r >>= -exp;  // only zero bits go: d is an integer
    return d < 0 ? BigInt(-r) : r;
}

[[noreturn]] void raise_nan() { throw ValueError("cannot convert float NaN to integer"); }
[[noreturn]] void raise_inf() { throw OverflowError("cannot convert float infinity to integer"); }

std::int64_t narrow(const BigInt& n) {
    // The range is checked before converting, so a value too large raises an error instead of
    // wrapping or being clamped.
    std::optional<std::int64_t> v = to_int64(n);
    if (!v) throw OverflowError("int too large to convert");
    return *v;
}

// The absolute value as the thresholds (integers) are compared with, exactly:
// an integer's own, a double's whole part (a double reaches an integer
// threshold exactly when its whole part does), the largest value for a
// double at or beyond 2^127 (infinity among them); nothing for NaN.
std::optional<uint128> magnitude(const Number& n) {
    // Negating in unsigned arithmetic also works for the most negative integer, whose positive
    // counterpart the signed type cannot hold.
    if (n.is_int) return n.i < 0 ? uint128(0) - static_cast<uint128>(n.i) : static_cast<uint128>(n.i);
    if (std::isnan(n.d)) return std::nullopt;
    double a = std::fabs(n.d);
    // This test must come before the cast below, since casting a double that the integer type
    // cannot hold is undefined.
    if (a >= std::ldexp(1.0, 127)) return ~uint128(0);
    return static_cast<uint128>(std::floor(a));
}

std::string to_human(const Number& n, std::span<const Threshold> thresholds, std::string_view fallback_unit,
                     const HumanFormat& fmt, double fallback_divisor) {
    if (fmt.decimals < 0) throw ValueError("decimals must not be negative");
    std::string_view sep = fmt.space ? " " : "";
    double value = n.is_int ? static_cast<double>(n.i) : n.d;
    const std::optional<uint128> size = magnitude(n);
    double divisor = fallback_divisor;
    std::string_view unit = fallback_unit;
    // The first threshold reached wins, so the table has to run from the largest value to the
    // smallest. A NaN has no size, matches none and is printed with the fallback unit.
    for (const Threshold& t : thresholds) {
        if (size && *size >= t.value) {
            divisor = static_cast<double>(t.value);
            unit = t.unit;
            break;
        }
    }
    // The comparison used the magnitude, but the signed value is divided here, so negative numbers
    // get the same unit as positive ones and keep their sign.
    std::string out = fixed_format(value / divisor, fmt.decimals);
    out += sep;
    out += unit;
    return out;
}

}  // namespace

std::optional<std::int64_t> to_int64(const BigInt& n) {
    // The comparison is made on the big integer itself, so nothing is cut off before the range is
    // known.
    if (n < std::numeric_limits<std::int64_t>::min() || n > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return n.convert_to<std::int64_t>();
}

std::string fixed_format(double value, int decimals) {
    // A negative count would wrap to a huge size in the unsigned cast below, so it is refused
    // first.
    if (decimals < 0) throw ValueError("decimals must not be negative");
    // NaN is written without a sign, whatever its sign bit says.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // At most 309 digits before the point, the sign and the point; on the
    // stack unless the decimals need more, so the text keeps no spare room.
    const std::size_t size = static_cast<std::size_t>(decimals) + 320;
    char small[400];
    std::string big;
    char* buf = small;
    if (size > sizeof small) {
        big.resize(size);
        buf = big.data();
    }
    // The buffer holds the longest possible text, so the call cannot run out of room. to_chars
    // writes no terminating zero and ignores the locale; the length comes from res.ptr.
    auto res = std::to_chars(buf, buf + size, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------
// Sizes, rates and counts as text

Number detail::number(const Value& n) {
    // Booleans count as 1 or 0. The first field of the result tells later code whether to read the
    // integer or the double.
    if (n.is_bool()) return {true, n.as_bool() ? 1 : 0, 0.0};
    if (n.is_int()) return {true, n.as_int(), 0.0};
    if (n.is_float()) return {false, 0, n.as_float()};
    throw TypeError(std::string("bad operand type for abs(): '") + n.type_name() + "'");
}

std::string detail::bytes2human(Number n, const HumanFormat& fmt) {
    return to_human(n, BYTES_THRESHOLDS, "B", fmt, 1.0);
}

// A value below the smallest threshold is divided by 8 and shown in bytes, so 4 bits there become
// 0.5 B.
std::string detail::bits2human(Number n, const HumanFormat& fmt) { return to_human(n, BITS_THRESHOLDS, "B", fmt, 8.0); }

std::string detail::bps2human(Number n, const HumanFormat& fmt) { return to_human(n, BPS_THRESHOLDS, "bps", fmt, 1.0); }

std::string number2human(double number) {
    if (std::isnan(number)) raise_nan();
    if (std::isinf(number)) raise_inf();
    int index = 0;
    // Zero skips the logarithm, which would be minus infinity, and keeps index 0.
    if (number != 0) {
        // Every three decimal digits move one prefix up: 1500000 has a logarithm of about 6.18, a
        // third of it is 2.06, so index 2 and divisor 1000000 give 1.5. Values below 1 come out
        // negative and are held at 0, huge ones at the last prefix. The limits are applied while
        // still a double, before the cast.
        double l = std::floor(std::log10(std::fabs(number)) / 3);
        index = l < 0 ? 0 : l > detail::SI_PREFIXES_MAX_IDX ? detail::SI_PREFIXES_MAX_IDX : static_cast<int>(l);
    }
    double divisor = static_cast<double>(detail::power(1000, index));
    std::string text = fixed_format(number / divisor, 1);
    // A whole result loses its decimal: "2.0" becomes "2", while "1.5" stays.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text + detail::SI_PREFIXES[index];
}

Value number2human(const Value& number) {
    double d = 0;
    try {
        // Only the conversion is inside the try block. A value that is no number is handed back
        // unchanged, but NaN and infinity still raise from the call below.
        d = to_float(number);
    } catch (const Error&) {
        return number;
    }
    return Value(number2human(d));
}

// ---------------------------------------------------------------------------
// Reading sizes and durations

namespace {

struct UnitWord {
    const char* word;
    int exponent;  // of 1024 or 1000
};

// Words are in lower case because the text is lowered before the search. This table is searched
// before the decimal one, since "kib" also contains "k".
constexpr UnitWord kBinaryMultipliers[] = {
    {"yib", 8}, {"zib", 7}, {"eib", 6}, {"pib", 5}, {"tib", 4}, {"gib", 3}, {"mib", 2}, {"kib", 1},
};
// Order matters, as the first word found anywhere in the text wins. Were "k" ahead of "kb", then
// "10kb" would leave "10b", which is no number, and the result would be 0.
constexpr UnitWord kDecimalMultipliers[] = {
    {"yb", 8}, {"y", 8}, {"zb", 7}, {"z", 7}, {"eb", 6}, {"e", 6}, {"pb", 5}, {"p", 5},
    {"tb", 4}, {"t", 4}, {"gb", 3}, {"g", 3}, {"mb", 2}, {"m", 2}, {"kb", 1}, {"k", 1},
};

// The rest read as a number, times the multiplier, truncated; 0 when the
// rest is no number or the product is no finite number.
BigInt scaled(std::string_view rest, double multiplier) {
    double v = 0;
    try {
        v = read_float(utf8::strip(rest)) * multiplier;
    } catch (const Error&) {
        return 0;
    }
    if (!std::isfinite(v)) return 0;
    // Truncation drops any fraction of a unit, and the exact conversion allows results beyond 64
    // bits. "1.5" with a multiplier of 1024 gives 1536.
    return exact_integer(std::trunc(v));
}

}  // namespace

BigInt human2bytes(std::string_view string, bool binary) {
    // Case carries no meaning for sizes, unlike for durations, where "m" and "M" differ. "5 GiB"
    // is lowered, loses "gib" and yields 5 * 1024^3 = 5368709120.
    std::string text = unicode::lower(string);
    for (const UnitWord& u : kBinaryMultipliers) {
        if (text.find(u.word) != std::string::npos)
            return scaled(utf8::replace_all(text, u.word, ""), static_cast<double>(detail::power(1024, u.exponent)));
    }
    for (const UnitWord& u : kDecimalMultipliers) {
        if (text.find(u.word) != std::string::npos)
            return scaled(utf8::replace_all(text, u.word, ""),
                          static_cast<double>(detail::power(binary ? 1024 : 1000, u.exponent)));
    }
    // A lone "b" is tried last because the two- and three-letter words contain it as well. Text
    // without a known unit is read as plain bytes.
    if (text.find('b') != std::string::npos) return scaled(utf8::replace_all(text, "b", ""), 1.0);
    return scaled(text, 1.0);
}

BigInt human2bytes(const Value& string, bool binary) {
    // A value that is not text counts as 0 here, whereas human2seconds() raises a TypeError for
    // it.
    if (!string.is_text()) return 0;
    return human2bytes(std::string_view(string.as_text()), binary);
}

// Upper and lower case are distinct: "m" is a minute and "M" a month of 30 days. "D" and "W"
// repeat their small letters, while a year of 365 days is accepted only as "Y".
std::optional<std::int64_t> unit_to_seconds(char32_t unit) {
    switch (unit) {
        case U's':
            return 1;
        case U'm':
            return 60;
        case U'h':
            return 3600;
        case U'd':
        case U'D':
            return 86400;
        case U'w':
        case U'W':
            return 604800;
        case U'M':
            return 2592000;
        case U'Y':
            return 31536000;
        default:
            return std::nullopt;
    }
}

BigInt detail::human2seconds_exact(std::string_view string) {
    std::string s = utf8::strip(string);
    std::size_t count = 0, last = 0;
    // Walks by code point rather than by byte, so that last ends at the start of the final
    // character even when that takes several bytes.
    for (std::size_t i = 0; i < s.size(); ++count) {
        last = i;
        i += utf8::decode(s, i).len;
    }
    // A number and a unit need at least two characters, so "5" alone gives 0.
    if (count < 2) return 0;
    utf8::Decoded unit = utf8::decode(s, last);
    std::optional<std::int64_t> seconds = unit.cp == utf8::kInvalid ? std::nullopt : unit_to_seconds(unit.cp);
    if (!seconds) return 0;
    double number = 0;
    try {
        // Everything before the unit must be the number. For "1.5h" last is 3, the number is 1.5
        // and the result is 1.5 * 3600 = 5400.
        number = read_float(std::string_view(s).substr(0, last));
    } catch (const ValueError&) {
        return 0;
    } catch (const TypeError&) {
        return 0;
    }
    double product = number * static_cast<double>(*seconds);
    // Unlike unreadable text, a product that is not finite raises an error, because
    // exact_integer() accepts finite values only.
    if (std::isnan(product)) raise_nan();
    if (std::isinf(product)) raise_inf();
    return exact_integer(std::trunc(product));
}

std::int64_t human2seconds(std::string_view string) { return narrow(detail::human2seconds_exact(string)); }

std::int64_t human2seconds(const Value& string) {
    if (!string.is_text())
        throw TypeError(std::string("human2seconds() argument must be str, not '") + string.type_name() + "'");
    return human2seconds(std::string_view(string.as_text()));
}

std::vector<std::string> extract_hrnumbers(std::string_view s,
                                           const std::optional<std::vector<std::string>>& boundaries) {
    static const std::vector<std::string> kDefault{"s", "m", "h", "d", "D", "w", "W", "M", "Y"};
    // An empty list passed by the caller is used as given and yields no tokens; the default
    // applies only when no list is passed.
    const std::vector<std::string>& bounds = boundaries ? *boundaries : kDefault;
    std::vector<std::string> out;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t start = kNone;  // of the run of digits held
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        std::string_view ch = s.substr(i, d.len);
        bool digit = d.cp != utf8::kInvalid && unicode::is_digit(d.cp);
        // In "1h 30m" the "1" opens a run and "h" closes it as "1h"; the space finds no run open,
        // "3" opens the next, "0" matches no branch and so extends it, and "m" closes "30m". A
        // character that is neither digit nor boundary discards the run.
        if (digit && start == kNone) {
            start = i;
        } else if (start != kNone && std::find(bounds.begin(), bounds.end(), ch) != bounds.end()) {
            out.emplace_back(s.substr(start, i + d.len - start));
            start = kNone;
        } else if (!digit) {
            start = kNone;
        }
        i += d.len;
    }
    return out;
}

BigInt detail::humanduration2seconds_exact(std::string_view text) {
    BigInt sum = 0;
    // Repeated units simply add up, and text without any token sums to 0. "1h 30m" gives 3600 +
    // 1800 = 5400. The range check waits for the total.
    for (const std::string& token : extract_hrnumbers(text)) sum += human2seconds_exact(token);
    return sum;
}

std::int64_t humanduration2seconds(std::string_view text) { return narrow(detail::humanduration2seconds_exact(text)); }

// ---------------------------------------------------------------------------
// Threshold ranges with units

namespace {

const Regex& quantity_regex() {
    // Compiled on the first call that needs it and then reused.
    static const Regex re =
        Regex::compile(R"re(^\s*(?:\d+(?:\.\d+)?\s*[A-Za-z]+\s*|\d+(?:\.\d+)?\s+)*\d+(?:\.\d+)?\s*[A-Za-z]*\s*$)re");
    return re;
}

// Whether a bound is a quantity of quantity_regex(). Most bounds are a plain
// number with an optional unit ("10M", "1.5GiB"), which the pattern matches:
// only other texts need the pattern itself (compiling it costs more than a
// run's other work on a range).
bool is_quantity(const std::string& core) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < core.size() && core[i] >= '0' && core[i] <= '9') ++i;
        return i > from;
    };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // For "1.5GiB" the digits take "1", the point is stepped over, the digits take "5" and the
    // letters run to the end. A text that stops early, like "1h 30m" at its space, is left to the
    // pattern.
    if (digits() && (i == core.size() || core[i] != '.' || (++i, digits()))) {
        while (i < core.size() && letter(core[i])) ++i;
        if (i == core.size()) return true;
    }
    return quantity_regex().search(core).has_value();
}

template <class Convert>
std::string convert_range(std::string_view text, Convert convert) {
    std::string out;
    std::size_t begin = 0;
    while (true) {
        std::size_t colon = text.find(':', begin);
        std::string part(text.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin));
        std::string core;
        // The range signs are taken out to find the bare quantity. A part made only of signs, such
        // as "~", leaves core empty and is copied as it is.
        for (char c : part)
            if (c != '-' && c != '~' && c != '@') core.push_back(c);
        // Replacing inside the part keeps the signs around the quantity: for bytes, "@1kib:2kib"
        // becomes "@1024:2048". Text that is no quantity passes through unchanged.
        if (!core.empty() && is_quantity(core)) part = utf8::replace_all(part, core, convert(core).str());
        out += part;
        // Leaving after the part that has no colon behind it keeps empty bounds intact, so "10:"
        // still ends in its colon.
        if (colon == std::string_view::npos) break;
        out.push_back(':');
        begin = colon + 1;
    }
    return out;
}

}  // namespace

std::string humanrange2bytes(std::string_view text) {
    return convert_range(text, [](const std::string& core) { return human2bytes(core); });
}

std::string humanrange2seconds(std::string_view string) {
    // A bound may combine several units, so "1h 30m:2d" becomes "5400:172800".
    return convert_range(string, [](const std::string& core) { return detail::humanduration2seconds_exact(core); });
}

// ---------------------------------------------------------------------------
// Durations as text

namespace {

constexpr std::int64_t kPicosPerSecond = 1000000000000;

struct TimeUnit {
    const char* short_name;
    const char* full_name;
    std::int64_t seconds;  // 0 for the units below one second
    std::int64_t picos;    // their length in picoseconds
};

// Largest first, because each unit works on what the previous one left over. Every full name ends
// in "s", which seconds2human() relies on for the singular.
constexpr TimeUnit kTimeUnits[] = {
    {"Y", "years", 31536000, 0},     {"M", "months", 2592000, 0},
    {"W", "weeks", 604800, 0},       {"D", "days", 86400, 0},
    {"h", "hours", 3600, 0},         {"m", "minutes", 60, 0},
    {"s", "seconds", 1, 0},          {"ms", "millisecs", 0, 1000000000},
    {"us", "microsecs", 0, 1000000}, {"ns", "nanosecs", 0, 1000},
    {"ps", "picosecs", 0, 1},
};

}  // namespace

std::string seconds2human(double seconds, const SecondsFormat& fmt) {
    if (std::isnan(seconds)) raise_nan();
    if (std::isinf(seconds)) raise_inf();
    // Zero would produce no parts in the loop below, so its text is given directly.
    if (seconds == 0) return fmt.full_name ? "0seconds" : "0s";
    std::string sign = seconds < 0 ? "-" : "";
    double a = std::fabs(seconds);
    double w = std::trunc(a);
    BigInt whole = exact_integer(w);
    // Rounded to the nearest picosecond, ties to even; at most 10^12.
    auto fraction = static_cast<std::int64_t>(std::nearbyint((a - w) * static_cast<double>(kPicosPerSecond)));
    // Rounding can fill a whole second: 0.9999999999999 rounds to 10^12 picoseconds. The carry
    // turns that into 1 second, where the loop would otherwise print 1000ms.
    if (fraction >= kPicosPerSecond) {
        whole += 1;
        fraction -= kPicosPerSecond;
    }
    std::vector<std::string> parts;
    for (const TimeUnit& u : kTimeUnits) {
        std::string count;
        bool one = false;
        // Units of a second or more divide the whole seconds, smaller ones the picoseconds. 3661.5
        // gives 1h, then 1m and 1s from the remaining 61, then 500ms from the fraction.
        if (u.seconds > 0) {
            BigInt c = whole / u.seconds;
            whole %= u.seconds;
            if (c == 0) continue;
            one = c == 1;
            count = c.str();
        } else {
            std::int64_t c = fraction / u.picos;
            fraction %= u.picos;
            if (c == 0) continue;
            one = c == 1;
            count = std::to_string(c);
        }
        std::string name = fmt.full_name ? u.full_name : u.short_name;
        // Dropping the last letter makes the singular, as in "1minute".
        if (fmt.full_name && one) name.pop_back();
        parts.push_back(count + name);
    }
    // The short form keeps the two largest nonzero units and cuts the rest without rounding, so
    // "1h 1m 1s 500ms" becomes "1h 1m".
    std::size_t n = fmt.keep_short && parts.size() > 2 ? 2 : parts.size();
    return sign + utf8::join(std::span(parts).first(n), " ");
}

std::string seconds2human(const Value& seconds, const SecondsFormat& fmt) {
    // A failed conversion reaches the caller here, unlike in number2human(), which returns the
    // original value.
    return seconds2human(to_float(seconds), fmt);
}

// Nothing needs setting up: the tables are compile-time constants, and the pattern and default
// boundaries are built on first use.
void init() {}

}  // namespace lib::human
