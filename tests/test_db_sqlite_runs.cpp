// The run-to-run operations of the state store (per-second deltas, first-seen
// ages, per-sensor load), the CSV import with its reader, and row statements
// of several shapes on one connection. Real database files in a private
// temporary directory, times from the test clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/time.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace db = lib::db_sqlite;
using lib::Dict;
using lib::Value;

namespace {

// This process's directory, with TMPDIR in it: the first call comes before
// anything asks for the temporary directory (that is found once).
fs::path test_root() { return testsupport::process_test_root("db-runs"); }

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using testsupport::RawDb;

// A cache file of its own per test, in the store's directory.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        test_root();
        file_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db";
        auto p = db::get_db_path("", file_);
        ASSERT_TRUE(p) << p.error();
        path_ = *p;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path_ + suffix);
    }
    void TearDown() override { lib::time::detail::set_clock_for_testing(nullptr); }

    static void at(std::int64_t t) {
        lib::time::detail::set_clock_for_testing([t] { return static_cast<double>(t) + 0.5; });
    }
    std::int64_t rows(const std::string& where = "1") {
        RawDb raw(path_);
        return raw.count("SELECT COUNT(*) FROM perfdata WHERE " + where);
    }
    db::DbConnection open() {
        auto c = db::connect({.filename = file_});
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    std::string file_;
    std::string path_;
};

}  // namespace

// --- Per-second deltas -----------------------------------------------------------------

using Deltas = Store;

TEST_F(Deltas, RatesBetweenCallsKeyedAsPassed) {
    at(1000);
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 100}, {"tx", 50}}), std::nullopt);
    EXPECT_EQ(rows(), 1);
    at(1010);
    auto r = db::per_second_deltas(file_, "if", {{"rx-bytes", 200}, {"tx", 80}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (db::Rates{{"rx-bytes", 10.0}, {"tx", 3.0}}));
    EXPECT_EQ(r->begin()->first, "rx-bytes");
    EXPECT_EQ(rows("rxbytes = 200"), 1);  // the column is the filtered name

    // The same second: nothing, and both rows stay as the two newest.
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 300}, {"tx", 90}}), std::nullopt);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(rows("timestamp = 1010"), 2);

    // A counter that went down: nothing, although the other grew; the next
    // call compares with the lower value.
    at(1020);
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 5}, {"tx", 100}}), std::nullopt);
    at(1025);
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 30}, {"tx", 110}}),
              (db::Rates{{"rx-bytes", 5.0}, {"tx", 2.0}}));

    // The clock set back: nothing (not the rate of the two stored samples,
    // which outrank the new one) until it has caught up.
    at(1000);
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 40}, {"tx", 120}}), std::nullopt);
    at(1035);
    EXPECT_EQ(db::per_second_deltas(file_, "if", {{"rx-bytes", 130}, {"tx", 130}}),
              (db::Rates{{"rx-bytes", 10.0}, {"tx", 2.0}}));
}

TEST_F(Deltas, TwoNewestRowsPerNameKept) {
    for (int i = 0; i < 3; ++i) {
        at(1000 + i);
        (void)db::per_second_deltas(file_, "a", {{"c", i}});
    }
    at(2000);
    (void)db::per_second_deltas(file_, "b", {{"c", 1}});
    at(2001);
    (void)db::per_second_deltas(file_, "b", {{"c", 2}});
    EXPECT_EQ(rows("name = 'a'"), 2);
    EXPECT_EQ(rows("name = 'a' AND timestamp >= 1001"), 2);
    EXPECT_EQ(rows("name = 'b'"), 2);
}

TEST_F(Deltas, CounterSetChangeRebuildsTable) {
    at(1000);
    (void)db::per_second_deltas(file_, "a", {{"x", 1}});
    (void)db::per_second_deltas(file_, "other", {{"x", 1}});
    // Added: the old rows (of every name) are gone, the sample is stored.
    at(1010);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 2}, {"y", 5}}), std::nullopt);
    EXPECT_EQ(rows(), 1);
    at(1020);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 12}, {"y", 25}}), (db::Rates{{"x", 1.0}, {"y", 2.0}}));
    // Removed: the NOT NULL column of y refuses the row, the same rebuild.
    at(1030);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 22}}), std::nullopt);
    EXPECT_EQ(rows(), 1);
    at(1040);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 32}}), (db::Rates{{"x", 1.0}}));
}

