// Threshold ranges, state evaluation, range wording, value helpers and tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/base.h"

using lib::Dict;
using lib::List;
using lib::Value;
namespace base = lib::base;

namespace {

const double inf = std::numeric_limits<double>::infinity();

TEST(Ranges, ParsedForms) {
    struct Case {
        const char* spec;
        double start, end;
        bool invert;
    };
    // A single number N means 0 to N, "~" opens the start, a missing end is infinite and "@"
    // inverts. Percent signs are dropped and blanks around numbers are allowed. "1e999:" overflows
    // to infinity, so both ends are infinite.
    const Case cases[] = {
        {"10", 0, 10, false},       {"10:", 10, inf, false},     {":", 0, inf, false},
        {"", 0, inf, false},        {"~:10", -inf, 10, false},   {"-10:0", -10, 0, false},
        {"10:20", 10, 20, false},   {"@10:20", 10, 20, true},    {"@~:20", -inf, 20, true},
        {"@", 0, inf, true},        {"90%:", 90, inf, false},    {"5:5", 5, 5, false},
        {" ~ :10", -inf, 10, false}, {"@ 10:20", 10, 20, true},  {"10 : 20", 10, 20, false},
        {"1e999:", inf, inf, false}, {"\xd9\xa3:", 3, inf, false},
        {"~:12345678901234567890123", -inf, 1.2345678901234568e22, false},
        {"+.5:1.", 0.5, 1, false},  {"-5:+5.", -5, 5, false},    {".5", 0, 0.5, false},
        {"1e3", 0, 1000, false},
    };
    for (const Case& c : cases) {
        // The result has two layers: the outer one says whether the text could be read, the inner
        // one whether there is a range at all. Both are asserted before the fields are read.
        auto r = base::detail::parse_range(Value(c.spec));
        ASSERT_TRUE(r.has_value()) << c.spec << ": " << r.error();
        ASSERT_TRUE(r->has_value()) << c.spec;
        EXPECT_EQ((*r)->start, c.start) << c.spec;
        EXPECT_EQ((*r)->end, c.end) << c.spec;
        EXPECT_EQ((*r)->invert, c.invert) << c.spec;
    }
    // "none" in any case and a missing value are no errors; they succeed with no range.
    EXPECT_FALSE(base::detail::parse_range(Value("NONE"))->has_value());
    EXPECT_FALSE(base::detail::parse_range(Value())->has_value());
    // Non-text thresholds read through their text form.
    EXPECT_EQ((*base::detail::parse_range(Value(10)))->end, 10);
    // The text form must keep enough digits, and the parser must accept its notation, for the same
    // double to come back.
    EXPECT_EQ((*base::detail::parse_range(Value(0.00001)))->end, 0.00001);
}

TEST(Ranges, MatchRange) {
    struct Case {
        Value value;
        Value spec;
        // Three outcomes in one field: inside, outside, or a failure.
        std::optional<bool> ok;  // nothing: a failure with `message`
        const char* message;
    };
    // Both ends belong to the range: 10 fits "10", and 10 and 20 both fail "@10:20". "-10" reads
    // as 0 to -10 and is refused, with bounds shown to six digits. A blank is refused before "@"
    // though allowed after it. Percent signs go wherever they stand, so "9%0" is 90. With no range
    // the value is not even read, so "abc" passes.
    const Case cases[] = {
        {15, "10", false, ""},
        {5, "10", true, ""},
        {15, "10:", true, ""},
        {15, ":", true, ""},
        {15, "~:10", false, ""},
        {15, "@10:20", false, ""},
        {15, "@~:20", false, ""},
        {15, "@", false, ""},
        {10, "10", true, ""},
        {10, "@10:20", false, ""},
        {20, "@10:20", false, ""},
        {15, "-10", {}, "Start 0 must not be greater than end -10"},
        {15, "20:10", {}, "Start 20 must not be greater than end 10"},
        {15, "1234567:1", {}, "Start 1.23457e+06 must not be greater than end 1"},
        {15, ":-1e999", {}, "Start 0 must not be greater than end -inf"},
        {15, "1,5", {}, "Range format incorrect"},
        {15, "abc", {}, "Range format incorrect"},
        {15, "inf", {}, "Range format incorrect"},
        {15, "1_000", {}, "Range format incorrect"},
        {15, "10:~", {}, "Range format incorrect"},
        {15, "~10:20", {}, "Range format incorrect"},
        {15, "@@5", {}, "Range format incorrect"},
        {15, " @10:20", {}, "Range format incorrect"},
        {15, " none", {}, "Range format incorrect"},
        {15, "1:2:3", {}, "Not using range definition correctly"},
        {15, "5.5.5", {}, "Range format incorrect"},
        {15, "1.M", {}, "Range format incorrect"},
        {"11.abc", "10", {}, "'11.abc' is not a number"},
        {Value(), "10", {}, "None is not a number"},
        {"nan", "10", {}, "'nan' is not a number"},
        {Value(lib::Bytes(std::string("x"))), "10", {}, "b'x' is not a number"},
        {"inf", "10", false, ""},
        {"90%", "89", false, ""},
        {"9%0", "90", true, ""},
        {" 7 ", "7:7", true, ""},
        {Value(lib::Bytes(std::string("12"))), "12:12", true, ""},
        {Value(lib::Bytes(std::string("\xe9"))), "10", {}, "b'\\xe9' is not a number"},
        {5, Value(), true, ""},
        {5, "none", true, ""},
        {5, "NONE", true, ""},
        {"abc", Value(), true, ""},
        {-5, "\\\\-10:10", true, ""},
        {1, "1e999:", false, ""},
    };
    for (const Case& c : cases) {
        auto r = base::match_range(c.value, c.spec);
        // The quoted form keeps the number 5 and the text "5" apart in a failure message.
        std::string label = lib::quoted_form(c.value) + " in " + lib::quoted_form(c.spec);
        // Asks whether a result is expected, not whether it is true; an expected false also takes
        // this branch.
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
            EXPECT_EQ(*r, *c.ok) << label;
        } else {
            ASSERT_FALSE(r.has_value()) << label;
            EXPECT_EQ(r.error(), c.message) << label;
        }
    }
}

