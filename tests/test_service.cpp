// The service check: from fixtures as a real process (exact standard output
// and exit code) of the Linux program and of the Windows program under Wine,
// the Windows program live against Wine's service manager, and the live
// collection in-process against a fake service manager.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "tests/support/run_program.h"

// The check's own unit, without its program entry.
#define CHECKS_NO_MAIN
#include "checks/service/service.cpp"

namespace {

using testsupport::Platform;

// Fixture of the tests that start the program as a process. It ties them to the check named
// "service", and the test parameter is the platform whose program runs, so a TEST_P body has to
// hold for both platforms or ask GetParam().
class ServiceProgram : public testsupport::CheckProgramTest {
protected:
    ServiceProgram() : CheckProgramTest("service") {}
};

// Puts each argument in brackets for failure messages, so that empty arguments and blanks inside
// an argument stay visible: {"--service", "", "a b"} becomes "[--service][][a b]".
std::string shown(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap
// to a huge position, and compare() would throw std::out_of_range instead of the function
// answering false.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One run of the program with its exact expected output and exit code. It is an aggregate filled
// by position, so the optional platform stands last and a row that leaves it out runs on each
// platform.
struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
    // A row of one platform only.
    std::optional<Platform> only = std::nullopt;
};

// Compares whole outputs, so a changed blank, line feed or word in the status line or the table
// fails a row. Wording that is changed on purpose has to be changed here too.
TEST_P(ServiceProgram, FromFixtures) {
    // Column widths follow the widest cell, heading included. Here "Application Management" with
    // its 22 characters sets the first column, so "Display Name" gets ten blanks of padding before
    // the separator's own blank. The blanks after "Startup" belong to the expected output, so an
    // editor that strips trailing blanks inside literals would break the test.
    const std::string two_automatic =
        "Display Name           ! Service Name ! Status  ! Startup  \n"
        "-----------------------+--------------+---------+----------\n"
        "Application Management ! AppMgmtSvc   ! running ! automatic\n"
        "Netlogon               ! NetLogonSvc  ! stopped ! automatic\n";
    // Same layout with one row: now the heading "Display Name" (12 characters) is wider than
    // "Netlogon" (8) and sets the width of the first column.
    const std::string netlogon =
        "Display Name ! Service Name ! Status  ! Startup  \n"
        "-------------+--------------+---------+----------\n"
        "Netlogon     ! NetLogonSvc  ! stopped ! automatic\n";
    // The this-> is needed: the new variable is already in scope in its own initializer and hides
    // the method of the same name.
    const std::string usage = this->usage();
    // The literal pins the usage text on Linux only, including its line wrapping and the sorted
    // choices. On both platforms the option-error rows below expect this same text after the error
    // line.
    if (GetParam() == Platform::Linux) {
        EXPECT_EQ(usage,
                  "usage: service [-h] [-V] [--always-ok] [-c CRIT] --service SERVICE\n"
                  "               [--starttype {automatic,disabled,manual}]\n"
                  "               [--status "
                  "{continue_pending,pause_pending,paused,running,start_pending,stop_pending,stopped}]\n"
                  "               [-w WARN]\n");
    }
    // The thresholds judge the number of kept services that are in a wanted status, not the number
    // found. With the default "1:" (at least 1) a count of 1 is fine and 0 warns; "2:" warns for a
    // count of 1; "@3" alerts inside 0 to 3, so a count of 3 is critical. Exit codes are 0 for ok,
    // 1 for warning, 2 for critical and 3 for unknown. In these rows --always-ok turns a warning
    // or a bad threshold into 0, but leaves 3 where no service was kept.
    const Case cases[] = {
        // Two of several services, default filters.
        {{"--service", "svc$", "--test", "stdout/services"},
         "Everything is ok. 2 services named r`svc$` and start type ['automatic'] found, 1 in status ['running'] "
         "(thresholds 1:/None).\n\n" +
             two_automatic,
         0},
        // No kept service running: WARN with the default thresholds.
        {{"--service", "^NetLogonSvc$", "--test", "stdout/services"},
         "1 service named r`^NetLogonSvc$` and start type ['automatic'] found, 0 in status ['running'] "
         "(thresholds 1:/None) [WARNING].\n\n" +
             netlogon,
         1},
        // --always-ok on that WARN result.
        {{"--service", "^NetLogonSvc$", "--test", "stdout/services", "--always-ok"},
         "1 service named r`^NetLogonSvc$` and start type ['automatic'] found, 0 in status ['running'] "
         "(thresholds 1:/None) [WARNING]. (always ok)\n\n" +
             netlogon,
         0},
        // --status stopped replaces the default: "running" is no longer expected.
        {{"--service", "svc$", "--test", "stdout/services", "--status", "stopped", "-w", "2:"},
         "2 services named r`svc$` and start type ['automatic'] found, 1 in status ['stopped'] "
         "(thresholds 2:/None) [WARNING].\n\n" +
             two_automatic,
         1},
        // Two start types in the order given; the pattern ignores case.
        {{"--service", "wuau", "--test", "stdout/services", "--starttype", "manual", "--starttype", "disabled"},
         "Everything is ok. 2 services named r`wuau` and start type ['manual', 'disabled'] found, 1 in status "
         "['running'] (thresholds 1:/None).\n\n"
         "Display Name                 ! Service Name ! Status  ! Startup \n"
         "-----------------------------+--------------+---------+---------\n"
         "Windows Update               ! wuauserv     ! running ! manual  \n"
         "Windows Update Medic Service ! WUAUSERV2    ! stopped ! disabled\n",
         0},
        // A critical range, and a status filter of two; unknown options are ignored.
        {{"--service", "^(bits|dnscache|eventlog)$", "--test", "stdout/services", "--starttype", "automatic",
          "--starttype", "manual", "--status", "running", "--status", "paused", "-c", "@3", "--bogus", "x"},
         "3 services named r`^(bits!dnscache!eventlog)$` and start type ['automatic', 'manual'] found, 3 in status "
         "['running', 'paused'] (thresholds 1:/@3) [CRITICAL].\n\n"
         "Display Name                            ! Service Name ! Status  ! Startup  \n"
         "----------------------------------------+--------------+---------+----------\n"
         "Background Intelligent Transfer Service ! BITS         ! running ! manual   \n"
         "DNS Client                              ! Dnscache     ! running ! automatic\n"
         "Windows Event Log                       ! EventLog     ! running ! automatic\n",
         2},
        // A threshold that is no range: UNKNOWN, but the status line and the table still print.
        {{"--service", "^NetLogonSvc$", "--test", "stdout/services", "--warning", "abc", "--always-ok"},
         "1 service named r`^NetLogonSvc$` and start type ['automatic'] found, 0 in status ['running'] "
         "(thresholds abc/None) [UNKNOWN]. (always ok)\n\n" +
             netlogon,
         0},
        // A named group: its "<" is escaped in the status line.
        {{"--service", "(?<n>Svc)$", "--test", "stdout/services", "--warning", "None"},
         "Everything is ok. 2 services named r`(?&lt;n>Svc)$` and start type ['automatic'] found, 1 in status "
         "['running'] (thresholds None/None).\n\n" +
             two_automatic,
         0},
        // Names match, no start type kept: sorted filter, distinct seen types,
        // five samples and ", ...".
        {{"--service", "", "--test", "stdout/manual-only", "--starttype", "disabled", "--starttype", "automatic",
          "--starttype", "automatic"},
         "r`` matched 6 services, but none have a start_type in ['automatic', 'automatic', 'disabled']. Matched "
         "start_types: ['Automatic', 'manual']. Matched services: svc1 (manual), svc2 (manual), svc3 (Automatic), "
         "svc4 (manual), svc5 (manual), .... Adjust --starttype to include them.\n\n",
         3},
        // Exactly five: no ", ..."; "|" as "!" (a monitoring server would read
        // what follows it as performance data) and "<", ">" as quotes.
        {{"--service", "^svc[1-5]$|(?<x>none)", "--test", "stdout/manual-only", "--starttype", "disabled",
          "--always-ok"},
         "r`^svc[1-5]$!(?'x'none)` matched 5 services, but none have a start_type in ['disabled']. Matched "
         "start_types: ['Automatic', 'manual']. Matched services: svc1 (manual), svc2 (manual), svc3 (Automatic), "
         "svc4 (manual), svc5 (manual). Adjust --starttype to include them.\n\n",
         3},
        // One match; a trailing blank makes the start type match no filter.
        {{"--service", "^themes$", "--test", "stdout/services"},
         "r`^themes$` matched 1 service, but none have a start_type in ['automatic']. Matched start_types: "
         "['automatic ']. Matched services: Themes (automatic ). Adjust --starttype to include them.\n\n",
         3},
        // No name matches; the display name is never matched.
        {{"--service", "^Print", "--test", "stdout/services"}, "r`^Print` does not match any service name.\n\n", 3},
        {{"--service", "a|<b>", "--test", "stdout/empty"}, "r`a!'b'` does not match any service name.\n\n", 3},
        {{"--service", "x", "--test="}, "r`x` does not match any service name.\n\n", 3},
        // Without --test there is no service manager on Linux.
        {{"--service", "svc$"}, "This check runs on Windows only.\n\n", 3, Platform::Linux},
        {{"--service", "svc$", "--always-ok"}, "This check runs on Windows only.\n\n", 3, Platform::Linux},
        {{"--version"}, prog() + ": v2026041402 by Vornhalt GmbH\n", 3},
        // Choices are compared exactly: an option error is the first line, the usage follows.
        {{"--service", "svc$", "--test", "stdout/services", "--starttype", "Automatic"},
         prog() + ": error: argument --starttype: invalid choice: 'Automatic' (choose from 'automatic', 'disabled', "
                  "'manual')\n" +
             usage,
         3},
        {{"--service", "svc$", "--test", "stdout/services", "--starttype", "auto|manual"},
         prog() + ": error: argument --starttype: invalid choice: 'auto!manual' (choose from 'automatic', "
                  "'disabled', 'manual')\n" +
             usage,
         3},
        {{"--service", "svc$", "--test", "stdout/services", "--status", "Running"},
         prog() + ": error: argument --status: invalid choice: 'Running' (choose from 'continue_pending', "
                  "'pause_pending', 'paused', 'running', 'start_pending', 'stop_pending', 'stopped')\n" +
             usage,
         3},
        {{"--test", "stdout/services"}, prog() + ": error: the following arguments are required: --service\n" + usage,
         3},
    };
    // Each row starts a process of its own, so rows cannot influence one another. The expectations
    // do not stop the loop, and the printed arguments tell which row failed.
    for (const Case& c : cases) {
        // The optional is tested before it is read; an empty one means that the row applies to
        // every platform.
        if (c.only && *c.only != GetParam()) continue;
        auto r = run(c.args);
        EXPECT_EQ(r.out, c.out) << shown(c.args);
        EXPECT_EQ(r.exit_code, c.code) << shown(c.args);
    }
}

// Shows that critical wins and that display names are not searched. The count is 0: "~:0" allows
// anything up to 0 and raises no warning, while "1:" demands at least 1 and gives the critical
// result. "ws up" would match the display name "Windows Update Medic Service", which is disabled
// as well, so a second row would appear if display names counted.
TEST_P(ServiceProgram, DisabledFilterAndCriticalThreshold) {
    auto r = run({"--service", "Spooler$|ws up", "--test", "stdout/services", "--starttype", "disabled",
                          "--critical", "1:", "--warning", "~:0"});
    EXPECT_EQ(r.out,
              "1 service named r`Spooler$!ws up` and start type ['disabled'] found, 0 in status ['running'] "
              "(thresholds ~:0/1:) [CRITICAL].\n\n"
              "Display Name  ! Service Name ! Status  ! Startup \n"
              "--------------+--------------+---------+---------\n"
              "Print Spooler ! Spooler      ! stopped ! disabled\n");
    EXPECT_EQ(r.exit_code, 2);
}

// The frames in the middle of a trace are not compared as a whole. Each row fixes the beginning
// and the last line of the output, and the loop adds checks that hold for the text between them.
TEST_P(ServiceProgram, ErrorsWithTrace) {
    // A bad pattern gives a message line before the trace, while a bad fixture line begins with
    // the trace itself; the head of a row tells the two forms apart.
    struct TraceCase {
        std::vector<std::string> args;
        std::string head;  // the start of standard output
        std::string last;  // the last line of the trace (an empty line follows)
    };
    // The position in a pattern error is the offset at which the pattern ran out, counted from 0:
    // "wuau(" has five characters and fails at 5, "a|(" fails at 3, "[" at 1. The fixture rows end
    // with "got 1" because a line without a comma followed by a blank stays one single field.
    const TraceCase cases[] = {
        {{"--service", "wuau(", "--test", "stdout/services"},
         "Invalid regex \"wuau(\": missing closing parenthesis at position 5 (Traceback for debugging purposes "
         "attached)\n\nTraceback",
         "ValueError: missing closing parenthesis at position 5\n"},
        // Not caught by --always-ok either.
        {{"--service", "[", "--always-ok", "--test", "stdout/services"},
         "Invalid regex \"[\": missing terminating ] for character class at position 1 (Traceback",
         "ValueError: missing terminating ] for character class at position 1\n"},
        {{"--service", "svc", "--test", "stdout/comma-no-blank"},
         "Traceback",
         "ValueError: Fixture line 2 'BITS,Background Intelligent Transfer Service,running,manual': expected 4 "
         "fields separated by \", \" (service name, display name, status, start type), got 1\n"},
        {{"--service", "svc", "--test", "stdout/empty-line"},
         "Traceback",
         "ValueError: Fixture line 2 '': expected 4 fields separated by \", \" (service name, display name, "
         "status, start type), got 1\n"},
        // A literal --test text is one line of one field.
        {{"--service", "svc", "--test", "no such fixture"},
         "Traceback",
         "ValueError: Fixture line 1 'no such fixture': expected 4 fields separated by \", \" (service name, "
         "display name, status, start type), got 1\n"},
        // "|" as "!" in the message and in the trace.
        {{"--service", "a|(", "--test", "stdout/services"},
         "Invalid regex \"a!(\": missing closing parenthesis at position 3 (Traceback for debugging purposes "
         "attached)\n\nTraceback",
         "ValueError: missing closing parenthesis at position 3\n"},
        {{"--service", "svc", "--test", "a|b"},
         "Traceback",
         "ValueError: Fixture line 1 'a!b': expected 4 fields separated by \", \" (service name, display name, "
         "status, start type), got 1\n"},
    };
    for (const TraceCase& c : cases) {
        auto r = run(c.args);
        // rfind() with start position 0 can match only at the very beginning, so this is a prefix
        // test that does not search the rest of the output.
        EXPECT_EQ(r.out.rfind(c.head, 0), 0u) << shown(c.args) << "\n" << r.out;
        // The leading line feed makes sure that the expected text is a whole line and not the end
        // of a longer one; the second one after it is the empty line that closes the output.
        EXPECT_TRUE(ends_with(r.out, "\n" + c.last + "\n")) << shown(c.args) << "\n" << r.out;
        // Covers the frames as well, which neither the head nor the last line reaches: a bar
        // anywhere in the trace would fail.
        EXPECT_EQ(r.out.find('|'), std::string::npos) << shown(c.args) << "\n" << r.out;
        EXPECT_EQ(r.exit_code, 3) << shown(c.args);
        // The shipped program still names its frames (Windows: from the
        // symbol table that stays when the debugging information goes).
        EXPECT_NE(r.out.find("\n  at checks::service::main("), std::string::npos) << shown(c.args) << "\n" << r.out;
    }
}

// The help is checked in pieces, since only its first line, its last line and selected phrases
// matter here. Asking for help ends with 3, like an option error.
TEST_P(ServiceProgram, HelpAndMissingService) {
    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 3);
    EXPECT_EQ(help.out.rfind("usage: " + prog() + " [-h] [-V] [--always-ok] [-c CRIT] --service SERVICE\n", 0), 0u)
        << help.out;
    // The address is built from the library's own base, so the test follows a change of that
    // setting; only the path after it is fixed here.
    EXPECT_TRUE(ends_with(help.out, std::string("\nDocumentation: ") + lib::args::docs_base_url() + "/check-plugins/service/\n"))
        << help.out;
    // Two of these pieces contain or end in a line feed on purpose: "services. Accepts the
    // case-insensitive\nservice name" pins where the description wraps, and the option headings
    // must end their line.
    for (const char* text :
         {"Checks the state of one or more Windows services. Accepts the case-insensitive\nservice name",
          "Default: None", "Default: 1:", "Default: automatic.", "Default: running.", "[--starttype {automatic,",
          "Name of the Windows service(s) to check.", "  -c CRIT, --critical CRIT\n", "  -w WARN, --warning WARN\n"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // The option works, as the fixture rows use it, yet it must stay out of the help. The second
    // search covers the upper-case placeholder that the help prints for an option's value, as in
    // "-c CRIT".
    EXPECT_EQ(help.out.find("--test"), std::string::npos);
    EXPECT_EQ(help.out.find("TEST"), std::string::npos);

    // An option error goes to standard output, where a monitoring server reads the result;
    // standard error has to stay empty.
    auto missing = run({});
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.out.rfind(prog() + ": error: the following arguments are required: --service\nusage: " + prog() +
                                    " [-h]",
                                0),
              0u)
        << missing.out;
    EXPECT_EQ(missing.exit_code, 3);
}

// Live, against the service manager: on Windows Wine's own services, each
// output exact for what Wine reports. These services have a stable status in
// a prefix that nothing else uses (the automatic one runs, the others are
// stopped); the rows keep one service each, since the order of Wine's
// enumeration depends on the order in which its set-up wrote the services.
// On Linux there is no service manager.
TEST_P(ServiceProgram, LiveServiceManager) {
    // The expected tables below hold what Wine's own services report. A prefix in which one of
    // these services was started, stopped or set up differently makes the rows fail without any
    // change in the check.
    const std::string plugplay =
        "Display Name          ! Service Name ! Status  ! Startup  \n"
        "----------------------+--------------+---------+----------\n"
        "Plug and Play Service ! PlugPlay     ! running ! automatic\n";
    const std::string spooler =
        "Display Name  ! Service Name ! Status  ! Startup\n"
        "--------------+--------------+---------+--------\n"
        "Print Spooler ! Spooler      ! stopped ! manual\n";
    const std::string lanman =
        "Display Name  ! Service Name ! Status  ! Startup \n"
        "--------------+--------------+---------+---------\n"
        "Lanman Server ! LanmanServer ! stopped ! disabled\n";
    const std::string wuauserv =
        "Display Name      ! Service Name ! Status  ! Startup\n"
        "------------------+--------------+---------+--------\n"
        "Automatic Updates ! wuauserv     ! stopped ! manual\n";
    // The patterns are chosen so that each table has a single row. In the row with two matching
    // names, PlugPlay is automatic and drops out through the start type filter, which leaves
    // LanmanServer and a count of 1. With "-c 0" only the range 0 to 0 is fine, so one stopped
    // Spooler is critical even though the default warning range "1:" accepts it.
    const Case cases[] = {
        // The default filters: automatic, running; the name without case.
        {{"--service", "^plugplay$"},
         "Everything is ok. 1 service named r`^plugplay$` and start type ['automatic'] found, 1 in status "
         "['running'] (thresholds 1:/None).\n\n" +
             plugplay,
         0},
        {{"--service", "^plugplay$", "--status", "stopped"},
         "1 service named r`^plugplay$` and start type ['automatic'] found, 0 in status ['stopped'] (thresholds "
         "1:/None) [WARNING].\n\n" +
             plugplay,
         1},
        {{"--service", "^SPOOLER$", "--starttype", "manual"},
         "1 service named r`^SPOOLER$` and start type ['manual'] found, 0 in status ['running'] (thresholds "
         "1:/None) [WARNING].\n\n" +
             spooler,
         1},
        {{"--service", "^spooler$", "--starttype", "manual", "--status", "stopped", "--status", "paused", "-c", "0"},
         "1 service named r`^spooler$` and start type ['manual'] found, 1 in status ['stopped', 'paused'] "
         "(thresholds 1:/0) [CRITICAL].\n\n" +
             spooler,
         2},
        // Two names match, one start type is kept.
        {{"--service", "^(plugplay|lanmanserver)$", "--starttype", "disabled", "--starttype", "manual", "--status",
          "stopped", "--status", "running"},
         "Everything is ok. 1 service named r`^(plugplay!lanmanserver)$` and start type ['disabled', 'manual'] "
         "found, 1 in status ['stopped', 'running'] (thresholds 1:/None).\n\n" +
             lanman,
         0},
        {{"--service", "wuauserv", "--starttype", "manual", "--always-ok"},
         "1 service named r`wuauserv` and start type ['manual'] found, 0 in status ['running'] (thresholds 1:/None) "
         "[WARNING]. (always ok)\n\n" +
             wuauserv,
         0},
        // A name matches, but its start type is not kept.
        {{"--service", "^lanmanserver$"},
         "r`^lanmanserver$` matched 1 service, but none have a start_type in ['automatic']. Matched start_types: "
         "['disabled']. Matched services: LanmanServer (disabled). Adjust --starttype to include them.\n\n",
         3},
        {{"--service", "^vhtest-no-such-service$"},
         "r`^vhtest-no-such-service$` does not match any service name.\n\n", 3},
    };
    // The same rows run on both platforms, but their expected values count only on Windows.
    for (const Case& c : cases) {
        auto r = run(c.args);
        if (GetParam() == Platform::Windows) {
            EXPECT_EQ(r.out, c.out) << shown(c.args);
            EXPECT_EQ(r.exit_code, c.code) << shown(c.args);
        } else {
            // Whatever the filters are, the Linux program gives this one answer, and the row with
            // --always-ok ends with 3 too.
            EXPECT_EQ(r.out, "This check runs on Windows only.\n\n") << shown(c.args);
            EXPECT_EQ(r.exit_code, 3) << shown(c.args);
        }
    }
}

// Creates each TEST_P above once for every platform that check_platforms() returns; PlatformName
// supplies the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Platforms, ServiceProgram, ::testing::ValuesIn(testsupport::check_platforms()),
                         testsupport::PlatformName());