TEST_F(Deltas, OnlyAnotherCounterSetRebuildsTable) {
    at(1000);
    (void)db::per_second_deltas(file_, "a", {{"x", 1}});
    // A name that cannot be stored is refused alone: every other baseline
    // stays.
    EXPECT_EQ(db::per_second_deltas(file_, "b\xff", {{"x", 1}}), std::nullopt);
    EXPECT_EQ(db::per_second_deltas(file_, std::string("c\0d", 3), {{"x", 1}}), std::nullopt);
    EXPECT_EQ(rows(), 1);
    at(1010);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 11}}), (db::Rates{{"x", 1.0}}));
}

TEST_F(Deltas, NoRateFromASampleThatIsNotStored) {
    at(1000);
    (void)db::per_second_deltas(file_, "a", {{"x", 0}});
    // A reader keeps the commit from getting its lock past the busy timeout.
    RawDb reader(path_);
    reader.exec("BEGIN");
    reader.exec("SELECT * FROM perfdata");
    at(1010);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 100}}), std::nullopt);
    reader.exec("COMMIT");
    EXPECT_EQ(rows(), 1);
    at(1020);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"x", 400}}), (db::Rates{{"x", 20.0}}));
}

TEST_F(Deltas, EmptyCountersGiveEmptyRates) {
    at(1000);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {}), std::nullopt);
    at(1001);
    auto r = db::per_second_deltas(file_, "a", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

TEST_F(Deltas, UnusableInputGivesNothing) {
    at(1000);
    // A name with a directory part writes nothing.
    EXPECT_EQ(db::per_second_deltas("sub/x.db", "a", {{"c", 1}}), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(path_).parent_path() / "sub"));
    // Two counters that filter to one column: no table can be made.
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"rx-a", 1}, {"rxa", 2}}), std::nullopt);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"rx-a", 1}, {"rxa", 2}}), std::nullopt);
}

TEST_F(Deltas, DamagedCacheIsDiscardedAndStartsAfresh) {
    write_file(path_, "this is no database, but it is long enough to look like a header of one......");
    at(1000);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"c", 1}}), std::nullopt);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"c", 1}}), std::nullopt);
    at(1002);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"c", 5}}), (db::Rates{{"c", 2.0}}));
}

TEST_F(Deltas, DiscardWhilePruningEndsWithNothing) {
    at(1000);
    (void)db::per_second_deltas(file_, "a", {{"c", 1}});
    at(1001);
    (void)db::per_second_deltas(file_, "a", {{"c", 2}});
    {
        // A trigger that fails like a changed schema once a row is pruned.
        RawDb raw(path_);
        raw.exec("CREATE TRIGGER t BEFORE DELETE ON perfdata BEGIN SELECT nosuchcolumn FROM perfdata; END");
    }
    at(1002);
    EXPECT_EQ(db::per_second_deltas(file_, "a", {{"c", 3}}), std::nullopt);  // no error raised
    EXPECT_FALSE(fs::exists(path_));
}

// --- First-seen ages ---------------------------------------------------------------------

using FirstSeen = Store;

