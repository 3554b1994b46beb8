// Human-readable quantities: sizes, bit rates, counts and durations written
// as short texts, and read back; threshold ranges with units.
//
// Sizes read by human2bytes have no fixed bound ("1Y" is 2^80 bytes), so
// they come back as BigInt (Boost.Multiprecision cpp_int), which keeps every
// digit; BigInt::str() gives the decimal digits, and fits_int64/to_int64
// narrow it where a caller needs 64 bits. Durations are 64-bit seconds.
#pragma once

// Two start-up costs of cpp_int.hpp are kept out of the programs:
// - it includes <iostream> for its stream operators, and with it the standard
//   streams' static initialiser, which builds the stream objects and the
//   classic locale before main (some 50,000 instructions, for streams that no
//   program writes). The operators need only the stream classes: those are
//   included, <iostream> itself is held back through its include guard.
// - its decimal digits come from boost::lexical_cast, which would build the
//   C++ locale (some 40,000 instructions) to ask for digit grouping; the
//   programs never leave the classic locale, which groups nothing.
#define BOOST_LEXICAL_CAST_ASSUME_C_LOCALE
#include <istream>
#include <ostream>
#ifndef _GLIBCXX_IOSTREAM
#define _GLIBCXX_IOSTREAM 1
#define LIB_HUMAN_HID_IOSTREAM
#endif
#include <boost/multiprecision/cpp_int.hpp>
#ifdef LIB_HUMAN_HID_IOSTREAM
#undef _GLIBCXX_IOSTREAM
#undef LIB_HUMAN_HID_IOSTREAM
#endif
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value.h"