// ---- the live collection, against a fake service manager ------------------

class FakeManager : public lib::platform::ServiceManager {
public:
    // What the fake manager knows about a service apart from its name, which is the first half of
    // the pair in the list below.
    struct Service {
        std::string display_name, status, start_type;
    };
    // A vector of pairs rather than a map, so that enumerate() returns the services in the order
    // written; the tests on order and on an early end rely on that. If a name occurs twice, find()
    // returns the first.
    std::vector<std::pair<std::string, Service>> services;
    // Names whose queries fail. A vanishing service is still enumerated and fails only when it is
    // asked about, as when it is removed between the two calls. The names are compared exactly,
    // with case, and a denied name fails in status() only.
    std::set<std::string> vanish_at_status, vanish_at_start_type, denied;
    // Log of the queries in call order. Each query is written down before it can throw, so the
    // last entry is the failing one when a collection breaks off. enumerate() leaves no entry.
    std::vector<std::string> queries;  // "status:name", "start_type:name"

    bool live() const override { return true; }
    std::string unavailable_reason() const override { return {}; }
    // Lists the names in the vanish sets as well; leaving them out would mean that the failing
    // query never takes place.
    std::vector<lib::platform::ServiceEntry> enumerate() override {
        std::vector<lib::platform::ServiceEntry> out;
        for (const auto& [name, s] : services) out.push_back({name, s.display_name});
        return out;
    }
    // A name in both sets counts as vanished, because that set is looked at first. The two errors
    // have different types, and the collection treats them differently.
    std::string status(const std::string& name) override {
        queries.push_back("status:" + name);
        if (vanish_at_status.count(name)) throw lib::platform::NoSuchServiceError(1060, "gone");
        if (denied.count(name)) throw lib::platform::ServiceAccessDeniedError(5, "Access is denied.");
        return find(name).status;
    }
    std::string start_type(const std::string& name) override {
        queries.push_back("start_type:" + name);
        if (vanish_at_start_type.count(name)) throw lib::platform::NoSuchServiceError(1060, "gone");
        return find(name).start_type;
    }

private:
    // Returns a reference into the list, valid as long as the list is not changed; the callers
    // copy one field out at once. An unknown name raises the same error type as a vanished one.
    const Service& find(const std::string& name) const {
        for (const auto& [n, s] : services)
            if (n == name) return s;
        throw lib::platform::NoSuchServiceError(1060, "unknown");
    }
};