TEST_F(FirstSeen, AgesGrowWhileKeysStay) {
    at(1000);
    EXPECT_EQ(db::first_seen(file_, "upd", {"a", "b"}), (db::Ages{{"a", 0}, {"b", 0}}));
    at(1060);
    auto r = db::first_seen(file_, "upd", {"a", "c"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (db::Ages{{"a", 60}, {"c", 0}}));
    EXPECT_EQ(r->begin()->first, "a");
    EXPECT_EQ(rows("item = 'b'"), 0);
    // b came back: its clock starts over.
    at(1100);
    EXPECT_EQ(db::first_seen(file_, "upd", {"b", "a"}), (db::Ages{{"b", 0}, {"a", 100}}));
    // The clock went back behind a stored time: 0, never negative.
    at(900);
    EXPECT_EQ(db::first_seen(file_, "upd", {"a"}), (db::Ages{{"a", 0}}));
}

TEST_F(FirstSeen, NamesAreSeparateAndDuplicatesCountOnce) {
    at(1000);
    (void)db::first_seen(file_, "one", {"x", "y"});
    EXPECT_EQ(db::first_seen(file_, "two", {"x", "x"}), (db::Ages{{"x", 0}}));
    EXPECT_EQ(rows("name = 'two'"), 1);
    // An empty set forgets every key of its name only.
    at(1010);
    EXPECT_EQ(db::first_seen(file_, "two", {}), db::Ages{});
    EXPECT_EQ(rows("name = 'two'"), 0);
    EXPECT_EQ(db::first_seen(file_, "one", {"y", "x"}), (db::Ages{{"y", 10}, {"x", 10}}));
}

TEST_F(FirstSeen, ForeignOrDamagedCache) {
    at(1000);
    EXPECT_EQ(db::first_seen("sub/x.db", "n", {"a"}), std::nullopt);
    // A per-second delta cache under the same file name has no item column:
    // nothing, the file goes, the next call starts afresh.
    (void)db::per_second_deltas(file_, "n", {{"c", 1}});
    EXPECT_EQ(db::first_seen(file_, "n", {"a"}), std::nullopt);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(db::first_seen(file_, "n", {"a"}), (db::Ages{{"a", 0}}));
}

TEST_F(FirstSeen, KeyWhoseTimeCannotBeStoredHasNoAge) {
    at(1000);
    (void)db::first_seen(file_, "n", {"old"});
    {
        // A cache that refuses new rows, as a read-only or full file does.
        RawDb raw(path_);
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON perfdata BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    }
    at(1060);
    EXPECT_EQ(db::first_seen(file_, "n", {"old", "new"}), (db::Ages{{"old", 60}, {"new", std::nullopt}}));
    at(1120);
    EXPECT_EQ(db::first_seen(file_, "n", {"old", "new"}), (db::Ages{{"old", 120}, {"new", std::nullopt}}));
}

TEST_F(FirstSeen, DiscardWhileStoringLeavesNewKeysUnknown) {
    {
        RawDb raw(path_);
        raw.exec(
            "CREATE TABLE perfdata (name TEXT NOT NULL, item TEXT NOT NULL, timestamp INT NOT NULL, "
            "extra INT NOT NULL)");
        raw.exec("INSERT INTO perfdata VALUES ('n', 'old', 400, 0)");
    }
    at(1000);
    // The first new key's row is refused as a changed schema and the file
    // discarded; no further statement runs, the stored age comes back.
    EXPECT_EQ(db::first_seen(file_, "n", {"old", "a", "b"}),
              (db::Ages{{"old", 600}, {"a", std::nullopt}, {"b", std::nullopt}}));
    EXPECT_FALSE(fs::exists(path_));
}

// --- Per-sensor load -----------------------------------------------------------------------

class Load : public Store {
protected:
    void SetUp() override {
        Store::SetUp();
        conn = open();
        ASSERT_TRUE(db::create_table(conn, "iface TEXT, timestamp INT, rx INT, tx INT"));
    }
    void add(const Value& iface, std::int64_t t, const Value& rx, const Value& tx) {
        ASSERT_TRUE(db::insert(conn, {{"iface", iface}, {"timestamp", t}, {"rx", rx}, {"tx", tx}}));
    }
    db::DbConnection conn;
};

TEST_F(Load, LoadsOverLastIntervalAndCountRows) {
    add("eth1", 100, 0, 0);
    add("eth1", 110, 100, 10);
    add("eth0", 100, 0, 0);
    add("eth0", 110, 50, 20);
    add("eth0", 120, 250, 20);
    add(Value(), 120, 1, 1);  // NULL sensor: listed, never matched
    auto r = db::compute_load(conn, "iface", {"rx", "nosuch", "tx"}, 3);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);  // eth1 has fewer than 3 rows
    const Dict& e = r->at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : e) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"iface", "rx1", "rxn", "tx1", "txn"}));
    EXPECT_EQ(e, (Dict{{"iface", "eth0"}, {"rx1", 20.0}, {"rxn", 12.5}, {"tx1", 0.0}, {"txn", 1.0}}));

    // count 2: both loads span the two newest rows; ascending sensor order.
    auto two = db::compute_load(conn, "iface", {"rx"}, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(two->at(0), (Dict{{"iface", "eth0"}, {"rx1", 20.0}, {"rxn", 20.0}}));
    EXPECT_EQ(two->at(1), (Dict{{"iface", "eth1"}, {"rx1", 10.0}, {"rxn", 10.0}}));

    EXPECT_TRUE(db::compute_load(conn, "iface", {"rx"}, 4)->empty());  // no sensor has 4 rows
    EXPECT_EQ(db::compute_load(conn, "iface", {"rx"}, 1).error(),
              "Computing a load needs a count of at least 2, got 1");
    EXPECT_EQ(db::compute_load(conn, "IFACE", {"rx"}, 2).error(), "No such column IFACE in table perfdata");
}

