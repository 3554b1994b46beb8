// The size trend check: in-process runs with a test clock and a private
// temporary directory, the start-up road as a real process, and the SMB road
// against the test Samba servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/args.h"
#include "lib/base.h"
#include "lib/db_sqlite.h"
#include "lib/time.h"
#include "tests/support/raw_db.h"
#include "tests/support/run_program.h"
#include "tests/support/samba_server.h"
#include "tests/support/temp_dir.h"

// The check's own unit, without its program entry.
#define CHECKS_NO_MAIN
#include "checks/sizetrend/sizetrend.cpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::string out;
    int code;
};

// This process's directory, with TMPDIR in it: the first call comes before
// anything asks for the temporary directory (that is found once).
fs::path test_root() { return testsupport::process_test_root("sizetrend"); }

class Sizetrend : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path root = test_root();
        static int n = 0;
        work_ = root / ("work-" + std::to_string(++n));
        fs::create_directories(work_);
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
        auto db = lib::db_sqlite::get_db_path("", "vornhalt-ostrivo-sizetrend.db");
        ASSERT_TRUE(db.has_value()) << db.error();
        db_path_ = *db;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db_path_ + suffix);
    }
    void TearDown() override {
        lib::time::detail::set_clock_for_testing(nullptr);
        fs::current_path(old_cwd_);
    }

    // One run at the given clock second.
    Outcome run_at(std::int64_t t, std::vector<std::string> args) {
        lib::time::detail::set_clock_for_testing([t] { return static_cast<double>(t) + 0.75; });
        Outcome o;
        lib::base::set_output_sink([&](std::string_view s) { o.out += s; });
        args.insert(args.begin(), "/opt/checks/sizetrend");
        o.code = checks::sizetrend::run(args);
        lib::base::set_output_sink(nullptr);
        return o;
    }

    void size(const std::string& name, std::uintmax_t bytes) {
        if (!fs::exists(name)) std::ofstream(name).close();
        fs::resize_file(name, bytes);
    }

    fs::path work_, old_cwd_;
    std::string db_path_;
};

TEST_F(Sizetrend, FirstSampleWaitsSecondRates) {
    size("a.log", 100);
    EXPECT_EQ(run_at(1000, {"--filename", "a.log"}).out, "Waiting for more data.\n");
    size("a.log", 400);
    auto r = run_at(1300, {"--filename", "a.log"});
    EXPECT_EQ(r.out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked a.log: 1.0B/s"
              "|'growth'=1B;~:1048576;~:10485760\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Sizetrend, AlertsOnlyWhenCountRatesAreOutside) {
    const std::uintmax_t sizes[] = {0, 209715200, 419430400, 629145600};
    for (int i = 0; i < 4; ++i) {
        size("a.log", sizes[i]);
        auto r = run_at(i * 100, {"--filename", "a.log"});
        if (i < 3) {
            EXPECT_EQ(r.code, 0) << r.out;
        } else {
            EXPECT_EQ(r.out,
                      "Growth of 1 file checked. 1 not in (-inf..1.0MiB/s) [WARNING]. Checked a.log: 2.0MiB/s "
                      "[WARNING]|'growth'=2097152B;~:1048576;~:10485760\n");
            EXPECT_EQ(r.code, 1);
        }
    }
    // A run in the same second adds no sample and rates the stored history.
    auto again = run_at(300, {"--filename", "a.log", "--always-ok"});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("2.0MiB/s [WARNING] (always ok)|"), std::string::npos) << again.out;
}

TEST_F(Sizetrend, SeveralFilesTableAndAggregation) {
    for (const char* f : {"a.log", "b.log", "c.log"}) size(f, 0);
    size("skip.txt", 5);
    fs::create_directory("dir.log");
    EXPECT_EQ(run_at(0, {"--count", "1", "--filename", "*.log"}).out, "Waiting for more data.\n");
    size("a.log", 100);
    size("b.log", 209715200);
    size("c.log", 2097152000);
    const std::string text =
        "Growth of 3 files checked. 2 not in (-inf..1.0MiB/s) [WARNING], 1 not in (-inf..10.0MiB/s) [CRITICAL].\n"
        "\n"
        "File  ! Growth    ! State     \n"
        "------+-----------+-----------\n"
        "a.log ! 1.0B/s    ! [OK]      \n"
        "b.log ! 2.0MiB/s  ! [WARNING] \n"
        "c.log ! 20.0MiB/s ! [CRITICAL]\n";
    auto r = run_at(100, {"--count", "1", "--filename", "*.log"});
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.code, 2);
    // The same second again: the stored history is rated once more.
    auto median = run_at(100, {"--count", "1", "--filename", "*.log", "--perfdata-mode=median"});
    EXPECT_EQ(median.out, text.substr(0, text.size() - 1) + "|'median-growth'=2097152B\n");
    auto brief = run_at(100, {"--count", "1", "--filename", "*.log", "--brief", "--lengthy", "--no-perfdata",
                              "--perfdata-mode", "mean"});
    EXPECT_EQ(brief.out,
              "Growth of 3 files checked. 2 not in (-inf..1.0MiB/s) [WARNING], 1 not in (-inf..10.0MiB/s) "
              "[CRITICAL].\n\n"
              "File  ! Growth    ! Size     ! Samples ! State     \n"
              "------+-----------+----------+---------+-----------\n"
              "b.log ! 2.0MiB/s  ! 200.0MiB ! 2       ! [WARNING] \n"
              "c.log ! 20.0MiB/s ! 2.0GiB   ! 2       ! [CRITICAL]\n");
}

