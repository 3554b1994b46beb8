// The dummy check as a real process: exact standard output and exit code,
// of the Linux program and of the Windows program under Wine.
#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Expected outcome of one command line. The code follows the state: 0 for ok, 1 for warn, 2 for
// crit, 3 for unk; option errors, the help and the version also end with 3.
struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
};

// Hands the program name to the shared base, which supplies prog(), usage() and run() for the
// platform the test is running on.
class DummyProgram : public testsupport::CheckProgramTest {
protected:
    DummyProgram() : CheckProgramTest("dummy") {}
};

TEST_P(DummyProgram, CommandLines) {
    const std::string version = prog() + ": v2026071201 by Vornhalt GmbH\n";
    const std::string usage = this->usage();
    if (GetParam() == testsupport::Platform::Linux) {
        EXPECT_EQ(usage,
                  "usage: dummy [-h] [-V] [--always-ok] [--message MESSAGE] [--no-perfdata]\n"
                  "             [--perfdata PERFDATA] [--state {ok,warn,crit,unk}]\n");
    }
    const std::string choose = " (choose from 'ok', 'warn', 'crit', 'unk')\n";
    const Case cases[] = {
        {{}, "Everything is ok.\n", 0},
        {{"--state", "warn"}, "Everything is ok.\n", 1},
        {{"--state", "crit"}, "Everything is ok.\n", 2},
        {{"--state", "unk"}, "Everything is ok.\n", 3},
        {{"--state", "OK"}, prog() + ": error: argument --state: invalid choice: 'OK'" + choose + usage, 3},
        {{"--state", "bogus"}, prog() + ": error: argument --state: invalid choice: 'bogus'" + choose + usage, 3},
        // The "|" of a quoted value as "!": the rest is no performance data.
        {{"--state", "ok|warn"}, prog() + ": error: argument --state: invalid choice: 'ok!warn'" + choose + usage, 3},
        {{"--perfdata", "  load=1.5;2;3  ", "--state", "warn"}, "Everything is ok.|load=1.5;2;3\n", 1},
        {{"--perfdata", "load=1", "--no-perfdata", "--state", "crit"}, "Everything is ok.\n", 2},
        {{"--perfdata", ""}, "Everything is ok.\n", 0},
        {{"--perfdata", " "}, "Everything is ok.|\n", 0},
        {{"--state", "crit", "--always-ok"}, "Everything is ok. (always ok)\n", 0},
        {{"--message", "", "--always-ok", "--perfdata", "x=1"}, "|x=1\n", 0},
        {{"--message", "Load ok | fine <b>bold</b>"}, "Load ok ! fine &lt;b>bold</b>\n", 0},
        {{"--message", "login token=abc123 used", "--perfdata", "token=abc123"},
         "login token=****** used|token=abc123\n",
         0},
        {{"--message", "two\r\nlines", "--always-ok", "--state", "warn"}, "two (always ok)\nlines\n", 0},
        {{"--unknown", "stray", "-x", "--state", "warn"}, "Everything is ok.\n", 1},
        {{"--st=crit", "--mess", "hi", "--perf", "x=1"}, "hi|x=1\n", 2},
        {{"--message", "-1 is negative"}, "-1 is negative\n", 0},
        // Text beyond ASCII comes through the (wide) command line and out
        // unchanged, in UTF-8; an unknown option spelt with it is ignored.
        {{"--message", "Grüße €", "--perfdata", "'größe'=1", "--grüße", "€"}, "Grüße €|'größe'=1\n", 0},
        {{"--message", "日本 😀", "--state", "warn"}, "日本 😀\n", 1},
        {{"--version"}, version, 3},
        {{"-V"}, version, 3},
        {{"--message"}, prog() + ": error: argument --message: expected one argument\n" + usage, 3},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(r.out, c.out) << shown << "\nstandard error: " << r.err;
        EXPECT_EQ(r.exit_code, c.code) << shown;
    }
}

TEST_P(DummyProgram, OptionErrorsLeaveStandardErrorEmpty) {
    // A monitoring server shows standard output: the error and the usage are
    // printed there (the table above), nothing on standard error.
    auto r = run({"--state", "OK"});
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match at the start alone, so this is a prefix test; a miss gives
    // npos.
    EXPECT_EQ(r.out.rfind(prog() + ": error: argument --state: invalid choice: 'OK'", 0), 0u) << r.out;
    // Text mode on Windows would write "\r\n" for a newline; the output must keep plain "\n" there
    // too.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.exit_code, 3);
}

TEST_P(DummyProgram, HelpEndsWithDocumentationLine) {
    // The help comes before the bad --state value and wins. Both end with code 3, so the text has
    // to show which one was printed.
    auto r = run({"--help", "--state", "OK"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out.rfind("usage: " + prog() + " [-h] [-V] [--always-ok]", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    const std::string tail = "/check-plugins/dummy/\n";
    // Must stop the test here: with output shorter than the tail, the unsigned subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.out.find("\nDocumentation: https://"), std::string::npos);
    EXPECT_NE(r.out.find("Default: Everything is ok."), std::string::npos);
    EXPECT_NE(r.out.find("Default: None"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Platforms, DummyProgram, ::testing::ValuesIn(testsupport::check_platforms()),
                         testsupport::PlatformName());

TEST(Dummy, ProgramNameComesFromTheExecutable) {
    // Started under another name through a symbolic link, the program still
    // names itself after its executable file.
    std::string link = testsupport::test_tmp() + "/renamed-dummy";
    std::string cmd = "mkdir -p '" + testsupport::test_tmp() + "' && ln -sf '" + testsupport::check_path("dummy") +
                      "' '" + link + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto r = testsupport::run_program({link, "--version"});
    EXPECT_EQ(r.out, "dummy: v2026071201 by Vornhalt GmbH\n");
}

// The shell closes descriptors 0 and 2, then the second exec replaces it with the program, which
// inherits them closed; "$0" is the path passed after the script. The next files the program opens
// may then receive those low numbers, which must not disturb its output.
TEST(Dummy, ClosedStandardStreams) {
    // Without standard input and error the run is unchanged.
    auto r = testsupport::run_program(
        {"/bin/sh", "-c", "exec 0<&- 2>&-; exec \"$0\" --state warn", testsupport::check_path("dummy")});
    EXPECT_EQ(r.out, "Everything is ok.\n");
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
