// Long paths on Windows, under Wine: the file-system seam hands an absolute
// path of 248 characters or more to the system in its long form, and the
// programs declare in their manifest that they take long paths. (Wine keeps
// no limit of its own, so these runs show that the long form works, not
// that the usual form would fail.)
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/fs.h"
#include "lib/platform/wide_win.h"

namespace {

namespace fs = std::filesystem;
namespace pfs = lib::platform::fs;
using lib::platform::wide::file_path;

TEST(WindowsFiles, LongAbsolutePathsInTheLongForm) {
    const std::string deep = "C:\\" + std::string(300, 'x');
    const std::string share = "\\\\server\\share\\" + std::string(300, 'x');
    const std::pair<std::string, std::wstring> rows[] = {
        {"C:\\dir\\..\\file", L"C:\\dir\\..\\file"},  // short: as the system reads it as usual
        {"C:/dir/file", L"C:/dir/file"},
        {deep, L"\\\\?\\C:\\" + std::wstring(300, L'x')},
        {"C:/a/../" + std::string(300, 'x'), L"\\\\?\\C:\\" + std::wstring(300, L'x')},
        {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'x')},
        {std::string(300, 'x'), std::wstring(300, L'x')},  // relative: as it is
        {deep + ".", lib::platform::wide::widen(deep + ".")},
        {"\\\\?\\" + deep, L"\\\\?\\C:\\" + std::wstring(300, L'x')},
    };
    for (const auto& [in, want] : rows) EXPECT_TRUE(file_path(in) == want) << in;
}

TEST(WindowsFiles, TreeBelowALongPath) {
    // A tree deeper than 260 characters, made, listed, read and removed
    // through the seam.
    const fs::path top = fs::temp_directory_path() / "vhtest-long-paths";
    std::string dir = top.string();
    (void)pfs::remove_tree(dir);  // what a failed run left
    ASSERT_TRUE(pfs::make_dir(dir, 0755));
    while (dir.size() < 300) {
        dir += "\\" + std::string(40, 'd');
        ASSERT_TRUE(pfs::make_dir(dir, 0755)) << dir.size();
    }
    const std::string file = dir + "\\file.log";
    ASSERT_TRUE(pfs::write_file(file, "12345", false));
    auto st = pfs::query_status(file, true);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_size, 5);
    std::vector<std::string> names;
    auto each = [&](const pfs::DirEntry& e) {
        names.emplace_back(e.name);
        EXPECT_TRUE(e.status(true));
    };
    ASSERT_TRUE(pfs::list_directory(dir, each));
    EXPECT_EQ(names, std::vector<std::string>{"file.log"});
    {
        pfs::InFile in;
        ASSERT_TRUE(in.open(file, false));
        char buf[8];
        auto got = in.read(buf, sizeof buf);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(buf, *got), "12345");
    }
    EXPECT_TRUE(pfs::remove_tree(top.string()));
    EXPECT_FALSE(fs::exists(top));
}

TEST(WindowsFiles, ProgramsDeclareLongPathsInTheirManifest) {
    for (const char* name : {"dummy.exe", "service.exe", "sizetrend.exe"}) {
        const std::wstring exe = fs::absolute(fs::path(CHECKS_BIN_DIR) / name).make_preferred().wstring();
        HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << name;
        HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        std::string manifest;
        if (HGLOBAL data = res ? LoadResource(module, res) : nullptr)
            manifest.assign(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
        FreeLibrary(module);
        EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << name;
        // Windows 10 and later among the supported systems.
        EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << name;
    }
}

}  // namespace
