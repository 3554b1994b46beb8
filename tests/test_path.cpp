// The path rules of the modules side by side: each row is one input, each
// column one module's rule on it, so a difference between two rules shows
// in one line and a change of any rule fails here.
// Then the byte order in which paths are listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/disk.h"
#include "lib/path.h"

namespace {

namespace dd = lib::db_sqlite::detail;
namespace disk = lib::disk;

// The database path of a rule, nullptr where the name is refused.
std::optional<std::string> db_path(std::string_view dir, std::string_view name, dd::PathFlavour flavour) {
    auto r = dd::get_db_path(dir, name, flavour, std::nullopt);
    return r ? std::optional<std::string>(*r) : std::nullopt;
}

std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

struct Row {
    const char* in;
    const char* under_root;     // disk::under_root("R", in)
    const char* abspath;        // disk's abspath(in) in the working directory C:\cwd or /cwd
    const char* db_name;        // the database file in in the directory D; nullptr: the name is refused
    const char* db_dir;         // the database file x.db in the directory in
    const char* fixture_value;  // the fixture join of in below C:\a or /a
    const char* fixture_dir;    // Windows only: the fixture join of x below in
};

}  // namespace

TEST(PathTable, WindowsRulesOfEachModule) {
    // clang-format off
    const Row rows[] = {
        {R"(x)", R"(R\x)", R"(C:\cwd\x)", R"(D\x)", R"(x\x.db)", R"(C:\a\x)", R"(x\x)"},
        {R"(sub/x)", R"(R\sub\x)", R"(C:\cwd\sub\x)", nullptr, R"(sub/x\x.db)", R"(C:\a\sub/x)", R"(sub/x\x)"},
        {R"(sub\x)", R"(R\sub\x)", R"(C:\cwd\sub\x)", nullptr, R"(sub\x\x.db)", R"(C:\a\sub\x)", R"(sub\x\x)"},
        {R"(a/b\c)", R"(R\a\b\c)", R"(C:\cwd\a\b\c)", nullptr, R"(a/b\c\x.db)", R"(C:\a\a/b\c)", R"(a/b\c\x)"},
        {R"(dir/)", R"(R\dir)", R"(C:\cwd\dir)", nullptr, R"(dir/x.db)", R"(C:\a\dir/)", R"(dir/x)"},
        {R"(dir\)", R"(R\dir)", R"(C:\cwd\dir)", nullptr, R"(dir\x.db)", R"(C:\a\dir\)", R"(dir\x)"},
        {R"(..\x)", R"(R\x)", R"(C:\x)", nullptr, R"(..\x\x.db)", R"(C:\a\..\x)", R"(..\x\x)"},
        {R"(C:)", R"(R)", R"(C:\cwd)", nullptr, R"(C:x.db)", R"(C:\a\)", R"(C:x)"},
        {R"(C:x)", R"(R\x)", R"(C:\cwd\x)", nullptr, R"(C:x\x.db)", R"(C:\a\x)", R"(C:x\x)"},
        {R"(C:\x)", R"(R\x)", R"(C:\x)", nullptr, R"(C:\x\x.db)", R"(C:\x)", R"(C:\x\x)"},
        {R"(c:/x)", R"(R\x)", R"(c:\x)", nullptr, R"(c:/x\x.db)", R"(c:/x)", R"(c:/x\x)"},
        {R"(C:\)", R"(R)", R"(C:\)", nullptr, R"(C:\x.db)", R"(C:\)", R"(C:\x)"},
        // A byte and a colon: a drive to the database join and the fixture join, not to lib.disk.
        {R"(1:)", R"(R\1:)", R"(C:\cwd\1:)", nullptr, R"(1:x.db)", R"(1:)", R"(1:x)"},
        {R"(1:x)", R"(R\1:x)", R"(C:\cwd\1:x)", nullptr, R"(1:x\x.db)", R"(1:x)", R"(1:x\x)"},
        // Any one character and a colon: a drive to the database name rule only.
        {R"(é:x)", R"(R\é:x)", R"(C:\cwd\é:x)", nullptr, R"(é:x\x.db)", R"(C:\a\é:x)", R"(é:x\x)"},
        {R"(\x)", R"(R\x)", R"(C:\x)", nullptr, R"(\x\x.db)", R"(C:\x)", R"(\x\x)"},
        {R"(/x)", R"(R\x)", R"(C:\x)", nullptr, R"(/x\x.db)", R"(C:/x)", R"(/x\x)"},
        {R"(\\srv\share\x)", R"(R\x)", R"(\\srv\share\x)", nullptr, R"(\\srv\share\x\x.db)", R"(\\srv\share\x)", R"(\\srv\share\x\x)"},
        {R"(//srv/share/x)", R"(R\x)", R"(\\srv\share\x)", nullptr, R"(//srv/share/x\x.db)", R"(//srv/share/x)", R"(//srv/share/x\x)"},
        {R"(\\srv/share\x)", R"(R\x)", R"(\\srv\share\x)", nullptr, R"(\\srv/share\x\x.db)", R"(\\srv/share\x)", R"(\\srv/share\x\x)"},
        {R"(\\srv)", R"(R)", R"(\\srv)", nullptr, R"(\\srv\x.db)", R"(\\srv)", R"(\\srv\x)"},
        // The fixture join doubles the separator after a share prefix that ends in one.
        {R"(\\srv\)", R"(R)", R"(\\srv\)", nullptr, R"(\\srv\x.db)", R"(\\srv\)", R"(\\srv\\x)"},
        {R"(\\srv\share)", R"(R)", R"(\\srv\share)", nullptr, R"(\\srv\share\x.db)", R"(\\srv\share)", R"(\\srv\share\x)"},
        {R"(\\srv\share\)", R"(R)", R"(\\srv\share\)", nullptr, R"(\\srv\share\x.db)", R"(\\srv\share\)", R"(\\srv\share\x)"},
        // lib.disk reads "?" and "UNC" as server and share; the fixture join takes the long form whole.
        {R"(\\?\UNC\server\share\x)", R"(R\server\share\x)", R"(\\?\UNC\server\share\x)", nullptr, R"(\\?\UNC\server\share\x\x.db)", R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x\x)"},
        {R"(//?/unc/server/share/x)", R"(R\server\share\x)", R"(\\?\unc\server\share\x)", nullptr, R"(//?/unc/server/share/x\x.db)", R"(//?/unc/server/share/x)", R"(//?/unc/server/share/x\x)"},
        {R"(\\?\C:\x)", R"(R\x)", R"(\\?\C:\x)", nullptr, R"(\\?\C:\x\x.db)", R"(\\?\C:\x)", R"(\\?\C:\x\x)"},
        // Three separators: no share prefix to lib.disk, an empty server to the fixture join.
        {R"(\\\x)", R"(R\x)", R"(\x)", nullptr, R"(\\\x\x.db)", R"(\\\x)", R"(\\\x\x)"},
    };
    // clang-format on
    const auto W = disk::PathFlavour::Windows;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(disk::under_root("R", r.in, W), r.under_root);
        EXPECT_EQ(disk::detail::abspath(r.in, "C:\\cwd", W), r.abspath);
        EXPECT_EQ(db_path("D", r.in, dd::PathFlavour::Windows), opt(r.db_name));
        EXPECT_EQ(db_path(r.in, "x.db", dd::PathFlavour::Windows), opt(r.db_dir));
        EXPECT_EQ(lib::path::platform_join("C:\\a", r.in, W), r.fixture_value);
        EXPECT_EQ(lib::path::platform_join(r.in, "x", W), r.fixture_dir);
    }
}

