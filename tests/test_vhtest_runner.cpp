// The testcase runner: shell word splitting, test names, run() against real
// child processes with a recording test, the attach operations, and the
// GoogleTest binding (tests/support/vhtest_gtest.h), whose attached
// testcases below run as tests of their own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base.h"
#include "lib/vhtest.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vhtest_gtest.h"

namespace fs = std::filesystem;
using lib::vhtest::Testcase;
using lib::vhtest::TestInstance;

namespace {

// ---- Testcases attached at load time: each is a test of its own --------

testsupport::GtestTestClass& dummy_cases() {
    // A function-local static is built on the first call, so the object exists by the time the
    // namespace-scope initializer below asks for it, and each later call returns the same object.
    static testsupport::GtestTestClass cases("DummyCases", {{"check", testsupport::check_path("dummy")}});
    return cases;
}

// Must stand above dummy_cases_attached: namespace-scope variables of one source file are
// initialized from top to bottom, and attaching reads this list. The quoted message with two
// spaces reaches the program as one word; unquoted, it would be split into three.
const std::vector<Testcase> kDummyCases = {
    {.id = "ok-default", .test = "stdout/ignored,,0", .assert_retc = 0},
    {.id = "warn with message",
     .test = "x",
     .params = "--state warn --message 'Disk  almost full'",
     .assert_retc = 1,
     .assert_in = {"Disk  almost full"},
     .assert_not_in = {"CRIT"},
     .assert_regex = R"(almost\s+full)"},
    {.id = "crit_perfdata_",
     .test = "",
     .params = R"(--state crit --message "a \"quoted\" word" --perfdata "'load'=3;1;2")",
     .assert_retc = 2,
     .assert_in = {"a \"quoted\" word|'load'=3;1;2"}},
};

// GoogleTest needs its tests registered before RUN_ALL_TESTS, so attaching happens while this
// variable is initialized, ahead of main. The comma operator drops whatever attach_tests yields
// and leaves true. An exception from a bad testcase would leave a static initializer and terminate
// the program.
const bool dummy_cases_attached = (lib::vhtest::attach_tests(dummy_cases(), kDummyCases), true);

TEST(RunnerBinding, AttachedTestsAreRegistered) {
    ASSERT_TRUE(dummy_cases_attached);
    std::vector<std::string> names;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    // The total counts include tests that a filter has deselected, so running this test by itself
    // still finds the whole suite.
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        if (std::string(suite.name()) != "DummyCases") continue;
        for (int j = 0; j < suite.total_test_count(); ++j) names.emplace_back(suite.GetTestInfo(j)->name());
    }
    // The ids show the name mapping: the hyphen and the spaces become underscores, and the
    // trailing underscore of "crit_perfdata_" is dropped.
    EXPECT_EQ(names, (std::vector<std::string>{"test_ok_default", "test_warn_with_message", "test_crit_perfdata"}));
}

// ---- A program that shows its arguments ----------------------------------

// Prints every argument in brackets on one line; "--stderr" writes a line to
// standard error; "--exit=N" ends with N; "--hang" never ends.
class ArgsProgram : public ::testing::Test {
protected:
    // Each test gets a fresh directory and its own copy of the script. If the assertion in here
    // fails, GoogleTest skips the test body but still calls TearDown.
    void SetUp() override {
        fs::create_directories(testsupport::test_tmp());
        std::string tmpl = testsupport::test_tmp() + "/runner.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer; tmpl holds the real name only afterwards.
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir = tmpl;
        program = (dir / "show-args").string();
        // The stream is a temporary that closes at the end of this statement; on Linux, a script
        // still open for writing may be refused execution. The first loop prints all arguments
        // before the second acts on them, so the line is complete even with --exit or --hang. For
        // "--exit=3", the expansion strips the prefix and leaves 3. The exec replaces the shell
        // with sleep, so a kill of the started process hits the sleep itself.
        std::ofstream(program) << "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'\n"
                                  "for a in \"$@\"; do case $a in\n"
                                  "  --stderr) echo 'to stderr' >&2;;\n"
                                  "  --exit=*) exit \"${a#--exit=}\";;\n"
                                  "  --hang) exec sleep 3600;;\n"
                                  "esac; done\n";
        // A newly written file has no execute permission, and the runner has to start this one as
        // a program.
        fs::permissions(program, fs::perms::owner_all);
    }
    // The error_code overload reports problems through ec, which is ignored, so a failed cleanup
    // does not fail the test.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string program;
};

// Records every assertion; the assertion numbered fail_at (from 1) fails.
struct Recorder : TestInstance {
    std::vector<std::string> calls;
    // Compared with the number of calls after the current one is added, which is at least 1, so
    // the default 0 makes no assertion fail artificially.
    int fail_at = 0;
    std::map<std::string, std::string> attrs;

