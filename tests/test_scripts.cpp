// The set-up scripts of scripts/, run as real programs against files made
// here.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/shell.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::slurp;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

lib::shell::CommandResult run(const std::vector<std::string>& argv, const std::string& apt_config) {
    lib::shell::ExecOptions opts;
    opts.env.insert_or_assign("APT_CONFIG", apt_config);
    opts.timeout = lib::shell::Seconds(60);
    auto r = lib::shell::shell_exec(argv, opts);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// The private list of source packages is read like the machine's own: an
// archive named both in sources.list and, with Signed-By, in a .sources file
// (as on an upgraded server) is accepted by apt with a warning, and so is
// the private list, whose entries come in the same order (the .sources entry
// first would be a conflict of Signed-By values).
TEST(SourcePackageList, ReadsAsTheMachinesList) {
    TempDir tmp{"deb-src"};
    const fs::path etc = tmp.path() / "etc";
    write_file(etc / "sources.list",
               "# the installer's\ndeb http://deb.debian.org/debian bookworm main\n"
               "deb-src http://deb.debian.org/debian bookworm main\n");
    write_file(etc / "sources.list.d" / "debian.sources",
               "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
               "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n");
    write_file(etc / "sources.list.d" / "old.list.disabled", "deb http://old.example/debian bookworm main\n");
    const fs::path conf = tmp.path() / "apt.conf";
    write_file(conf, "Dir::Etc::sourcelist \"" + (etc / "sources.list").string() + "\";\n" +
                         "Dir::Etc::sourceparts \"" + (etc / "sources.list.d").string() + "\";\n" +
                         "Dir::State::Lists \"" + (tmp.path() / "lists").string() + "\";\n" + "Dir::Cache \"" +
                         (tmp.path() / "cache").string() + "\";\n" +
                         "Dir::Cache::pkgcache \"\";\nDir::Cache::srcpkgcache \"\";\n");
    fs::create_directories(tmp.path() / "lists" / "partial");
    // apt reads the machine's list (the warnings aside).
    lib::shell::CommandResult machine = run({"apt-get", "indextargets"}, conf.string());
    ASSERT_EQ(machine.exit_code, 0) << machine.stderr_text;

    const fs::path out = tmp.path() / "private";
    lib::shell::CommandResult made =
        run({std::string(CHECKS_SOURCE_DIR) + "/scripts/deb-src-sources", out.string()}, conf.string());
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    std::vector<std::string> argv = {"apt-get"};
    std::istringstream words(made.stdout_text);
    for (std::string w; std::getline(words, w);) argv.push_back(w);
    argv.push_back("indextargets");
    ASSERT_EQ(argv.size(), 6u) << made.stdout_text;
    EXPECT_EQ(argv[2], "Dir::Etc::sourcelist=" + (out / "sources.list").string());
    EXPECT_EQ(argv[4], "Dir::Etc::sourceparts=" + (out / "sources.list.d").string());
    lib::shell::CommandResult read = run(argv, conf.string());
    EXPECT_EQ(read.exit_code, 0) << read.stderr_text;
    EXPECT_EQ(read.stderr_text.find("Conflicting"), std::string::npos) << read.stderr_text;

    EXPECT_EQ(slurp(out / "sources.list"), "deb-src http://deb.debian.org/debian bookworm main\n");
    EXPECT_EQ(slurp(out / "sources.list.d" / "debian.sources"),
              "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
              "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n");
    EXPECT_FALSE(fs::exists(out / "sources.list.d" / "old.list.disabled"));
}

// Each skipped test of a ctest report with its reason: GoogleTest's skip
// message from the test's output (its escapes undone, a longer one on
// indented lines), else the report's own; passed and failed tests are left
// out.
TEST(SkippedTests, NamesEachWithItsReason) {
    TempDir tmp{"junit"};
    const fs::path report = tmp.path() / "results.xml";
    write_file(report,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"(empty)\"\n\ttests=\"4\"\n"
               "\tfailures=\"1\"\n\tskipped=\"2\"\n\t>\n"
               "\t<testcase name=\"Smb.Shares\" classname=\"Smb.Shares\" time=\"0.1\" status=\"run\">\n"
               "\t\t<system-out>[ RUN      ] Smb.Shares\n[       OK ] Smb.Shares (1 ms)\n</system-out>\n"
               "\t</testcase>\n"
               "\t<testcase name=\"Containers.Run&lt;1&gt;\" classname=\"x\" time=\"0.2\" status=\"notrun\">\n"
               "\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n"
               "\t\t<system-out>Running main()\n[ RUN      ] Containers.Run&lt;1&gt;\n"
               "tests/support/skip.h:19: Skipped\nThe podman service ended at start: &quot;a &amp; b&quot;\n"
               "Error: no runtime\n\n[  SKIPPED ] Containers.Run&lt;1&gt; (0 ms)\n</system-out>\n"
               "\t</testcase>\n"
               "\t<testcase name=\"Wine.Programs\" classname=\"Wine.Programs\" time=\"0\" status=\"notrun\">\n"
               "\t\t<skipped message=\"Fixture dependency failed\"/>\n\t</testcase>\n"
               "\t<testcase name=\"Disk.Walk\" classname=\"Disk.Walk\" time=\"0.1\" status=\"fail\">\n"
               "\t\t<failure message=\"Failed\"/>\n\t\t<system-out>x.cpp:3: Failure\n</system-out>\n"
               "\t</testcase>\n</testsuite>\n");
    auto r = lib::shell::shell_exec({std::string(CHECKS_SOURCE_DIR) + "/scripts/skipped-tests", report.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    EXPECT_EQ(r->stdout_text,
              "Containers.Run<1>: The podman service ended at start: \"a & b\"\n"
              "    Error: no runtime\n"
              "Wine.Programs: Fixture dependency failed\n");
}

}  // namespace
