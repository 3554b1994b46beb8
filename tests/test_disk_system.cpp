// Block devices and mounts, inode usage, udevadm and package owners: the
// kernel tables read below an injected root, the commands run for real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/disk.h"
#include "lib/shell.h"
#include "tests/support/env_var.h"
#include "tests/support/temp_tree.h"

namespace disk = lib::disk;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

namespace {

using Tree = testsupport::TempTree;

using testsupport::EnvVar;

}  // namespace

// ---- Block devices and mounts ------------------------------------------------------

using BlockDevices = Tree;

namespace {

// Five of these devices survive: sda, sda1, dm-7, sdb and sdb1. The loop, sr, ram, zram and fd
// rows are dropped by name prefix, and srx1 shows that a prefix alone is enough, with no digit
// needed after it. The last row has no third field, so it yields no device name.
const char* kDiskstats =
    "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
    "   8       1 sda1 1 2 3 4 5 6 7 8 9 10 11\n"
    "   7       0 loop0 1 2 3\n"
    "  11       0 sr0 1 2 3\n"
    " 253       7 dm-7 1 2 3\n"
    "   8      16 sdb 1 2\n"
    "   8      17 sdb1 1 2\n"
    "  65       1 srx1 0 0\n"
    "   1       0 ram0 0 0\n"
    " 252       0 zram0 0 0\n"
    "   2       0 fd0 0 0\n"
    "broken line\n";

// sda1 is mounted twice to exercise the joining of mount points, and /dev/mapper/data has to be
// matched to the kernel name dm-7. The \040 is the mount table's octal escape for a space.
const char* kMounts =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw 0 0\n"
    "/dev/sda1 /home ext4 rw 0 0\n"
    "/dev/mapper/data /srv xfs rw 0 0\n"
    "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n"
    "tmpfs /run tmpfs rw 0 0\n";

}  // namespace

TEST_F(BlockDevices, FromTheKernelTables) {
    file("proc/diskstats", kDiskstats);
    file("proc/mounts", kMounts);
    // Both pieces are needed to tie dm-7 to its mount: the sysfs file gives the mapper name, and
    // the link under dev/mapper confirms it. The mounts table knows the device by its mapper path
    // alone.
    file("sys/class/block/dm-7/dm/name", "data\n");
    link("../dm-7", "dev/mapper/data");
    using BD = disk::BlockDevice;
    // The order is that of diskstats, not of mounts. Mount points of one device are joined with a
    // space in mounts order, which stays unambiguous because the \040 escape is left undecoded.
    EXPECT_THAT(
        disk::detail::get_block_devices(root),
        ElementsAre(BD{"/dev/sda", "", ""}, BD{"/dev/sda1", "", "/ /home"}, BD{"/dev/dm-7", "/dev/mapper/data", "/srv"},
                    BD{"/dev/sdb", "", ""}, BD{"/dev/sdb1", "", "/mnt/my\\040disk"}));

    // Without the mounts table every device is listed unmounted.
    std::filesystem::remove(p("proc/mounts"));
    auto unmounted = disk::detail::get_block_devices(root);
    ASSERT_EQ(unmounted.size(), 5u);
    for (const BD& d : unmounted) EXPECT_EQ(d.mp, "") << d.bd;
    // The mapper name comes from sysfs and dev/mapper, so losing the mounts table does not affect
    // it.
    EXPECT_EQ(unmounted[2].dmd, "/dev/mapper/data");

    // The list is driven by diskstats: mounts add detail to a device but never introduce one. The
    // mounts table is written again because it was removed above, and without it the empty result
    // would prove less.
    std::filesystem::remove(p("proc/diskstats"));
    file("proc/mounts", kMounts);
    EXPECT_TRUE(disk::detail::get_block_devices(root).empty());
    // A mounts line below /dev/ without a mount point is skipped.
    file("proc/diskstats", kDiskstats);
    file("proc/mounts", "/dev/sda1\n/dev/sda1 /boot ext4 rw 0 0\n");
    // Index 1 is sda1, the second row of diskstats. The short line adds neither an entry nor a
    // stray space before /boot.
    EXPECT_EQ(disk::detail::get_block_devices(root).at(1), (BD{"/dev/sda1", "", "/boot"}));
}

