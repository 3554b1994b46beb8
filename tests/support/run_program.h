// Runs a built program as a real child process and collects what it wrote;
// the check programs of both platforms, so that one table of cases serves
// the Linux programs and the Windows programs (run under Wine).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_code = -1;
};

using ProgramEnv = std::map<std::string, std::optional<std::string>>;

// argv[0] is the program's path. env: entries to set (a value of nothing
// removes the entry).
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramEnv& env = {},
                          const std::string& cwd = "");

// The path of a built check program: <build>/bin/<name>.
std::string check_path(const std::string& name);

// The platforms of the check programs. Windows: the programs of the Windows
// build directory that the build was configured with
// (CHECKS_WINDOWS_BUILD_DIR), run under Wine in the test run's prefix.
enum class Platform { Linux, Windows };

// For the names of parameterised tests and in their messages.
void PrintTo(Platform p, std::ostream* os);

// Linux, and Windows where this build has a Windows build directory.
std::vector<Platform> check_platforms();
// "Linux" or "Windows", for test names.
std::string platform_name(Platform p);
// Why the programs of the platform cannot run in this process (no Wine
// prefix outside ctest, which makes it), or nothing.
std::optional<std::string> platform_unavailable(Platform p);

// The name that a check program gives itself: its executable's file name
// ("dummy", "dummy.exe").
std::string program_name(Platform p, const std::string& check);

// Runs a check program of the platform with args, in cwd (this process's
// working directory when empty). Under Wine the environment is the same
// but for TMPDIR, which no client of the test run's prefix has
// (tests/windows/wine-prefix): a Windows program finds its temporary
// directory in TEMP, the per-user directory of the prefix.
ProgramResult run_check(Platform p, const std::string& check, const std::vector<std::string>& args,
                        const ProgramEnv& env = {}, const std::string& cwd = "");

// The per-user temporary directory of the Windows programs, as a path of this
// system (in the Wine prefix).
std::string windows_temp_dir();

// A test of one check program, parameterised by its platform; skipped where
// the platform's programs cannot run. Instantiate it with
// INSTANTIATE_TEST_SUITE_P(Platforms, Fixture, ::testing::ValuesIn(check_platforms()), PlatformName()).
class CheckProgramTest : public ::testing::TestWithParam<Platform> {
protected:
    explicit CheckProgramTest(std::string check) : check_(std::move(check)) {}
    void SetUp() override {
        if (auto why = platform_unavailable(GetParam())) GTEST_SKIP() << *why;
    }
    ProgramResult run(const std::vector<std::string>& args, const ProgramEnv& env = {}, const std::string& cwd = "") {
        return run_check(GetParam(), check_, args, env, cwd);
    }
    // The name that the program gives itself.
    std::string prog() const { return program_name(GetParam(), check_); }
    // The usage lines of the program's own help, which an option error
    // repeats after its first line.
    std::string usage() {
        const ProgramResult help = run({"--help"});
        const std::size_t end = help.out.find("\n\n");
        EXPECT_TRUE(help.exit_code == 3 && end != std::string::npos)
            << "--help: exit code " << help.exit_code << ", output [" << help.out << "], errors [" << help.err << "]";
        return end == std::string::npos ? help.out : help.out.substr(0, end + 1);
    }

private:
    std::string check_;
};

struct PlatformName {
    std::string operator()(const ::testing::TestParamInfo<Platform>& info) const { return platform_name(info.param); }
};

}  // namespace testsupport