using checks::service::collect_matches;
using checks::service::ServiceMatch;

// The order and the spelling matter. Two names contain "wuau" in different case, with Spooler
// between them, and BITS has it in the display name only, so a wrong match or a wrong order shows
// up in the result. Each call returns a fresh manager with an empty log.
FakeManager three_services() {
    FakeManager m;
    m.services = {{"wuauserv", {"Windows Update", "running", "manual"}},
                  {"Spooler", {"Print Spooler", "stopped", "automatic"}},
                  {"WUAUSERV2", {"Update Medic", "paused", "disabled"}},
                  {"BITS", {"wuau in the display name only", "running", "automatic"}}};
    return m;
}

// Upper-case pattern against a lower-case and an upper-case name: both must be found, in the order
// of the enumeration and with the names spelled as the manager gives them.
TEST(ServiceLive, MatchingNamesOnlyAreQueriedInOrder) {
    FakeManager m = three_services();
    auto re = lib::Regex::compile("WUAU", lib::Regex::kCaseless);
    // The result holds a manual and a disabled service, so collecting does not filter by start
    // type; that happens later.
    EXPECT_EQ(collect_matches(re, std::nullopt, m),
              (std::vector<ServiceMatch>{{"wuauserv", "Windows Update", "running", "manual"},
                                         {"WUAUSERV2", "Update Medic", "paused", "disabled"}}));
    // For each match the status is asked first and then the start type, before the next service is
    // touched. Spooler and BITS do not appear: names that do not match cost no query.
    EXPECT_EQ(m.queries, (std::vector<std::string>{"status:wuauserv", "start_type:wuauserv", "status:WUAUSERV2",
                                                   "start_type:WUAUSERV2"}));
}

