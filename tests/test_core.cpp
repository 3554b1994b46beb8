/*
 * Fixes the exact results of the library's basic parts: the text forms of values, reading numbers,
 * handling UTF-8, regular expressions and references to callables. The tests share no state, so
 * each can run alone and in any order. Larger sets of inputs stand in tables whose rows go through
 * the same checks, and a new edge case is usually one more row. Bytes beyond ASCII are written as
 * escapes, which also allows invalid UTF-8 as input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/fn_ref.h"
#include "lib/regex.h"
#include "lib/utf8.h"
#include "lib/value.h"

using lib::Value;

TEST(NumberText, Doubles) {
    struct Case {
        double in;
        const char* out;
    };
    // A double is written with the fewest digits that read back as the same value, and a whole
    // number keeps ".0". The exponent form starts at 1e16 and below 0.0001: 1e15 is still written
    // out, 1.5e-05 is not. Negative zero keeps its sign, a NaN loses it.
    const Case cases[] = {
        {1.0, "1.0"},       {0.42, "0.42"},     {1e16, "1e+16"},       {1.5e-05, "1.5e-05"},
        {100000.0, "100000.0"}, {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {-0.0, "-0.0"},
        {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::number_text(c.in), c.out) << c.out;
    EXPECT_EQ(lib::number_text(true), "True");
    EXPECT_EQ(lib::text_form(Value()), "None");
    EXPECT_EQ(lib::text_form(Value(std::int64_t{-12})), "-12");
}

TEST(QuotedForm, TextsAndContainers) {
    EXPECT_EQ(lib::quoted_form(Value("abc")), "'abc'");
    // Single quotes are the rule. A text with a single quote but no double quote is put in double
    // quotes; with both kinds, single quotes are used and the inner one is escaped.
    EXPECT_EQ(lib::quoted_form(Value("it's")), "\"it's\"");
    EXPECT_EQ(lib::quoted_form(Value("a'b\"c")), "'a\\'b\"c'");
    EXPECT_EQ(lib::quoted_form(Value("a\\b\n\x01")), "'a\\\\b\\n\\x01'");
    EXPECT_EQ(lib::quoted_form(Value("\xc3\xa4")), "'\xc3\xa4'");
    EXPECT_EQ(lib::quoted_form(Value(lib::Bytes(std::string("a\xff", 2)))), "b'a\\xff'");
    EXPECT_EQ(lib::display_form(Value(lib::List{1, "a", Value()})), "[1, 'a', None]");
    // The comma after a lone item sets a tuple of one apart from a value in parentheses.
    EXPECT_EQ(lib::display_form(Value(lib::Tuple{{1}})), "(1,)");
    EXPECT_EQ(lib::display_form(Value(lib::Tuple{{1, 2.5}})), "(1, 2.5)");
    EXPECT_EQ(lib::display_form(Value(lib::Dict{{"k", "v"}, {"n", 1}})), "{'k': 'v', 'n': 1}");
    EXPECT_EQ(lib::general_format(0.5), "0.5");
    EXPECT_EQ(lib::general_format(1e6), "1e+06");
}

TEST(Conversion, IntegersAndFloats) {
    // Outer white space and single underscores between digits are accepted, a double underscore is
    // not.
    EXPECT_EQ(lib::to_int(Value(" -1_000 ")), -1000);
    // A fraction is cut off towards zero, not rounded down: -3.9 gives -3.
    EXPECT_EQ(lib::to_int(Value(3.9)), 3);
    EXPECT_EQ(lib::to_int(Value(-3.9)), -3);
    EXPECT_EQ(lib::to_int(Value(true)), 1);
    EXPECT_THROW(lib::to_int(Value("1__0")), lib::ValueError);
    EXPECT_THROW(lib::to_int(Value("1.5")), lib::ValueError);
    EXPECT_THROW(lib::to_int(Value()), lib::TypeError);
    // The kind of error tells the cause: OverflowError for what exceeds 64 bits, infinity
    // included, ValueError for NaN and malformed text, TypeError for a value that is no number at
    // all.
    EXPECT_THROW(lib::to_int(Value(std::numeric_limits<double>::infinity())), lib::OverflowError);
    EXPECT_THROW(lib::to_int(Value(std::nan(""))), lib::ValueError);
    EXPECT_THROW(lib::to_int(Value(1e300)), lib::OverflowError);
    EXPECT_THROW(lib::to_int(Value("99999999999999999999")), lib::OverflowError);
    // The smallest integer has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards would overflow.
    EXPECT_EQ(lib::to_int(Value("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_DOUBLE_EQ(lib::read_float(" 5. "), 5.0);
    EXPECT_DOUBLE_EQ(lib::read_float(".5"), 0.5);
    EXPECT_DOUBLE_EQ(lib::read_float("-1e3"), -1000.0);
    // Unlike to_int, read_float does not throw when the range is exceeded: too large gives
    // infinity, too small gives 0.
    EXPECT_TRUE(std::isinf(lib::read_float("1e999")));
    EXPECT_EQ(lib::read_float("1e-999"), 0.0);
    EXPECT_TRUE(std::isinf(lib::read_float("-Infinity")));
    EXPECT_TRUE(std::isnan(lib::read_float("NaN")));
    for (const char* bad : {"", ".", "e5", "1e", "abc", "1_", "_1", "1..2", "+-1"})
        EXPECT_THROW(lib::read_float(bad), lib::ValueError) << bad;
}

TEST(Utf8, LinesStripAndLength) {
    // Code points are counted, not bytes: 1 + 2 + 3 bytes make a length of 3.
    EXPECT_EQ(lib::utf8::length("a\xc3\xa4\xe2\x82\xac"), 3u);
    EXPECT_EQ(lib::utf8::strip("\xe2\x80\x83 x y\t\n"), "x y");
    // U+001C breaks a line but is no white space.
    EXPECT_EQ(lib::utf8::strip("\x1cx"), "\x1cx");
    // From the end: whole code points only; bytes that are no UTF-8 stay.
    EXPECT_EQ(lib::utf8::rstrip("a\xe2\x80\x83\xc2\x85 "), "a");
    EXPECT_EQ(lib::utf8::rstrip("a\xc3"), "a\xc3");
    EXPECT_EQ(lib::utf8::rstrip("\xc3\xa9\x80 \x80"), "\xc3\xa9\x80 \x80");
    EXPECT_EQ(lib::utf8::rstrip("\x80\x80\x80\x80\x80 "), "\x80\x80\x80\x80\x80");
    EXPECT_EQ(lib::utf8::rstrip("  "), "");
    std::vector<std::string> want{"a", "b", "", "c"};
    // "\r\n" is one break, but "\r" and U+001D are two, hence the empty line between them. The
    // break at the end adds no further line. The literal is split because "c" would otherwise be
    // read as part of the hex escape.
    EXPECT_EQ(lib::utf8::lines("a\r\nb\r\x1d" "c\n"), want);
    EXPECT_TRUE(lib::utf8::lines("").empty());
    EXPECT_EQ(lib::utf8::fields("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
    // The three bytes encode a surrogate, which is not valid UTF-8; together they become a single
    // "?".
    EXPECT_EQ(lib::utf8::to_output("a\xed\xb2\x80z"), "a?z");
}

TEST(Utf8, StrictStepsJoinAndHex) {
    using lib::utf8::Fault;
    struct Case {
        const char* in;
        char32_t cp;
        std::size_t len;
        Fault fault;
    };
    // For a fault, len counts the bytes that still fitted, at least 1: "\xE2\x82x" gives 2 because
    // the third byte is wrong, "\xE0\x80\x80" gives 1 because the second already is. Truncated
    // means that the text ended while all its bytes were still acceptable.
    const Case cases[] = {
        {"a", 'a', 1, Fault::None},
        {"\xC3\xA9", 0xE9, 2, Fault::None},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Fault::None},
        {"\xC0\x80", lib::utf8::kInvalid, 1, Fault::BadStart},          // overlong lead
        {"\xF5\x80", lib::utf8::kInvalid, 1, Fault::BadStart},
        {"\xE0\x80\x80", lib::utf8::kInvalid, 1, Fault::BadContinuation},  // overlong
        {"\xED\xA0\x80", lib::utf8::kInvalid, 1, Fault::BadContinuation},  // a surrogate
        {"\xE2\x82x", lib::utf8::kInvalid, 2, Fault::BadContinuation},
        {"\xF0\x9F\x98", lib::utf8::kInvalid, 3, Fault::Truncated},
    };
    for (const Case& c : cases) {
        lib::utf8::Strict d = lib::utf8::decode_strict(c.in, 0);
        EXPECT_EQ(d.cp, c.cp) << c.in;
        EXPECT_EQ(d.len, c.len) << c.in;
        EXPECT_EQ(d.fault, c.fault) << c.in;
        EXPECT_EQ(lib::utf8::is_valid(c.in), c.fault == Fault::None) << c.in;
    }
    EXPECT_STREQ(lib::utf8::fault_text(Fault::Truncated), "unexpected end of data");

    EXPECT_EQ(lib::utf8::join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(lib::utf8::join(std::vector<std::string_view>{"x"}, "/"), "x");
    EXPECT_EQ(lib::utf8::join(std::vector<std::string>{}, ","), "");
    EXPECT_EQ(lib::utf8::join(std::vector<std::string>{"", ""}, ","), ",");
    // The length is given because the literal begins with a zero byte, which would otherwise end
    // it at once.
    EXPECT_EQ(lib::utf8::hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(lib::utf8::hex(""), "");
}

TEST(Regex, FindAllAndSub) {
    auto re = lib::Regex::compile("x*");
    // "x*" also matches the empty text. In "abxd" it matches before "a", before "b", at the "x",
    // once more directly after it and at the end, which gives five dashes.
    EXPECT_EQ(re.sub("-", "abxd"), "-a-b--d-");
    auto words = lib::Regex::compile(R"((\w+)@(\w+))");
    EXPECT_EQ(words.sub(R"(\2 at \1)", "me@home, you@work"), "home at me, work at you");
    EXPECT_FALSE(lib::Regex::try_compile("(a").has_value());
    // A subject that is not valid UTF-8 does not make matching fail.
    EXPECT_TRUE(lib::Regex::compile("z").search("a\xffz").has_value());
}

// A long subject is checked once and matched by the second form of the
// pattern when it is valid UTF-8: the same results as a short one, unit by
// unit, also for empty matches after multi-byte characters, case-insensitive
// and Unicode classes; a long subject that is not valid keeps the tolerant
// form, in which no match crosses the bad byte.
TEST(Regex, LongSubjectsMatchLikeShortOnes) {
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        const char* pattern;
        std::uint32_t options;
        const char* replacement;
        std::string_view unit;
        std::size_t head;  // bytes of the unit's result that the long result has only once (an empty match at 0)
    };
    const Case cases[] = {
        {"x*", 0, "-", "\xc3\xa9x\xe2\x82\xac", 1},
        {R"((\w+)@(\w+))", 0, R"(\2 at \1)", "me@home, \xc3\xbc@\xe2\x84\xa6, ", 0},
        {"TOKEN=\\S+", lib::Regex::kCaseless, "token=***", "/tmp/token=12 \xc3\x9f\n", 0},
        {"\\b\\p{Lu}", 0, "_", "Ab \xc3\x84" "c ", 0},
        {"a\\s*=", 0, "=", "a\xe2\x80\x83=\xff,", 0},
    };
    for (const Case& c : cases) {
        auto re = lib::Regex::compile(c.pattern, c.options);
        const std::string one = re.sub(c.replacement, c.unit);
        const std::string subject = repeat(c.unit, 3000);
        // For "x*" one unit gives four matches, and the empty one at its end is also the one at
        // the start of the next unit. So the first dash is taken once and the rest 3000 times,
        // which makes 3000 * 3 + 1 = 9001 matches. head serves as a count of bytes and of matches
        // alike, which works because that replacement is one byte long.
        EXPECT_EQ(re.sub(c.replacement, subject), one.substr(0, c.head) + repeat(one.substr(c.head), 3000))
            << c.pattern;
        EXPECT_EQ(re.find_all(subject).size(), 3000 * (re.find_all(c.unit).size() - c.head) + c.head) << c.pattern;
    }
}

TEST(FnRef, ACopyRefersToTheCallable) {
    // Not to the reference it was copied from, which may refer elsewhere
    // later or be gone.
    int a_calls = 0, b_calls = 0;
    auto a = [&] { return ++a_calls; };
    auto b = [&] { return ++b_calls; };
    lib::FnRef<int()> ref = a;
    // A FnRef can itself be called as int(), so a constructor for arbitrary callables could take
    // ref as its target. Then copy() would follow ref to b after the next line.
    lib::FnRef<int()> copy = ref;
    ref = lib::FnRef<int()>(b);
    EXPECT_EQ(copy(), 1);
    EXPECT_EQ(a_calls, 1);
    EXPECT_EQ(b_calls, 0);
}