TEST_F(Sizetrend, OptionChecksAndRoads) {
    const std::string refused =
        "The SMB location must not carry credentials. Please use `--username` and `--password` instead.\n\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {{"--filename", "a", "--url", "smb://s/x", "--count", "0"},
         "The `--filename` and `-u` / `--url` parameters are mutually exclusive. Please use only one.\n\n", 3},
        {{"--count", "0"}, "The `--count` parameter has to be 1 or higher.\n\n", 3},
        {{}, "No files found.\n", 3},
        {{"--always-ok"}, "No files found. (always ok)\n", 0},
        {{"--filename", ""}, "No files found.\n", 3},
        {{"--filename", "*.nothing"}, "No files found.\n", 3},
        {{"--url", "server/share"}, "Could not parse the protocol of the url \"server/share\".\n\n", 3},
        {{"--url", "smb://a://b"}, "Could not parse the protocol of the url \"smb://a://b\".\n\n", 3},
        {{"--url", "SMB://server/share"}, "The protocol \"SMB\" is not supported.\n\n", 3},
        {{"--url", "smb://user:secret@server/share/x"}, refused, 3},
        // Refused before any message that quotes the URL, whatever its form.
        {{"--url", "smb://user:sec/ret@host/share://x"}, refused, 3},
        {{"--url", "smb:\\\\user:secret@host\\share"}, refused, 3},
        {{"--url", "user:secret@host/share"}, refused, 3},
        {{"--url", "ftp://user@host/x"}, refused, 3},
        {{"--url", "smb://host/share/a@b://x"},
         "Could not parse the protocol of the url \"smb://host/share/a@b://x\".\n\n",
         3},
        // A password holding a separator, without a scheme: no message shows it.
        {{"--url", "user:sec/ret@host/share"},
         "Could not parse the protocol of the url \"user:******@host/share\".\n\n",
         3},
        {{"--url", "user:sec\\ret@host\\share"},
         "Could not parse the protocol of the url \"user:******@host\\share\".\n\n",
         3},
        {{"--url", "user:sec/ret@host/share://x"}, "The protocol \"user:******@host/share\" is not supported.\n\n", 3},
        {{"--url", "user:sec/ret@host/share://x://y"},
         "Could not parse the protocol of the url \"user:******@host/share://x://y\".\n\n",
         3},
        {{"--url", "user://sec/ret@host/share://x"},
         "Could not parse the protocol of the url \"user:******@host/share://x\".\n\n",
         3},
    };
    fs::create_directory("only-dirs");
    fs::create_directory("only-dirs/sub");
    for (const Case& c : cases) {
        auto r = run_at(10, c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
    }
    EXPECT_EQ(run_at(10, {"--filename", "only-dirs/*"}).out, "No files found.\n");
    EXPECT_FALSE(fs::exists(db_path_)) << "the state database is opened only when files were found";
}

TEST_F(Sizetrend, LinksShrinkingAndRanges) {
    size("target", 10);
    fs::create_symlink("target", "link");
    fs::create_symlink("missing", "broken");
    EXPECT_EQ(run_at(0, {"--filename", "[bl]*"}).out, "Waiting for more data.\n");
    size("target", 30);
    EXPECT_EQ(run_at(10, {"--filename", "[bl]*"}).out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked link: 2.0B/s"
              "|'growth'=2B;~:1048576;~:10485760\n");

    // A shrinking file alerts on a negative bound; a bad range ends UNKNOWN
    // once a rate exists.
    size("s.log", 10485760);
    run_at(0, {"--filename", "s.log", "--count", "1"});
    size("s.log", 0);
    auto shrink = run_at(5, {"--filename", "s.log", "--count", "1", "--warning", "-1M:1M"});
    EXPECT_EQ(shrink.out,
              "Growth of 1 file checked. 1 not in (-1.0MiB/s..1.0MiB/s) [WARNING]. Checked s.log: -2.0MiB/s "
              "[WARNING]|'growth'=-2097152B;-1048576:1048576;~:10485760\n");
    EXPECT_EQ(shrink.code, 1);
    auto bad = run_at(5, {"--filename", "s.log", "--count", "1", "--warning", "1:2:3"});
    EXPECT_EQ(bad.out, "Not using range definition correctly\n");
    EXPECT_EQ(bad.code, 3);
}

TEST_F(Sizetrend, ClockSetBackAndPruning) {
    size("a.log", 0);
    run_at(1000, {"--filename", "a.log", "--count", "1"});
    size("a.log", 50);
    // The clock went back: the sample still goes in front and pairs that do
    // not move forward in time give no rate.
    EXPECT_EQ(run_at(900, {"--filename", "a.log", "--count", "1"}).out, "Waiting for more data.\n");
    size("a.log", 150);
    // Newest first: 910 (150 B), 1000 (0 B), 900 (50 B): the first pair goes
    // back in time, the second gives (0 - 50) / 100.
    auto r = run_at(910, {"--filename", "a.log", "--count", "1"});
    EXPECT_EQ(r.out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked a.log: -0.5B/s"
              "|'growth'=0B;~:1048576;~:10485760\n");

    // Each file keeps count + 1 samples.
    auto conn = lib::base::coe(lib::db_sqlite::connect({.filename = "vornhalt-ostrivo-sizetrend.db"}));
    auto rows = lib::base::coe(lib::db_sqlite::select(conn, "SELECT * FROM perfdata WHERE name = 'a.log'"));
    EXPECT_EQ(rows.size(), 2u);
    lib::db_sqlite::close(conn);
}

