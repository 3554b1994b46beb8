// The Windows side of the process seam through lib.shell, under Wine: which
// program file a command starts (the PATH of the child's environment, as on
// POSIX), and batch files refused, since cmd.exe would read their arguments
// by its own rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/shell.h"

namespace {

namespace fs = std::filesystem;
using lib::shell::shell_exec;

class WindowsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vhtest-process-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        // A program of our own under a name that no other directory has.
        fs::copy_file(fs::path(CHECKS_BIN_DIR) / "dummy.exe", dir_ / "bin" / "vhtest-probe.exe");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string bin() const { return (dir_ / "bin").string(); }

    fs::path dir_;
};

TEST_F(WindowsProcess, ProgramFromTheChildsPath) {
    auto r = shell_exec({"vhtest-probe", "--message", "found"}, {.env = {{"PATH", bin()}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "found\n");
    // The name of the variable has no case on Windows.
    r = shell_exec({"vhtest-probe.exe", "--message", "found"}, {.env = {{"Path", "C:\\nowhere;" + bin()}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "found\n");

    // Not found through this process's PATH, nor in its working directory.
    const auto old_cwd = fs::current_path();
    fs::current_path(dir_ / "bin");
    auto missing = shell_exec({"vhtest-probe", "--message", "secret"}, {.env = {{"PATH", "C:\\nowhere"}}});
    fs::current_path(old_cwd);
    ASSERT_FALSE(missing);
    // Error 2, with the system's text for it.
    EXPECT_EQ(missing.error().rfind("Error \"[WinError 2] ", 0), 0u) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("\" while calling command \"vhtest-probe\"")) << missing.error();

    // A path with a directory part counts from the child's working directory.
    r = shell_exec({"bin\\vhtest-probe", "--message", "relative"}, {.cwd = dir_.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "relative\n");
    r = shell_exec({(dir_ / "bin" / "vhtest-probe.exe").string(), "--message", "absolute"},
                   {.env = {{"PATH", "C:\\nowhere"}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "absolute\n");
}

TEST_F(WindowsProcess, BatchFilesAreRefused) {
    // The batch file would write a marker file; an argument with "&" would
    // make cmd.exe run a command of its own.
    for (const char* name : {"job.bat", "JOB.CMD"}) {
        std::ofstream(dir_ / "bin" / name) << "@echo off\r\necho ran > \"" << (dir_ / "ran").string() << "\"\r\n";
    }
    const std::string refused =
        "Batch files (.bat, .cmd) are not run: cmd.exe would read their arguments by its own rules";
    struct Case {
        std::vector<std::string> cmd;
        lib::shell::ExecOptions opts;
    };
    const Case cases[] = {
        {{(dir_ / "bin" / "job.bat").string(), "\"&echo injected"}, {}},
        {{"job.bat", "x"}, {.env = {{"PATH", bin()}}}},
        {{"job.cmd", "x"}, {.env = {{"PATH", bin()}}}},
        // Trailing dots and blanks, which the file system drops.
        {{(dir_ / "bin" / "job.bat. .").string()}, {}},
    };
    for (const Case& c : cases) {
        auto r = shell_exec(c.cmd, c.opts);
        ASSERT_FALSE(r) << c.cmd[0];
        EXPECT_EQ(r.error(), "Error \"" + refused + "\" while calling command \"" + c.cmd[0] + "\"");
    }
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

}  // namespace
