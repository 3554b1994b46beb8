// The Windows side of the file-system seam, under Wine: the confined read
// decides on the handle it opened; a failure tells its kind from its code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "lib/disk.h"
#include "lib/platform/fs.h"

namespace {

namespace disk = lib::disk;
namespace pfs = lib::platform::fs;

// A fresh directory below the temporary directory, removed afterwards.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
        root = narrow(tmp) + "vhtest-fs-" + std::to_string(GetCurrentProcessId());
        (void)disk::rm_dir(root);
        ASSERT_TRUE(disk::mkdir(root));
    }
    void TearDown() override { (void)disk::rm_dir(root); }

    static std::string narrow(const std::wstring& w) {
        std::string s;
        for (wchar_t c : w) s += static_cast<char>(c);  // the test's paths are ASCII
        return s;
    }
    std::string p(const std::string& rel) const { return root + "\\" + rel; }
    static std::string upper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    void file(const std::string& rel, const std::string& content) const {
        std::ofstream(p(rel), std::ios::binary) << content;
    }

    std::string root;
};

}  // namespace

TEST_F(WindowsFiles, ConfinedReadAsksTheOpenedHandle) {
    ASSERT_TRUE(disk::mkdir(p("root")));
    ASSERT_TRUE(disk::mkdir(p("out")));
    file("root\\in.txt", "inside");
    file("out\\secret.txt", "secret");
    const std::vector<std::string> roots = {p("root")};

    EXPECT_EQ(*disk::read_file(p("root\\in.txt"), {.allowed_roots = roots}), "inside");
    EXPECT_EQ(*disk::read_file(upper(p("root\\in.txt")), {.allowed_roots = roots}), "inside");
    EXPECT_TRUE(
        disk::read_file(p("out\\secret.txt"), {.allowed_roots = roots}).error().starts_with("Refusing to read"));

    // The handle's final path against the path that was checked: the same
    // file in any letter case is accepted, another file is refused.
    const std::optional<std::string> in = pfs::real_path(p("root\\in.txt"));
    const std::optional<std::string> out = pfs::real_path(p("out\\secret.txt"));
    ASSERT_TRUE(in && out);
    {
        pfs::InFile f;
        EXPECT_TRUE(f.open_checked(p("root\\in.txt"), *in, false));
        char buf[16];
        auto got = f.read(buf, sizeof buf);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(buf, *got), "inside");
    }
    {
        pfs::InFile f;
        EXPECT_TRUE(f.open_checked(p("root\\in.txt"), upper(*in), false));
    }
    {
        pfs::InFile f;
        auto changed = f.open_checked(p("root\\in.txt"), *out, false);
        EXPECT_TRUE(!changed && changed.error().is_changed());
        auto missing = f.open_checked(p("root\\none.txt"), *in, false);
        EXPECT_TRUE(!missing && missing.error().is_not_found());
    }
}

namespace {

TEST_F(WindowsFiles, FailuresTellTheirKindFromTheSystemsCodes) {
    // What callers decide on (a name missing, with or without its
    // directory; a name taken; an argument the system cannot take) from the
    // codes that the system gives, and the system's text without the period
    // and line end of its message.
    file("f.txt", "x");
    const auto missing = pfs::query_status(p("none.txt"), true);
    const auto missing_dir = pfs::query_status(p("none\\f.txt"), true);
    const auto taken = pfs::make_dir(p("f.txt"), 0755);
    const auto nul = pfs::make_dir(p("a") + std::string(1, '\0'), 0755);
    ASSERT_FALSE(missing || missing_dir || taken || nul);
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_TRUE(missing_dir.error().is_not_found());
    EXPECT_TRUE(taken.error().is_exists());
    EXPECT_FALSE(taken.error().is_not_found());
    EXPECT_TRUE(pfs::SysError::exists().is_exists());
    EXPECT_TRUE(nul.error().is_value_error());
    EXPECT_EQ(nul.error().text(), "embedded null byte");
    for (const pfs::SysError& e : {missing.error(), taken.error()}) {
        const std::string text = e.text();
        EXPECT_FALSE(text.empty() || text.back() == '.' || text.back() == '\n') << text;
    }
}

}  // namespace