// Rates between samples whose sizes or times lie beyond 64 bits apart are
// the exact differences, rounded once; pairs that do not move forward in
// time give none.
TEST(SizetrendRates, DifferencesOfAnySize) {
    using checks::sizetrend::Measurement;
    constexpr std::int64_t lo = INT64_MIN, hi = INT64_MAX;
    const Measurement ms[] = {{hi, 2, 0}, {lo, 1, 0}, {0, lo, 0}, {1, lo, 0}, {5, -7, 0}, {2, -9, 0}};
    std::vector<double> rates;
    checks::sizetrend::get_rates(ms, rates);
    const double span = static_cast<double>(static_cast<__int128>(hi) - lo);  // 2^64 - 1
    EXPECT_EQ(rates, (std::vector<double>{span, static_cast<double>(lo) / (1.0 - static_cast<double>(lo)), 1.5}));
}

// A file's state and whether it counts against each range, from its newest
// --count rates: ranges that do not nest, and ranges that do not parse.
TEST(SizetrendRates, StateAndCountsOfAFile) {
    using namespace lib::globals;
    struct Case {
        const char* warn;
        const char* crit;
        std::int64_t count;
        std::vector<double> rates;
        int state;
        bool outside_warn, outside_crit;
    };
    constexpr double M = 1048576;
    const Case cases[] = {
        {"~:1048576", "~:10485760", 3, {2 * M, 2 * M}, STATE_OK, false, false},
        {"~:1048576", "~:10485760", 3, {2 * M, 2 * M, 0.5 * M, 2 * M}, STATE_OK, false, false},
        {"~:1048576", "~:10485760", 3, {20 * M, 20 * M, 2 * M}, STATE_WARN, true, false},
        {"~:1048576", "~:10485760", 3, {20 * M, 20 * M, 20 * M}, STATE_CRIT, true, true},
        {"~:1048576", "~:10485760", 1, {M}, STATE_OK, false, false},
        // The newest outside the CRIT range alone, the next outside the WARN
        // range alone: WARN, and neither count.
        {"0:100", "50:200", 2, {30, 150}, STATE_WARN, false, false},
        {"0:100", "50:200", 2, {30, 20}, STATE_CRIT, false, true},
        {"1:2:3", "~:10485760", 1, {5 * M}, STATE_UNKNOWN, true, false},
        {"~:1048576", "1:2:3", 1, {5 * M}, STATE_UNKNOWN, true, true},
        {"~:1048576", "1:2:3", 2, {5 * M, 0}, STATE_UNKNOWN, false, true},
    };
    for (const Case& c : cases) {
        auto got = checks::sizetrend::get_state_of_rates(c.rates, lib::base::read_threshold(c.warn),
                                                         lib::base::read_threshold(c.crit), c.count);
        EXPECT_EQ(got.state, c.state) << c.warn << " " << c.crit << " " << c.rates.front();
        EXPECT_EQ(got.outside_warn, c.outside_warn) << c.warn << " " << c.crit << " " << c.rates.front();
        EXPECT_EQ(got.outside_crit, c.outside_crit) << c.warn << " " << c.crit << " " << c.rates.front();
    }
}

TEST_F(Sizetrend, SmallerCountReadsEverySampleOfAFile) {
    // Runs with --count 3 keep four samples of the file; a run with --count 1
    // still reads all of them: its rate is the newest pair's, and it keeps
    // the newest two samples.
    const std::uintmax_t sizes[] = {0, 100, 250, 1000};
    for (int i = 0; i < 4; ++i) {
        size("a.log", sizes[i]);
        run_at(i * 100, {"--filename", "a.log", "--count", "3"});
    }
    size("a.log", 1100);
    EXPECT_EQ(run_at(400, {"--filename", "a.log", "--count", "1"}).out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked a.log: 1.0B/s"
              "|'growth'=1B;~:1048576;~:10485760\n");
    testsupport::RawDb raw(db_path_);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE timestamp IN (300, 400)"), 2);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata"), 2);
}

TEST_F(Sizetrend, TwoConfigurationsShareTheDatabase) {
    // Alternating runs over other files must not prune each other's history.
    for (int i = 0; i < 5; ++i) {
        size("a.log", static_cast<std::uintmax_t>(i) * 209715200);
        size("b.log", static_cast<std::uintmax_t>(i) * 209715200);
        auto a = run_at(i * 100, {"--filename", "a.log"});
        auto b = run_at(i * 100 + 50, {"--filename", "b.log", "--count", "2"});
        if (i == 4) {
            EXPECT_EQ(a.code, 1) << a.out;
            EXPECT_EQ(b.code, 1) << b.out;
        }
    }
}

