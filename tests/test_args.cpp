// The option parser, the shared help texts, the help layout and the option
// value types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/args.h"
#include "lib/base.h"
#include "tests/support/temp_dir.h"

namespace args = lib::args;
namespace base = lib::base;

namespace {

// The initial values are the defaults: a member whose option is not given keeps its value, and
// %(default)s in a help text shows it. COUNT = 3 therefore has to agree with the "Default: 3" that
// the help test looks for. An empty optional means that the option was not given.
struct Opts {
    bool ALWAYS_OK = false;
    std::int64_t COUNT = 3;
    std::string CRIT = "~:10M";
    std::optional<std::string> PASSWORD;
    std::optional<std::string> PATTERN = "*";
    std::optional<std::string> PERFDATA_MODE;
    std::optional<std::vector<std::string>> STATUS;
    std::optional<std::string> SERVICE;
};

struct Outcome {
    Opts opts;
    int state = -1;  // -1: the parser returned
    std::string out, err;
    std::vector<std::string> extras;
};

// Builds a new parser for each call and runs it over argv. When the parser ends the run,
// base::RunEnd arrives here and its state is recorded; otherwise state stays -1 and the words no
// option took are in extras. require_service makes --service mandatory.
Outcome parse(std::vector<std::string> argv, bool require_service = false) {
    Outcome o;
    // The parser takes the program path as the first word, as on a real command line. The tests
    // find its last part, sizetrend, in the messages and the usage line.
    argv.insert(argv.begin(), "/opt/checks/sizetrend");
    base::set_output_sink([&](std::string_view s) { o.out += s; });
    base::set_error_sink([&](std::string_view s) { o.err += s; });
    try {
        args::ArgumentParser p(argv[0], "A description.", args::epilog(argv[0]));
        p.add_version({"-V", "--version"}, "%(prog)s: v1 by Vornhalt GmbH");
        p.add_flag({"--always-ok"}, o.opts.ALWAYS_OK, args::help("--always-ok"));
        p.add_option({"--count"}, o.opts.COUNT, {.help = args::help("--count") + " Default: %(default)s"});
        p.add_option({"-c", "--critical"}, o.opts.CRIT, {.help = "CRIT. Default: %(default)s"});
        p.add_option({"--password"}, o.opts.PASSWORD, {.help = "Password."});
        p.add_option({"--pattern"}, o.opts.PATTERN, {.help = "Pattern."});
        // "None" is an ordinary choice here: given on the command line it is stored as that text,
        // while leaving the option out keeps the optional empty.
        p.add_option({"--perfdata-mode"}, o.opts.PERFDATA_MODE,
                     {.help = "Mode. Default: %(default)s", .choices = {"mean", "median", "None"}});
        p.add_append({"--status"}, o.opts.STATUS,
                     args::OptionSpec<std::string>{.help = "Status.", .choices = {"running", "stopped"}});
        p.add_option({"--service"}, o.opts.SERVICE, {.help = "Service.", .required = require_service});
        // This option writes to PASSWORD as well, so a test can see there that it was parsed. Its
        // help text is args::SUPPRESS, which keeps it out of the help output.
        p.add_option({"--test"}, o.opts.PASSWORD, {.help = args::help("--test")});
        o.extras = p.parse_known_args(argv);
    } catch (const base::RunEnd& e) {
        o.state = e.state;
    }
    // Both sinks hold a reference to the local o, so they are detached before the function
    // returns.
    base::set_output_sink(nullptr);
    base::set_error_sink(nullptr);
    return o;
}

// A long option may be shortened as long as one option alone fits: --crit is --critical, --cou is
// --count, --always is --always-ok and --pass is --password. Words that no option takes are
// collected in order, including the word after an unknown option.
TEST(Parser, PrefixesValuesAndLeniency) {
    auto o = parse({"--crit", "-10M:10M", "--cou=5", "stray", "--unknown", "x", "--always", "--pass", "--p"});
    EXPECT_EQ(o.state, -1) << o.err;
    EXPECT_EQ(o.opts.CRIT, "-10M:10M");
    EXPECT_EQ(o.opts.COUNT, 5);
    EXPECT_TRUE(o.opts.ALWAYS_OK);
    // A value option takes the next word even when it begins with "-".
    EXPECT_EQ(o.opts.PASSWORD, "--p");
    EXPECT_EQ(o.extras, (std::vector<std::string>{"stray", "--unknown", "x"}));

    // A short option also takes its value from the same word, with or without "=": "-c5:" gives
    // "5:" and "-c=7" gives "7". An empty word is a value too and replaces the default "*".
    auto shortform = parse({"-c5:", "--pattern", ""});
    EXPECT_EQ(shortform.opts.CRIT, "5:");
    EXPECT_EQ(shortform.opts.PATTERN, "");
    EXPECT_EQ(parse({"-c=7"}).opts.CRIT, "7");
}

TEST(Parser, OptionErrorsEndWithStateThree) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // An integer too large for 64 bits gets the same message as one with a fraction. Choices are
    // compared with regard to case, so "MEAN" is not "mean", and a flag refuses a value attached
    // with "=".
    const Case cases[] = {
        {{"--p", "x"}, "error: ambiguous option: --p could match --password, --pattern, --perfdata-mode\n"},
        {{"--count", "2.5"}, "error: argument --count: invalid int value: '2.5'\n"},
        {{"--count", "99999999999999999999"}, "error: argument --count: invalid int value: '99999999999999999999'\n"},
        {{"--perfdata-mode", "MEAN"},
         "error: argument --perfdata-mode: invalid choice: 'MEAN' (choose from 'mean', 'median', 'None')\n"},
        {{"--critical"}, "error: argument -c/--critical: expected one argument\n"},
        {{"--always-ok=yes"}, "error: argument --always-ok: ignored explicit argument 'yes'\n"},
    };
    for (const Case& c : cases) {
        auto o = parse(c.argv);
        EXPECT_EQ(o.state, 3);
        EXPECT_EQ(o.err, "");
        // The error is the first line of standard output, the usage follows.
        EXPECT_EQ(o.out.rfind("sizetrend: " + c.error + "usage: sizetrend ", 0), 0u) << o.out;
    }
    // White space around an integer is ignored, so " -1 " gives -1.
    EXPECT_EQ(parse({"--count", " -1 "}).opts.COUNT, -1);
    EXPECT_EQ(parse({"--perfdata-mode", "None"}).opts.PERFDATA_MODE, "None");
}