// A mapper path is returned only when the name read from sysfs has a symbolic link under
// dev/mapper. dm-7 meets this; dm-1 has a name but no entry, dm-3 has a regular file in place of
// the link, and dm-2 and dm-4 have a blank and an empty name.
TEST_F(BlockDevices, DeviceMapperNames) {
    file("sys/class/block/dm-7/dm/name", "data\n");
    file("sys/class/block/dm-1/dm/name", "gone\n");
    file("sys/class/block/dm-2/dm/name", " \n");
    file("sys/class/block/dm-3/dm/name", "plain\n");
    file("sys/class/block/dm-4/dm/name", "");
    link("../dm-7", "dev/mapper/data");
    file("dev/mapper/plain");  // no link
    EXPECT_EQ(disk::detail::bd2dmd("sda", root), "");
    EXPECT_EQ(disk::detail::bd2dmd("dm-7", root), "/dev/mapper/data");
    EXPECT_EQ(disk::detail::bd2dmd("/dev/dm-7", root), "/dev/mapper/data");
    EXPECT_EQ(disk::detail::bd2dmd("dm-1", root), "");
    EXPECT_EQ(disk::detail::bd2dmd("dm-2", root), "");  // tests /dev/mapper/ itself: a directory
    EXPECT_EQ(disk::detail::bd2dmd("dm-3", root), "");
    EXPECT_EQ(disk::detail::bd2dmd("dm-4", root), "");
    // With no root argument the lookup runs on the real system, where an unknown device gives an
    // empty string rather than an error.
    EXPECT_EQ(disk::bd2dmd("no-such-device-vh"), "");
}

// The expected list is rebuilt here with a separate parser, so the comparison checks names,
// filtering and order on whatever hardware runs the test.
TEST_F(BlockDevices, ThisHost) {
    // The records follow /proc/diskstats name by name.
    std::ifstream in("/proc/diskstats");
    if (!in) GTEST_SKIP() << "no /proc/diskstats";
    Strings want;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string major, minor, name;
        if (!(fields >> major >> minor >> name)) continue;
        bool pseudo = false;
        // The prefixes are the library's own list, so extending that list needs no change here.
        for (const char* prefix : disk::detail::PSEUDO_DEVICE_PREFIXES) pseudo = pseudo || name.starts_with(prefix);
        if (!pseudo) want.push_back("/dev/" + name);
    }
    Strings got;
    for (const disk::BlockDevice& d : disk::get_block_devices()) {
        got.push_back(d.bd);
        if (!d.dmd.empty()) {
            EXPECT_TRUE(d.dmd.starts_with("/dev/mapper/")) << d.dmd;
        }
    }
    EXPECT_EQ(got, want);

    auto inodes = disk::get_inode_usage("/");
    ASSERT_TRUE(inodes) << inodes.error();
    // Two layers are unwrapped: the outer result reports an I/O failure, while the inner optional
    // is empty when there is no inode total to work from, as with inode_usage(0, 0).
    if (*inodes) {
        EXPECT_GT((*inodes)->total, 0);
        EXPECT_EQ((*inodes)->used, (*inodes)->total - (*inodes)->free);
        EXPECT_GE((*inodes)->percent, 0.0);
        EXPECT_LE((*inodes)->percent, 100.0);
    }
}

TEST(InodeUsage, CountsAndRounding) {
    // The arguments are total and free. Used is 65536 - 65427 = 109, and 109 / 65536 is 0.166
    // percent, which rounds to 0.2.
    auto u = disk::detail::inode_usage(65536, 65427);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, (disk::InodeUsage{65536, 65427, 109, 0.2}));
    // A total of zero gives no value, which avoids a division by zero.
    EXPECT_EQ(disk::detail::inode_usage(0, 0), std::nullopt);
    EXPECT_EQ(disk::detail::inode_usage(3, 0)->percent, 100.0);
    EXPECT_EQ(disk::detail::inode_usage(3, 2)->percent, 33.3);
    EXPECT_EQ(disk::detail::inode_usage(8, 6)->percent, 25.0);
    // Half to even on the exact binary value.
    struct Case {
        double value;
        int decimals;
        double want;
    };
    // 0.25 and 0.75 are exact in binary, so they are true ties and go to the even digit: 0.2 and
    // 0.8. 0.35 and 2.675 are stored slightly below their decimal form and round down, while 0.45
    // is stored slightly above and rounds up. Scaling by ten before rounding could turn such near
    // ties into exact ones and change the result.
    const Case cases[] = {
        {0.25, 1, 0.2},    {0.75, 1, 0.8},    {0.35, 1, 0.3},   {0.45, 1, 0.5},    {2.675, 2, 2.67},
        {99.95, 1, 100.0}, {99.96, 1, 100.0}, {-0.25, 1, -0.2}, {1e300, 1, 1e300},
    };
    for (const Case& c : cases) EXPECT_EQ(disk::detail::round_decimals(c.value, c.decimals), c.want) << c.value;

    EXPECT_EQ(disk::get_inode_usage("/nonexistent-vh").error(),
              "I/O error \"No such file or directory\" while reading inodes of /nonexistent-vh");
    // The s suffix keeps the embedded NUL in the string; a plain literal would end at /tm. Such a
    // path throws, unlike an I/O failure, which comes back as an error value.
    EXPECT_THROW(disk::get_inode_usage("/tm\0p"s), lib::ValueError);
}