TEST_F(Sizetrend, ManyFilesReadTheWholeHistory) {
    // Beyond a few files the history is read in one pass; the result is the
    // same, and other files' rows are left alone, also rows that no run of
    // these files could read (a table made by another release).
    size("other.dat", 0);
    {
        fs::create_directories(fs::path(db_path_).parent_path());
        testsupport::RawDb raw(db_path_);
        raw.exec("CREATE TABLE perfdata (name TEXT, size INT, timestamp INT)");
        raw.exec("INSERT INTO perfdata VALUES (NULL, 1, 0), ('x.dat', 'big', 0), (X'00', 1, 0)");
    }
    run_at(0, {"--filename", "other.dat"});
    // Enough files for the walk to read their statuses on several threads
    // while the history is read on another.
    for (int i = 0; i < 700; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
    EXPECT_EQ(run_at(0, {"--filename", "*.log", "--count", "1", "--brief"}).out, "Waiting for more data.\n");
    size("f142.log", 209715200);
    auto r = run_at(100, {"--filename", "*.log", "--count", "1", "--brief"});
    EXPECT_EQ(r.out,
              "Growth of 700 files checked. 1 not in (-inf..1.0MiB/s) [WARNING].\n\n"
              "File     ! Growth   ! State    \n"
              "---------+----------+----------\n"
              "f142.log ! 2.0MiB/s ! [WARNING]\n");
    auto conn = lib::base::coe(lib::db_sqlite::connect({.filename = "vornhalt-ostrivo-sizetrend.db"}));
    auto rows = lib::base::coe(lib::db_sqlite::select(conn, "SELECT * FROM perfdata WHERE name = 'other.dat'"));
    EXPECT_EQ(rows.size(), 1u);
    lib::db_sqlite::close(conn);
}

TEST_F(Sizetrend, NamesThatAreNotUtf8) {
    // A name with a byte that is no UTF-8 is measured like the others, under
    // one escaped name in every run.
    size("a.log", 0);
    size("f\xe9\\.log", 0);
    EXPECT_EQ(run_at(0, {"--filename", "*.log", "--lengthy"}).out, "Waiting for more data.\n");
    size("a.log", 100);
    size("f\xe9\\.log", 200);
    EXPECT_EQ(run_at(100, {"--filename", "*.log", "--lengthy"}).out,
              "Everything is ok. Growth of 2 files checked, all in (-inf..1.0MiB/s).\n\n"
              "File        ! Growth ! Size   ! Samples ! State\n"
              "------------+--------+--------+---------+------\n"
              "a.log       ! 1.0B/s ! 100.0B ! 2       ! [OK] \n"
              "f\\xe9\\\\.log ! 2.0B/s ! 200.0B ! 2       ! [OK]\n");
    EXPECT_EQ(run_at(200, {"--filename", "f*"}).out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked f\\xe9\\\\.log: 0.0B/s"
              "|'growth'=0B;~:1048576;~:10485760\n");
}

TEST_F(Sizetrend, OldSamplesOfAnyNameGo) {
    // Samples older than 30 days go in every run that stores a sample,
    // whatever their name; the per-file pruning alone keeps the rows of names
    // never measured again.
    // A few files look their history up, many read the whole table.
    const std::int64_t now = 100 * 86400;
    for (int files : {1, 70}) {
        for (const char* suffix : {"", "-journal"}) fs::remove(db_path_ + suffix);
        {
            fs::create_directories(fs::path(db_path_).parent_path());
            auto conn = lib::base::coe(lib::db_sqlite::connect({.filename = "vornhalt-ostrivo-sizetrend.db"}));
            lib::base::coe(lib::db_sqlite::create_table(conn, checks::sizetrend::TABLE_DEFINITION));
            for (auto [name, t] : {std::pair{"rotated.log.1", now - 30 * 86400 - 1},
                                   {"rotated.log.2", now - 30 * 86400},
                                   {"f100.log", now - 31 * 86400}})
                lib::base::coe(lib::db_sqlite::insert(conn, lib::Dict{{"name", name}, {"size", 0}, {"timestamp", t}}));
            lib::base::coe(lib::db_sqlite::commit(conn));
        }
        for (int i = 0; i < files; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
        auto r = run_at(now, {"--filename", "f*.log"});
        EXPECT_EQ(r.code, 0) << r.out;
        testsupport::RawDb raw(db_path_);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = 'rotated.log.1'"), 0) << files;
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = 'rotated.log.2'"), 1) << files;
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = 'f100.log'"), 1) << files;  // this run's
    }
}

TEST_F(Sizetrend, UnusableDatabaseIsDiscarded) {
    // A few files open the database after the walk, many while it goes on:
    // the same messages, the same files.
    for (int files : {1, 70}) {
        for (const char* suffix : {"", "-journal"}) fs::remove(db_path_ + suffix);
        size("a.log", 1);
        for (int i = 1; i < files; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
        const std::vector<std::string> args{"--filename", "*.log"};
        fs::create_directories(fs::path(db_path_).parent_path());
        std::ofstream(db_path_) << "this is not a database, but some text that is long enough to be read.\n";
        auto r = run_at(0, args);
        EXPECT_EQ(r.code, 3) << files;
        EXPECT_NE(r.out.find("not a database"), std::string::npos) << r.out;
        EXPECT_EQ(run_at(1, args).out, "Waiting for more data.\n") << files;

        // A sample that holds no whole number is refused clearly; the file
        // stays.
        auto conn = lib::base::coe(lib::db_sqlite::connect({.filename = "vornhalt-ostrivo-sizetrend.db"}));
        lib::base::coe(lib::db_sqlite::insert(conn, lib::Dict{{"name", "a.log"}, {"size", "big"}, {"timestamp", 0}}));
        lib::base::coe(lib::db_sqlite::commit(conn));
        lib::db_sqlite::close(conn);
        auto damaged = run_at(2, args);
        EXPECT_EQ(damaged.code, 3) << files;
        EXPECT_EQ(damaged.out, "The state database " + db_path_ +
                                   " holds a sample whose size is not a whole number. Delete the file to start a "
                                   "new history.\n\n");
        EXPECT_TRUE(fs::exists(db_path_));
    }
}

TEST_F(Sizetrend, ManyFilesWaitForALockedDatabase) {
    // The database held by another writer: a run over many files waits for
    // it as one over a few files does, and then gives up with the same
    // message, its rows untouched.
    for (int i = 0; i < 70; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
    EXPECT_EQ(run_at(0, {"--filename", "f*.log"}).out, "Waiting for more data.\n");
    testsupport::RawDb raw(db_path_);
    raw.exec("BEGIN EXCLUSIVE");
    std::string messages[2];
    int n = 0;
    for (const char* pattern : {"f100.log", "f*.log"}) {
        auto r = run_at(100, {"--filename", pattern});
        EXPECT_EQ(r.code, 3) << r.out;
        messages[n++] = r.out;
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_NE(messages[0].find("locked"), std::string::npos) << messages[0];
    raw.exec("ROLLBACK");
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata"), 70);
}

TEST_F(Sizetrend, RunsThatStartTogetherStoreOneSampleEachSecond) {
    // Processes that start together in one second (two services watching
    // the same files): the first stores the second's samples, the others
    // find them. No (name, second) pair is stored twice, and each file keeps
    // its own count + 1 samples, so that a run of the same second still
    // rates the newest pair.
    constexpr int kFiles = 100, kRounds = 12, kProcesses = 2;
    for (int i = 0; i < kFiles; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
    const std::vector<std::string> args{"--filename", "*.log", "--count", "1", "-c", "0:0", "--brief"};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kFiles; ++i)
            size("f" + std::to_string(100 + i) + ".log", static_cast<std::uintmax_t>(round) * 1000);
        const std::int64_t t = 1000 + 100 * round;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // until the parent closes its end: all start at once
                _exit(run_at(t, args).code);
            }
            ASSERT_GT(pid, 0);
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            // Waiting for more data, then CRIT: no run gave up on the lock.
            EXPECT_EQ(WEXITSTATUS(status), round == 0 ? 0 : 2) << "round " << round;
        }
        testsupport::RawDb raw(db_path_);
        EXPECT_EQ(
            raw.count("SELECT COUNT(*) FROM (SELECT 1 FROM perfdata GROUP BY name, timestamp HAVING COUNT(*) > 1)"), 0)
            << "round " << round;
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata"), (round == 0 ? 1 : 2) * kFiles) << "round " << round;
    }
    // The same second once more: every file still has its rate.
    auto r = run_at(1000 + 100 * (kRounds - 1), args);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Growth of 100 files checked. 100 not in (0.0B/s..0.0B/s) [CRITICAL].");
    EXPECT_EQ(r.code, 2);
}

TEST_F(Sizetrend, LookAlikeNamesKeepHistoriesApart) {
    // A valid name that spells the escaped form of a name that is not UTF-8:
    // each file has its own history, with a few files as with many.
    const std::string spelt = "x\\xff.log", raw_byte = "x\xff.log";
    for (int others : {0, 70}) {
        for (const char* suffix : {"", "-journal"}) fs::remove(db_path_ + suffix);
        for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
        size(spelt, 0);
        size(raw_byte, 104857600);
        for (int i = 0; i < others; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
        const std::string n = std::to_string(others + 2);
        const std::vector<std::string> args{"--filename", "*.log", "--count", "1", "-w", "0:0", "-c", "0:0", "--brief"};
        EXPECT_EQ(run_at(0, args).out, "Waiting for more data.\n");
        for (std::int64_t t : {100, 200}) {
            auto r = run_at(t, args);
            EXPECT_EQ(r.out, "Everything is ok. Growth of " + n + " files checked, all in (0.0B/s..0.0B/s).\n")
                << others;
            EXPECT_EQ(r.code, 0);
        }
        // The name that is not UTF-8 keeps its samples under its escaped
        // text, as it always did; the one that spells it, under its bytes.
        testsupport::RawDb raw(db_path_);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = 'x\\xff.log' AND size = 104857600"), 2);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = CAST('x\\xff.log' AS BLOB) AND size = 0"), 2);
    }
}

TEST_F(Sizetrend, ReadThatFailsEndsTheRunWithOneMessage) {
    // A damaged row of one of the run's files, and behind it a damaged page
    // of the table: the read of the whole table fails, and the run ends with
    // that failure alone (the file is discarded), whether the table was read
    // beside the walk or after it (a threshold that cannot be read keeps the
    // reader from starting).
    for (const char* warn : {"~:1M", "1:2:3"}) {
        for (const char* suffix : {"", "-journal"}) fs::remove(db_path_ + suffix);
        for (int i = 0; i < 70; ++i) size("f" + std::to_string(100 + i) + ".log", 0);
        {
            auto conn = lib::base::coe(lib::db_sqlite::connect({.filename = "vornhalt-ostrivo-sizetrend.db"}));
            lib::base::coe(lib::db_sqlite::create_table(conn, checks::sizetrend::TABLE_DEFINITION));
            lib::base::coe(lib::db_sqlite::create_index(conn, "name"));
            lib::db_sqlite::close(conn);
            testsupport::RawDb raw(db_path_);
            raw.exec("INSERT INTO perfdata VALUES ('f100.log', 'big', 0)");
            raw.exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                "INSERT INTO perfdata SELECT printf('other-%0100d', i), i, 0 FROM n");
        }
        // The last leaf page of the table (the rows read last) gets an
        // unknown page type.
        std::string bytes;
        {
            std::ifstream in(db_path_, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        constexpr std::size_t kPage = 4096;
        ASSERT_EQ(bytes.size() % kPage, 0u);
        std::size_t leaf = 0;
        for (std::size_t p = kPage; p < bytes.size(); p += kPage)
            if (bytes[p] == 0x0D) leaf = p;
        ASSERT_GT(leaf, kPage);
        bytes[leaf] = 0x07;
        std::ofstream(db_path_, std::ios::binary | std::ios::trunc) << bytes;

        auto r = run_at(10, {"--filename", "*.log", "--warning", warn});
        EXPECT_EQ(r.out,
                  "Query failed: SELECT rowid, name, size, timestamp FROM perfdata, Error: database disk image is "
                  "malformed, Data: {}\n")
            << warn;
        EXPECT_EQ(r.code, 3);
        EXPECT_FALSE(fs::exists(db_path_)) << warn;
    }
}

// ---- the program as a real process, of both platforms -----------------------

using testsupport::Platform;

class SizetrendProgram : public testsupport::CheckProgramTest {
protected:
    SizetrendProgram() : CheckProgramTest("sizetrend") {}

    // A new working directory with a temporary directory of its own (TMPDIR
    // in env) and no database yet; db is where this platform's program keeps
    // it.
    struct Place {
        fs::path work;
        std::string db;
        testsupport::ProgramEnv env;
    };
    Place new_place(const std::string& name) {
        Place at;
        at.work = test_root() / (name + "-" + testsupport::platform_name(GetParam()));
        fs::remove_all(at.work);
        fs::create_directories(at.work / "tmp");
        at.db = GetParam() == Platform::Windows
                    ? testsupport::windows_temp_dir() + "/vornhalt-ostrivo-sizetrend.db"
                    : (at.work / "tmp" / ("vornhalt-ostrivo-uid" + std::to_string(::geteuid())) /
                       "vornhalt-ostrivo-sizetrend.db")
                          .string();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(at.db + suffix);
        at.env = testsupport::ProgramEnv{{"TMPDIR", (at.work / "tmp").string()}};
        return at;
    }
};

TEST_P(SizetrendProgram, StartUpRoad) {
    auto version = run({"--version"});
    EXPECT_EQ(version.out, prog() + ": v2026082901 by Vornhalt GmbH\n");
    EXPECT_EQ(version.exit_code, 3);

    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 3);
    EXPECT_NE(help.out.find("files. Default: None\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Default: ~:10M (alerts above"), std::string::npos);
    EXPECT_NE(help.out.find("-c CRIT, --critical CRIT"), std::string::npos);
    EXPECT_NE(help.out.find("[-w WARN]"), std::string::npos);
    const std::string tail = "/check-plugins/sizetrend/\n";
    EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);
    // Both documentation links start from the one build setting.
    const std::string base = lib::args::docs_base_url();
    EXPECT_NE(help.out.find(" " + base + "/lib/glob/."), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\nDocumentation: " + base + "/check-plugins/sizetrend/\n"), std::string::npos);

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--count", "2.5"}, {"--timeout", "x"},
                                                {"--perfdata-mode", "MEAN"}, {"--p", "x"}}) {
        auto r = run(bad);
        EXPECT_EQ(r.exit_code, 3) << bad[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(prog() + ": error: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\nusage: " + prog() + " [-h]"), std::string::npos) << r.out;
    }
    // Options of other checks and stray words are ignored.
    auto other = run({"--test", "x", "stray"});
    EXPECT_EQ(other.out, "No files found.\n");
    EXPECT_EQ(other.exit_code, 3);
    // A "|" of a message as "!": a monitoring server reads what follows a
    // "|" as performance data.
    auto bar = run({"--url", "sm|b://server/share"});
    EXPECT_EQ(bar.out, "The protocol \"sm!b\" is not supported.\n\n");
    EXPECT_EQ(bar.exit_code, 3);
}

