// The size history of sizetrend on its own: a real database file in a
// private directory, runs at test-clock seconds. Each case runs over a few
// files (their names looked up) and over more than kLookupLimit (the whole
// table read), after the caller or read ahead, with and without a thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/sizetrend/history.h"
#include "lib/base.h"
#include "lib/ordered_work.h"
#include "lib/time.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using checks::sizetrend::History;
using checks::sizetrend::kLookupLimit;
using checks::sizetrend::RunFile;
using testsupport::RawDb;

namespace {

// How a run reads its history.
struct Mode {
    std::size_t fillers;  // files beside the ones of the case
    bool ahead;           // read ahead
    bool threads;         // helper threads to be had
};
const Mode kModes[] = {
    {0, false, true},
    {0, true, true},
    {kLookupLimit, false, true},
    {kLookupLimit, true, true},
    {kLookupLimit, true, false},
};
std::string name(const Mode& m) {
    return std::string(m.fillers ? "many files" : "few files") + (m.ahead ? ", read ahead" : "") +
           (m.threads ? "" : ", no thread");
}

// (size, timestamp) of each sample, newest first.
using Samples = std::vector<std::pair<std::int64_t, std::int64_t>>;

struct Outcome {
    std::vector<Samples> stored;  // each file's after read()
    std::vector<Samples> all;     // after append_and_prune()
    std::string ended;            // the run's last words, when it ended
};

class SizetrendHistory : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = lib::db_sqlite::get_db_path(dir_.path().string(), checks::sizetrend::DB_FILENAME);
        ASSERT_TRUE(p) << p.error();
        db_ = *p;
    }
    void TearDown() override {
        lib::time::detail::set_clock_for_testing(nullptr);
        lib::detail::refuse_helper_threads_for_testing(false);
    }

    // The files of a case, then the mode's fillers.
    static std::vector<RunFile> with_fillers(std::vector<RunFile> files, const Mode& m) {
        for (std::size_t i = 0; i < m.fillers; ++i) files.push_back({.name = "filler" + std::to_string(i)});
        return files;
    }

    // One run at second t over the files.
    Outcome run(std::int64_t t, const std::vector<RunFile>& files, std::int64_t count, const Mode& m) {
        lib::time::detail::set_clock_for_testing([t] { return static_cast<double>(t) + 0.25; });
        lib::detail::refuse_helper_threads_for_testing(!m.threads);
        Outcome r;
        lib::base::set_output_sink([&](std::string_view s) { r.ended += s; });
        auto samples = [&](const History& h) {
            std::vector<Samples> each;
            for (std::size_t i = 0; i < files.size(); ++i) {
                Samples s;
                for (const auto& x : h.samples(i)) s.emplace_back(x.size, x.timestamp);
                each.push_back(s);
            }
            return each;
        };
        try {
            History h(count, {.path = dir_.path().string(), .filename = checks::sizetrend::DB_FILENAME});
            if (m.ahead) h.read_ahead();
            h.read(files);
            r.stored = samples(h);
            h.append_and_prune(files);
            r.all = samples(h);
        } catch (const lib::base::RunEnd& e) {
            EXPECT_EQ(e.state, 3);
        }
        lib::base::set_output_sink(nullptr);
        lib::detail::refuse_helper_threads_for_testing(false);
        return r;
    }

    // A table as another release or another run left it, with these rows.
    void plant(const std::string& values) {
        fs::create_directories(fs::path(db_).parent_path());
        RawDb raw(db_);
        raw.exec("CREATE TABLE IF NOT EXISTS perfdata (name TEXT, size INT, timestamp INT)");
        raw.exec("INSERT INTO perfdata VALUES " + values);
    }
    std::int64_t rows(const std::string& where) {
        RawDb raw(db_);
        return raw.count("SELECT COUNT(*) FROM perfdata WHERE " + where);
    }
    void remove_db() {
        for (const char* suffix : {"", "-journal"}) fs::remove(db_ + suffix);
    }

    testsupport::TempDir dir_{"sizetrend-history"};
    std::string db_;
};