// ---- udevadm -------------------------------------------------------------------------

using Udevadm = Tree;

TEST_F(Udevadm, PropertyFromTheExactCommand) {
    // The stub appends its arguments, one per line, so the args file must be read after a single
    // call or removed first. Its output holds a leading blank, a line without an equals sign, a
    // value containing one, and a repeated key; it also writes to stderr and exits with 3.
    tool("udevadm", "printf '%s\\n' \"$@\" >> '" + p("args") + "'\n" +
                        "printf ' DEVNAME=/dev/dm-0\\nDM_NAME=root\\nnoise\\nID_X=a=b\\nDM_NAME=second\\n\\n'\n"
                        "echo 'DM_NAME=from-stderr' >&2\nexit 3\n");
    EnvVar path("PATH", p("bin").c_str());
    // The first DM_NAME on stdout wins over the later one, and the non-zero exit status does not
    // discard the output.
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "DM_NAME"), "root");
    EXPECT_EQ(slurp("args"), "info\n--query=property\n--name=/dev/dm-0\n");
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "DEVNAME"), "/dev/dm-0");  // the output is stripped first
    // The line is split at its first equals sign, so the value keeps the second one.
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "ID_X"), "a=b");
    // Keys must match in full and in case: dm_name and the shorter DM both find nothing.
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "dm_name"), "");
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "DM"), "");
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "noise"), "");

    // The device is resolved first; a path outside /dev/ starts nothing.
    link("/dev/null", "devlink");
    // The calls since the last check have appended to this file, so it is cleared to leave just
    // the next call's arguments.
    std::filesystem::remove(p("args"));
    EXPECT_EQ(disk::udevadm(p("devlink"), "DM_NAME"), "root");
    EXPECT_EQ(slurp("args"), "info\n--query=property\n--name=/dev/null\n");
    std::filesystem::remove(p("args"));
    EXPECT_EQ(disk::udevadm("/tmp/x", "DM_NAME"), "");
    // This path starts with /dev/ but resolves to /tmp/x, so the prefix has to be tested after
    // resolving.
    EXPECT_EQ(disk::udevadm("/dev/../tmp/x", "DM_NAME"), "");
    EXPECT_EQ(disk::udevadm(p("file"), "DM_NAME"), "");
    // The stub creates this file whenever it runs, so its absence proves that none of the three
    // calls started a process.
    EXPECT_FALSE(exists("args"));
    EXPECT_THROW(disk::udevadm("/dev/a\0b"s, "X"), lib::ValueError);
}

TEST_F(Udevadm, MissingCommand) {
    EnvVar path("PATH", p("bin").c_str());
    EXPECT_EQ(disk::udevadm("/dev/dm-0", "DM_NAME"), "");
}

