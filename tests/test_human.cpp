/*
 * Checks the conversion of sizes, rates, counts and durations to readable text, the reading of
 * such text back into numbers, and threshold ranges whose units are replaced by plain numbers. The
 * tests are tables of input and expected result, followed by single checks for inputs that throw
 * or need another type. The tests share no changing state, so their order does not matter. Many
 * rows sit on a boundary, such as a tie in rounding, the limit of 64 bits or the precision of a
 * double, and a changed order of calculation shows there first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/human.h"

namespace lib {
// Readable values in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << quoted_form(v); }
}  // namespace lib

using lib::Value;
namespace human = lib::human;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// ---------------------------------------------------------------------------
// Sizes, rates and counts as text

TEST(ToHuman, BytesBitsAndRates) {
    // Holds the finished text, since the rows call different functions with different options. The
    // calls run while the table is built, so an exception in one row ends the test before the
    // first comparison.
    struct Case {
        std::string got;
        const char* want;
    };
    // Bytes step by 1024 and bit rates by 1000. bits2human divides by 8 first: 8192 bits are 1024
    // bytes, hence 1.0KiB, and 2^83 bits are 2^80 bytes, hence 1.0YiB. Beyond the largest unit the
    // number simply grows, as 1e30 shows. A minus sign survives rounding to zero, but the sign of
    // a NaN is dropped.
    const Case cases[] = {
        {human::bytes2human(1023), "1023.0B"},
        {human::bytes2human(1024), "1.0KiB"},
        {human::bytes2human(1536, {.decimals = 2}), "1.50KiB"},
        {human::bytes2human(1048576, {.space = true}), "1.0 MiB"},
        {human::bytes2human(1048575), "1024.0KiB"},  // unit chosen before rounding
        {human::bytes2human(0), "0.0B"},
        {human::bytes2human(0.5), "0.5B"},
        {human::bytes2human(-2048), "-2.0KiB"},
        {human::bytes2human(-0.01), "-0.0B"},
        {human::bytes2human(kInf), "infYiB"},
        {human::bytes2human(-kInf), "-infYiB"},
        {human::bytes2human(std::nan("")), "nanB"},
        {human::bytes2human(-std::numeric_limits<double>::quiet_NaN()), "nanB"},
        {human::bytes2human(true), "1.0B"},
        {human::bytes2human(Value(2048)), "2.0KiB"},
        {human::bytes2human(std::numeric_limits<std::int64_t>::min()), "-8.0EiB"},
        {human::bytes2human(std::numeric_limits<std::uint64_t>::max()), "16.0EiB"},
        {human::bytes2human(1e30), "827180.6YiB"},
        {human::bytes2human(0.25), "0.2B"},  // ties to even
        {human::bytes2human(0.35), "0.3B"},  // the double lies below 0.35
        {human::bytes2human(2.5, {.decimals = 0}), "2B"},
        {human::bits2human(8192), "1.0KiB"},
        {human::bits2human(8192, {.decimals = 2}), "1.00KiB"},
        {human::bits2human(8192, {.space = true}), "1.0 KiB"},
        {human::bits2human(8192, {.decimals = 3, .space = true}), "1.000 KiB"},
        {human::bits2human(8), "1.0B"},
        {human::bits2human(4), "0.5B"},
        {human::bits2human(0), "0.0B"},
        {human::bits2human(std::ldexp(1.0, 83)), "1.0YiB"},
        {human::bps2human(72000000), "72.0Mbps"},
        {human::bps2human(72000000, {.decimals = 0}), "72Mbps"},
        {human::bps2human(72000000, {.decimals = 2, .space = true}), "72.00 Mbps"},
        {human::bps2human(999), "999.0bps"},
        {human::bps2human(0.5), "0.5bps"},
        // The double nearest to 10^24 lies below it: no "Ybps".
        {human::bps2human(1e24), "1000.0Zbps"},
        {human::bps2human(2e24), "2.0Ybps"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // Numeric text is refused here, although number2human reads "1234" as a number.
    EXPECT_THROW(human::bytes2human(Value("1024")), lib::TypeError);
    EXPECT_THROW(human::bytes2human(Value()), lib::TypeError);
    EXPECT_THROW(human::bytes2human(1, {.decimals = -1}), lib::ValueError);
}

TEST(ToHuman, Number2human) {
    struct Case {
        Value in;
        const char* want;
    };
    // One decimal is kept and a trailing ".0" is dropped. The unit is chosen before rounding:
    // 999999 / 1000 = 999.999 rounds to 1000 and stays "1000K" rather than becoming "1M", and
    // 999.95 stays without a unit.
    const Case cases[] = {
        {2, "2"},
        {123456.8, "123.5K"},
        {123456789.0, "123.5M"},
        {9223372036854775808.0, "9.2E"},
        {1000, "1K"},
        {999999, "1000K"},
        {999.95, "1000"},
        {0, "0"},
        {-0.0, "-0"},
        {0.5, "0.5"},
        {0.04, "0"},
        {-0.04, "-0"},
        {-1234, "-1.2K"},
        {1e30, "1000000Y"},
        {1e24, "1Y"},  // the logarithm of the double is 24 exactly
        {"1234", "1.2K"},
        {" 1_234 ", "1.2K"},
        {true, "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(human::number2human(c.in), Value(c.want)) << lib::quoted_form(c.in);
    // Input that is no number comes back unchanged instead of throwing: text, none and a list.
    EXPECT_EQ(human::number2human(Value("abc")), Value("abc"));
    EXPECT_TRUE(human::number2human(Value()).is_none());
    EXPECT_EQ(human::number2human(Value(lib::List{1})), Value(lib::List{1}));
    EXPECT_EQ(human::number2human(1234), "1.2K");
    EXPECT_THROW(human::number2human(kInf), lib::OverflowError);
    // "inf" does read as a number, so it fails like the infinity above and is not returned like
    // "abc".
    EXPECT_THROW(human::number2human(Value("inf")), lib::OverflowError);
    EXPECT_THROW(human::number2human(std::nan("")), lib::ValueError);
}

// ---------------------------------------------------------------------------
// Reading sizes and durations

TEST(FromHuman, Human2bytes) {
    // With binary set, a unit counts in powers of 1024, even when written "kb" or "GB"; otherwise
    // in powers of 1000. The result is compared as text because it can exceed 64 bits.
    struct Case {
        const char* in;
        bool binary;
        const char* want;
    };
    // The fraction of a byte is cut off: 0.1K is 102.4 and gives 102. The value passes through a
    // double, so 12345678901234567890 comes back as 12345678901234567168, and 1000^8 as the double
    // nearest to 10^24. Units ignore case. Text that cannot be read, or whose value is not finite,
    // gives 0 and no exception, so a caller cannot tell it from a real zero.
    const Case cases[] = {
        {"3.072GiB", true, "3298534883"},
        {"3.072G", false, "3072000000"},
        {"1024", true, "1024"},
        {"1.5K", true, "1536"},
        {"4K", true, "4096"},
        {"5 MiB", true, "5242880"},
        {"1.5kb", true, "1536"},
        {"2 GB", true, "2147483648"},
        {"5 m", true, "5242880"},
        {"-5M", true, "-5242880"},
        {"3.7", true, "3"},
        {"3.7B", true, "3"},
        {"0.1K", true, "102"},
        {"1e3", true, "14987979559889010688"},  // "e" is a unit: 13 x 1024^6
        {"1Y", true, "1208925819614629174706176"},
        {"1Y", false, "999999999999999983222784"},
        {"12345678901234567890", true, "12345678901234567168"},
        {"1e300Y", true, "0"},        // "y" first; 1e300 x 2^80 is no finite double
        {"\xd9\xa3K", true, "3072"},  // digits of other scripts
        {"1_000", true, "1000"},
        {"100 bytes", true, "0"},
        {"1,5K", true, "0"},
        {"1 KiB 2", true, "0"},
        {"kib", true, "0"},
        {"abc", true, "0"},
        {"inf", true, "0"},
        {"nan", true, "0"},
        {"", true, "0"},
        {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "9999999Y",
         true, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(human::human2bytes(c.in, c.binary).str(), c.want) << c.in;
    // A Value that holds no text gives 0, even when it holds a number.
    EXPECT_EQ(human::human2bytes(Value(1024)), 0);
    EXPECT_EQ(human::human2bytes(Value()), 0);
    EXPECT_EQ(human::human2bytes(Value("4K")), 4096);
    // 8E is 2^63, one more than the largest signed 64-bit number, while -2^63 is exactly the
    // smallest.
    EXPECT_EQ(human::to_int64(human::human2bytes("8E")), std::nullopt);
    EXPECT_EQ(human::to_int64(human::human2bytes("-8E")), std::numeric_limits<std::int64_t>::min());
}

TEST(FromHuman, Human2seconds) {
    struct Case {
        const char* in;
        std::int64_t want;
    };
    // Case matters for M and m: 26M is 26 months of 30 days, 26m is 26 minutes. D and W are also
    // read in lower case, but H and y are unknown and give 0. A year has 365 days. Fractions are
    // cut towards zero, so -1.5s gives -1. One number with one unit is expected; "1h30m" gives 0
    // here and is summed by humanduration2seconds instead.
    const Case cases[] = {
        {"26Y", 819936000}, {"26M", 67392000}, {"26W", 15724800}, {"26D", 2246400},   {"26h", 93600},  {"26m", 1560},
        {"26s", 26},        {"1.5W", 907200},  {"0.5D", 43200},   {"2.5h", 9000},     {".5h", 1800},   {"5.h", 18000},
        {"1e3s", 1000},     {" 5 m ", 300},    {"-1.5s", -1},     {"3d", 259200},     {"2w", 1209600}, {"a7.3X", 0},
        {"invalid", 0},     {"60", 0},         {"m", 0},          {"5H", 0},          {"5y", 0},       {"5ms", 0},
        {"1h30m", 0},       {"", 0},           {"5\xff", 0},      {"\xd9\xa5m", 300},
    };
    for (const auto& c : cases) EXPECT_EQ(human::human2seconds(c.in), c.want) << c.in;
    // Unlike human2bytes, this function throws on values that are not finite and on a Value
    // without text.
    EXPECT_THROW(human::human2seconds("infs"), lib::OverflowError);
    EXPECT_THROW(human::human2seconds("nans"), lib::ValueError);
    EXPECT_THROW(human::human2seconds("1e300Y"), lib::OverflowError);  // beyond 64 bits
    EXPECT_THROW(human::human2seconds(Value()), lib::TypeError);
    EXPECT_THROW(human::human2seconds(Value(5)), lib::TypeError);
    EXPECT_EQ(human::human2seconds(Value("2m")), 120);
}

TEST(FromHuman, ExtractAndSumDurations) {
    using Tokens = std::vector<std::string>;
    // A token is a run of digits and its unit. 88 and the final 5 have no unit, and the x after 12
    // is none, so they are skipped.
    EXPECT_EQ(human::extract_hrnumbers("31Y 20M7s  88  abc12xyz   4s 5"), (Tokens{"31Y", "20M", "7s", "4s"}));
    EXPECT_EQ(human::extract_hrnumbers("17G 3M 4B", Tokens{"G", "M", "B"}), (Tokens{"17G", "3M", "4B"}));
    EXPECT_EQ(human::extract_hrnumbers("abc12s"), (Tokens{"12s"}));
    // The point is not part of a token, so "1.5h" yields 5h. The sums and ranges below inherit
    // this: they give 18000 seconds for it, where human2seconds gives 5400 for 1.5 hours.
    EXPECT_EQ(human::extract_hrnumbers("1.5h"), (Tokens{"5h"}));
    EXPECT_EQ(human::extract_hrnumbers("\xc2\xb2s \xd9\xa3m"), (Tokens{"\xc2\xb2s", "\xd9\xa3m"}));
    EXPECT_EQ(human::extract_hrnumbers("5ab", Tokens{"ab"}), Tokens{});  // boundaries are single characters
    EXPECT_TRUE(human::extract_hrnumbers("12").empty());
    EXPECT_TRUE(human::extract_hrnumbers("").empty());

    struct Case {
        const char* in;
        std::int64_t want;
    };
    // Sums the extracted tokens and passes over the rest. First row: 3 x 31536000 + 2 x 2592000 +
    // 3 x 86400 + 7 = 100051207.
    const Case cases[] = {
        {"3Y 2M any-error 3d7s", 100051207},
        {"2W 2D 1h 29m 35s", 1387775},
        {"1Y1D", 31622400},
        {"1h30m", 5400},
        {"1.5h", 18000},
        {"90", 0},
        {"\xc2\xb2s 1s", 1},  // superscript two is a digit but no number
    };
    for (const auto& c : cases) EXPECT_EQ(human::humanduration2seconds(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------
// Threshold ranges with units

TEST(Ranges, Humanrange2bytes) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Numbers are replaced where they stand, while "@", "~" and ":" are kept; the count of parts
    // is not checked, as "1K:2K:3K" shows. Numbers without a unit are cut to whole ones too, so
    // 1.9 becomes 1. Text in another form, such as "10%" or "+5M", stays as it is, but "10 20" is
    // taken for a size, cannot be read and becomes 0. In "5e3" the "e" is a unit again, giving 53
    // x 1024^6.
    const Case cases[] = {
        {"@4K:5 MiB", "@4096:5242880"},
        {"~:1M", "~:1048576"},
        {"~:10M", "~:10485760"},
        {"10M", "10485760"},
        {"@~:10M", "@~:10485760"},
        {"-5M:-1M", "-5242880:-1048576"},
        {"@-1M:1M", "@-1048576:1048576"},
        {"10KiB:", "10240:"},
        {"1.5K", "1536"},
        {" 5 MiB", "5242880"},
        {"10:", "10:"},
        {"@10:20", "@10:20"},
        {"10%", "10%"},
        {"+5M", "+5M"},
        {"inf", "inf"},
        {"~:", "~:"},
        {"", ""},
        {"5-3", "5-3"},
        {"10 20", "0"},
        {"1.9", "1"},
        {"0.5", "0"},
        {"5e3", "61104839744162889728"},
        {"1K:2K:3K", "1024:2048:3072"},
        {"~:1Y", "~:1208925819614629174706176"},
        {"1.", "1."},
        {"1.M", "1.M"},
        {".5", ".5"},
        {"5.5.5", "5.5.5"},
        {"\xd9\xa3M", "3145728"},
    };
    for (const auto& c : cases) EXPECT_EQ(human::humanrange2bytes(c.in), c.want) << c.in;
}

TEST(Ranges, Humanrange2seconds) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Here a number without a unit counts as no duration, so "@5:10" becomes "@0:0", whereas
    // humanrange2bytes keeps such numbers. A leading minus applies to the converted sum.
    const Case cases[] = {
        {"@10m:1Y1D", "@600:31622400"},
        {"10m:1h", "600:3600"},
        {"~:30m", "~:1800"},
        {"2W", "1209600"},
        {"1h 30m", "5400"},
        {"@5:10", "@0:0"},
        {"1.5h", "18000"},
        {"-1h:", "-3600:"},
        // Every digit of a sum beyond 64 bits.
        {"~:99999999999999999999Y", "~:3153600000000000009797894144"},
    };
    for (const auto& c : cases) EXPECT_EQ(human::humanrange2seconds(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------------------
// Durations as text

TEST(DurationsAsText, Seconds2human) {
    struct Case {
        Value in;
        human::SecondsFormat fmt;
        const char* want;
    };
    const human::SecondsFormat full{.full_name = true};
    const human::SecondsFormat all{.keep_short = false};
    const human::SecondsFormat all_full{.keep_short = false, .full_name = true};
    // By default the two largest parts that are not zero are shown and the rest is cut, not
    // rounded: 61.25 gives "1m 1s". Fractions are first rounded to whole picoseconds, so
    // 0.9999999999999 becomes a full second, and 1e-13 vanishes and leaves an empty text, or a
    // lone "-" when negative. A plain zero still prints "0s".
    const Case cases[] = {
        {0.125, {}, "125ms"},
        {1, {}, "1s"},
        {59, {}, "59s"},
        {60, {}, "1m"},
        {61, {}, "1m 1s"},
        {3601, {}, "1h 1s"},
        {1387775, {}, "2W 2D"},
        {"1387775", {}, "2W 2D"},
        {"1387775", full, "2weeks 2days"},
        {1387775, all_full, "2weeks 2days 1hour 29minutes 35seconds"},
        {0, {}, "0s"},
        {0, full, "0seconds"},
        {-0.0, {}, "0s"},
        {-5, {}, "-5s"},
        {61.25, {}, "1m 1s"},
        {61.25, all, "1m 1s 250ms"},
        {1.5, all_full, "1second 500millisecs"},
        {90061, all_full, "1day 1hour 1minute 1second"},
        {31536000, full, "1year"},
        {0.0000015, {}, "1us 500ns"},
        {0.9999999999999, {}, "1s"},
        {1e-13, {}, ""},
        {-1e-13, {}, "-"},
        // The picosecond part of a fractional value.
        {1.000000000001, all, "1s 1ps"},
        {2.123456789012, all, "2s 123ms 456us 789ns 12ps"},
        {0.5e-12, all, ""},     // a tie rounds to the even 0
        {1.5e-12, all, "2ps"},  // a tie rounds to the even 2
        {1e20, all, "3170979198376Y 5M 2W 3D 9h 46m 40s"},
        {true, {}, "1s"},
    };
    for (const auto& c : cases) EXPECT_EQ(human::seconds2human(c.in, c.fmt), c.want) << lib::quoted_form(c.in);
    EXPECT_EQ(human::seconds2human(3601), "1h 1s");
    EXPECT_EQ(human::seconds2human(std::ldexp(1.0, 70), {.keep_short = true}), "37436314710724Y 7M");
    // Numeric text is accepted, as the table shows, but other text throws here, while number2human
    // returns it.
    EXPECT_THROW(human::seconds2human(Value("abc")), lib::ValueError);
    EXPECT_THROW(human::seconds2human(Value()), lib::TypeError);
    EXPECT_THROW(human::seconds2human(kInf), lib::OverflowError);
    EXPECT_THROW(human::seconds2human(std::nan("")), lib::ValueError);
}