    // Returns false just for the call numbered fail_at; with fail_at = 2 the first call gives true
    // and the second false.
    bool record(std::string call) {
        calls.push_back(std::move(call));
        return static_cast<int>(calls.size()) != fail_at;
    }
    // Throws std::out_of_range for a name that was not put into attrs.
    std::string attribute(const std::string& name) const override { return attrs.at(name); }
    // record() stands left of the && so that the call is logged even when the comparison fails.
    // The returned false is what tells the runner to stop.
    bool assert_equal(std::int64_t e, std::int64_t a, const std::string& msg) override {
        return record("eq " + std::to_string(e) + " " + std::to_string(a) + " " + msg) && e == a;
    }
    // The brackets keep empty texts visible in the log: two empty ones give "eq [] []".
    bool assert_equal(const std::string& e, const std::string& a) override {
        return record("eq [" + e + "] [" + a + "]") && e == a;
    }
    bool assert_in(const std::string& m, const std::string& c) override {
        return record("in " + m) && c.find(m) != std::string::npos;
    }
    bool assert_not_in(const std::string& m, const std::string& c) override {
        return record("not_in " + m) && c.find(m) == std::string::npos;
    }
    // Logs the pattern without the searched text, which keeps the expected lists in the tests
    // short.
    bool assert_regex(const std::string& t, const lib::Regex& r) override {
        return record("regex " + r.pattern()) && r.search(t).has_value();
    }
};

TEST_F(ArgsProgram, RunBuildsTheCommandVectorAndAssertsInOrder) {
    Recorder rec;
    // After C++ unescaping, params holds six words: --critical, 50, a b, c"d$, e f and an empty
    // one, which the script prints as "[]". The single quote in assert_not_in shows that the
    // quoting characters were consumed and not passed on.
    lib::vhtest::run(rec, program,
                     {.test = "stdout/x,,0",
                      .params = "--critical 50 'a b' \"c\\\"d\\$\" e\\ f ''",
                      .assert_retc = 0,
                      .assert_in = {"[--critical][50][a b]", "[c\"d$][e f][]"},
                      .assert_not_in = {"'"},
                      .assert_regex = R"(\[--test=stdout/x,,0\])"});
    // Fixes the order: exit code, standard error, wanted substrings, unwanted substrings, regex.
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"eq 0 0 Expected retc 0, got 0", "eq [] []", "in [--critical][50][a b]",
                                        "in [c\"d$][e f][]", "not_in '", R"(regex \[--test=stdout/x,,0\])"}));

    // Only id and test: standard error must be empty, nothing else is asserted.
    Recorder quiet;
    // The program ends with 3, yet no exit-code assertion is logged because assert_retc is not
    // set.
    lib::vhtest::run(quiet, program, {.id = "x", .test = "t", .params = "--exit=3"});
    EXPECT_EQ(quiet.calls, (std::vector<std::string>{"eq [] []"}));
}

TEST_F(ArgsProgram, RunStopsAtTheFirstFailure) {
    Recorder retc;
    // The code is 0 and 2 is wanted, so neither standard error nor "x" is looked at.
    lib::vhtest::run(retc, program, {.test = "t", .params = "--exit=0", .assert_retc = 2, .assert_in = {"x"}});
    EXPECT_EQ(retc.calls, (std::vector<std::string>{"eq 2 0 Expected retc 2, got 0"}));

    Recorder err;
    // The substring would be found, since the script prints its arguments, but the text on
    // standard error ends the case first.
    lib::vhtest::run(err, program, {.test = "t", .params = "--stderr", .assert_in = {"--stderr"}});
    EXPECT_EQ(err.calls, (std::vector<std::string>{"eq [] [to stderr\n]"}));

    Recorder second;
    // The first substring matches, the second does not; the unwanted substring and the regex are
    // then not reached.
    lib::vhtest::run(second, program,
                     {.test = "t", .assert_in = {"[--test=t]", "absent"}, .assert_not_in = {"y"}, .assert_regex = "z"});
    EXPECT_EQ(second.calls, (std::vector<std::string>{"eq [] []", "in [--test=t]", "in absent"}));

    // A regex is a search anywhere in the output.
    Recorder regex;
    // The d+ takes both letters d of "middle", which stands inside the printed line.
    lib::vhtest::run(regex, program, {.test = "t", .params = "one middle two", .assert_regex = "mid+le"});
    EXPECT_EQ(regex.calls.back(), "regex mid+le");
}