TEST_F(Udevadm, RealDisksFromTheMountsTable) {
    // Four lines are kept. The loop devices are dropped, with or without a number, as are the
    // sources outside /dev/ and the /dev/ line that has no mount point.
    file("proc/mounts",
         "/dev/vhsda1 /boot ext4 rw 0 0\n"
         "proc /proc proc rw 0 0\n"
         "/dev/mapper/vh-root / ext4 rw 0 0\n"
         "/dev/loop0 /snap/core squashfs ro 0 0\n"
         "/dev/loopx /snap/other squashfs ro 0 0\n"
         "/dev/mapper/vh-root /home ext4 rw 0 0\n"
         "/dev/mapper/vh-data /srv ext4 rw 0 0\n"
         "/dev/\n"
         "tmpfs /run tmpfs rw 0 0\n");
    // The third argument is the --name option, so the log shows which devices were asked about and
    // in what order. /dev/vhsda1 gets no DM_NAME, as a plain partition would.
    tool("udevadm", "echo \"$3\" >> '" + p("calls") + "'\n" +
                        "case \"$3\" in\n"
                        "  --name=/dev/mapper/vh-root) echo DEVNAME=/dev/dm-0; echo DM_NAME=vh-root;;\n"
                        "  --name=/dev/mapper/vh-data) echo DEVNAME=/dev/dm-1; echo DM_NAME=vh-data;;\n"
                        "  --name=/dev/vhsda1) echo DEVNAME=/dev/vhsda1;;\n"
                        "esac\n");
    using BD = disk::BlockDevice;
    {
        EnvVar path("PATH", p("bin").c_str());
        // Records appear in the order their device is first mounted, and the second vh-root line
        // adds /home to the existing record.
        EXPECT_THAT(disk::detail::get_real_disks(root),
                    ElementsAre(BD{"/dev/vhsda1", "", "/boot"}, BD{"/dev/dm-0", "/dev/mapper/vh-root", "/ /home"},
                                BD{"/dev/dm-1", "/dev/mapper/vh-data", "/srv"}));
        // One process per kept mounts line, nothing cached.
        EXPECT_EQ(slurp("calls"),
                  "--name=/dev/vhsda1\n--name=/dev/mapper/vh-root\n--name=/dev/mapper/vh-root\n"
                  "--name=/dev/mapper/vh-data\n");
    }
    {
        // Without udevadm each mapper device keeps its own record.
        EnvVar path("PATH", p("nobin").c_str());
        // Both mapper records now have an empty device name yet stay apart, so merging cannot rest
        // on that field alone. The plain partition keeps the name from the mounts table.
        EXPECT_THAT(disk::detail::get_real_disks(root),
                    ElementsAre(BD{"/dev/vhsda1", "", "/boot"}, BD{"", "/dev/mapper/vh-root", "/ /home"},
                                BD{"", "/dev/mapper/vh-data", "/srv"}));
    }
    std::filesystem::remove(p("proc/mounts"));
    EXPECT_TRUE(disk::detail::get_real_disks(root).empty());
}

// ---- get_package ---------------------------------------------------------------------

using GetPackage = Tree;

TEST_F(GetPackage, OwnerFromTheFirstLine) {
    // A stand-in dpkg that records its arguments and answers from files.
    tool("dpkg", "printf '%s\\n' \"$@\" > '" + p("args") + "'\n/bin/cat '" + p("out") + "'\nexit $(/bin/cat '" +
                     p("code") + "')\n");
    // PATH holds just the stub's directory, so an rpm installed on the host cannot answer first.
    // This is also why the stub calls cat by its absolute path.
    EnvVar path("PATH", p("bin").c_str());
    struct Case {
        std::string out;
        int code;
        std::string want;
    };
    // The owner is the text before the first colon, trimmed, which also cuts an architecture
    // suffix: pkg-e:amd64 gives pkg-e. A line without a colon is taken whole. A blank first line
    // ends the search even if an owner follows, and a non-zero exit discards the output.
    const Case cases[] = {
        {"pkg-a-1.2-3.noarch\n", 0, "pkg-a-1.2-3.noarch"},
        {"pkg-b: /usr/bin/tool\n", 0, "pkg-b"},
        {"pkg-c, pkg-d: /usr/share/doc/x\n", 0, "pkg-c, pkg-d"},
        {"pkg-e:amd64: /usr/lib/x\n", 0, "pkg-e"},
        {"pkg-g: /a\npkg-h: /b\n", 0, "pkg-g"},
        {"  pkg-i : /x", 0, "pkg-i"},
        {"\npkg-f: /x\n", 0, ""},
        {"pkg-b: /usr/bin/tool\n", 1, ""},
        {"  \n\t\n", 0, ""},
        {"", 0, ""},
        // dpkg names a diversion of the path before its owner.
        {"diversion by dash from: /bin/sh\ndiversion by dash to: /bin/sh.distrib\ndash: /bin/sh\n", 0, "dash"},
        {"local diversion from: /x\nlocal diversion to: /x.orig\npkg-j: /x\n", 0, "pkg-j"},
        {"diversion by dash from: /x\ndiversion by dash to: /x.orig\n", 0, ""},
    };
    for (const Case& c : cases) {
        file("out", c.out);
        file("code", std::to_string(c.code));
        EXPECT_EQ(disk::get_package("/usr/bin/tool"), c.want) << c.out;
        EXPECT_EQ(slurp("args"), "--search\n/usr/bin/tool\n");
    }

    // dpkg takes its argument as a pattern: a relative path is made absolute
    // and wildcard characters are escaped, so that only the path itself
    // matches.
    file("out", "pkg: /x\n");
    file("code", "0");
    std::string cwd = std::filesystem::current_path().string();
    // The relative path is also normalised, so bin/.. cancels out and the argument becomes the
    // working directory plus /tool.
    EXPECT_EQ(disk::get_package("bin/../tool"), "pkg");
    EXPECT_EQ(slurp("args"), "--search\n" + cwd + "/tool\n");
    // The opening bracket, star, question mark and backslash each gain a backslash; the closing
    // bracket needs none once its partner is escaped.
    EXPECT_EQ(disk::get_package("/usr/lib/[a]*?\\x"), "pkg");
    EXPECT_EQ(slurp("args"), "--search\n/usr/lib/\\[a]\\*\\?\\\\x\n");
    // Only a relative path is joined and normalised, losing its doubled and trailing slashes. An
    // absolute one keeps its spelling.
    EXPECT_EQ(disk::detail::dpkg_search_arg("./a//b/", "/w"), "/w/a/b");
    EXPECT_EQ(disk::detail::dpkg_search_arg("/a//b/", "/w"), "/a//b/");
}