// Runs across time on local files: the state database keeps the samples of
// the earlier runs, which are moved into the past between the runs (the
// clock is the system's here), from the first run's "Waiting for more data."
// to a WARN once --count rates lie outside the range. The database lies in
// the per-user temporary directory: on Linux below TMPDIR, on Windows in the
// TEMP directory of the user.
TEST_P(SizetrendProgram, RatesAcrossRuns) {
    const Place at = new_place("runs");
    const fs::path& work = at.work;
    const std::string& db = at.db;
    const testsupport::ProgramEnv& env = at.env;
    auto resize = [&](const char* name, std::uintmax_t bytes) {
        if (!fs::exists(work / name)) std::ofstream(work / name).close();
        fs::resize_file(work / name, bytes);
    };
    // Every stored sample a quarter of an hour older: the rates of a file that
    // grew by 1800 MiB are then 2.0MiB/s, a few seconds more or less between
    // the runs included.
    auto age_samples = [&] {
        testsupport::RawDb raw(db);
        raw.exec("UPDATE perfdata SET timestamp = timestamp - 900");
    };
    const std::string header =
        "File  ! Growth   ! State    \n"
        "------+----------+----------\n";
    struct Step {
        std::uintmax_t grows;  // bytes added to b.log before the run
        std::string out;
        int code;
    };
    const Step steps[] = {
        {0, "Waiting for more data.\n", 0},
        // One rate outside of two: no alert yet.
        {1800u << 20,
         "Everything is ok. Growth of 2 files checked, all in (-inf..1.0MiB/s).\n\n"
         "File  ! Growth   ! State\n"
         "------+----------+------\n"
         "a.log ! 0.0B/s   ! [OK] \n"
         "b.log ! 2.0MiB/s ! [OK]\n",
         0},
        {1800u << 20,
         "Growth of 2 files checked. 1 not in (-inf..1.0MiB/s) [WARNING].\n\n" + header +
             "a.log ! 0.0B/s   ! [OK]     \n"
             "b.log ! 2.0MiB/s ! [WARNING]\n",
         1},
        // The file stopped growing: its newest rate is inside the range again.
        {0,
         "Everything is ok. Growth of 2 files checked, all in (-inf..1.0MiB/s).\n\n"
         "File  ! Growth ! State\n"
         "------+--------+------\n"
         "a.log ! 0.0B/s ! [OK] \n"
         "b.log ! 0.0B/s ! [OK]\n",
         0},
    };
    resize("a.log", 100);
    std::uintmax_t b_size = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        if (i > 0) age_samples();
        b_size += s.grows;
        resize("b.log", b_size);
        auto r = run({"--filename", "*.log", "--count", "2"}, env, work.string());
        EXPECT_EQ(r.out, s.out) << "run " << i + 1;
        EXPECT_EQ(r.exit_code, s.code) << "run " << i + 1;
        ASSERT_TRUE(fs::exists(db)) << db;
    }
    // Each file keeps count + 1 samples, the last run's among them.
    testsupport::RawDb raw(db);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata WHERE name = 'b.log'"), 3);
    EXPECT_EQ(raw.count("SELECT MAX(size) FROM perfdata WHERE name = 'b.log'"), static_cast<std::int64_t>(b_size));
}

