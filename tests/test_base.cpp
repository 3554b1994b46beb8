// The run-ending operations, state words and performance-data items.
#include <gtest/gtest.h>

#include "lib/base.h"

using lib::Value;
namespace base = lib::base;

namespace {

struct Captured {
    std::string out;
    int state = -1;
};

// Runs fn the way a check's main runs, capturing what it writes.
template <class F>
Captured capture(F fn) {
    Captured c;
    base::set_output_sink([&](std::string_view s) { c.out += s; });
    // run_main turns the end of a run, and also an exception nobody caught, into a state. So
    // control comes back here and the sink, which refers to the local c, is reset.
    c.state = base::run_main(fn);
    base::set_output_sink(nullptr);
    return c;
}

TEST(Oao, MessageRules) {
    struct Case {
        std::string msg;
        base::OaoOptions opts;
        std::string out;
        int state;
    };
    // always_ok turns state 1 into 0 and marks the end of the first line, unless the message is
    // blank. "\r\n" and "\r" become "\n". A "|" in the message becomes "!", because the first "|"
    // of the output opens the performance data; inside the performance data it stays. Performance
    // data made of blanks still leaves the "|", as in "m|".
    const Case cases[] = {
        {"Load ok | fine", {}, "Load ok ! fine\n", 0},
        {"a\r\nb\rc", {.state = 1, .perfdata = "x=1;2;3 ", .always_ok = true}, "a (always ok)\nb\nc|x=1;2;3\n", 0},
        {"   ", {.always_ok = true}, "\n", 0},
        {"", {}, "\n", 0},
        {"<unknown> is <= 10 & <b>", {}, "&lt;unknown> is <= 10 & &lt;b>\n", 0},
        {"token=abc123 found!", {.state = 2}, "token=****** found!\n", 2},
        {"m", {.perfdata = "   "}, "m|\n", 0},
        {"m", {.state = 1, .perfdata = "a=1", .no_perfdata = true}, "m\n", 1},
        {"m", {.perfdata = "p=1|q=2"}, "m|p=1|q=2\n", 0},
    };
    for (const Case& c : cases) {
        // oao ends the run with the state, so the expected state is what run_main reports and not
        // a return value.
        auto r = capture([&] { base::oao(c.msg, c.opts); });
        EXPECT_EQ(r.out, c.out) << c.msg;
        EXPECT_EQ(r.state, c.state) << c.msg;
    }
}

TEST(Coe, SuccessReturnsFailureEnds) {
    auto ok = capture([] {
        // On success coe hands out the value and the run goes on.
        int v = base::coe(lib::Result<int>(42));
        base::oao(std::to_string(v));
    });
    EXPECT_EQ(ok.out, "42\n");
    auto failed = capture([] { base::coe(lib::Result<int>(lib::fail("Cannot open | x password=s3cret")), 2); });
    // "|" as "!": what follows a "|" would be read as performance data.
    EXPECT_EQ(failed.out, "Cannot open ! x password=******\n");
    EXPECT_EQ(failed.state, 2);
    // Without a second argument a failure ends the run with state 3. Result<void> takes the same
    // path, though it has no value to hand out.
    auto unknown = capture([] { base::coe(lib::Result<void>(lib::fail("msg"))); });
    EXPECT_EQ(unknown.state, 3);
}

TEST(Cu, MessageAndTrace) {
    // No message prints nothing, whereas an empty message still prints the two line ends.
    EXPECT_EQ(capture([] { base::cu(); }).out, "");
    EXPECT_EQ(capture([] { base::cu(); }).state, 3);
    EXPECT_EQ(capture([] { base::cu(""); }).out, "\n\n");
    EXPECT_EQ(capture([] { base::cu("Unable to connect <db>|x"); }).out, "Unable to connect 'db'!x\n\n");

    // Called while an exception is being handled, cu finds it by itself and adds its trace, with a
    // note behind the stripped message. Trace and message go through the same replacements:
    // "<value>" becomes 'value', "|" becomes "!" and the token is masked. The middle of the trace
    // is not fixed, so only its beginning and end are compared.
    auto traced = capture([] {
        try {
            throw lib::ValueError("bad <value>|a token=xyz");
        } catch (const lib::ValueError&) {
            base::cu("  x|y  ");
        }
    });
    const std::string head = "x!y (Traceback for debugging purposes attached)\n\n";
    ASSERT_EQ(traced.out.substr(0, head.size()), head);
    const std::string tail = "ValueError: bad 'value'!a token=******\n\n";
    // Must be fatal, because the subtraction below would wrap around if the output were shorter
    // than tail.
    ASSERT_GE(traced.out.size(), tail.size());
    EXPECT_EQ(traced.out.substr(traced.out.size() - tail.size()), tail) << traced.out;
    EXPECT_EQ(traced.out.find('<'), std::string::npos);
    EXPECT_EQ(traced.out.find('|'), std::string::npos) << traced.out;
    EXPECT_EQ(traced.state, 3);

    auto untraced = capture([] {
        try {
            throw lib::ValueError("v");
        } catch (const lib::ValueError&) {
            // With false as the second argument the trace is left out, although an exception is
            // being handled.
            base::cu("x", false);
        }
    });
    EXPECT_EQ(untraced.out, "x\n\n");
}

TEST(Cu, CatchAllPrintsTraceOfAnUnexpectedError) {
    auto r = capture([] { throw lib::KeyError("'missing'"); });
    EXPECT_EQ(r.state, 3);
    EXPECT_EQ(r.out.rfind("Traceback (most recent call last):\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("KeyError: 'missing'\n\n"), std::string::npos) << r.out;
}

TEST(RunEnd, PassesHandlersUnchanged) {
    // A run-end request from deep inside is never turned into another result,
    // and scopes unwind on the way out.
    bool unwound = false;
    auto r = capture([&] {
        // The destructor sets the flag only if the stack is unwound; ending the process inside oao
        // would skip it.
        struct Guard {
            bool& flag;
            ~Guard() { flag = true; }
        } guard{unwound};
        base::oao("done", {.state = 2, .always_ok = false});
    });
    EXPECT_EQ(r.state, 2);
    EXPECT_TRUE(unwound);
}

TEST(ProgramEntry, StartUpErrorGivesExitCodeOne) {
    std::string err;
    base::set_error_sink([&](std::string_view s) { err += s; });
    // Static, so that the lambda can use it without a capture; the same holds for first below.
    static bool ran = false;
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    // The start-up steps come before the run. If one throws, the run is not called, the error goes
    // to the error sink and the exit code is 1.
    int code = base::program_entry(1, argv, {base::init, [] { throw lib::LookupError("no such table"); }},
                                   [](std::vector<std::string>) {
                                       ran = true;
                                       return 0;
                                   });
    base::set_error_sink(nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("LookupError: no such table\n"), std::string::npos) << err;

    // Otherwise the run gets the command line with the executable's real path first.
    static std::string first;
    code = base::program_entry(1, argv, {base::init}, [](std::vector<std::string> a) {
        first = a.at(0);
        return 7;
    });
    EXPECT_EQ(code, 7);
    // The run sees an absolute path in place of the "prog" that was passed in argv.
    EXPECT_EQ(first.front(), '/');
    EXPECT_NE(first, "prog");
}

TEST(States, WordsAndWorst) {
    EXPECT_EQ(base::state2str(2), "[CRITICAL]");
    EXPECT_EQ(base::state2str(0), "");
    // State 0 gives an empty text by default, so that an OK item adds no word to a message;
    // empty_ok = false asks for the word.
    EXPECT_EQ(base::state2str(0, {.empty_ok = false}), "[OK]");
    EXPECT_EQ(base::state2str(0, {.empty_ok = false, .suffix = " "}), "[OK] ");
    EXPECT_EQ(base::state2str(0, {.empty_ok = false, .prefix = " (", .suffix = ")"}), " ([OK])");
    EXPECT_EQ(base::state2str("1"), "[WARNING]");
    // A number that is no state comes back as its digits, while a text that is no number throws.
    EXPECT_EQ(base::state2str(7), "7");
    EXPECT_THROW(base::state2str("x"), lib::ValueError);

    // strict is the result with false as the second argument, empty for an unknown word. lenient
    // is the result without it, where an unknown word counts as 3.
    struct S {
        Value in;
        std::optional<int> strict;
        int lenient;
    };
    // "warn" is enough as a beginning, in any letter case: "Warnung" is 1, but "war" is too short.
    // "ok" is not, so "okidoki" is unknown.
    const S words[] = {{"ok", 0, 0},       {"okidoki", {}, 3}, {"war", {}, 3},    {"gobbledygook", {}, 3},
                       {"warn", 1, 1},     {"Warnung", 1, 1},  {"CrITical", 2, 2}, {"UNKNOWN", 3, 3},
                       {Value(), {}, 3}};
    for (const S& s : words) {
        EXPECT_EQ(base::str2state(s.in, false), s.strict) << lib::text_form(s.in);
        EXPECT_EQ(base::str2state(s.in), s.lenient) << lib::text_form(s.in);
    }

    // The order of severity is 0, 3, 1, 2 and not the numeric one: 3 yields to both 1 and 2.
    // Values outside 0 to 3 do not count, so 5 and -1 give 0, as does calling it without
    // arguments.
    EXPECT_EQ(base::get_worst(), 0);
    EXPECT_EQ(base::get_worst(0, 1), 1);
    EXPECT_EQ(base::get_worst(3, 2), 2);
    EXPECT_EQ(base::get_worst(0, 3), 3);
    EXPECT_EQ(base::get_worst(1, 3), 1);
    EXPECT_EQ(base::get_worst(5, -1), 0);
    EXPECT_EQ(base::get_worst("2"), 2);
}

TEST(Perfdata, Items) {
    using O = base::PerfdataOptions;
    // Every item ends with a blank so that items can simply be strung together. Missing fields at
    // the end vanish with their semicolons, but one before a given field stays as an empty place:
    // max alone gives "5;;;;100".
    EXPECT_EQ(base::get_perfdata("load1", 0.42, O{.uom = "", .warn = 1.0, .crit = 5.0, .min = 0, .max = 10}),
              "'load1'=0.42;1.0;5.0;0;10 ");
    // A missing value gives no item at all, while the value 0 further down gives one.
    EXPECT_EQ(base::get_perfdata("load1", Value(), O{.warn = 1}), "");
    EXPECT_EQ(base::get_perfdata("x", 5), "'x'=5 ");
    EXPECT_EQ(base::get_perfdata("x", 5, O{.uom = "B", .crit = 10}), "'x'=5B;;10 ");
    EXPECT_EQ(base::get_perfdata("x", 5, O{.max = 100}), "'x'=5;;;;100 ");
    EXPECT_EQ(base::get_perfdata("x", 0), "'x'=0 ");
    // Quote and equals sign delimit the label, so inside it the quote is dropped and "=" becomes
    // "_".
    EXPECT_EQ(base::get_perfdata("it's=1", 1), "'its_1'=1 ");
    EXPECT_EQ(base::get_perfdata("a b", 1), "'a b'=1 ");
    // An empty text as a threshold counts as not given.
    EXPECT_EQ(base::get_perfdata("x", 1, O{.warn = ""}), "'x'=1 ");
    EXPECT_EQ(base::get_perfdata("x", 3.0), "'x'=3.0 ");
    EXPECT_EQ(base::get_perfdata("growth", 1, O{.uom = "B", .warn = "~:1048576", .crit = "~:10485760"}),
              "'growth'=1B;~:1048576;~:10485760 ");
}

TEST(EscapeTagStart, OnlyTagLikeTexts) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A "<" is escaped in two cases: one word and ">" follow directly, or a word, white space and
    // a word with "=" follow and a ">" comes somewhere later. So "<b>" and "<a href=x>" change,
    // but "<a b>", "<br/>" and "<= 10" do not. In the three-line cases the ">" of "<c>" closes
    // both earlier tags; without any ">" nothing changes.
    const Case cases[] = {
        {"a <b> <a href=x> <a b> <br/> <>", "a &lt;b> &lt;a href=x> <a b> <br/> <>"},
        {"<1> <a b=1 c=2> < 5.3.2 <= 10", "&lt;1> &lt;a b=1 c=2> < 5.3.2 <= 10"},
        {"&lt;b>", "&lt;b>"},
        // The ">" that closes "<a b=" may lie far away, past other "<".
        {"<a b=<a b=x> <a b=", "&lt;a b=&lt;a b=x> <a b="},
        {"<a b=1\n<a b=2\n<a b=3", "<a b=1\n<a b=2\n<a b=3"},
        {"<a b=1\n<a b=2\n<c>", "&lt;a b=1\n&lt;a b=2\n&lt;c>"},
        {"<a b=>", "&lt;a b=>"},
        {"<ab<a>", "<ab&lt;a>"},
        {"<a\xc2\xa0"
         "b=1>",
         "&lt;a\xc2\xa0"
         "b=1>"},                                            // white space beyond ASCII
        {"<\xd9\xa3>", "&lt;\xd9\xa3>"},                     // a digit beyond ASCII
        {"<a b=\xff> <a b=x\xff", "<a b=\xff> <a b=x\xff"},  // a byte that is no UTF-8 ends the tag
        {"<a\xff>", "<a\xff>"},
        // After such a byte each later "<a b=" is decided on its own run.
        {"<a b=\xff<a b=\xff <a b=x <a b=y>", "<a b=\xff<a b=\xff &lt;a b=x &lt;a b=y>"},
        // A stray continuation byte right after "=" ends the tag as well.
        {"<a b=\x80> <a b=\xc3\xa9>", "<a b=\x80> &lt;a b=\xc3\xa9>"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::detail::escape_tag_start(c.in), c.out) << c.in;
}

}  // namespace