// A service that disappears during the collection is not an error. What was gathered before it is
// returned, and neither the service itself nor those after it are in the result.
TEST(ServiceLive, AVanishedServiceEndsTheCollection) {
    // An empty pattern matches every name, so all four services are candidates in each block.
    auto all = lib::Regex::compile("", lib::Regex::kCaseless);
    {
        FakeManager m = three_services();
        m.vanish_at_status = {"Spooler"};
        EXPECT_EQ(collect_matches(all, std::nullopt, m),
                  (std::vector<ServiceMatch>{{"wuauserv", "Windows Update", "running", "manual"}}));
        // The services after it are not examined.
        EXPECT_EQ(m.queries.back(), "status:Spooler");
    }
    {
        FakeManager m = three_services();
        // Here the status was already read and only the start type fails. The half-read service is
        // dropped: wuauserv and Spooler remain, which gives the size 2.
        m.vanish_at_start_type = {"WUAUSERV2"};
        auto got = collect_matches(all, std::nullopt, m);
        // A fatal check, since the next line reads the second element and must not run on a
        // shorter result.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].name, "Spooler");
        EXPECT_EQ(m.queries.back(), "start_type:WUAUSERV2");
    }
    {
        FakeManager m = three_services();
        // The very first match vanishes: the result is empty and nothing is thrown.
        m.vanish_at_status = {"wuauserv"};
        EXPECT_TRUE(collect_matches(all, std::nullopt, m).empty());
    }
}