TEST_P(SizetrendProgram, ManyFiles) {
    // A walk long enough for the history to be read beside it (and, on
    // POSIX, for the statuses to be read by several threads): the same
    // result as file by file.
    const Place at = new_place("many");
    const fs::path& work = at.work;
    const std::string& db = at.db;
    const testsupport::ProgramEnv& env = at.env;
    for (int i = 0; i < 700; ++i) std::ofstream(work / ("f" + std::to_string(100 + i) + ".log")).close();
    const std::vector<std::string> args{"--filename", "*.log", "--count", "1", "--brief"};
    auto first = run(args, env, work.string());
    EXPECT_EQ(first.out, "Waiting for more data.\n");
    {
        testsupport::RawDb raw(db);
        raw.exec("UPDATE perfdata SET timestamp = timestamp - 900");
    }
    fs::resize_file(work / "f142.log", 1800u << 20);
    auto second = run(args, env, work.string());
    EXPECT_EQ(second.out,
              "Growth of 700 files checked. 1 not in (-inf..1.0MiB/s) [WARNING].\n\n"
              "File     ! Growth   ! State    \n"
              "---------+----------+----------\n"
              "f142.log ! 2.0MiB/s ! [WARNING]\n");
    EXPECT_EQ(second.exit_code, 1);
    testsupport::RawDb raw(db);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM perfdata"), 1400);
}