TEST(PathTable, PosixRulesOfEachModule) {
    // clang-format off
    const Row rows[] = {
        {R"(x)", R"(R/x)", R"(/cwd/x)", R"(D/x)", R"(x/x.db)", R"(/a/x)", nullptr},
        {R"(sub/x)", R"(R/sub/x)", R"(/cwd/sub/x)", nullptr, R"(sub/x/x.db)", R"(/a/sub/x)", nullptr},
        {R"(sub\x)", R"(R/sub/x)", R"(/cwd/sub\x)", R"(D/sub\x)", R"(sub\x/x.db)", R"(/a/sub\x)", nullptr},
        {R"(a/b\c)", R"(R/a/b/c)", R"(/cwd/a/b\c)", nullptr, R"(a/b\c/x.db)", R"(/a/a/b\c)", nullptr},
        {R"(dir/)", R"(R/dir)", R"(/cwd/dir)", nullptr, R"(dir/x.db)", R"(/a/dir/)", nullptr},
        {R"(dir\)", R"(R/dir)", R"(/cwd/dir\)", R"(D/dir\)", R"(dir\/x.db)", R"(/a/dir\)", nullptr},
        {R"(..\x)", R"(R/x)", R"(/cwd/..\x)", R"(D/..\x)", R"(..\x/x.db)", R"(/a/..\x)", nullptr},
        {R"(C:)", R"(R/C:)", R"(/cwd/C:)", R"(D/C:)", R"(C:/x.db)", R"(/a/C:)", nullptr},
        {R"(C:x)", R"(R/C:x)", R"(/cwd/C:x)", R"(D/C:x)", R"(C:x/x.db)", R"(/a/C:x)", nullptr},
        {R"(C:\x)", R"(R/C:/x)", R"(/cwd/C:\x)", R"(D/C:\x)", R"(C:\x/x.db)", R"(/a/C:\x)", nullptr},
        {R"(c:/x)", R"(R/c:/x)", R"(/cwd/c:/x)", nullptr, R"(c:/x/x.db)", R"(/a/c:/x)", nullptr},
        {R"(C:\)", R"(R/C:)", R"(/cwd/C:\)", R"(D/C:\)", R"(C:\/x.db)", R"(/a/C:\)", nullptr},
        {R"(1:)", R"(R/1:)", R"(/cwd/1:)", R"(D/1:)", R"(1:/x.db)", R"(/a/1:)", nullptr},
        {R"(1:x)", R"(R/1:x)", R"(/cwd/1:x)", R"(D/1:x)", R"(1:x/x.db)", R"(/a/1:x)", nullptr},
        {R"(é:x)", R"(R/é:x)", R"(/cwd/é:x)", R"(D/é:x)", R"(é:x/x.db)", R"(/a/é:x)", nullptr},
        {R"(\x)", R"(R/x)", R"(/cwd/\x)", R"(D/\x)", R"(\x/x.db)", R"(/a/\x)", nullptr},
        {R"(/x)", R"(R/x)", R"(/x)", nullptr, R"(/x/x.db)", R"(/x)", nullptr},
        {R"(\\srv\share\x)", R"(R/srv/share/x)", R"(/cwd/\\srv\share\x)", R"(D/\\srv\share\x)", R"(\\srv\share\x/x.db)", R"(/a/\\srv\share\x)", nullptr},
        {R"(//srv/share/x)", R"(R/srv/share/x)", R"(//srv/share/x)", nullptr, R"(//srv/share/x/x.db)", R"(//srv/share/x)", nullptr},
        {R"(\\srv/share\x)", R"(R/srv/share/x)", R"(/cwd/\\srv/share\x)", nullptr, R"(\\srv/share\x/x.db)", R"(/a/\\srv/share\x)", nullptr},
        {R"(\\srv)", R"(R/srv)", R"(/cwd/\\srv)", R"(D/\\srv)", R"(\\srv/x.db)", R"(/a/\\srv)", nullptr},
        {R"(\\srv\)", R"(R/srv)", R"(/cwd/\\srv\)", R"(D/\\srv\)", R"(\\srv\/x.db)", R"(/a/\\srv\)", nullptr},
        {R"(\\srv\share)", R"(R/srv/share)", R"(/cwd/\\srv\share)", R"(D/\\srv\share)", R"(\\srv\share/x.db)", R"(/a/\\srv\share)", nullptr},
        {R"(\\srv\share\)", R"(R/srv/share)", R"(/cwd/\\srv\share\)", R"(D/\\srv\share\)", R"(\\srv\share\/x.db)", R"(/a/\\srv\share\)", nullptr},
        {R"(\\?\UNC\server\share\x)", R"(R/?/UNC/server/share/x)", R"(/cwd/\\?\UNC\server\share\x)", R"(D/\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x/x.db)", R"(/a/\\?\UNC\server\share\x)", nullptr},
        {R"(//?/unc/server/share/x)", R"(R/?/unc/server/share/x)", R"(//?/unc/server/share/x)", nullptr, R"(//?/unc/server/share/x/x.db)", R"(//?/unc/server/share/x)", nullptr},
        {R"(\\?\C:\x)", R"(R/?/C:/x)", R"(/cwd/\\?\C:\x)", R"(D/\\?\C:\x)", R"(\\?\C:\x/x.db)", R"(/a/\\?\C:\x)", nullptr},
        {R"(\\\x)", R"(R/x)", R"(/cwd/\\\x)", R"(D/\\\x)", R"(\\\x/x.db)", R"(/a/\\\x)", nullptr},
    };
    // clang-format on
    const auto P = disk::PathFlavour::Posix;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(disk::under_root("R", r.in, P), r.under_root);
        EXPECT_EQ(disk::detail::abspath(r.in, "/cwd", P), r.abspath);
        EXPECT_EQ(db_path("D", r.in, dd::PathFlavour::Posix), opt(r.db_name));
        EXPECT_EQ(db_path(r.in, "x.db", dd::PathFlavour::Posix), opt(r.db_dir));
        EXPECT_EQ(lib::path::platform_join("/a", r.in, P), r.fixture_value);
    }
}