// Only a vanished service ends the collection quietly. A refused query has to reach the caller, or
// a cut-off list would look like a complete one.
TEST(ServiceLive, OtherErrorsOfTheManagerAreRaised) {
    FakeManager m = three_services();
    m.denied = {"Spooler"};
    auto all = lib::Regex::compile("", lib::Regex::kCaseless);
    EXPECT_THROW(collect_matches(all, std::nullopt, m), lib::platform::ServiceAccessDeniedError);
}

TEST(ServiceFixture, LinesEndAtLineFeedAndCarriageReturnOnly) {
    using checks::service::detail::fixture_lines;
    using V = std::vector<std::string_view>;
    // An empty text has no lines at all, whereas a single line feed below gives one empty line. A
    // line end closes a line and does not open another, so "a\n" is one line.
    EXPECT_EQ(fixture_lines(""), V{});
    EXPECT_EQ(fixture_lines("a\n"), V{"a"});
    // A carriage return directly followed by a line feed is one line end, and two line feeds in a
    // row enclose an empty line. The parentheses around the list keep the macro from taking its
    // commas as argument separators.
    EXPECT_EQ(fixture_lines("a\r\nb\rc\n\nd"), (V{"a", "b", "c", "", "d"}));
    EXPECT_EQ(fixture_lines("\n"), V{""});
    // The first carriage return ends "a"; the second one forms a pair with the line feed and ends
    // an empty line. That makes two lines, not three.
    EXPECT_EQ(fixture_lines("a\r\r\n"), (V{"a", ""}));
    // Vertical tab, form feed and the Unicode separators are part of a line.
    EXPECT_EQ(fixture_lines("a\vb\fc\x1c"
                            "d\u2028e\u0085f"),
              V{"a\vb\fc\x1c"
                "d\u2028e\u0085f"});
}