TEST_P(SizetrendProgram, FileAtALongPath) {
    // A file 300 characters deep, beyond the 260 that Windows keeps for a
    // path in its usual form; given as an absolute path (on Windows the Wine
    // drive of "/"), alone and as a pattern whose directory is listed.
    const Place at = new_place("long");
    fs::path dir = at.work;
    while (dir.string().size() < 240) dir /= std::string(30, 'd');  // leaves 29 to 59 for the name
    fs::create_directories(dir);
    const fs::path file = dir / std::string(300 - dir.string().size() - 1, 'f');
    std::ofstream(file).close();
    auto native = [&](const fs::path& p) {
        std::string s = p.string();
        if (GetParam() != Platform::Windows) return s;
        std::replace(s.begin(), s.end(), '/', '\\');
        return "Z:" + s;
    };
    ASSERT_EQ(file.string().size(), 300u);
    const std::string name = native(file), pattern = native(dir / "f*");
    auto first = run({"--filename", name}, at.env);
    EXPECT_EQ(first.out, "Waiting for more data.\n");
    EXPECT_EQ(first.exit_code, 0);
    {
        testsupport::RawDb raw(at.db);
        raw.exec("UPDATE perfdata SET timestamp = timestamp - 900");
    }
    fs::resize_file(file, 900);
    // 1 B/s, give or take the seconds between the runs.
    auto second = run({"--filename", pattern, "--no-perfdata"}, at.env);
    EXPECT_EQ(second.out,
              "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked " + name + ": 1.0B/s\n");
    EXPECT_EQ(second.exit_code, 0);
}