namespace lib::human {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

using BigInt = boost::multiprecision::cpp_int;

// The value when it fits a signed 64-bit integer.
std::optional<std::int64_t> to_int64(const BigInt& n);

// ---------------------------------------------------------------------------
// Sizes, rates and counts as text

struct HumanFormat {
    int decimals = 1;    // digits after the point (ValueError when negative)
    bool space = false;  // a blank between number and unit
};

namespace detail {

using uint128 = unsigned __int128;

struct Threshold {
    const char* unit;
    uint128 value;
};

constexpr uint128 power(uint128 base, int exp) {
    uint128 r = 1;
    for (int i = 0; i < exp; ++i) r *= base;
    return r;
}

// From the largest threshold to the smallest; the first one that the
// absolute value reaches decides the unit.
inline constexpr Threshold BYTES_THRESHOLDS[] = {
    {"YiB", power(1024, 8)}, {"ZiB", power(1024, 7)}, {"EiB", power(1024, 6)},
    {"PiB", power(1024, 5)}, {"TiB", power(1024, 4)}, {"GiB", power(1024, 3)},
    {"MiB", power(1024, 2)}, {"KiB", 1024},           {"B", 1},
};
inline constexpr Threshold BITS_THRESHOLDS[] = {
    {"YiB", 8 * power(1024, 8)}, {"ZiB", 8 * power(1024, 7)}, {"EiB", 8 * power(1024, 6)},
    {"PiB", 8 * power(1024, 5)}, {"TiB", 8 * power(1024, 4)}, {"GiB", 8 * power(1024, 3)},
    {"MiB", 8 * power(1024, 2)}, {"KiB", 8 * 1024},           {"B", 8},
};
inline constexpr Threshold BPS_THRESHOLDS[] = {
    {"Ybps", power(1000, 8)}, {"Zbps", power(1000, 7)}, {"Ebps", power(1000, 6)},
    {"Pbps", power(1000, 5)}, {"Tbps", power(1000, 4)}, {"Gbps", power(1000, 3)},
    {"Mbps", power(1000, 2)}, {"Kbps", 1000},           {"bps", 1},
};

inline constexpr const char* SI_PREFIXES[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
inline constexpr int SI_PREFIXES_MAX_IDX = 8;

// A number as the renderers take it: an exact integer or a double.
struct Number {
    bool is_int;
    __int128 i;
    double d;
};

template <std::integral T>
Number number(T n) {
    return {true, static_cast<__int128>(n), 0.0};
}
inline Number number(double n) { return {false, 0, n}; }
// A boolean counts as 0 or 1; any other kind but a number raises TypeError.
Number number(const Value& n);

std::string bytes2human(Number n, const HumanFormat& fmt);
std::string bits2human(Number n, const HumanFormat& fmt);
std::string bps2human(Number n, const HumanFormat& fmt);
std::string number2human(double d);

}  // namespace detail

// Fixed format with d decimals, exact from the binary value with ties to
// even; "inf", "-inf", "nan".
std::string fixed_format(double value, int decimals);

// A byte count with IEC units: 1023 "1023.0B", 1024 "1.0KiB".
template <class N>
std::string bytes2human(const N& n, const HumanFormat& fmt = {}) {
    return detail::bytes2human(detail::number(n), fmt);
}
// A bit count shown as bytes (n / 8): 8192 "1.0KiB", 4 "0.5B".
template <class N>
std::string bits2human(const N& n, const HumanFormat& fmt = {}) {
    return detail::bits2human(detail::number(n), fmt);
}
// Bits per second with decimal units: 72000000 "72.0Mbps".
template <class N>
std::string bps2human(const N& n, const HumanFormat& fmt = {}) {
    return detail::bps2human(detail::number(n), fmt);
}

// A count with an SI prefix and one decimal, ".0" dropped: 123456.8 "123.5K",
// 999999 "1000K". An infinity raises OverflowError, NaN ValueError.
std::string number2human(double number);
template <std::integral T>
std::string number2human(T number) {
    return number2human(static_cast<double>(number));
}
// Any value: a number, or a text that reads as one; any other value comes
// back unchanged.
Value number2human(const Value& number);

// ---------------------------------------------------------------------------
// Reading sizes and durations

// Bytes of a size text ("3.072GiB", "5 m", "1.5K"): the first unit word found
// (binary units, then decimal ones, then "b") multiplies the rest, read as a
// number; truncated toward zero. 0 for anything it cannot read.
BigInt human2bytes(std::string_view string, bool binary = true);
inline BigInt human2bytes(const std::string& string, bool binary = true) {
    return human2bytes(std::string_view(string), binary);
}
inline BigInt human2bytes(const char* string, bool binary = true) {
    return human2bytes(std::string_view(string), binary);
}
// Any value that is not a text gives 0.
BigInt human2bytes(const Value& string, bool binary = true);

// The unit letters of durations and their seconds: s m h d D w W M Y.
std::optional<std::int64_t> unit_to_seconds(char32_t unit);

// Seconds of one duration token: a number and one unit letter ("2.5h",
// "5 m"), truncated toward zero; 0 for a text it cannot read. An infinite
// product raises OverflowError, NaN ValueError, and so does (OverflowError)
// a result beyond 64 bits.
std::int64_t human2seconds(std::string_view string);
inline std::int64_t human2seconds(const std::string& string) { return human2seconds(std::string_view(string)); }
inline std::int64_t human2seconds(const char* string) { return human2seconds(std::string_view(string)); }
// A text as above; none and every other kind raise TypeError.
std::int64_t human2seconds(const Value& string);

// The runs of digits (numeric type Decimal or Digit) closed by a boundary
// character (default s m h d D w W M Y), each with its boundary.
std::vector<std::string> extract_hrnumbers(std::string_view s,
                                           const std::optional<std::vector<std::string>>& boundaries = std::nullopt);

// The sum of human2seconds over the tokens that extract_hrnumbers finds; 0
// when there is none. OverflowError beyond 64 bits.
std::int64_t humanduration2seconds(std::string_view text);

namespace detail {
// Every digit kept.
BigInt human2seconds_exact(std::string_view string);
BigInt humanduration2seconds_exact(std::string_view text);
}  // namespace detail

// ---------------------------------------------------------------------------
// Threshold ranges with units

// Every bound of the range that is a quantity ("4K", "5 MiB", "1Y1D")
// replaced by its bytes (1024-based) or seconds; the rest stays as written:
// "@4K:5 MiB" "@4096:5242880", "~:10M" "~:10485760".
std::string humanrange2bytes(std::string_view text);
std::string humanrange2seconds(std::string_view string);

// ---------------------------------------------------------------------------
// Durations as text

struct SecondsFormat {
    bool keep_short = true;  // the two largest parts only
    bool full_name = false;  // "hours" instead of "h"
};

// A number of seconds as "2W 2D", "1m 1s", "125ms", down to picoseconds.
// An infinity raises OverflowError, NaN ValueError.
std::string seconds2human(double seconds, const SecondsFormat& fmt = {});
template <std::integral T>
std::string seconds2human(T seconds, const SecondsFormat& fmt = {}) {
    return seconds2human(static_cast<double>(seconds), fmt);
}
// A number, or a text that reads as one (ValueError otherwise); none and other
// kinds raise TypeError.
std::string seconds2human(const Value& seconds, const SecondsFormat& fmt = {});

void init();

}  // namespace lib::human