// The two stubs log to separate files, so the test can tell which tool ran as well as which answer
// was used.
TEST_F(GetPackage, RpmFirstAndNoProcessWithoutAnAnswer) {
    tool("rpm", "printf '%s\\n' \"$@\" > '" + p("rpm-args") + "'\necho 'pkg-r-1.0-1.x86_64'\n");
    tool("dpkg", "printf '%s\\n' \"$@\" > '" + p("dpkg-args") + "'\necho 'pkg-d: /x'\n");
    {
        EnvVar path("PATH", p("bin").c_str());
        EXPECT_EQ(disk::get_package("/usr/bin/tool"), "pkg-r-1.0-1.x86_64");
        EXPECT_EQ(slurp("rpm-args"), "--query\n--file\n/usr/bin/tool\n");
        // rpm takes the path as it is.
        EXPECT_EQ(disk::get_package("rel/*"), "pkg-r-1.0-1.x86_64");
        EXPECT_EQ(slurp("rpm-args"), "--query\n--file\nrel/*\n");
        EXPECT_FALSE(exists("dpkg-args"));
        // Cleared so that the later absence checks prove that no further rpm process was started.
        std::filesystem::remove(p("rpm-args"));
        // Nothing is started for the empty path or one a tool would take for
        // an option.
        for (const std::string& path : {""s, "-v"s, "--version"s, "-"s}) EXPECT_EQ(disk::get_package(path), "") << path;
        EXPECT_FALSE(exists("rpm-args"));
    }
    {
        EnvVar path("PATH", p("empty-bin").c_str());
        EXPECT_EQ(disk::get_package("/usr/bin/tool"), "");
    }
    EXPECT_FALSE(exists("rpm-args"));
    EXPECT_FALSE(exists("dpkg-args"));
    // Tools that this process may not execute are not found.
    ::chmod(p("bin/rpm").c_str(), 0644);
    ::chmod(p("bin/dpkg").c_str(), 0644);
    // Both stubs are still present in this directory but have lost their execute bits, so the
    // lookup must test permission and not mere existence.
    EnvVar path("PATH", p("bin").c_str());
    EXPECT_EQ(disk::get_package("/usr/bin/tool"), "");
}

TEST(GetPackageHost, RealDpkg) {
    // rpm is asked first when present, so the package names expected below hold only where dpkg is
    // the sole tool.
    if (!lib::shell::which("dpkg") || lib::shell::which("rpm"))
        GTEST_SKIP() << "dpkg without rpm is not this host's package tool";
    EXPECT_EQ(disk::get_package("/bin/ls"), "coreutils");
    EXPECT_EQ(disk::get_package("/bin/sh"), "dash");
    EXPECT_EQ(disk::get_package("/nonexistent-vh/file"), "");
    // As a pattern this would match /bin/ls; escaped, it names a file that no package owns.
    EXPECT_EQ(disk::get_package("/bin/l?"), "");
}