TEST_F(SizetrendHistory, OneSamplePerSecondAndCountPlusOneKept) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(name(m));
        remove_db();
        const auto files = with_fillers({{.name = "a.log", .size = 10}}, m);
        Outcome first = run(100, files, 1, m);
        EXPECT_EQ(first.stored[0], Samples{});
        EXPECT_EQ(first.all[0], (Samples{{10, 100}}));
        auto grown = files;
        grown[0].size = 30;
        EXPECT_EQ(run(200, grown, 1, m).all[0], (Samples{{30, 200}, {10, 100}}));
        // The same second again: no sample, the stored ones as they are.
        grown[0].size = 50;
        Outcome again = run(200, grown, 1, m);
        EXPECT_EQ(again.all[0], (Samples{{30, 200}, {10, 100}}));
        EXPECT_EQ(again.all[0], again.stored[0]);
        // A new second: count + 1 = 2 samples stay.
        EXPECT_EQ(run(300, grown, 1, m).all[0], (Samples{{50, 300}, {30, 200}, {10, 100}}));
        EXPECT_EQ(rows("name = 'a.log'"), 2);
        EXPECT_EQ(run(400, grown, 1, m).stored[0], (Samples{{50, 300}, {30, 200}}));
    }
}

TEST_F(SizetrendHistory, DuplicateNamesShareOneHistory) {
    // One name twice among the files (and a name as bytes beside the same
    // name as text, which is another history): every file of the name sees
    // its samples, and the name gets one sample per second.
    for (const Mode& m : kModes) {
        SCOPED_TRACE(name(m));
        remove_db();
        plant("('a.log', 5, 50)");
        const auto files = with_fillers({{.name = "a.log", .size = 10},
                                         {.name = "b.log", .size = 1},
                                         {.name = "a.log", .size = 10},
                                         {.name = "a.log", .bytes = true, .size = 7}},
                                        m);
        Outcome r = run(100, files, 3, m);
        EXPECT_EQ(r.stored[0], (Samples{{5, 50}}));
        EXPECT_EQ(r.stored[2], r.stored[0]);
        EXPECT_EQ(r.all[0], (Samples{{10, 100}, {5, 50}}));
        EXPECT_EQ(r.all[2], r.all[0]);
        EXPECT_EQ(r.all[3], (Samples{{7, 100}}));
        EXPECT_EQ(rows("name = 'a.log' AND timestamp = 100"), 1);
        EXPECT_EQ(rows("name = CAST('a.log' AS BLOB)"), 1);
        EXPECT_EQ(run(200, files, 3, m).all[2], (Samples{{10, 200}, {10, 100}, {5, 50}}));
    }
}

TEST_F(SizetrendHistory, MoreSamplesThanAFileHasRoomFor) {
    // Stored samples beyond the room a file has for its --count (rows of
    // runs with a larger --count, or a --count above the room kept): all of
    // them are read, newest first by time and then by row (the clock went
    // back once, two samples share a second); each file then keeps its
    // count + 1 newest rows by insertion.
    struct Case {
        std::int64_t count;
        int stored;  // rows of a.log (b.log has one)
    };
    const Case cases[] = {{1, 2}, {1, 4}, {3, 12}, {12, 20}};
    for (const Mode& m : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name(m) + ", count " + std::to_string(c.count) + ", stored " + std::to_string(c.stored));
            remove_db();
            // Row k of a.log holds the size k at the second 10 * k, but the
            // last two went back to the second 15: they sort between the
            // rows of 10 and 20, the later row first.
            std::string values = "('b.log', 1, 5)";
            Samples expected;
            for (int k = 0; k < c.stored; ++k) {
                const std::int64_t t = k >= c.stored - 2 ? 15 : 10 * k;
                values += ", ('a.log', " + std::to_string(k) + ", " + std::to_string(t) + ")";
                expected.emplace_back(k, t);
            }
            plant(values);
            // Newest first: by time, a later row of the same second first.
            std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
                return x.second != y.second ? x.second > y.second : x.first > y.first;
            });
            const auto files = with_fillers({{.name = "a.log", .size = 99}, {.name = "b.log", .size = 2}}, m);
            Outcome r = run(1000, files, c.count, m);
            EXPECT_EQ(r.stored[0], expected);
            expected.insert(expected.begin(), {99, 1000});
            EXPECT_EQ(r.all[0], expected);
            EXPECT_EQ(r.all[1], (Samples{{2, 1000}, {1, 5}}));
            // The newest rows by insertion: this run's and the last stored.
            EXPECT_EQ(rows("name = 'a.log'"), c.count + 1);
            EXPECT_EQ(
                rows("name = 'a.log' AND (timestamp = 1000 OR size >= " + std::to_string(c.stored - c.count) + ")"),
                c.count + 1);
        }
    }
}