TEST(ServiceFixture, FieldsSplitAtCommaAndBlank) {
    using checks::service::detail::fixture_fields;
    using V = std::vector<std::string>;
    EXPECT_EQ(fixture_fields("a, b, c, d"), (V{"a", "b", "c", "d"}));
    // Nothing between two separators is an empty field, which keeps the fields after it in their
    // places.
    EXPECT_EQ(fixture_fields("a, , b"), (V{"a", "", "b"}));
    // The separator is exactly a comma and one blank. The comma before "b" has no blank and stays
    // in the field; of the two blanks before "c" the first belongs to the separator and the second
    // to the field. Nothing is trimmed, which is how a start type such as "automatic " keeps its
    // blank.
    EXPECT_EQ(fixture_fields(" a ,b,  c"), (V{" a ,b", " c"}));
    // An empty text is one empty field, not none; this is why an empty fixture line is reported
    // with "got 1".
    EXPECT_EQ(fixture_fields(""), V{""});
}

TEST(ServiceMessages, ListTextForm) {
    using checks::service::detail::list_text;
    EXPECT_EQ(list_text({}), "[]");
    EXPECT_EQ(list_text({"automatic", "manual"}), "['automatic', 'manual']");
    // Single quotes are the rule. Text with a single quote and no double quote goes into double
    // quotes; text with both stays in single quotes with the inner single quote escaped. A
    // backslash is doubled.
    EXPECT_EQ(list_text({"it's", "say \"it's\"", "a\\b"}), "[\"it's\", 'say \"it\\'s\"', 'a\\\\b']");
}

}  // namespace
