#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "lib/platform/process.h"
#include "lib/shell.h"
#include "lib/utf8.h"
#include "tests/support/temp_dir.h"

namespace shell = lib::shell;
using lib::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// A failed call is reported with its error text and gives a default result, so the caller's own
// comparison goes on without reading a value that is not there.
shell::CommandResult run_ok(const Strings& cmd, const shell::ExecOptions& opts = {}) {
    auto r = shell::shell_exec(cmd, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : shell::CommandResult{};
}

// As a set, the lines can be looked up whole, such as LC_ALL=C, whatever order env prints them in.
std::set<std::string> lines_of(const std::string& s) {
    auto v = lib::utf8::lines(s);
    return {v.begin(), v.end()};
}

std::string scratch_dir() {
    std::filesystem::create_directories(testsupport::test_tmp());
    std::string tmpl = testsupport::test_tmp() + "/shell-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

}  // namespace

TEST(ShellExec, OutputsErrorsAndExitCode) {
    auto r = run_ok({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r, (shell::CommandResult{"out\n", "err\n", 3}));
    // The default input is empty: the child reads the end at once.
    EXPECT_EQ(run_ok({"cat"}), (shell::CommandResult{"", "", 0}));
    // Arguments are never read by a shell.
    EXPECT_EQ(run_ok({"printf", "%s|", "a b", "$HOME", "*", "; rm -rf /"}).stdout_text, "a b|$HOME|*|; rm -rf /|");
    // A child killed by a signal reports minus the signal number.
    EXPECT_EQ(run_ok({"/bin/sh", "-c", "kill -9 $$"}).exit_code, -9);
    auto cwd = run_ok({"pwd"}, {.cwd = "/usr"});
    EXPECT_EQ(cwd.stdout_text, "/usr\n");
}

TEST(ShellExec, LargeInputAndBothOutputsAtOnce) {
    // The child fills its error pipe before it reads any input, then copies
    // its input to its output: only reading while writing gets through.
    const std::size_t mib = 1 << 20;
    // A Linux pipe holds 64 KiB by default, so one MiB cannot pass in a single write. As 26 does
    // not divide a power of two, a lost block of such a size would shift the letters and show up.
    std::string input;
    input.reserve(mib);
    for (std::size_t i = 0; i < mib; ++i) input += static_cast<char>('a' + i % 26);
    auto r = run_ok({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; cat"}, {.input = input});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.size(), mib);
    // EXPECT_EQ would print both texts of one MiB on a failure.
    EXPECT_TRUE(r.stdout_text == input);
    EXPECT_EQ(r.stderr_text, std::string(mib, 'e'));
}

TEST(ShellExec, ChildThatDoesNotReadItsInput) {
    // SIGPIPE keeps its default action in this test program: the write into
    // the closed pipe must neither kill it nor fail the call.
    std::string input(4 << 20, 'x');
    // The child closes its input unread, and 4 MiB do not fit into the pipe, so the parent still
    // has data to write when the reading end is gone.
    auto r = run_ok({"/bin/sh", "-c", "exec 0<&-; echo done"}, {.input = input});
    EXPECT_EQ(r.stdout_text, "done\n");
    EXPECT_EQ(run_ok({"true"}, {.input = input}).exit_code, 0);
}

TEST(ShellExec, DeadlineKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    auto r = shell::shell_exec({"sleep", "30"}, {.timeout = 1});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timeout after 1 seconds.");
    EXPECT_GE(took, 1.0);
    // The upper bound allows for the grace time after the kill and one second for a slow machine.
    EXPECT_LT(took, 1.0 + shell::detail::KILL_GRACE + 1.0);

    // A grandchild that keeps the pipes open cannot hold the call either.
    start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes, so reading them to their end could last
    // until it exits; the call has to give up on them. The message prints 0.5 with its fraction,
    // but a whole second as 1.
    r = shell::shell_exec({"/bin/sh", "-c", "sleep 5 & echo started; sleep 30"}, {.timeout = 0.5});
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timeout after 0.5 seconds.");
    EXPECT_LT(took, 0.5 + shell::detail::KILL_GRACE + 1.0);

    // A deadline that is not reached changes nothing.
    EXPECT_EQ(run_ok({"echo", "quick"}, {.timeout = 30}).stdout_text, "quick\n");
    // Ordering comparisons with NaN are false, so such a deadline could never be seen as reached.
    EXPECT_THROW(shell::shell_exec({"true"}, {.timeout = std::nan("")}), lib::ValueError);
}

TEST(ShellExec, Environment) {
    ::setenv("VH_SHELL_TEST_GONE", "inherited", 1);
    ::setenv("VH_SHELL_TEST_KEPT", "inherited", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    shell::Environment env;
    // An entry with std::nullopt removes an inherited variable and one with text sets it; a
    // variable without an entry is passed on.
    env.insert_or_assign("VH_SHELL_TEST_GONE", std::nullopt);
    env.insert_or_assign("VH_SHELL_TEST_NEW", "given");
    env.insert_or_assign("LC_ALL", std::nullopt);
    auto seen = lines_of(run_ok({"env"}, {.env = env}).stdout_text);
    EXPECT_FALSE(seen.contains("VH_SHELL_TEST_GONE=inherited"));
    EXPECT_TRUE(seen.contains("VH_SHELL_TEST_KEPT=inherited"));
    EXPECT_TRUE(seen.contains("VH_SHELL_TEST_NEW=given"));
    EXPECT_TRUE(seen.contains("LC_ALL=C"));  // forced, even when env removes it

    env.insert_or_assign("LC_ALL", "fr_FR");
    seen = lines_of(run_ok({"env"}, {.env = env, .lc_all = "C.UTF-8"}).stdout_text);
    EXPECT_TRUE(seen.contains("LC_ALL=C.UTF-8"));
    EXPECT_FALSE(seen.contains("LC_ALL=fr_FR"));
    ::unsetenv("VH_SHELL_TEST_GONE");
    ::unsetenv("VH_SHELL_TEST_KEPT");
    ::unsetenv("LC_ALL");

    // The program is looked up on the PATH the child gets.
    shell::Environment no_path;
    no_path.insert_or_assign("PATH", "/nonexistent");
    EXPECT_EQ(shell::shell_exec({"true"}, {.env = no_path}).error(),
              "Error \"[Errno 2] No such file or directory\" while calling command \"true\"");
    // Environment entries have the form name=value and the first equals sign ends the name, so a
    // name cannot contain one.
    EXPECT_EQ(shell::shell_exec({"env"}, {.env = {{"BAD=NAME", "x"}}}).error(),
              "Error \"illegal environment variable name\" while calling command \"env\"");
}

// A process may be started with an environment entry that no caller could
// give ("=foo", which execve takes): it reaches the child unchanged, and only
// the names that the caller gives are checked. The test runs itself again
// with such an entry; that second run calls shell_exec and writes down what
// came back.
TEST(ShellExec, InheritedEntriesPassUnchecked) {
    const char* const kOut = "VH_SHELL_TEST_INHERITED_OUT";
    if (const char* out = std::getenv(kOut)) {
        auto plain = shell::shell_exec({"env"});
        auto given = shell::shell_exec({"env"}, {.env = {{"", "x"}}});
        std::ofstream(out) << (plain ? plain->stdout_text : "error: " + plain.error() + "\n") << "--\n"
                           << (given ? "no error" : given.error()) << "\n";
        return;
    }
    std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/seen";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ShellExec.InheritedEntriesPassUnchecked";
    std::string mark = std::string(kOut) + "=" + out;
    std::string odd = "=foo";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp = {odd.data(), mark.data()};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(out);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view env_out = std::string_view(seen).substr(0, seen.find("--\n"));
    const std::set<std::string> lines = lines_of(std::string(env_out));
    for (const std::string& entry : {odd, mark, "LC_ALL=C"s})
        EXPECT_TRUE(lines.contains(entry)) << entry << "\n" << seen;
    EXPECT_THAT(seen, HasSubstr("--\nError \"illegal environment variable name\" while calling command \"env\"\n"));
    std::filesystem::remove_all(dir);
}

TEST(ShellExec, StartFailuresNameOnlyTheProgram) {
    struct Case {
        Strings cmd;
        shell::ExecOptions opts;
        std::string want;
    };
    std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    // The file serves twice: without an execute bit it cannot be started (error 13), and as a
    // working directory it is not a directory (error 20).
    std::string noexec = dir + "/noexec";
    std::ofstream(noexec) << "#!/bin/sh\necho hi\n";
    ::chmod(noexec.c_str(), 0644);
    const Case cases[] = {
        {{"no-such-program-vh", "--password=hunter2"}, {}, "[Errno 2] No such file or directory"},
        {{"/nonexistent/prog", "hunter2"}, {}, "[Errno 2] No such file or directory"},
        // A working directory that cannot be entered is named, also for a
        // program that is looked for on the search path.
        {{"pwd"}, {.cwd = "/nonexistent-dir"}, "[Errno 2] No such file or directory: '/nonexistent-dir'"},
        {{"/bin/pwd"}, {.cwd = "/nonexistent-dir"}, "[Errno 2] No such file or directory: '/nonexistent-dir'"},
        {{"pwd"}, {.cwd = noexec}, "[Errno 20] Not a directory: '" + noexec + "'"},
        {{noexec, "hunter2"}, {}, "[Errno 13] Permission denied"},
        {{"printf", "a\0b"s}, {}, "embedded null byte"},
        {{}, {}, "empty command"},
    };
    for (const Case& c : cases) {
        auto r = shell::shell_exec(c.cmd, c.opts);
        ASSERT_FALSE(r);
        std::string program = c.cmd.empty() ? "" : c.cmd[0];
        EXPECT_EQ(r.error(), "Error \"" + c.want + "\" while calling command \"" + program + "\"");
        EXPECT_THAT(r.error(), Not(HasSubstr("hunter2")));
    }
    std::filesystem::remove_all(dir);
}

// A command that is no list or tuple is thrown as TypeError, while a wrong item inside a list
// comes back as an error result.
TEST(ShellExec, CommandMustBeAVector) {
    try {
        shell::shell_exec(Value("df -h"));
        FAIL() << "no error";
    } catch (const lib::TypeError& e) {
        EXPECT_STREQ(e.what(),
                     "shell_exec() requires cmd as a list of arguments (for example [\"df\", \"-h\"]), got str.");
    }
    EXPECT_THROW(shell::shell_exec(Value()), lib::TypeError);
    EXPECT_EQ(shell::shell_exec(Value(lib::List{"echo", "listed"}))->stdout_text, "listed\n");
    EXPECT_EQ(shell::shell_exec(Value(lib::Tuple{{"echo", "tupled"}}))->stdout_text, "tupled\n");
    EXPECT_EQ(shell::shell_exec(Value(lib::List{"echo", 5})).error(),
              "Error \"expected str, bytes or os.PathLike object, not int\" while calling command \"echo\"");
}

TEST(ShellExec, OutputDecoding) {
    // UTF-8 stays; anything else is read in the OEM code page as a whole.
    EXPECT_EQ(run_ok({"printf", "\\303\\274"}).stdout_text, "\xC3\xBC");
    // One byte that is not UTF-8 makes the whole output OEM text (code page
    // 850 off Windows): 0x81 is the letter u with diaeresis (as in code page
    // 437), and the UTF-8 pair C3 BC that follows is read as the code page's
    // two box-drawing characters U+251C and U+255D, not as that letter.
    auto r = run_ok({"/bin/sh", "-c", "printf 'a\\201\\303\\274' >&2"});
    EXPECT_EQ(r.stderr_text, "a\xC3\xBC\xE2\x94\x9C\xE2\x95\x9D");
    EXPECT_TRUE(lib::utf8::is_valid(r.stderr_text));
    EXPECT_EQ(shell::detail::decode_windows_output("plain"), "plain");
    // The bytes of a lone surrogate are no UTF-8 either: U+00DD U+2593 U+00C7.
    EXPECT_EQ(shell::detail::decode_windows_output("\xED\xB2\x80"), "\xC3\x9D\xE2\x96\x93\xC3\x87");
    // Escaped bytes of the input text go out as the bytes they stand for.
    EXPECT_EQ(run_ok({"od", "-An", "-tx1"}, {.input = "a\xED\xB3\xBF"}).stdout_text, " 61 ff\n");
    EXPECT_THROW(shell::shell_exec({"cat"}, {.input = "\xED\xA0\x80"}), lib::UnicodeEncodeError);
}

TEST(ShellExec, NoDescriptorLeaksIntoTheChild) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Numbers 0 to 2 are the child's own standard streams, so a probe of those would say nothing
    // about a leak.
    ASSERT_GE(fd, 3);
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean";
    EXPECT_EQ(run_ok({"/bin/sh", "-c", probe}).stdout_text, "clean\n");
    ::close(fd);
}

TEST(ShellExec, RunAs) {
    EXPECT_EQ(shell::shell_exec({"id"}, {.run_as = "no-such-user-vh"}).error(), "Unknown user: no-such-user-vh");
    // A stand-in for sudo on the child's PATH shows the exact vector and the
    // working directory.
    std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    // It prints one argument on each line, so "x y" on a single line shows that the argument was
    // not split.
    std::ofstream(dir + "/sudo") << "#!/bin/sh\npwd\nprintf '%s\\n' \"$@\"\n";
    ::chmod((dir + "/sudo").c_str(), 0755);
    shell::Environment env;
    env.insert_or_assign("PATH", dir + ":/usr/bin:/bin");
    auto r = run_ok({"printf", "x y"}, {.env = env, .run_as = "root"});
    // Without a cwd the command starts in /, and the session adds env with XDG_RUNTIME_DIR, where
    // 0 is the user id of root. With run_as_session = false, as below, that part is left out.
    EXPECT_EQ(r.stdout_text, "/\n--user\nroot\nenv\nXDG_RUNTIME_DIR=/run/user/0\nprintf\nx y\n");
    r = run_ok({"printf", "x"}, {.env = env, .cwd = "/usr", .run_as = "root", .run_as_session = false});
    EXPECT_EQ(r.stdout_text, "/usr\n--user\nroot\nprintf\nx\n");
    // A failed start still names the caller's program.
    env.insert_or_assign("PATH", "/nonexistent");
    EXPECT_EQ(shell::shell_exec({"mytool", "secret"}, {.env = env, .run_as = "root"}).error(),
              "Error \"[Errno 2] No such file or directory\" while calling command \"mytool\"");
    EXPECT_EQ(run_ok({"echo", "me"}, {.run_as = ""}).stdout_text, "me\n");
    std::filesystem::remove_all(dir);
}

TEST(CliValues, QuoteAndSafe) {
    struct Case {
        Value in;
        const char* want;
    };
    // A value with other than plain characters goes into single quotes. A single quote inside
    // closes them, follows in double quotes and opens them again.
    const Case cases[] = {
        {"", "''"},
        {"host-1.example.com", "host-1.example.com"},
        {"a b;c", "'a b;c'"},
        {"it's", "'it'\"'\"'s'"},
        {42, "42"},
        {2.5, "2.5"},
        {Value(), "None"},
        {"\xC3\xBC", "'\xC3\xBC'"},
        {"user@host:/p_a+t%h=1,2", "user@host:/p_a+t%h=1,2"},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::quote_cli_value(c.in), c.want) << c.want;

    // A program would take text with a leading dash for an option, so it is refused, and the
    // second argument names it in the message. The number -1 passes, since only text is refused.
    EXPECT_EQ(shell::safe_cli_value("-f", "--target").error(), "Refusing --target that starts with \"-\": -f");
    EXPECT_EQ(shell::safe_cli_value("-x").error(), "Refusing value that starts with \"-\": -x");
    EXPECT_EQ(*shell::safe_cli_value(-1), Value(-1));
    EXPECT_EQ(*shell::safe_cli_value("a-b"), Value("a-b"));
}

TEST(Which, SearchPath) {
    auto sh = shell::which("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->ends_with("/sh"));
    EXPECT_EQ(shell::which("/bin/sh"), "/bin/sh");
    EXPECT_FALSE(shell::which("no-such-program-vh"));
    EXPECT_FALSE(shell::which("/etc/passwd"));  // not executable
    EXPECT_FALSE(shell::which("/bin"));         // a directory

    // The Windows rules: current directory first, PATHEXT extensions.
    std::set<std::string> exes = {".\\tool.BAT", "C:\\bin\\tool.EXE", "C:\\bin\\other.exe", "D:\\x\\run.cmd"};
    // The set stands in for the file system and compares with case, so the Windows rules can be
    // tested on any platform.
    auto is_exec = [&](const std::string& p) { return exes.contains(p); };
    using shell::detail::which_in;
    EXPECT_EQ(which_in("tool", "C:\\bin;D:\\x", std::nullopt, true, is_exec), ".\\tool.BAT");
    EXPECT_EQ(which_in("other.exe", "C:\\bin;D:\\x", std::nullopt, true, is_exec), "C:\\bin\\other.exe");
    // Only run.cmd is in the set, so the extension .CMD does not find it; with .cmd in the next
    // call it is found.
    EXPECT_EQ(which_in("run", "C:\\bin;D:\\x\\", ".EXE;.CMD", true, is_exec), std::nullopt);
    EXPECT_EQ(which_in("run", "C:\\bin;D:\\x", ".EXE;.cmd", true, is_exec), "D:\\x\\run.cmd");
    EXPECT_EQ(which_in("D:\\x\\run", "", std::nullopt, true, is_exec), std::nullopt);
    EXPECT_EQ(which_in("D:\\x\\run.cmd", "", std::nullopt, true, is_exec), "D:\\x\\run.cmd");
}

TEST(WindowsCommandLine, QuotingRules) {
    struct Case {
        Strings argv;
        const char* want;
    };
    const Case cases[] = {
        {{"prog", "a b", "c"}, R"(prog "a b" c)"},
        {{"prog", ""}, R"(prog "")"},
        {{"a\\\\b"}, R"(a\\b)"},
        {{"a\"b"}, R"(a\"b)"},
        {{"a\\\"b"}, R"(a\\\"b)"},
        {{"a b\\"}, R"("a b\\")"},
        {{"tab\there"}, "\"tab\there\""},
    };
    for (const Case& c : cases) EXPECT_EQ(lib::platform::process::windows_command_line(c.argv), c.want) << c.want;
}