TEST_F(Load, RestartsSpansAndOddValues) {
    // eth0: rx went down in the newest row, tx grew: the sensor is left out.
    add("eth0", 100, 10, 0);
    add("eth0", 110, 20, 5);
    add("eth0", 120, 15, 9);
    // eth1: a restart between row 1 and the oldest row goes unnoticed.
    add("eth1", 100, 50, 0);
    add("eth1", 110, 1, 0);
    add("eth1", 120, 60, 4);
    // eth2: tx holds no number: only rx has loads.
    add("eth2", 100, 0, "n/a");
    add("eth2", 102, 4, "n/a");
    add("eth2", 104, 8, "n/a");
    // eth3: the two newest rows share a timestamp, the counter grew between
    // them: no time, load 0 (the later row is the newer one, no restart).
    add("eth3", 100, 0, 0);
    add("eth3", 110, 5, 5);
    add("eth3", 110, 10, 10);
    auto r = db::compute_load(conn, "iface", {"rx", "tx"}, 3);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<Dict>{{{"iface", "eth1"}, {"rx1", 5.9}, {"rxn", 0.5}, {"tx1", 0.4}, {"txn", 0.2}},
                                     {{"iface", "eth2"}, {"rx1", 2.0}, {"rxn", 2.0}},
                                     {{"iface", "eth3"}, {"rx1", 0.0}, {"rxn", 1.0}, {"tx1", 0.0}, {"txn", 1.0}}}));
}

TEST_F(Load, EmptyMissingAndDriftedTables) {
    EXPECT_TRUE(db::compute_load(conn, "iface", {"rx"}, 2)->empty());
    auto missing = db::compute_load(conn, "iface", {"rx"}, 2, {.table = "nosuch"});
    EXPECT_EQ(missing.error(),
              "Operational Error: no such table: nosuch, Query: SELECT DISTINCT \"iface\" FROM \"nosuch\" ORDER BY "
              "\"iface\" ASC;, Data: {}");
    EXPECT_TRUE(conn.is_open());
    // Without a timestamp column the history read fails as a changed schema.
    ASSERT_TRUE(db::create_table(conn, "iface TEXT, rx INT", {.table = "old"}));
    ASSERT_TRUE(db::insert(conn, {{"iface", "eth0"}, {"rx", 1}}, {.table = "old"}));
    auto drifted = db::compute_load(conn, "iface", {"rx"}, 2, {.table = "old"});
    EXPECT_EQ(drifted.error(),
              "Operational Error: no such column: timestamp, Query: SELECT * FROM \"old\" WHERE \"iface\" = "
              ":sensorvalue ORDER BY timestamp DESC, rowid DESC;, Data: {'sensorvalue': 'eth0'}");
    EXPECT_FALSE(conn.is_open());
    EXPECT_FALSE(fs::exists(path_));
}

// --- CSV reader ------------------------------------------------------------------------------

namespace {

struct Parsed {
    std::vector<std::vector<std::string>> records;
    std::vector<std::int64_t> lines;  // line count after each record
    std::string error;                // with the line count: "3: text"
};

// The text read from a file by import_csv's reader.
Parsed parse(const std::string& text, std::optional<std::string> newline = "", char32_t delimiter = U',',
             char32_t quotechar = U'"') {
    Parsed p;
    const std::string file = (test_root() / "parse.csv").string();
    write_file(file, text);
    auto reader =
        db::detail::csv_reader(file, {.delimiter = delimiter, .quotechar = quotechar, .newline = std::move(newline)});
    if (!reader) {
        p.error = reader.error().text;
        return p;
    }
    for (;;) {
        auto r = reader->next();
        if (!r) {
            p.error = std::to_string(reader->line_num()) + ": " + r.error().text;
            return p;
        }
        if (!*r) return p;
        p.records.push_back(**r);
        p.lines.push_back(reader->line_num());
    }
}

using Records = std::vector<std::vector<std::string>>;

}  // namespace