TEST(Ranges, GetState) {
    // Without an operator the comparison is "ge": 15 reaches 10 but not 20, so the state is 1.
    // With "gt" a value equal to the threshold is still 0.
    EXPECT_EQ(base::get_state(15, 10, 20), 1);
    EXPECT_EQ(base::get_state(10, 10, 20, "gt"), 0);
    EXPECT_EQ(base::get_state(25, 10, 20), 2);
    EXPECT_EQ(base::get_state(25, "10", "20", "range"), 2);
    EXPECT_EQ(base::get_state(15, "10", "20", "range"), 1);
    EXPECT_EQ(base::get_state(5, "10", "20", "range"), 0);
    // The critical threshold is rated first. 5 lies within 0 to 20, so the unreadable warning
    // range is reached and gives 3; the 25 below is already critical and never gets that far.
    EXPECT_EQ(base::get_state(5, "x", "20", "range"), 3);
    EXPECT_EQ(base::get_state(25, "x", "20", "range"), 2);
    // With a plain comparison an unreadable threshold throws instead of giving 3, but again only
    // when the critical one has not decided already.
    EXPECT_THROW(base::get_state(5, "x", 20, "ge"), lib::ValueError);
    EXPECT_EQ(base::get_state(25, "x", 20, "ge"), 2);
    // "none" and percent signs mean something only in ranges; a plain comparison needs a number.
    EXPECT_THROW(base::get_state(5, "none", 20, "ge"), lib::ValueError);
    EXPECT_THROW(base::get_state(5, "90%", Value(), "ge"), lib::ValueError);
    EXPECT_EQ(base::get_state(5, Value(), Value(), "ge"), 0);
    // A value that is no number gives 3, as does an unknown operator. Operator names must match in
    // case, so "GE" is unknown.
    EXPECT_EQ(base::get_state("abc", 10, 20), 3);
    EXPECT_EQ(base::get_state(Value(), 10, 20), 3);
    EXPECT_EQ(base::get_state(5, 10, 20, "between"), 3);
    EXPECT_EQ(base::get_state(5, 10, 20, "GE"), 3);
    EXPECT_EQ(base::get_state(25, " 20 ", Value()), 1);
    // Plain thresholds accept "1_0" as 10, while a range refuses "1_000".
    EXPECT_EQ(base::get_state(10, "1_0", Value(), "eq"), 1);
    // Not-a-number differs from every value, so "ne" is met and "ge" is not.
    EXPECT_EQ(base::get_state(10, "nan", Value(), "ne"), 1);
    EXPECT_EQ(base::get_state(10, "nan", Value(), "ge"), 0);
    // Sizes per second as the size trend check rates them.
    EXPECT_EQ(base::get_state(2097152, "~:1048576", "~:10485760", "range"), 1);
    // -2097152 lies below the warning start of -1048576, so the state is 1. The critical range is
    // open downwards, so a shrinking size can't become critical.
    EXPECT_EQ(base::get_state(-2097152, "-1048576:1048576", "~:10485760", "range"), 1);
}