TEST_F(ArgsProgram, RunErrors) {
    Recorder rec;
    // SetUp makes a new directory and nothing creates this file, so an attempt to start it would
    // surface as RunEnd and not as the errors expected next.
    const std::string never = (dir / "never-started").string();
    // Raised before anything is started: the program does not even exist.
    EXPECT_THROW(lib::vhtest::run(rec, never, {.params = "-v"}), lib::KeyError);
    EXPECT_THROW(lib::vhtest::run(rec, never, {.test = "t", .params = "'open"}), lib::ValueError);
    EXPECT_THROW(lib::vhtest::run(rec, never, {.test = "t", .params = "end\\"}), lib::ValueError);
    EXPECT_TRUE(rec.calls.empty());
    // A bad pattern fails at its own step, after the other assertions.
    EXPECT_THROW(lib::vhtest::run(rec, program, {.test = "t", .assert_regex = "("}), lib::ValueError);
    // One entry in total: the three earlier throws logged nothing, and this run got past the
    // standard-error check before its unclosed group was rejected.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"eq [] []"}));

    // A program that cannot be started ends the run with its name only.
    std::string out;
    lib::base::set_output_sink([&](std::string_view t) { out += t; });
    // Stays -1 if no RunEnd arrives, which makes the check for 3 fail.
    int state = -1;
    try {
        lib::vhtest::run(rec, never, {.test = "t", .params = "--secret-arg"});
    } catch (const lib::base::RunEnd& end) {
        state = end.state;
    }
    // The sink refers to the local out, so it has to be removed before that string goes out of
    // scope.
    lib::base::set_output_sink(nullptr);
    EXPECT_EQ(state, 3);
    EXPECT_NE(out.find("while calling command \"" + never + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find("--secret-arg"), std::string::npos) << out;

    // A program that never ends is killed at the deadline (here shorter
    // than TESTCASE_TIMEOUT) and fails the case, naming the program only.
    Recorder hang;
    try {
        lib::vhtest::run(hang, program, {.test = "t", .params = "--hang --secret-arg"}, 0.5);
        ADD_FAILURE() << "no error";
    } catch (const lib::vhtest::RuntimeError& e) {
        EXPECT_EQ(e.message(), "The program under test " + program + " did not end within 0.5 seconds and was killed.");
    }
    // The error is raised before the first assertion, so even the standard-error check is not
    // logged.
    EXPECT_TRUE(hang.calls.empty());
}

TEST(ShellSplit, PosixWordRules) {
    using lib::vhtest::detail::shell_split;
    using W = std::vector<std::string>;
    const std::pair<std::string, W> cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"--critical 50", {"--critical", "50"}},
        {"  a\t\tb\nc  ", {"a", "b", "c"}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"'' \"\"", {"", ""}},
        {"a'b c'd", {"ab cd"}},
        {R"('\"$x' "\$ \` \" \\ \a")", {R"(\"$x)", R"($ ` " \ \a)"}},
        {R"(a\ b \' \" \\)", {"a b", "'", "\"", "\\"}},
        {"a\\\nb \\\n c", {"ab", "c"}},  // a line continuation joins
        {"\"x\\\ny\"", {"xy"}},
        {"#no comment $HOME ~ *", {"#no", "comment", "$HOME", "~", "*"}},
        {"a|b;c>d", {"a|b;c>d"}},
        {"'grüße' €", {"grüße", "€"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(shell_split(text), want) << text;
    // Each text ends inside a quote or right after a bare backslash. In "a\" the backslash escapes
    // the closing quote, so the quote stays open.
    for (const char* bad : {"'", "\"", "a 'b", "\"a\\\"", "\\", "a \\"})
        EXPECT_THROW(shell_split(bad), lib::ValueError) << bad;
}

TEST(MethodNames, FromIds) {
    using lib::vhtest::detail::method_name;
    // A run of other characters becomes one underscore, inner underscores are kept as they are,
    // and outer ones are stripped: "--a--b__c--" gives a_b__c. Non-ASCII letters and digits
    // survive, while a byte that is not valid UTF-8 acts as a separator. That literal is split in
    // two because b would otherwise be read as a further hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"ok-all-healthy", "test_ok_all_healthy"},
        {"ok all healthy", "test_ok_all_healthy"},
        {"--a--b__c--", "test_a_b__c"},
        {"__x__", "test_x"},
        {"-_- -", "test_"},
        {"", "test_"},
        {"grüße, 東京 ٣²", "test_grüße_東京_٣²"},
        {"a\xff"
         "b",
         "test_a_b"},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(method_name(id), want) << id;
}

// A test class that records its methods.
struct Methods : lib::vhtest::TestClass {
    // The map sorts by name, so the sequence of attachment is kept separately here.
    std::vector<std::string> order;
    std::map<std::string, Method> methods;
    void set_method(const std::string& name, Method method) override {
        order.push_back(name);
        methods[name] = std::move(method);
    }
};

TEST_F(ArgsProgram, AttachTests) {
    Methods cls;
    lib::vhtest::attach_tests(cls, {{.id = "first", .test = "one"}, {.id = "second", .test = "two"}}, "program");
    EXPECT_EQ(cls.order, (std::vector<std::string>{"test_first", "test_second"}));

    // Each method runs its own testcase with the attribute as it is when it runs.
    Recorder rec;
    rec.attrs["program"] = program;
    // The testcase list passed to attach_tests was a temporary and is gone by now, so the stored
    // method cannot rely on references into it.
    cls.methods.at("test_first")(rec);
    // Changed after attaching: the second method has to pick up this path, which does not exist,
    // and so ends the run.
    rec.attrs["program"] = (dir / "missing").string();
    std::string out;
    lib::base::set_output_sink([&](std::string_view t) { out += t; });
    EXPECT_THROW(cls.methods.at("test_second")(rec), lib::base::RunEnd);
    lib::base::set_output_sink(nullptr);
    EXPECT_NE(out.find(rec.attrs["program"]), std::string::npos);

    // A duplicate name: the testcases before it stay attached.
    Methods dup;
    // "a b" and "a-b" both map to test_a_b. The third testcase therefore throws, leaving the first
    // two attached and the fourth untouched.
    try {
        lib::vhtest::attach_tests(dup, {{.id = "a b", .test = "t"},
                                        {.id = "x", .test = "t"},
                                        {.id = "a-b", .test = "t"},
                                        {.id = "never", .test = "t"}});
        ADD_FAILURE() << "no error";
    } catch (const lib::ValueError& e) {
        EXPECT_STREQ(e.what(), "attach_tests: duplicate test id \"a-b\" maps to method name \"test_a_b\"");
    }
    EXPECT_EQ(dup.order, (std::vector<std::string>{"test_a_b", "test_x"}));
    Methods noid;
    // The missing id is noticed when its testcase is reached, so "a" is already attached.
    EXPECT_THROW(lib::vhtest::attach_tests(noid, {{.id = "a", .test = "t"}, {.test = "t"}}), lib::KeyError);
    EXPECT_EQ(noid.order, (std::vector<std::string>{"test_a"}));
}

TEST(AttachEach, IdsAndActions) {
    Methods cls;
    std::vector<std::string> seen;
    const std::vector<std::pair<int, std::string>> items = {{1, "alpha"}, {2, "beta gamma"}};
    lib::vhtest::attach_each(
        cls, items,
        [&](TestInstance&, const std::pair<int, std::string>& item) {
            seen.push_back(item.second);
            return 42;  // ignored
        },
        [](const std::pair<int, std::string>& item) { return item.second; });
    EXPECT_EQ(cls.order, (std::vector<std::string>{"test_alpha", "test_beta_gamma"}));
    Recorder rec;
    // Called in reverse order to show that each method is bound to its own item and not to a
    // shared position.
    cls.methods.at("test_beta_gamma")(rec);
    cls.methods.at("test_alpha")(rec);
    EXPECT_EQ(seen, (std::vector<std::string>{"beta gamma", "alpha"}));

    // The default id is the item's text form; ids need not be texts.
    Methods ints;
    lib::vhtest::attach_each(ints, std::vector<int>{7, -3}, [](TestInstance&, int) {});
    // The text form of -3 is "-3", whose hyphen is stripped as an outer separator.
    EXPECT_EQ(ints.order, (std::vector<std::string>{"test_7", "test_3"}));
    Methods dup;
    try {
        lib::vhtest::attach_each(dup, std::vector<int>{3, -3}, [](TestInstance&, int) {});
        ADD_FAILURE() << "no error";
    } catch (const lib::ValueError& e) {
        EXPECT_STREQ(e.what(), "attach_each: duplicate id \"-3\" maps to method name \"test_3\"");
    }
}

TEST_F(ArgsProgram, GoogleTestAssertionsReportFailures) {
    // A failing testcase through the GoogleTest binding is a fatal failure
    // with the runner's message; a later assertion is not made.
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        std::map<std::string, std::string> attrs;
        testsupport::GtestInstance instance(attrs);
        // The wrong exit code must end this case; a check for "z" as well would add a third
        // result.
        lib::vhtest::run(instance, program, {.test = "t", .params = "--exit=0", .assert_retc = 2, .assert_in = {"z"}});
        lib::vhtest::run(instance, program, {.test = "t", .assert_in = {"[--test=t]"}, .assert_not_in = {"--test"}});
    }
    // The reporter's scope has ended, so failures from here on count for this test again. The
    // assertion is fatal because reading a result beyond the array's size aborts the process.
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results.GetTestPartResult(0).fatally_failed());
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("Expected retc 2, got 0"), std::string::npos)
        << results.GetTestPartResult(0).message();
    EXPECT_NE(std::string(results.GetTestPartResult(1).message()).find("has no substring \"--test\""),
              std::string::npos)
        << results.GetTestPartResult(1).message();
}

}  // namespace