TEST(PathTable, ParentKeepsTheRoot) {
    namespace lp = lib::path;
    const auto P = lp::PathFlavour::Posix, W = lp::PathFlavour::Windows;
    // POSIX: the directory part as std::filesystem gives it.
    for (const char* p : {"/a/b/exe", "/a/b/", "/exe", "exe", "", "/", "a/b"})
        EXPECT_EQ(lp::parent(p, P), std::filesystem::path(p).parent_path().string()) << p;
    struct Case {
        const char* in;
        const char* want;
    };
    const Case windows[] = {
        {R"(C:\a\exe)", R"(C:\a)"},
        {R"(C:\exe)", R"(C:\)"},
        {R"(C:exe)", R"(C:)"},
        {R"(C:/a/b\exe)", R"(C:/a/b)"},
        {R"(\\srv\share\dir\exe)", R"(\\srv\share\dir)"},
        {R"(\\srv\share\exe)", R"(\\srv\share\)"},
        {R"(\\?\UNC\srv\share\exe)", R"(\\?\UNC\srv\share\)"},
        {R"(exe)", ""},
    };
    for (const Case& c : windows) EXPECT_EQ(lp::parent(c.in, W), c.want) << c.in;
}

TEST(PathTable, WindowsLongForm) {
    // clang-format off
    const std::pair<const char*, const char*> rows[] = {
        {R"(C:\dir\file.log)", R"(\\?\C:\dir\file.log)"},
        {R"(c:/dir/file)", R"(\\?\c:\dir\file)"},                 // separators as "\"
        {R"(C:\dir\\sub\/file)", R"(\\?\C:\dir\sub\file)"},       // no empty components
        {R"(C:\dir\)", R"(\\?\C:\dir)"},
        {R"(C:\)", R"(\\?\C:\)"},
        {R"(C:/)", R"(\\?\C:\)"},
        {R"(C:\.\dir\.\file)", R"(\\?\C:\dir\file)"},
        {R"(C:\a\b\..\c)", R"(\\?\C:\a\c)"},
        {R"(C:\a\..\..\..\c)", R"(\\?\C:\c)"},                    // never above the drive
        {R"(C:\a\..)", R"(\\?\C:\)"},
        {R"(C:\a\...\x)", nullptr},                               // names the system would change
        {R"(C:\a\file.)", nullptr},
        {R"(C:\a\dir \x)", nullptr},
        {R"(C:\a.b\.x\x.y)", R"(\\?\C:\a.b\.x\x.y)"},
        {R"(C:\naïve\文件)", R"(\\?\C:\naïve\文件)"},
        {R"(\\server\share\dir\file)", R"(\\?\UNC\server\share\dir\file)"},
        {R"(//server/share/dir/)", R"(\\?\UNC\server\share\dir)"},
        {R"(\\server/share)", R"(\\?\UNC\server\share\)"},
        {R"(\\server\share\a\..\..\b)", R"(\\?\UNC\server\share\b)"},  // never above the share
        {R"(\\server)", nullptr},
        {R"(\\server\)", nullptr},
        {R"(\\server\\share)", nullptr},
        {R"(\\\x)", nullptr},
        // Relative, rooted without a drive, drive-relative: as they are.
        {R"(dir\file)", nullptr},
        {R"(..\file)", nullptr},
        {R"(\dir\file)", nullptr},
        {R"(/dir/file)", nullptr},
        {R"(C:file)", nullptr},
        {R"(C:)", nullptr},
        {R"(1:\x)", nullptr},
        {"", nullptr},
        // Already in a device form.
        {R"(\\?\C:\x)", nullptr},
        {R"(\\?\UNC\server\share\x)", nullptr},
        {R"(//?/C:/x)", nullptr},
        {R"(\\.\pipe\name)", nullptr},
        {R"(\\.\C:\x)", nullptr},
    };
    // clang-format on
    for (const auto& [in, want] : rows) EXPECT_EQ(lib::path::windows_long_form(in), opt(want)) << in;
}