// Ranges are remembered per text; threads that rate values against more
// texts than are remembered each get the right state (a data race on the
// remembered ranges would show only in a build with -fsanitize=thread).
TEST(Ranges, FromSeveralThreadsAtOnce) {
    // One counter per thread, so that the test itself shares no data. The vector has its full size
    // before the first thread starts, which keeps the references valid.
    std::vector<int> wrong(8);
    std::vector<std::thread> threads;
    for (int& bad : wrong)
        threads.emplace_back([&bad] {
            // Each k lies on the end of its own range 0 to k and must give 0. Were the range of
            // another text used, say 0 to 5 for k = 12, the state would be 2 and the counter would
            // rise.
            for (int round = 0; round < 200; ++round)
                for (int k = 1; k <= 12; ++k) bad += base::get_state(k, Value(), std::to_string(k), "range") != 0;
        });
    // The counters may be read only after all threads have ended.
    for (std::thread& t : threads) t.join();
    for (int bad : wrong) EXPECT_EQ(bad, 0);
}

TEST(RangeWording, ViewsValuesAndFormatters) {
    using O = base::Range2TxtOptions;
    // Folds success and failure into one string, so that each case below is a single comparison.
    auto txt = [](const Value& spec, const O& o = {}) {
        auto r = base::range2txt(spec, o);
        return r ? *r : "ERR " + r.error();
    };
    // The default view words the condition that raises the alert, hence "not in". The "ok" view
    // turns the wording round, and so does "@"; both together cancel out.
    EXPECT_EQ(txt("10"), "not in (0..10)");
    EXPECT_EQ(txt("10", {.view = "ok"}), "in (0..10)");
    EXPECT_EQ(txt("~:10"), "not in (-inf..10)");
    EXPECT_EQ(txt("10:"), "not in (10..inf)");
    EXPECT_EQ(txt("@"), "in (0..inf)");
    EXPECT_EQ(txt("10:20", {.value = 15, .value_name = "age"}), "age=15 not in (10..20)");
    EXPECT_EQ(txt("@10:20", {.value = 15, .value_name = "age"}), "age=15 in (10..20)");
    EXPECT_EQ(txt("10:20", {.value = 15, .value_name = "age", .view = "ok"}), "age=15 in (10..20)");
    EXPECT_EQ(txt("@10:20", {.value = 15, .value_name = "age", .view = "ok"}), "age=15 not in (10..20)");
    EXPECT_EQ(txt("10", {.value = 2.5}), "value=2.5 not in (0..10)");
    // The value is read as match_range reads it: the percent sign goes, and "11.abc" gives the
    // same error.
    EXPECT_EQ(txt("10", {.value = "90%"}), "value=90 not in (0..10)");
    EXPECT_EQ(txt("10", {.value = "inf"}), "value=inf not in (0..10)");
    EXPECT_EQ(txt("10:20", {.value = "11.abc"}), "ERR '11.abc' is not a number");
    // Whole bounds are written without decimals, in full digits even at 1e20, and minus zero loses
    // its sign.
    EXPECT_EQ(txt("10.0:20.00"), "not in (10..20)");
    EXPECT_EQ(txt("1e20"), "not in (0..100000000000000000000)");
    EXPECT_EQ(txt("0.5:1.5"), "not in (0.5..1.5)");
    EXPECT_EQ(txt("-0:5"), "not in (0..5)");
    EXPECT_EQ(txt("1,5"), "ERR Range format incorrect");
    // The literal holds one backslash, which is refused; the range with two backslashes in the
    // match_range cases is accepted.
    EXPECT_EQ(txt("\\-10:10"), "ERR Range format incorrect");
    EXPECT_EQ(txt(Value(), {.value = 11, .value_name = "age"}), "");
    EXPECT_EQ(txt("None"), "");
    EXPECT_EQ(txt("10", {.view = "warn"}), "ERR Unknown view 'warn'");
    // The view is checked before the threshold, so a wrong one is reported even where the text
    // would be empty.
    EXPECT_EQ(txt(Value(), {.view = "warn"}), "ERR Unknown view 'warn'");

    // A formatter sees the omitted start as the integer 0 and never the infinities.
    std::vector<std::string> seen;
    // Records what the formatter gets, so that the order and the types of its arguments can be
    // checked too.
    base::BoundFormatter per_second = [&](const Value& v) {
        seen.push_back(lib::text_form(v));
        return lib::text_form(v) + "B/s";
    };
    EXPECT_EQ(txt("1048576", {.value = 2097152, .fmt = per_second}),
              "value=2097152.0B/s not in (0B/s..1048576.0B/s)");
    // The calls come in the order start, end, value. The integer 2097152 arrives as a float, as
    // does a bound that was written out.
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1048576.0", "2097152.0"}));
    EXPECT_EQ(txt("~:10", {.fmt = per_second}), "not in (-inf..10.0B/s)");
    // A formatter that returns an empty text falls back to the default wording for each number.
    base::BoundFormatter nothing = [](const Value&) { return std::string(); };
    EXPECT_EQ(txt("2.5:10", {.value = 3, .fmt = nothing}), txt("2.5:10", {.value = 3}));
}