TEST(CsvReader, Records) {
    struct Case {
        std::string text;
        std::optional<std::string> newline;
        Records records;
        std::vector<std::int64_t> lines;
    };
    const Case cases[] = {
        {"a,b\r\nc,d\n", "", {{"a", "b"}, {"c", "d"}}, {1, 2}},
        {"a,b\rc", "", {{"a", "b"}, {"c"}}, {1, 2}},
        // Quoting: delimiters and doubled quotes inside, text after the
        // closing quote, a quote inside an unquoted field.
        {"\"x,y\",\"say \"\"hi\"\"\",\"ab\"cd,a\"b\"\n", "", {{"x,y", "say \"hi\"", "abcd", "a\"b\""}}, {1}},
        // A quoted field over three lines: its line ends kept as they are.
        {"h\n\"one\r\ntwo\nthree\",z\nlast", "", {{"h"}, {"one\r\ntwo\nthree", "z"}, {"last"}}, {1, 4, 5}},
        // ... or translated when the file is read with translation.
        {"\"one\r\ntwo\rthree\",z\r\n", std::nullopt, {{"one\ntwo\nthree", "z"}}, {3}},
        // Empty lines are records without fields; blanks are data.
        {"\n\r\n,, \na, b,\n", "", {{}, {}, {"", "", " "}, {"a", " b", ""}}, {1, 2, 3, 4}},
        {"", "", {}, {}},
        {"\"\"\n", "", {{""}}, {1}},
        // Lines that end only at CR LF.
        {"\"a\nb\",c\r\nd\r\n", "\r\n", {{"a\nb", "c"}, {"d"}}, {1, 2}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text, c.newline);
        EXPECT_EQ(p.error, "") << c.text;
        EXPECT_EQ(p.records, c.records) << c.text;
        EXPECT_EQ(p.lines, c.lines) << c.text;
    }
}

TEST(CsvReader, DialectsAndErrors) {
    EXPECT_EQ(parse("a;'b;c';d\n", "", U';', U'\'').records, (Records{{"a", "b;c", "d"}}));
    EXPECT_EQ(parse("ä§«x§y«§z\n", "", U'§', U'«').records, (Records{{"ä", "x§y", "z"}}));
    EXPECT_EQ(parse("a\n\"open\nstill open\n").error, "3: unexpected end of data");
    // No limit on the length of a field.
    const std::string big(lib::disk::CSV_FIELD_LIMIT + 1, 'x');
    EXPECT_EQ(parse("\"" + big + "\",y\n").records, (Records{{big, "y"}}));
    EXPECT_EQ(parse("ok\na\rb\n", "\n").error, "2: new-line character seen in unquoted field");
    EXPECT_EQ(parse("a", "x").error, "illegal newline value: 'x'");
    EXPECT_NE(parse("a", "", U'\n').error, "");
    EXPECT_NE(parse("a", "", U'"', U'"').error, "");
}

// --- CSV import --------------------------------------------------------------------------------

class Import : public Store {
protected:
    void SetUp() override {
        Store::SetUp();
        conn = open();
        csv = (test_root() / (file_ + ".csv")).string();
    }
    // Rows as another connection sees them: only what was committed.
    std::int64_t committed(const std::string& table = "data") {
        RawDb raw(path_);
        return raw.count("SELECT COUNT(*) FROM \"" + table + "\"");
    }
    db::DbConnection conn;
    std::string csv;
};

namespace {
int record_commit(void* seen) {
    auto* v = static_cast<std::vector<std::int64_t>*>(seen);
    v->push_back(0);
    return 0;
}
}  // namespace