// The order of glob_status and of sizetrend's files: bytes compared unsigned,
// a path before its continuations, equal paths as given, differences past
// the eight bytes that follow the shared part.
TEST(ByteOrder, PathsByBytesThenAsGiven) {
    using lib::path::byte_order;
    using ::testing::ElementsAre;
    EXPECT_TRUE(byte_order({}).empty());
    const std::vector<std::string_view> paths = {"d/b", "d/a",         "d/\xC3\xA9", "d/aaaaaaaab",
                                                 "d/a", "d/aaaaaaaaa", "d/",         "d/aaaaaaaa"};
    EXPECT_THAT(byte_order(paths), ElementsAre(6, 1, 4, 7, 5, 3, 0, 2));

    // Against a plain stable sort: paths that share a directory, and the
    // same with a few that share nothing.
    std::uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (int mixed = 0; mixed < 2; ++mixed) {
        std::vector<std::string> texts;
        for (int k = 0; k < 2000; ++k) {
            std::string t = mixed && k % 5 == 0 ? "x" : "/var/log/app/";
            for (auto n = next() % 14; n > 0; --n) t += "ab\xFF\x80/9"[next() % 6];
            texts.push_back(t);
        }
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        std::vector<std::uint32_t> want(views.size());
        for (std::uint32_t i = 0; i < want.size(); ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return views[a] < views[b]; });
        EXPECT_EQ(byte_order(views), want) << (mixed ? "mixed" : "shared");
    }
}