TEST(Parser, AppendRequiredHelpAndVersion) {
    // Each --status adds one item; order and duplicates are kept. Without the option the optional
    // stays empty rather than holding an empty list.
    auto o = parse({"--status", "stopped", "--status", "running", "--status", "stopped"});
    EXPECT_EQ(o.opts.STATUS, (std::vector<std::string>{"stopped", "running", "stopped"}));
    EXPECT_FALSE(parse({}).opts.STATUS.has_value());

    auto missing = parse({}, true);
    EXPECT_EQ(missing.state, 3);
    EXPECT_EQ(missing.out.rfind("sizetrend: error: the following arguments are required: --service\n", 0), 0u)
        << missing.out;

    // Help is answered before the missing required option is noticed.
    auto help = parse({"--help"}, true);
    EXPECT_EQ(help.state, 3);
    EXPECT_EQ(help.err, "");
    // The usage lists the options in the order in which parse() adds them, with -h in front, so
    // reordering the calls there breaks this check.
    EXPECT_EQ(help.out.rfind("usage: sizetrend [-h] [-V] [--always-ok] [--count COUNT]", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--service SERVICE"), std::string::npos);
    EXPECT_EQ(help.out.find("--test"), std::string::npos) << "the hidden option is shown";
    EXPECT_NE(help.out.find("Default: ~:10M"), std::string::npos);
    EXPECT_NE(help.out.find("alerting. Default: 3"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Mode. Default: None"), std::string::npos);
    EXPECT_NE(help.out.find("\n\nDocumentation: https://"), std::string::npos);

    // -V ends the run as soon as it is reached: the invalid "--count x" behind it is not reported,
    // and the version line is the whole output.
    auto version = parse({"--always-ok", "-V", "--count", "x"});
    EXPECT_EQ(version.state, 3);
    EXPECT_EQ(version.out, "sizetrend: v1 by Vornhalt GmbH\n");

    // The hidden option is still parsed.
    EXPECT_EQ(parse({"--test", "a,b"}).opts.PASSWORD, "a,b");
}

TEST(HelpTexts, Table) {
    const auto& t = args::HELP_TEXTS();
    // Adding or removing a help text changes this count, and a new first or last name also changes
    // the two checks below.
    EXPECT_EQ(t.size(), 88u);
    EXPECT_EQ(t.begin()->first, "--always-ok");
    EXPECT_EQ((t.end() - 1)->first, "--warning-voltage");
    // The comparison is strict, so the names must be sorted and a duplicate fails as well.
    for (auto it = t.begin(); it + 1 != t.end(); ++it) EXPECT_LT(it->first, (it + 1)->first);
    for (const auto& [k, v] : t) {
        EXPECT_EQ(args::help(k), v) << k;
        // The entry of --test is the SUPPRESS mark and no sentence, so the rules for texts do not
        // apply to it. The other texts leave the default to the caller, who appends it as parse()
        // does for --count.
        if (k == "--test") continue;
        EXPECT_EQ(v.back(), '.') << k;
        EXPECT_EQ(v.find("Default:"), std::string::npos) << k;
        // "--severity" itself ends in "-severity" too, but its 10 characters keep it out. The
        // shortest name with a word in front, such as "--x-severity", has 12.
        if (k.size() > 11 && k.ends_with("-severity")) {
            EXPECT_EQ(v.rfind("State to report", 0), 0u) << k;
        }
    }
    EXPECT_EQ(args::help("--timeout"), "Network timeout in seconds.");
    // A name that is not in the table gives an empty text and no error. The lookup regards case
    // and needs the leading dashes.
    EXPECT_EQ(args::help("--TIMEOUT"), "");
    EXPECT_EQ(args::help("timeout"), "");
    EXPECT_EQ(args::help("--test"), args::SUPPRESS);
    EXPECT_EQ(args::help("--host-state"), "State of the host ($host.state$).");
    const std::string match = args::help("--match");
    const std::string mip = args::MATCH_IGNORE_PRECEDENCE;
    auto pos = match.find(mip);
    // This has to be fatal: with npos the index pos - 1 below would lie far outside the text.
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(match.find(mip, pos + 1), std::string::npos);
    EXPECT_EQ(match[pos - 1], ' ');
    // " Examples: " has 11 characters, both spaces included, and must directly follow the shared
    // sentence.
    EXPECT_EQ(match.substr(pos + mip.size(), 11), " Examples: ");
}

TEST(HelpLayout, FillTextAndEpilog) {
    args::HelpFormatter f;
    EXPECT_EQ(f.fill_text("First sentence.\nSecond sentence.", 78, ""), "First sentence. Second sentence.");
    // The address is longer than the width of 40 and must still stay in one piece on a line of its
    // own, or it could not be copied from the help.
    const std::string url = "https://docs.vornhalt.example/check-plugins/a-very-long-check-name-here/";
    EXPECT_EQ(f.fill_text("Documentation: " + url, 40, ""), "Documentation:\n" + url);
    EXPECT_EQ(f.fill_text("alpha check-plugins beta", 10, ""), "alpha\ncheck-plugins\nbeta");
    EXPECT_EQ(f.fill_text(" \t\n ", 10, ""), "");
    // The indent counts towards the width: "  a b" fills all 5 columns, so "c" moves to the next
    // line.
    EXPECT_EQ(f.fill_text("a b c", 5, "  "), "  a b\n  c");
    // The standard layout would break the word at its hyphen.
    args::BaseHelpFormatter standard;
    EXPECT_EQ(standard.fill_text("alpha check-plugins", 12, ""), "alpha check-\nplugins");
    EXPECT_EQ(standard.split_lines("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
    // The eight b's do not fit on a line of 6, so the first one fills the column left after
    // "aaaa-", six make up the next line and one remains.
    EXPECT_EQ(standard.split_lines("aaaa-bbbbbbbb", 6), (std::vector<std::string>{"aaaa-b", "bbbbbb", "b"}));
    EXPECT_EQ(standard.split_lines("x-1 ab-cd", 80), (std::vector<std::string>{"x-1 ab-cd"}));

    const std::string base = std::string("Documentation: ") + args::docs_base_url() + "/check-plugins/";
    // The name starts after the last "/", "\" or drive colon, whatever the platform. One ".exe" is
    // removed in either letter case, so "sizetrend.exe.exe" keeps the other, and ".exe" alone
    // leaves an empty name.
    EXPECT_EQ(args::epilog("C:\\checks\\sizetrend"), base + "sizetrend/");
    EXPECT_EQ(args::epilog("/usr/lib/checks/sizetrend"), base + "sizetrend/");
    EXPECT_EQ(args::epilog("C:\\X\\SIZETREND.EXE"), base + "SIZETREND/");
    EXPECT_EQ(args::epilog("sizetrend.exe.exe"), base + "sizetrend.exe/");
    EXPECT_EQ(args::epilog(".exe"), base + "/");
    EXPECT_EQ(args::epilog("C:service.exe"), base + "service/");
    EXPECT_EQ(args::epilog("/x/service", "other"),
              std::string("Documentation: ") + args::docs_base_url() + "/other/service/");
    EXPECT_EQ(args::docs_url("lib", "glob"), std::string(args::docs_base_url()) + "/lib/glob/");
}

TEST(ValueTypes, CsvDurationIntOrNoneNumberUnitMethod) {
    EXPECT_EQ(args::csv("apple, orange, banana, grape"),
              (std::vector<std::string>{"apple", "orange", "banana", "grape"}));
    // Empty items are kept, so there is one item more than there are commas: none gives one empty
    // item, two give three.
    EXPECT_EQ(args::csv(""), (std::vector<std::string>{""}));
    EXPECT_EQ(args::csv(",,"), (std::vector<std::string>{"", "", ""}));

    struct D {
        const char* in;
        std::int64_t seconds;
        const char* text;
    };
    // The unit may be in either case and the number may have a fraction: 1.5W is 1.5 * 604800 =
    // 907200 seconds. text() keeps the spelling and loses only the outer white space, so " 8 d "
    // becomes "8 d".
    for (const D& d : {D{"8d", 691200, "8d"}, D{"0d", 0, "0d"}, D{"8D", 691200, "8D"}, D{"1.5W", 907200, "1.5W"},
                       D{".5m", 30, ".5m"}, D{" 8 d ", 691200, "8 d"}}) {
        args::Duration v = args::duration(d.in);
        EXPECT_EQ(v.seconds(), d.seconds) << d.in;
        EXPECT_EQ(v.text(), d.text) << d.in;
    }
    EXPECT_EQ(args::duration("8D").repr(), "Duration(691200, '8D')");
    // In arithmetic a Duration stands for its seconds: 2 + 1 is 3.
    EXPECT_EQ(args::duration("2s") + 1, 3);
    // Refused are a missing unit, an unknown unit, a sign, an exponent, two units in one text and
    // an empty text. If nothing is thrown, ADD_FAILURE records the input and the loop goes on.
    for (const char* bad : {"8", "8x", "-1d", "1e3s", "1h30m", ""}) {
        try {
            args::duration(bad);
            ADD_FAILURE() << bad;
        } catch (const lib::ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("invalid duration \"") + bad + "\": expected", 0), 0u);
        }
    }

    EXPECT_EQ(args::int_or_none(" None "), std::nullopt);
    EXPECT_EQ(args::int_or_none("NONE"), std::nullopt);
    EXPECT_EQ(args::int_or_none(" 42 "), 42);
    EXPECT_THROW(args::int_or_none("4.2"), lib::ValueError);
    EXPECT_THROW(args::int_or_none("nonsense"), lib::ValueError);

    using N = args::NumberUnitMethod;
    // What is missing becomes "%" and "USED", and letters are returned in upper case. A text
    // without a leading number gives the defaults throughout, so "GFREE" loses its method too. In
    // "10 G" the blank keeps the unit from being recognised, and in "5GB" the "B" is ignored.
    EXPECT_EQ(args::number_unit_method("95"), (N{"95", "%", "USED"}));
    EXPECT_EQ(args::number_unit_method("9.5GFREE"), (N{"9.5", "G", "FREE"}));
    EXPECT_EQ(args::number_unit_method("80kused"), (N{"80", "K", "USED"}));
    EXPECT_EQ(args::number_unit_method("5free"), (N{"5", "%", "FREE"}));
    EXPECT_EQ(args::number_unit_method("5GB"), (N{"5", "G", "USED"}));
    EXPECT_EQ(args::number_unit_method("10 G"), (N{"10", "%", "USED"}));
    EXPECT_EQ(args::number_unit_method("GFREE"), (N{"0.0", "%", "USED"}));
    EXPECT_EQ(args::number_unit_method(""), (N{"0.0", "%", "USED"}));
    EXPECT_EQ(args::number_unit_method("1.2.3T"), (N{"1.2.3", "T", "USED"}));
    // The second and third argument replace the defaults for unit and method, and they are put in
    // upper case as well.
    EXPECT_EQ(args::number_unit_method("7", "g", "free"), (N{"7", "G", "FREE"}));
}

}  // namespace

namespace {

struct SecretOutcome {
    std::optional<std::string> secret;
    std::string out;
    int state = -1;
};

// Writes content to a file of its own and loads the secret from it. With create set to false the
// path names no file, which gives the case of a missing one.
SecretOutcome load(const std::string& content, std::string_view param = "--password-file", bool create = true) {
    static int n = 0;
    // The process ID keeps test processes that run at the same time apart, the counter keeps the
    // calls within one process apart.
    std::string path = testsupport::test_tmp() + "/cred-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    std::filesystem::create_directories(testsupport::test_tmp());
    // Binary mode leaves line ends and invalid bytes as they are. The stream is a temporary, so
    // the file is flushed and closed at the end of this statement, before load_secret reads it.
    if (create) std::ofstream(path, std::ios::binary) << content;
    SecretOutcome o;
    base::set_output_sink([&](std::string_view s) { o.out += s; });
    try {
        o.secret = args::load_secret(path, param);
    } catch (const base::RunEnd& e) {
        o.state = e.state;
    }
    base::set_output_sink(nullptr);
    // For a file that was never created, remove returns false and does not throw.
    std::filesystem::remove(path);
    return o;
}

TEST(LoadSecret, FirstLine) {
    for (const char* content : {"s3cret\n", "s3cret\r\n", "s3cret\r", "s3cret", "s3cret\nsecond line\n"})
        EXPECT_EQ(load(content).secret, "s3cret") << content;
    // Only the line end is cut off. Blanks and tabs may belong to the secret, and so a byte order
    // mark stays in front as well.
    EXPECT_EQ(load("  padded \t\n").secret, "  padded \t");
    EXPECT_EQ(load("\xef\xbb\xbftoken\n").secret, "\xef\xbb\xbftoken");

    // An empty first line counts as an empty file, even if a later line has text.
    for (const char* empty : {"", "\nsecond\n", "\r\n"}) {
        auto o = load(empty);
        EXPECT_EQ(o.state, 3);
        EXPECT_EQ(o.out, "The file given in --password-file is empty.\n\n");
    }
    EXPECT_EQ(load("", "--token-file").out, "The file given in --token-file is empty.\n\n");
    auto missing = load("x", "--password-file", false);
    EXPECT_EQ(missing.state, 3);
    EXPECT_EQ(missing.out.rfind("Cannot read the file given in --password-file: I/O error \"No such file or "
                                "directory\" while opening or reading ",
                                0),
              0u)
        << missing.out;
    auto binary = load("\xff\xfe hunter2\n");
    EXPECT_EQ(binary.state, 3);
    EXPECT_EQ(binary.out.rfind("Cannot read the file given in --password-file: Unknown error opening or reading ", 0),
              0u)
        << binary.out;
    EXPECT_EQ(binary.out.find("hunter2"), std::string::npos) << "the content is never shown";
    // Neither a byte of it nor where it stands: the file and the problem.
    for (const char* content : {"\xff\xfe hunter2\n", "ok \xe9t\n", "first\nsecond \xed\xa0\x80\n"}) {
        auto o = load(content);
        EXPECT_EQ(o.state, 3);
        EXPECT_TRUE(o.out.ends_with(": the file is not valid UTF-8\n\n")) << o.out;
        EXPECT_EQ(o.out.find("0x"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("position"), std::string::npos) << o.out;
    }
}

}  // namespace