TEST_F(Import, LargeFileInChunks) {
    std::string text = "id,name\n";
    for (int i = 1; i <= 2500; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
    write_file(csv, text);
    std::vector<std::int64_t> commits;
    ::sqlite3_commit_hook(conn.handle(), record_commit, &commits);
    ::sqlite3_update_hook(
        conn.handle(),
        [](void* seen, int, const char*, const char*, sqlite3_int64) {
            auto* v = static_cast<std::vector<std::int64_t>*>(seen);
            if (!v->empty()) ++v->back();
        },
        &commits);
    commits.push_back(0);  // rows written before the first commit
    ASSERT_TRUE(db::import_csv(conn, csv, "id INT, name TEXT", {.skip_header = true}));
    // Row counts between commits (the table statements commit on their own).
    std::vector<std::int64_t> chunks;
    for (std::int64_t n : commits)
        if (n) chunks.push_back(n);
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{1000, 1000, 500}));
    EXPECT_EQ(committed(), 2500);
    auto last = db::select(conn, "SELECT id, name FROM data ORDER BY rowid DESC LIMIT 1");
    EXPECT_EQ(last->at(0), (Dict{{"id", 2500}, {"name", "n2500"}}));
    // Again: the same contents, the table made afresh.
    ASSERT_TRUE(db::import_csv(conn, csv, "id INT, name TEXT", {.skip_header = true}));
    EXPECT_EQ(committed(), 2500);
}

TEST_F(Import, RecordsToRows) {
    // The empty first line is the header; the real header becomes data; a
    // line of blanks and empty fields writes nothing; extra fields are
    // dropped, missing ones leave the default.
    write_file(csv, "\na,b,c\n, ,\n1,2,3,4\n\"x\ny\"\n");
    ASSERT_TRUE(
        db::import_csv(conn, csv, "a TEXT, b TEXT, c TEXT DEFAULT 'dflt'", {.table = "t", .skip_header = true}));
    auto r = db::select(conn, "SELECT a, b, c FROM t ORDER BY rowid");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<Dict>{{{"a", "a"}, {"b", "b"}, {"c", "c"}},
                                     {{"a", "1"}, {"b", "2"}, {"c", "3"}},
                                     {{"a", "x\ny"}, {"b", Value()}, {"c", "dflt"}}}));
}

TEST_F(Import, FailedInsertKeepsRowsBefore) {
    write_file(csv, "h1,h2\nr1,1\n \n\"r\n2\",2\nbad\nr5,5\n");
    auto r = db::import_csv(conn, csv, "a TEXT, b INT NOT NULL", {.skip_header = true});
    EXPECT_EQ(r.error(), "Import of " + csv +
                             " failed in line 6: Integrity Error: NOT NULL constraint failed: data.b, Query: INSERT "
                             "INTO \"data\" (\"a\") VALUES (?);, Data: {'a': 'bad'}");
    EXPECT_TRUE(conn.is_open());  // the file is never discarded here
    EXPECT_EQ(committed(), 2);
}

TEST_F(Import, StopMidwayReportsTheRowsStored) {
    std::string text;
    for (int i = 1; i <= 3000; ++i) text += std::to_string(i) + "," + std::string(100, 'x') + "\n";
    write_file(csv, text);
    // A full disk: an insert fails and SQLite rolls back the open chunk.
    ::sqlite3_exec(conn.handle(), "PRAGMA max_page_count = 40", nullptr, nullptr, nullptr);
    auto r = db::import_csv(conn, csv, "a TEXT, b TEXT", {.chunksize = 200});
    ASSERT_FALSE(r);
    const std::int64_t stored = committed();
    EXPECT_GT(stored, 0);
    EXPECT_EQ(stored % 200, 0);
    EXPECT_EQ(r.error().rfind("Import of " + csv + " stopped at line ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" with " + std::to_string(stored) +
                             " rows stored: Operational Error: database or disk "
                             "is full, Query: "),
              std::string::npos)
        << r.error();
    db::close(conn);

    // A commit that fails (a hook that refuses every commit of rows, as a
    // lock held past the timeout would): nothing is stored.
    conn = open();
    bool wrote = false;
    ::sqlite3_update_hook(
        conn.handle(), [](void* w, int, const char*, const char*, sqlite3_int64) { *static_cast<bool*>(w) = true; },
        &wrote);
    ::sqlite3_commit_hook(
        conn.handle(), [](void* w) { return *static_cast<bool*>(w) ? 1 : 0; }, &wrote);
    auto refused = db::import_csv(conn, csv, "a TEXT, b TEXT");
    EXPECT_EQ(refused.error(),
              "Import of " + csv + " stopped at line 1000 with 0 rows stored: Commit failed: constraint failed");
    EXPECT_EQ(committed(), 0);
    EXPECT_NE(::sqlite3_get_autocommit(conn.handle()), 0);  // nothing left open
}