TEST_F(SizetrendHistory, RowsThatHoldNoWholeNumbers) {
    // A row of one of the files without a whole number ends the run with a
    // clear message and leaves the file; rows of other names are passed
    // over, whatever they hold.
    struct Case {
        const char* row;
        const char* ends;  // nothing: the run goes on
    };
    const Case cases[] = {
        {"('a.log', 'big', 0)", "size is not a whole number"},
        {"('a.log', 1.5, 0)", "size is not a whole number"},
        {"('a.log', 1, NULL)", "timestamp is not a whole number"},
        {"('x.log', 'big', 'late')", nullptr},
        {"(NULL, 1, 0)", nullptr},
        {"(X'00', 1, 0)", nullptr},
        {"(CAST('a.log' AS BLOB), 'big', 0)", nullptr},
    };
    for (const Mode& m : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name(m) + ": " + c.row);
            remove_db();
            plant(c.row);
            Outcome r = run(100, with_fillers({{.name = "a.log", .size = 1}}, m), 1, m);
            if (c.ends) {
                EXPECT_EQ(r.ended, "The state database " + db_ + " holds a sample whose " + c.ends +
                                       ". Delete the file to start a new history.\n\n");
                EXPECT_TRUE(fs::exists(db_));
            } else {
                EXPECT_EQ(r.ended, "");
                EXPECT_EQ(r.all[0], (Samples{{1, 100}}));
                EXPECT_EQ(rows("1"), static_cast<std::int64_t>(2 + m.fillers));
            }
        }
    }
}

TEST_F(SizetrendHistory, AReadThatFailsPartWay) {
    // A damaged page behind the first rows of the table: the read of the
    // whole table fails when it reaches it, and the run ends with that one
    // failure, whoever read it; the unusable file is discarded.
    for (const Mode& m : kModes) {
        if (!m.fillers && !m.ahead) continue;  // a lookup by name need not reach the page
        SCOPED_TRACE(name(m));
        remove_db();
        ASSERT_EQ(run(1, {{.name = "seed.log"}}, 1, kModes[0]).ended, "");  // the table and its index
        {
            RawDb raw(db_);
            raw.exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                "INSERT INTO perfdata SELECT printf('other-%0100d', i), i, 0 FROM n");
        }
        std::string bytes = testsupport::slurp(db_);
        constexpr std::size_t kPage = 4096;
        ASSERT_EQ(bytes.size() % kPage, 0u);
        std::size_t leaf = 0;  // the last leaf page of the table: the rows read last
        for (std::size_t p = kPage; p < bytes.size(); p += kPage)
            if (bytes[p] == 0x0D) leaf = p;
        ASSERT_GT(leaf, kPage);
        bytes[leaf] = 0x07;
        std::ofstream(db_, std::ios::binary | std::ios::trunc) << bytes;

        Outcome r = run(10, with_fillers({{.name = "a.log", .size = 1}}, m), 1, m);
        EXPECT_EQ(r.ended,
                  "Query failed: SELECT rowid, name, size, timestamp FROM perfdata, Error: database disk image is "
                  "malformed, Data: {}\n");
        EXPECT_TRUE(r.stored.empty());
        EXPECT_FALSE(fs::exists(db_));
    }
}

}  // namespace