// The immutable flag of a directory, set for the scope: nobody, root
// included, may create or remove an entry in it, while the files and
// directories below it stay as writable as they were.
class ImmutableDir {
public:
    explicit ImmutableDir(const fs::path& dir) : dir_(dir) { set(true); }
    ~ImmutableDir() { set(false); }
    ImmutableDir(const ImmutableDir&) = delete;
    ImmutableDir& operator=(const ImmutableDir&) = delete;

private:
    void set(bool on) {
        int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << dir_;
        int flags = 0;
        EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << dir_;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << dir_ << ": " << std::strerror(errno);
        ::close(fd);
    }
    fs::path dir_;
};

// A tmpfs of 1 MiB at `dir` that only this process and the programs it
// starts see (this process moves into a mount namespace of its own, with
// every mount private to it); unmounted at the end of the scope.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(const fs::path& dir) : dir_(dir) {
        EXPECT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
        EXPECT_TRUE(mounted_) << dir << ": " << std::strerror(errno);
    }
    ~PrivateTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    // Writes one file until the file system takes not one byte more.
    void fill() const {
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'x');
        for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2)
            while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(SizetrendProgram, UnwritableTemporaryDirectoryKeepsTheHistory) {
    // The temporary directory that holds the history can no longer be
    // written: the run does not start a new history in the next one without
    // a word. It ends UNKNOWN, naming the directory and the error, and the
    // history stays as it was; where only the temporary directory itself
    // refuses new files, the history is used as before.
    const std::string tail = ", the directory of the state database vornhalt-ostrivo-sizetrend.db: ";
    if (GetParam() == Platform::Windows) {
        // The prefix's one temporary directory, read-only for the moment.
        const Place at = new_place("unwritable");
        std::ofstream(at.work / "a.log").close();
        EXPECT_EQ(run({"--filename", "*.log"}, at.env, at.work.string()).out, "Waiting for more data.\n");
        const std::string before = file_bytes(at.db);
        ASSERT_FALSE(before.empty());
        testsupport::ProgramResult r;
        {
            ImmutableDir frozen(testsupport::windows_temp_dir());
            r = run({"--filename", "*.log"}, at.env, at.work.string());
        }
        EXPECT_EQ(r.out.rfind("Cannot write to C:\\users\\", 0), 0u) << r.out;
        EXPECT_TRUE(r.out.ends_with("\\Temp" + tail + "Access denied\n")) << r.out;
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(file_bytes(at.db), before);
        return;
    }
    {
        // Only the temporary directory refuses new files; the per-user
        // directory of the history below it takes them.
        const Place at = new_place("read-only");
        std::ofstream(at.work / "a.log").close();
        EXPECT_EQ(run({"--filename", "*.log"}, at.env, at.work.string()).out, "Waiting for more data.\n");
        testsupport::RawDb(at.db).exec("UPDATE perfdata SET timestamp = timestamp - 900");
        fs::resize_file(at.work / "a.log", 1800);
        ImmutableDir frozen(at.work / "tmp");
        auto r = run({"--filename", "*.log"}, at.env, at.work.string());
        EXPECT_EQ(r.out.substr(0, r.out.find('|')),
                  "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked a.log: 2.0B/s");
        EXPECT_EQ(r.exit_code, 0);
    }
    // A file system filled to its last byte: neither directory is writable.
    const Place at = new_place("full");
    const fs::path full = at.work / "tmp";
    PrivateTmpfs tmpfs(full);
    ASSERT_TRUE(tmpfs.mounted());
    std::ofstream(at.work / "a.log").close();
    EXPECT_EQ(run({"--filename", "*.log"}, at.env, at.work.string()).out, "Waiting for more data.\n");
    const std::string before = file_bytes(at.db);
    ASSERT_FALSE(before.empty());
    tmpfs.fill();
    auto r = run({"--filename", "*.log"}, at.env, at.work.string());
    EXPECT_EQ(r.out, "Cannot write to " + fs::path(at.db).parent_path().string() + tail + "No space left on device\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(file_bytes(at.db), before);
}

INSTANTIATE_TEST_SUITE_P(Platforms, SizetrendProgram, ::testing::ValuesIn(testsupport::check_platforms()),
                         testsupport::PlatformName());

TEST_F(Sizetrend, SmbShare) {
    if (auto why = testsupport::samba_unavailable()) GTEST_SKIP() << *why;
    const testsupport::SambaServers& smb = testsupport::samba();
    fs::path dir = smb.share_dir / ("sizetrend-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub.log");
    std::ofstream(dir / "app.log") << std::string(100, 'x');
    std::ofstream(dir / "other.txt") << "x";
    fs::permissions(dir, fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(dir)) fs::permissions(e.path(), fs::perms::all);
    const std::string location = smb.host + "/" + smb.share + "/" + dir.filename().string();
    std::vector<std::string> args{"--url", "smb://" + location, "--pattern", "*.log", "--username", smb.user,
                                  "--password", smb.password};
    EXPECT_EQ(run_at(0, args).out, "Waiting for more data.\n");
    std::ofstream(dir / "app.log", std::ios::app) << std::string(100, 'x');
    auto r = run_at(100, args);
    EXPECT_EQ(r.out, "Everything is ok. Growth of 1 file checked, all in (-inf..1.0MiB/s). Checked " + location +
                         "\\app.log: 1.0B/s|'growth'=1B;~:1048576;~:10485760\n");

    args.back() = "wrong";
    auto denied = run_at(200, args);
    EXPECT_EQ(denied.out, "Login failed\n");
    EXPECT_EQ(denied.code, 3);
}

}  // namespace