TEST_F(Import, ReadFailures) {
    const std::string missing = csv + ".missing";
    EXPECT_EQ(db::import_csv(conn, missing, "a TEXT").error(),
              "I/O error \"No such file or directory\" while opening or reading " + missing);
    EXPECT_EQ(committed(), 0);  // the table exists, empty

    write_file(csv, "ok\n\xff\n");
    EXPECT_EQ(db::import_csv(conn, csv, "a TEXT").error(),
              "Unknown error opening or reading " + csv +
                  ":\n'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
    ASSERT_TRUE(db::import_csv(conn, csv, "a TEXT", {.encoding = "latin-1"}));
    EXPECT_EQ(db::select(conn, "SELECT a FROM data")->at(1).at("a"), Value("\xc3\xbf"));
    EXPECT_EQ(db::import_csv(conn, csv, "a TEXT", {.encoding = "nosuch"}).error(),
              "Unknown error opening or reading " + csv + ":\nunknown encoding: nosuch");
    EXPECT_EQ(db::import_csv(conn, csv, "a TEXT", {.chunksize = 0}).error(),
              "Unknown error opening or reading " + csv + ":\nthe chunk size must be at least 1, got 0");

    write_file(csv, "a\n\"b\n");
    EXPECT_EQ(db::import_csv(conn, csv, "a TEXT").error(),
              "CSV error in file " + csv + ", line 2: unexpected end of data");

    // A failed table statement gives its own message.
    auto bad = db::import_csv(conn, csv, "a TEXT,", {.table = "t"});
    EXPECT_EQ(bad.error().rfind("Operational Error: ", 0), 0u) << bad.error();
}

TEST_F(Import, TableNamedAfterFile) {
    const fs::path dir = test_root() / "named";
    fs::create_directories(dir);
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    write_file("C:\\data\\EXAMPLE01.csv", "1\n");
    auto r = db::import_csv(conn, "C:\\data\\EXAMPLE01.csv", "a INT", {.table = std::nullopt});
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(committed("CdataEXAMPLE01csv"), 1);
}

// --- Row statements of several shapes ----------------------------------------------------------

TEST_F(Store, RowStatementsOfSeveralShapes) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "k TEXT UNIQUE, a INT, b INT"));
    ASSERT_TRUE(db::insert(c, {{"k", "1"}, {"a", 1}, {"b", 2}}));
    ASSERT_TRUE(db::insert(c, {{"b", 3}, {"a", 4}, {"k", "2"}}));  // the same columns, another order
    ASSERT_TRUE(db::insert(c, {{"k", "3"}, {"a", 5}}));
    ASSERT_TRUE(db::replace(c, {{"k", "1"}, {"a", 6}, {"b", 7}}));
    ASSERT_TRUE(db::insert(c, {{"k", "4"}, {"a", 8}, {"b", 9}}, {.table = "perfdata"}));
    EXPECT_FALSE(db::insert(c, {{"k", "4"}, {"a", 8}, {"b", 9}}));  // an insert is no replace
    auto r = db::select(c, "SELECT k, a, b FROM perfdata ORDER BY k");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (std::vector<Dict>{{{"k", "1"}, {"a", 6}, {"b", 7}},
                                     {{"k", "2"}, {"a", 4}, {"b", 3}},
                                     {{"k", "3"}, {"a", 5}, {"b", Value()}},
                                     {{"k", "4"}, {"a", 8}, {"b", 9}}}));
    auto other = db::insert(c, {{"k", "x"}}, {.table = "other"});
    EXPECT_EQ(other.error(),
              "Operational Error: no such table: other, Query: INSERT INTO \"other\" (\"k\") VALUES (?);, Data: "
              "{'k': 'x'}");
}