TEST(TimeThresholds, Resolve) {
    struct Case {
        Value threshold;
        Value total;
        const char* out;
    };
    // Thresholds end up in days, and the total is in seconds: 10% of 7776000 is 777600 s, divided
    // by 86400 gives "9:". Likewise 90m is 5400 s, or 0.0625 days. Case matters for "m" and "M",
    // minutes and 30 days, but not for "d" and "D". Numbers keep six digits. Forms that are not
    // recognised, such as "+3d" or "abc%", come back unchanged.
    const Case cases[] = {
        {"14:", 7776000, "14:"},   {"10%", 7776000, "9:"},       {"12h", 7776000, "0.5:"},
        {"@5:10", 7776000, "@5:10"}, {"3d", 0, "3:"},            {"3D", 0, "3:"},
        {"2W", 0, "14:"},          {"1M", 0, "30:"},             {"1Y", 0, "365:"},
        {"90m", 0, "0.0625:"},     {"1.5d", 0, "1.5:"},          {"45s", 0, "0.000520833:"},
        {" 10% ", 7776000, "9:"},  {"10 %", 7776000, "9:"},      {"-10%", 7776000, "-9:"},
        {"0.001%", 86400, "1e-05:"}, {"100%", 1000000000000LL, "1.15741e+07:"},
        {"abc%", 1, "abc%"},       {"%", 1, "%"},                {"inf%", 1, "inf:"},
        {"", 1, ""},               {"   ", 1, ""},               {Value(), 1, "None"},
        {"+3d", 1, "+3d"},         {".5d", 1, ".5d"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::resolve_time_threshold(c.threshold, c.total), c.out) << c.out;
    // A percentage can't be worked out without a total, so a missing one throws.
    EXPECT_THROW(base::resolve_time_threshold("10%", Value()), lib::TypeError);
}

TEST(ValueHelpers, GuessTypeCastAndBooleans) {
    // Text is tried as an integer, then as a float, and otherwise stays text. With "sqlite" the
    // name of the column type comes back instead of the value.
    EXPECT_EQ(base::guess_type("1"), Value(1));
    EXPECT_EQ(base::guess_type("1", "sqlite"), Value("integer"));
    EXPECT_TRUE(base::guess_type("1.0").is_float());
    EXPECT_EQ(base::guess_type("1.0", "sqlite"), Value("real"));
    EXPECT_EQ(base::guess_type("abc"), Value("abc"));
    EXPECT_EQ(base::guess_type("abc", "sqlite"), Value("text"));
    EXPECT_TRUE(base::guess_type(Value()).is_none());
    EXPECT_EQ(base::guess_type(Value(), "sqlite"), Value("text"));
    EXPECT_EQ(base::guess_type(" 7 "), Value(7));
    EXPECT_TRUE(std::isnan(base::guess_type("nan").as_float()));
    // A value that is already a number is cast to an integer: 1.5 loses its fraction and true
    // becomes 1. Infinity has no integer and throws.
    EXPECT_EQ(base::guess_type(1.5), Value(1));
    EXPECT_TRUE(base::guess_type(true).is_int());
    EXPECT_THROW(base::guess_type(inf), lib::OverflowError);

    EXPECT_TRUE(base::is_numeric(53.4));
    EXPECT_TRUE(base::is_numeric(true));
    // The type decides, not the content, so a text made of digits is not numeric.
    EXPECT_FALSE(base::is_numeric("53.4"));
    EXPECT_FALSE(base::is_numeric(Value()));

    EXPECT_EQ(base::smartcast("3.14"), Value(3.14));
    // Whatever can be read as a number becomes a float, integers too; the rest becomes its text
    // form.
    EXPECT_TRUE(base::smartcast(42).is_float());
    EXPECT_EQ(base::smartcast("hello"), Value("hello"));
    EXPECT_EQ(base::smartcast(Value()), Value("None"));
    EXPECT_TRUE(std::isinf(base::smartcast("inf").as_float()));

    // Only the empty text and "false" in any case are false. Blanks are not trimmed, so " false"
    // is true, and so is "0".
    for (const char* f : {"", "false", "FalSE"}) EXPECT_FALSE(base::str2bool(f)) << f;
    for (const char* t : {"true", "0", "1", " false"}) EXPECT_TRUE(base::str2bool(t)) << t;
    EXPECT_FALSE(base::str2bool(Value()));
    EXPECT_FALSE(base::str2bool(0));
    // The integer 0 is false, but another integer is not taken for true; it throws.
    EXPECT_THROW(base::str2bool(1), lib::TypeError);
}

TEST(ValueHelpers, LookupSortAndSums) {
    List people{Value(Dict{{"name", "a"}, {"age", 10}}), Value(Dict{{"name", "b"}, {"age", 5}}),
                Value(Dict{{"name", "c"}, {"age", 7}})};
    auto [i, found] = base::lookup_lod(people, "name", "c");
    EXPECT_EQ(i, 2);
    // The pointer leads into the list itself, not to a copy, so it is valid only as long as the
    // list is unchanged.
    EXPECT_EQ(found, &people[2].as_dict());
    EXPECT_EQ(base::lookup_lod(people, "name", "d").first, -1);
    // An entry that is no mapping is skipped but still counts for the index. The float 10.0 finds
    // the integer 10.
    EXPECT_EQ(base::lookup_lod(List{"text", people[0]}, "age", 10.0).first, 1);

    // Builds the list of key and value tuples that sort returns for a mapping.
    auto pairs = [](std::initializer_list<std::pair<const char*, int>> ps) {
        List out;
        for (auto [k, v] : ps) out.push_back(Value(lib::Tuple{{Value(k), Value(v)}}));
        return Value(out);
    };
    // A mapping is sorted by value, largest first unless the second argument is false. The third
    // argument sorts by key without regard to case: by bytes "a" would come before "B" here.
    EXPECT_EQ(base::sort(Value(Dict{{"a", 2}, {"b", 1}})), pairs({{"a", 2}, {"b", 1}}));
    EXPECT_EQ(base::sort(Value(Dict{{"a", 2}, {"b", 1}}), false), pairs({{"b", 1}, {"a", 2}}));
    EXPECT_EQ(base::sort(Value(Dict{{"a", 2}, {"B", 1}}), true, true), pairs({{"B", 1}, {"a", 2}}));
    EXPECT_EQ(base::sort(Value(List{3, 1, 2})), Value(List{3, 2, 1}));
    EXPECT_EQ(base::sort(Value("cab")), Value("cab"));
    // Entries with equal values keep their first order in both directions; sorting upwards and
    // then reversing would give c, b, a.
    for (bool rev : {true, false})
        EXPECT_EQ(base::sort(Value(Dict{{"a", 1}, {"b", 1}, {"c", 1}}), rev), pairs({{"a", 1}, {"b", 1}, {"c", 1}}));
    EXPECT_THROW(base::sort(Value(List{1, "a"})), lib::TypeError);

    // An integer and a float compare exactly, also beyond 2^53 where the
    // integer has no double of its own.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    // As a double, 2^53 + 1 would round to this very number, so comparing through double would
    // call the two equal.
    const double near = 9007199254740992.0;  // 2^53
    EXPECT_EQ(base::lookup_lod(List{Value(Dict{{"n", big}})}, "n", near).first, -1);
    EXPECT_EQ(base::lookup_lod(List{Value(Dict{{"n", big - 1}})}, "n", near).first, 0);
    // The larger integer stands first in the input and the float stands first in the next input
    // downwards, so a false tie would leave the order as it was and be noticed.
    Value up = base::sort(Value(List{big, near}), false);
    EXPECT_TRUE(up.as_list()[0].is_float());
    Value down = base::sort(Value(List{near, big}));
    EXPECT_TRUE(down.as_list()[0].is_int());
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The float 2^63 is one above the largest integer. Casting it to an integer for the comparison
    // would overflow, so this pair checks the edge of the range.
    EXPECT_TRUE(base::sort(Value(List{9223372036854775808.0, max}), false).as_list()[0].is_int());  // 2^63
    EXPECT_TRUE(base::sort(Value(List{std::numeric_limits<std::int64_t>::min() + 1, -9223372036854775808.0}), false)
                    .as_list()[0]
                    .is_float());
    EXPECT_FALSE(Value(big) == Value(near));
    EXPECT_TRUE(Value(big - 1) == Value(near));
    EXPECT_TRUE(Value(max) == Value(max));
    EXPECT_FALSE(Value(1) == Value(std::nan("")));
    EXPECT_TRUE(Value(3) == Value(3.0) && Value(true) == Value(1.0));

    // Numbers under the same key are added, 100 + 50 = 150; keys found in one mapping only are
    // kept, and the text under "uuid" is left out.
    Dict d = base::sum_dict(Dict{{"in", 100}, {"out", 10}}, Dict{{"in", 50}, {"error", 5}, {"uuid", "1234-xyz"}});
    EXPECT_EQ(d, (Dict{{"in", 150}, {"out", 10}, {"error", 5}}));
    // Keys keep the order in which they first appear.
    EXPECT_EQ(d.begin()->first, "in");
    Dict l = base::sum_lod(List{Value(Dict{{"in", 1}}), Value(Dict{{"in", 2.5}})});
    EXPECT_EQ(l.at("in"), Value(3.5));
    EXPECT_TRUE(base::sum_lod(List{}).empty());
    // An entry that is no mapping throws here, whereas lookup_lod skips it.
    EXPECT_THROW(base::sum_lod(List{1}), lib::TypeError);
}

TEST(Tables, Layouts) {
    std::vector<Dict> people{Dict{{"name", "Bob"}, {"age", 25}}, Dict{{"name", "Alice"}, {"age", 30}},
                             Dict{{"name", "Carol"}, {"age", 41}}};
    // Sorting comes before the cut: by age downwards Carol (41) and Alice (30) stay, and Bob is
    // counted in the last line.
    EXPECT_EQ(base::get_table(people, {"name", "age"},
                              {.header = {"Name", "Age"}, .sort_by_key = "age", .sort_order_reverse = true,
                               .max_rows = 2}),
              "Name  ! Age\n------+----\nCarol ! 41 \nAlice ! 30 \n... and 1 more row.\n");
    EXPECT_EQ(base::get_table({people[0], people[1]}, {"name", "age"}), "Bob   ! 25\nAlice ! 30\n");
    // Without rows there is no table, not even a header.
    EXPECT_EQ(base::get_table({}, {"name"}, {.header = {"Name"}}), "");

    std::vector<Dict> alice{Dict{{"name", "Alice"}}};
    EXPECT_EQ(base::get_table(alice, {"name", "age"}, {.missing = "--"}), "Alice ! --\n");
    // A column missing from a row gives a message in place of the table, unless a text for missing
    // cells is set.
    EXPECT_EQ(base::get_table(alice, {"name", "age"}), "Unknown column \"age\"");
    EXPECT_EQ(base::get_table(alice, {"name", "age"}, {.header = {"Name"}}), "Unknown column \"age\"");

    // A "-" counts as an empty cell, so the age column goes, together with its header.
    std::vector<Dict> dashes{Dict{{"name", "Alice"}, {"age", "-"}}, Dict{{"name", "Bob"}, {"age", "-"}}};
    EXPECT_EQ(base::get_table(dashes, {"name", "age"}, {.header = {"Name", "Age"}, .hide_empty = true}),
              "Name \n-----\nAlice\nBob  \n");
    // A kept column that the header does not reach is reported, as without hiding.
    EXPECT_EQ(base::get_table(dashes, {"age", "name"}, {.header = {"Age"}, .hide_empty = true}),
              "Unknown column \"name\"");
    // A column that no row carries is hidden instead of reported.
    EXPECT_EQ(base::get_table(alice, {"name", "age"}, {.hide_empty = true}), "Alice\n");

    std::vector<Dict> letters{Dict{{"n", "a"}}, Dict{{"n", "b"}}, Dict{{"n", "c"}}};
    // The ending "s" is added to the label for more than one row.
    EXPECT_EQ(base::get_table(letters, {"n"}, {.max_rows = 1, .max_rows_label = "finding"}),
              "a\n... and 2 more findings.\n");
    // A limit of 0 still counts the rows but shows none of them.
    EXPECT_EQ(base::get_table(letters, {"n"}, {.max_rows = 0, .max_rows_label = "finding"}),
              "... and 3 more findings.\n");
    // A limit equal to the number of rows cuts nothing and adds no sentence.
    EXPECT_EQ(base::get_table(letters, {"n"}, {.max_rows = 3}), "a\nb\nc\n");
    // The suffix holds the singular and the plural ending: one row left gives "entr" + "y".
    EXPECT_EQ(base::get_table(letters, {"n"}, {.max_rows = 2, .max_rows_label = "entr", .max_rows_suffix = "y,ies"}),
              "a\nb\n... and 1 more entry.\n");

    // Cells are trimmed and escaped before they are measured, so the first column is 12 wide, the
    // length of "&lt;unknown>".
    std::vector<Dict> cells{Dict{{"v", "<unknown>"}, {"w", "  x  "}}, Dict{{"v", "a < b"}, {"w", 2.5}}};
    EXPECT_EQ(base::get_table(cells, {"v", "w"}, {.header = {"V", "W"}}),
              "V            ! W  \n-------------+----\n&lt;unknown> ! x  \na < b        ! 2.5\n");
    EXPECT_EQ(base::get_table({Dict{{"w", "  x  "}}}, {"w"}, {.strip = false}), "  x  \n");
    // With no columns each row is still written, as an empty line.
    EXPECT_EQ(base::get_table(letters, {}), "\n\n\n");
    // An unknown sort key throws, while an unknown display column only gives a message.
    EXPECT_THROW(base::get_table(letters, {"n"}, {.sort_by_key = "x"}), lib::KeyError);
    // Also with one row, where there is nothing to compare.
    EXPECT_THROW(base::get_table({Dict{{"n", "a"}}}, {"n"}, {.sort_by_key = "x"}), lib::KeyError);
}

// The table of cell texts is the table of the same rows as mappings, byte
// for byte: stripping (or not), tag escaping before widths, widths in code
// points, the header, the cut and its sentence.
TEST(Tables, FromCellTexts) {
    // The cells lie row by row in one flat list, three to a row, so row r starts at index 3 * r.
    const std::vector<std::string_view> cells{"  /var/log/<b>.log ", "1.0KiB/s", "[OK]",      // row 1
                                              "caf\xc3\xa9.log",     "-2.5B/s",  "[WARNING]",  // row 2
                                              "<unknown>",             "",         " x "};
    std::vector<Dict> dicts;
    // Builds the same rows as mappings, which serve as the reference for the overload that takes
    // cell texts.
    for (std::size_t r = 0; r < cells.size() / 3; ++r)
        dicts.push_back(Dict{{"f", std::string(cells[3 * r])}, {"g", std::string(cells[3 * r + 1])},
                             {"s", std::string(cells[3 * r + 2])}});
    const std::vector<std::string> cols{"f", "g", "s"};
    const std::vector<base::TableOptions> options{
        {.header = {"File", "Growth", " State "}},
        {.header = {"File", "Growth", " State "}, .strip = false},
        {},
        {.header = {"<i>", "G", "S"}, .max_rows = 2, .max_rows_label = "file"},
        {.max_rows = 0},
    };
    // The column names only pick cells out of the mappings; the flat form has none and goes by
    // position.
    for (const base::TableOptions& o : options)
        EXPECT_EQ(base::get_table(cells, 3, o), base::get_table(dicts, cols, o)) << o.header.size();
    EXPECT_EQ(base::get_table(std::span<const std::string_view>(), 3, {.header = {"a", "b", "c"}}), "");
    // Only the rows that are shown set the widths: the last column stays 5 wide although
    // "[WARNING]" in a cut row needs 9.
    EXPECT_EQ(base::get_table(cells, 3, {.header = {"File", "Growth", "State"}, .max_rows = 1}),
              "File                ! Growth   ! State\n"
              "--------------------+----------+------\n"
              "/var/log/&lt;b>.log ! 1.0KiB/s ! [OK] \n"
              "... and 2 more rows.\n");
    // Nine cells don't divide into rows of two, and zero columns make no rows at all. The header
    // must have one text per column.
    EXPECT_THROW(base::get_table(cells, 2), lib::ValueError);
    EXPECT_THROW(base::get_table(cells, 0), lib::ValueError);
    EXPECT_THROW(base::get_table(cells, 3, {.header = {"File"}}), lib::ValueError);
    // The flat form has no column names to sort by, and it refuses hide_empty as well, rather than
    // ignoring these options.
    EXPECT_THROW(base::get_table(cells, 3, {.sort_by_key = "f"}), lib::ValueError);
    EXPECT_THROW(base::get_table(cells, 3, {.hide_empty = true}), lib::ValueError);
}

}  // namespace
