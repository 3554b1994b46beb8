/*
 * Runs the SQLite layer in lib::db_sqlite against real files and in-memory databases and pins down
 * its results, exact error texts and effects on disk. File-based tests share one fixture that
 * gives a test its own base directory, so a database left by one test is not seen by another. A
 * typical test opens a connection, creates a table, runs statements, and then checks both the
 * returned result and whether the file and the connection survived. That last point runs through
 * the whole suite: errors that mean the file is unusable close the connection and delete the file,
 * while locks, missing tables and bad queries leave both in place. RawDb plays a second process
 * that locks or changes the same file behind the layer's back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/disk.h"
#include "lib/unicode.h"
#include "tests/support/raw_db.h"

namespace fs = std::filesystem;
namespace db = lib::db_sqlite;
namespace dd = lib::db_sqlite::detail;
using lib::Dict;
using lib::Value;

namespace {

// The effective id is the one that owns newly made directories, so it has to agree with both the
// directory name and the owner check. The width matches what the detail functions take.
std::uint64_t my_uid() { return static_cast<std::uint64_t>(::geteuid()); }

// SetUp creates dir but only computes user_dir, the place where the library is expected to put its
// files. Tests can therefore plant something at user_dir first, or check that nothing was created
// there.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dbtest-XXXXXX").string();
        // mkdtemp overwrites the six X characters inside tmpl's own buffer, so dir may be taken
        // from tmpl only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        user_dir = dir + "/vornhalt-ostrivo-uid" + std::to_string(my_uid());
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        // Connections are locals of the test body and are gone by then.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Unwraps the result, so it suits only tests in which connecting must succeed; tests that
    // expect a failure call db::connect themselves. The timeout is in seconds, and lock tests pass
    // a short one to avoid waiting five.
    db::DbConnection open(const std::string& filename = "test.db", double timeout = 5.0) {
        auto c = db::connect({.path = dir, .filename = filename, .timeout = timeout});
        EXPECT_TRUE(c.has_value()) << c.error();
        return std::move(*c);
    }
    // Computes the path without touching the disk, so it can name a file that does not exist yet
    // or has been discarded.
    std::string db_file(const std::string& filename = "test.db") const { return user_dir + "/" + filename; }

    // A failed query is recorded as a test failure and yields -1, which no real count can equal.
    // Being a plain SELECT, it opens no write transaction and can be used in the middle of a
    // transaction test.
    static std::int64_t count(db::DbConnection& c, const std::string& table = "perfdata") {
        auto r = db::select(c, "SELECT COUNT(*) AS n FROM \"" + table + "\"");
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? r->at(0).at("n").as_int() : -1;
    }

    std::string dir;
    std::string user_dir;
};

// Replaces existing content. The temporary stream is closed at the end of the statement, so the
// bytes are on file before the next call looks at it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using testsupport::RawDb;

}  // namespace

// --- Location ------------------------------------------------------------------

using Location = TempDir;

TEST_F(Location, PerUserDirectoryCreatedPrivate) {
    // The empty file name selects the default name. Passing flavour and user id explicitly makes
    // the rule testable apart from what the host would choose.
    auto p = dd::get_db_path(dir, "", dd::PathFlavour::Posix, my_uid());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, user_dir + "/vornhalt-ostrivo-sqlite.db");
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check that
    // follows.
    ASSERT_EQ(::lstat(user_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 077 covers the group and other bits: a mode of 0700 gives 0, while 0750 would give 050.
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Same arguments, same path; the host rules agree with the POSIX ones.
    EXPECT_EQ(dd::get_db_path(dir, "", dd::PathFlavour::Posix, my_uid()), p);
    EXPECT_EQ(db::get_db_path(dir), p);
    EXPECT_EQ(db::get_db_dir(dir), user_dir);
    // Missing parents are made as well.
    auto nested = dd::get_db_dir(dir + "/a/b", dd::PathFlavour::Posix, my_uid());
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_TRUE(fs::is_directory(*nested));
}

// The cases share one path, so each obstacle is removed or reset before the next is planted. The
// function must refuse what it finds and must not repair or replace it.
TEST_F(Location, TamperedDirectoryRefusedAndLeftAlone) {
    // A link, even to a good directory.
    std::string good = dir + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(good.c_str(), user_dir.c_str()), 0);
    // The link's target has mode 0700 and the right owner, so the link itself is the only ground
    // for refusal.
    EXPECT_EQ(dd::get_db_dir(dir, dd::PathFlavour::Posix, my_uid()).error(),
              "DB directory " + user_dir + " is a symlink, refusing to use it");
    // unlink removes the link and leaves the target directory alone.
    ASSERT_EQ(::unlink(user_dir.c_str()), 0);

    // A regular file.
    write_file(user_dir, "x");
    auto r = dd::get_db_dir(dir, dd::PathFlavour::Posix, my_uid());
    // Here the message carries the system's text for a failed mkdir on an existing name, not one
    // of the specific refusals.
    EXPECT_EQ(r.error(), "Creating DB directory " + user_dir + " failed, Error: File exists");
    ASSERT_EQ(::unlink(user_dir.c_str()), 0);

    // Open to group and others: refused, mode kept.
    ASSERT_EQ(::mkdir(user_dir.c_str(), 0700), 0);
    // mkdir's mode is filtered through the umask, so a strict umask could turn 0755 into 0700.
    // chmod sets the bits exactly.
    ASSERT_EQ(::chmod(user_dir.c_str(), 0755), 0);
    EXPECT_EQ(dd::get_db_dir(dir, dd::PathFlavour::Posix, my_uid()).error(),
              "DB directory " + user_dir + " is too permissive, refusing to use it");
    struct stat st {};
    ASSERT_EQ(::stat(user_dir.c_str(), &st), 0);
    // The mode is still 0755, which shows that the refusal did not tighten the directory on its
    // own.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Owned by somebody else: the directory of user uid+1 is ours.
    ASSERT_EQ(::chmod(user_dir.c_str(), 0700), 0);
    // Giving a directory to another user needs privileges, so the expected owner is shifted
    // instead. With user id 1000, the directory named for 1001 is owned by 1000 and fails the
    // check for 1001.
    std::uint64_t other = my_uid() + 1;
    std::string other_dir = dir + "/vornhalt-ostrivo-uid" + std::to_string(other);
    ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0);
    EXPECT_EQ(dd::get_db_dir(dir, dd::PathFlavour::Posix, other).error(),
              "DB directory " + other_dir + " has the wrong owner, refusing to use it");
    // connect hands the message on unchanged.
    ASSERT_EQ(::chmod(user_dir.c_str(), 0750), 0);
    // Group access alone is enough for a refusal. The text has no "Connecting to DB" prefix, so
    // callers see the same message whichever function they went through.
    EXPECT_EQ(db::connect({.path = dir}).error(),
              "DB directory " + user_dir + " is too permissive, refusing to use it");
}

// The flavour decides what counts as a path part. Backslash and colon are ordinary characters
// under the POSIX rules and are refused under the Windows rules, while a slash, "." and ".." are
// refused under both.
TEST_F(Location, FileNameRules) {
    struct Case {
        dd::PathFlavour flavour;
        const char* name;
        // The name as the error shows it: in single quotes with backslashes doubled, or in double
        // quotes when the name contains an apostrophe. The name sub\x.db, for example, is shown as
        // 'sub\\x.db'.
        const char* quoted;  // nullptr: accepted
    };
    const auto P = dd::PathFlavour::Posix;
    const auto W = dd::PathFlavour::Windows;
    const Case cases[] = {
        {P, "..", "'..'"},
        {P, ".", "'.'"},
        {P, "sub/x.db", "'sub/x.db'"},
        {P, "x.db/", "'x.db/'"},
        {P, "/etc/passwd", "'/etc/passwd'"},
        {P, "it's/x", "\"it's/x\""},
        {P, "x.db", nullptr},
        {P, "sub\\x.db", nullptr},
        {P, "C:x.db", nullptr},
        {W, "sub\\x.db", "'sub\\\\x.db'"},
        {W, "sub/x.db", "'sub/x.db'"},
        {W, "C:x.db", "'C:x.db'"},
        {W, "x.db\\", "'x.db\\\\'"},
        {W, "\\\\srv\\share\\x.db", "'\\\\\\\\srv\\\\share\\\\x.db'"},
        {W, "..", "'..'"},
        {W, "x.db", nullptr},
    };
    for (const auto& c : cases) {
        // The Windows rules have no user id to work with, so they get nullopt.
        auto euid = c.flavour == P ? std::optional<std::uint64_t>(my_uid()) : std::nullopt;
        auto r = dd::get_db_path(dir, c.name, c.flavour, euid);
        if (c.quoted) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), std::string("Refusing unsafe database filename: ") + c.quoted);
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // An accepted name lands in the per-user directory under the POSIX rules, but directly
            // in dir, joined by a backslash, under the Windows rules, even when the test host is
            // not Windows.
            EXPECT_EQ(*r, (c.flavour == P ? user_dir + "/" : dir + "\\") + c.name);
        }
    }
    // The explicit length of 3 keeps the NUL inside the string. Built from the literal alone, the
    // name would end at "x" and be acceptable.
    EXPECT_FALSE(dd::get_db_path(dir, std::string("x\0y", 3), P, my_uid()));
}

TEST_F(Location, WindowsRulesTakeTheBaseDirectoryAsItIs) {
    auto r = dd::get_db_path("", "", dd::PathFlavour::Windows, std::nullopt);
    ASSERT_TRUE(r);
    // An empty base falls back to the temporary directory and an empty name to the default file
    // name. No per-user directory is inserted.
    EXPECT_EQ(*r, lib::disk::get_tmpdir() + "\\vornhalt-ostrivo-sqlite.db");
    // A base that ends in a separator of either kind gets no second one, and its own slashes are
    // not converted. A base without one, as in the last case, gets a backslash.
    EXPECT_EQ(dd::get_db_path("C:\\Temp\\", "x.db", dd::PathFlavour::Windows, std::nullopt), "C:\\Temp\\x.db");
    EXPECT_EQ(dd::get_db_path("C:/Temp/", "x.db", dd::PathFlavour::Windows, std::nullopt), "C:/Temp/x.db");
    EXPECT_EQ(dd::get_db_path(dir, "x.db", dd::PathFlavour::Windows, std::nullopt), dir + "\\x.db");
    EXPECT_FALSE(fs::exists(user_dir));  // nothing created
}

TEST_F(Location, RelativeBaseGivesRelativePath) {
    std::string rel = fs::relative(dir).string();
    ASSERT_FALSE(rel.empty());
    // Guards the premise of the test: an absolute path here would make the check below prove
    // nothing about relative bases.
    ASSERT_NE(rel[0], '/');
    auto r = dd::get_db_path(rel, "x.db", dd::PathFlavour::Posix, my_uid());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, rel + "/vornhalt-ostrivo-uid" + std::to_string(my_uid()) + "/x.db");
}

// --- Connection ----------------------------------------------------------------

using Connection = TempDir;

// Two in-memory connections share nothing: a table made in the first is absent from the second.
// The empty db_path goes with there being no file.
TEST_F(Connection, InMemoryIsPrivate) {
    auto a = db::connect({.in_memory = true});
    auto b = db::connect({.in_memory = true});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->db_path, "");
    ASSERT_TRUE(db::create_table(*a, "x INT"));
    EXPECT_EQ(db::get_tables(*a), std::vector<std::string>{"perfdata"});
    EXPECT_EQ(db::get_tables(*b), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(user_dir));
}

// A name refused while the path is worked out comes back word for word, without the prefix that
// connect puts before SQLite's own open errors.
TEST_F(Connection, RefusedNameKeepsLocationMessage) {
    EXPECT_EQ(db::connect({.path = dir, .filename = "../x.db"}).error(),
              "Refusing unsafe database filename: '../x.db'");
}

// Covers both ways of ending a connection with work pending: an explicit close drops row 2, and
// the destructor drops row 3. Only row 1 was committed, so both later counts are 1.
TEST_F(Connection, UncommittedRowsAreGoneAfterClose) {
    {
        auto c = open();
        EXPECT_EQ(c.db_path, db_file());
        ASSERT_TRUE(db::commit(c));  // nothing to commit
        ASSERT_TRUE(db::create_table(c, "a INT"));
        ASSERT_TRUE(db::insert(c, {{"a", 1}}));
        ASSERT_TRUE(db::commit(c));
        ASSERT_TRUE(db::insert(c, {{"a", 2}}));
        EXPECT_EQ(count(c), 2);  // a query sees the open transaction
        EXPECT_TRUE(db::close(c));
        // Closing twice is allowed and reports success again, so cleanup code need not track
        // whether the connection is still open.
        EXPECT_TRUE(db::close(c));
    }
    {
        auto c = open();
        EXPECT_EQ(count(c), 1);  // the table (DDL) and the committed row survive
        ASSERT_TRUE(db::insert(c, {{"a", 3}}));
        // Destroying the connection rolls back as well.
    }
    auto c = open();
    EXPECT_EQ(count(c), 1);
}

TEST_F(Connection, TransactionOpensBeforeDataChangingStatementsOnly) {
    auto c = open();
    // SQLite is in autocommit mode outside a transaction, so a result of 0 means that one is open.
    auto in_transaction = [&] { return sqlite3_get_autocommit(c.handle()) == 0; };
    ASSERT_TRUE(db::create_table(c, "a INT"));
    ASSERT_TRUE(db::create_index(c, "a"));
    ASSERT_TRUE(db::select(c, "SELECT * FROM perfdata"));
    EXPECT_FALSE(in_transaction());  // DDL and queries run as they come
    ASSERT_TRUE(db::insert(c, {{"a", 1}}));
    EXPECT_TRUE(in_transaction());
    ASSERT_TRUE(db::commit(c));
    EXPECT_FALSE(in_transaction());
    // The statement begins with WITH, so its first keyword does not reveal that it changes data; a
    // transaction must be opened all the same. The inner query yields 1, which matches the single
    // row, hence one deletion.
    EXPECT_EQ(db::delete_(c, "WITH x AS (SELECT 1 AS v) DELETE FROM perfdata WHERE a IN (SELECT v FROM x)"), 1);
    EXPECT_TRUE(in_transaction());
    db::close(c);
    auto d = open();
    EXPECT_EQ(count(d), 1);  // the delete behind WITH was rolled back
}

TEST_F(Connection, OpenFailureIsReported) {
    // Lets the library make its private directory, so that the permission check passes and the
    // failure comes from opening the file itself.
    ASSERT_TRUE(db::get_db_dir(dir));
    ASSERT_EQ(::mkdir(db_file().c_str(), 0700), 0);  // a directory where the file should be
    auto c = db::connect({.path = dir, .filename = "test.db"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Connecting to DB " + db_file() + " failed, Error: unable to open database file");
}

// Follows a file that is not a database through the whole cycle: the first statement fails, the
// file is deleted, the connection is closed, and the next connect builds a new database at the
// same path.
TEST_F(Connection, TextFileAtPathIsDiscardedAndNextConnectStartsFresh) {
    ASSERT_TRUE(db::get_db_dir(dir));
    std::string text;
    // 20 lines of 36 bytes give 720 bytes, more than the 100-byte header by which SQLite
    // recognises its files.
    for (int i = 0; i < 20; ++i) text += "this is no database, just some text\n";
    write_file(db_file(), text);
    auto c = open();  // opening does not read the file
    auto r = db::create_table(c, "a INT");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Query failed: CREATE TABLE IF NOT EXISTS \"perfdata\" (a INT);, Error: file is not a database");
    EXPECT_FALSE(fs::exists(db_file()));
    EXPECT_FALSE(c.is_open());
    EXPECT_TRUE(db::close(c));
    // Using a connection that has been closed is treated as a mistake in the calling code and
    // throws, unlike database errors, which are returned. close is the exception and still reports
    // success.
    EXPECT_THROW(db::insert(c, {{"a", 1}}), db::ProgrammingError);
    EXPECT_THROW(db::select(c, "SELECT 1"), db::ProgrammingError);
    EXPECT_THROW(db::cut(c), db::ProgrammingError);

    auto fresh = open();
    ASSERT_TRUE(db::create_table(fresh, "a INT"));
    ASSERT_TRUE(db::insert(fresh, {{"a", 1}}));
    EXPECT_EQ(count(fresh), 1);
}

TEST_F(Connection, LockHeldByAnotherConnectionIsTransient) {
    {
        // The scope ends this connection before the lock is taken, so the table exists and no lock
        // of its own is left behind.
        auto c = open();
        ASSERT_TRUE(db::create_table(c, "a INT"));
    }
    RawDb other(db_file());
    // In the default journal mode an exclusive transaction keeps other connections from both
    // reading and writing.
    other.exec("BEGIN EXCLUSIVE");
    // The timeout is 0.2 seconds while the check below asks for at least 0.15, which leaves slack
    // for coarse timers but still rules out an immediate failure.
    auto c = open("test.db", 0.2);
    auto start = std::chrono::steady_clock::now();
    auto r = db::insert(c, {{"a", 1}});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Operational Error: database is locked, Query: INSERT INTO \"perfdata\" (\"a\") VALUES (?);, "
              "Data: {'a': 1}");
    EXPECT_GE(waited, 0.15);  // the busy timeout was waited out
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_TRUE(c.is_open());
    other.exec("COMMIT");
    // The same connection works again once the lock is released. Its transaction stays open and so
    // holds the write lock that the commit below has to upgrade.
    ASSERT_TRUE(db::insert(c, {{"a", 1}}));
    // A commit that cannot get the lock past a reader fails and keeps the file.
    other.exec("BEGIN");
    // Inside a transaction the read lock is kept after the SELECT has finished, until COMMIT.
    // Readers and a pending writer can coexist, so the conflict appears only when c tries to
    // commit.
    other.exec("SELECT * FROM perfdata");
    EXPECT_EQ(db::commit(c).error(), "Commit failed: database is locked");
    other.exec("COMMIT");
    EXPECT_TRUE(fs::exists(db_file()));
    // The failed commit left the transaction open with its row, so simply calling commit again
    // succeeds once the reader is gone.
    EXPECT_TRUE(db::commit(c));
}

// Checks the pair of calls that let a writer detect foreign changes: begin_write takes the write
// lock before any data is read, and data_version changes only for commits made by other
// connections.
TEST_F(Connection, WriteTransactionOpensAtOnceAndDataVersionSeesOtherWriters) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT"));
    const std::int64_t version = *db::data_version(c);
    ASSERT_TRUE(db::insert(c, {{"a", 1}}));
    ASSERT_TRUE(db::commit(c));
    EXPECT_EQ(*db::data_version(c), version);  // its own writes do not count

    // A second writer waits for the first and then sees what it committed.
    ASSERT_TRUE(db::begin_write(c));
    // The transaction is open before any data-changing statement has run. The BEGIN IMMEDIATE in
    // the error below shows how the lock is taken up front.
    EXPECT_EQ(sqlite3_get_autocommit(c.handle()), 0);
    ASSERT_TRUE(db::begin_write(c));  // already open: nothing to do
    // Connecting succeeds while c holds the write lock; only the attempt to write has to wait. The
    // short timeout keeps that wait to 0.2 seconds.
    auto other = open("test.db", 0.2);
    EXPECT_EQ(db::begin_write(other).error(), "Operational Error: database is locked, Query: BEGIN IMMEDIATE");
    EXPECT_TRUE(other.is_open());
    ASSERT_TRUE(db::insert(c, {{"a", 2}}));
    ASSERT_TRUE(db::commit(c));
    EXPECT_EQ(*db::data_version(c), version);  // still only its own
    // Version values can be compared only within one connection, so other needs a baseline of its
    // own. It is read after c's commit and therefore already includes it.
    const std::int64_t seen = *db::data_version(other);
    ASSERT_TRUE(db::begin_write(other));
    EXPECT_EQ(*db::data_version(other), seen);
    ASSERT_TRUE(db::commit(other));
    // Has to run while other has no transaction open, since the lock from begin_write would block
    // it. This insert commits by itself.
    RawDb(db_file()).exec("INSERT INTO perfdata VALUES (3)");
    ASSERT_TRUE(db::begin_write(other));
    // The change is noticed with the write lock already held, so no further writer can slip in
    // between this check and the commit. The three rows are 1 and 2 from c and 3 from the raw
    // connection.
    EXPECT_NE(*db::data_version(other), seen);
    EXPECT_EQ(count(other), 3);
    ASSERT_TRUE(db::commit(other));
}

// SQLite can end a transaction on its own when a statement fails. Later inserts would then start a
// new one, and a plain commit would report success although the earlier rows are lost; the layer
// must report that loss at commit.
TEST_F(Connection, RollbackByAFailedStatementFailsTheCommit) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a TEXT"));
    // A full disk: SQLite fails the statement and rolls the whole
    // transaction back by itself.
    ::sqlite3_exec(c.handle(), "PRAGMA max_page_count = 3", nullptr, nullptr, nullptr);
    // The limit of three pages includes the schema page and the table's first page, so this short
    // row fits but little room is left for the long ones.
    ASSERT_TRUE(db::insert(c, {{"a", "first"}}));
    // A default-constructed result counts as success, which lets the loop below start.
    lib::Result<void> r;
    // Stops at the first failure. The bound of 100 turns a page limit that has no effect into a
    // failed test instead of endless inserts.
    for (int i = 0; i < 100 && r; ++i) r = db::insert(c, {{"a", std::string(2000, 'x')}});
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix. The rest of the message repeats the long row and
    // is not worth comparing.
    EXPECT_EQ(r.error().rfind("Operational Error: database or disk is full, Query: ", 0), 0u) << r.error();
    ::sqlite3_exec(c.handle(), "PRAGMA max_page_count = 1000", nullptr, nullptr, nullptr);
    ASSERT_TRUE(db::insert(c, {{"a", "after"}}));  // in a new transaction
    // The commit fails although its own transaction is healthy, because "first" is already gone
    // and storing "after" alone would leave half of the work.
    EXPECT_EQ(db::commit(c).error(),
              "Commit failed: the transaction was rolled back by an earlier error: database or disk is full");
    EXPECT_EQ(count(c), 0);  // nothing of it is stored, "after" neither
    // Reporting the loss once clears it: the next transaction on the same connection commits
    // normally.
    ASSERT_TRUE(db::insert(c, {{"a", "next"}}));
    EXPECT_TRUE(db::commit(c));
    EXPECT_EQ(count(c), 1);
}

TEST_F(Connection, FileNamesAreNeverUris) {
    // A relative base directory that reads like a URI.
    const fs::path old = fs::current_path();
    // The base must be relative for the final path to begin with "file:". The working directory
    // belongs to the whole process, so it is put back further down.
    fs::current_path(dir);
    auto c = db::connect({.path = "file:state?mode=memory", .filename = "x.db"});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(db::create_table(*c, "a INT"));
    db::close(*c);
    fs::current_path(old);
    // Read as a URI, everything after the question mark would be parameters and this file would
    // not exist. Finding it shows that the string was used as a literal path.
    EXPECT_TRUE(fs::exists(fs::path(dir) / ("file:state?mode=memory/vornhalt-ostrivo-uid" + std::to_string(my_uid())) /
                           "x.db"));
}

// The layer registers its REGEXP function for the caller's own SQL only. A database file prepared
// elsewhere may contain views and triggers that call it, and those calls must be refused.
TEST_F(Connection, PlantedSchemaCannotCallRegexp) {
    ASSERT_TRUE(db::get_db_dir(dir));
    {
        RawDb planted(db_file());
        // SQL functions belong to a connection and are not stored in the file, so this connection
        // registers a REGEXP of its own that returns 1 whatever the arguments.
        sqlite3_create_function(
            planted.db, "REGEXP", 2, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); }, nullptr, nullptr);
        planted.exec("CREATE TABLE t (a TEXT)");
        planted.exec("CREATE VIEW v AS SELECT a REGEXP 'x' AS m FROM t");
        planted.exec("CREATE TABLE u (a TEXT)");
        // Together with the view, this gives two ways for the schema to reach the function: by
        // reading, and by inserting into a table that looks harmless.
        planted.exec("CREATE TRIGGER tr AFTER INSERT ON u BEGIN SELECT NEW.a REGEXP 'x'; END");
    }
    auto c = open();
    auto direct = db::select(c, "SELECT 'xx' REGEXP 'x' AS m");
    ASSERT_TRUE(direct) << direct.error();
    // Written directly in the statement, the operator works and yields the integer 1, since SQLite
    // has no separate boolean type.
    EXPECT_EQ(direct->at(0).at("m"), Value(1));

    auto via_view = db::select(c, "SELECT m FROM v");
    ASSERT_FALSE(via_view);
    // Lower-casing makes the check independent of how the message spells the function name.
    EXPECT_NE(lib::unicode::lower(via_view.error()).find("unsafe use of regexp()"), std::string::npos)
        << via_view.error();
    auto via_trigger = db::insert(c, {{"a", "x"}}, {.table = "u"});
    ASSERT_FALSE(via_trigger);
    EXPECT_NE(lib::unicode::lower(via_trigger.error()).find("unsafe use of regexp()"), std::string::npos)
        << via_trigger.error();
    // A refused function call does not count as an unusable database, so the file is kept.
    EXPECT_TRUE(fs::exists(db_file()));

    // Defensive mode is on: the schema cannot be written directly.
    int defensive = -1, trusted = -1;
    // Passing -1 as the new value asks for the current setting without changing it. The variables
    // start at -1 so that a query that wrote nothing would not pass for an answer.
    sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
}

// --- REGEXP --------------------------------------------------------------------

TEST(Regexp, Function) {
    // The pattern comes first and the value second. A NULL on either side gives nullopt, which
    // stands for SQL NULL and is distinct from "no match".
    EXPECT_EQ(db::regexp(Value(), "a"), std::nullopt);
    EXPECT_EQ(db::regexp("a", Value()), std::nullopt);
    // Numbers are matched through their text form: 9000 becomes "9000", the real 9000.0 keeps its
    // ".0", and 1e20 becomes "1e+20". The same applies to a numeric pattern.
    EXPECT_EQ(db::regexp("^9", 9000), true);
    EXPECT_EQ(db::regexp(9, 9000), true);
    EXPECT_EQ(db::regexp("xyz$", "abcdef"), false);
    EXPECT_EQ(db::regexp("cd", "abcdef"), true);  // found anywhere
    EXPECT_EQ(db::regexp("CD", "abcdef"), false);
    EXPECT_EQ(db::regexp("^1e\\+20$", 1e20), true);
    EXPECT_EQ(db::regexp("^9000\\.0$", 9000.0), true);
    EXPECT_EQ(db::regexp("^-5$", -5), true);
    EXPECT_EQ(db::regexp("^\xc3\xa9$", lib::Bytes(std::string("\xe9"))), true);  // Latin-1 fallback
    // Valid UTF-8 wins over the Latin-1 reading: the two bytes form one letter and fit between the
    // anchors. Read as Latin-1 they would be two characters and fail.
    EXPECT_EQ(db::regexp("^\xc3\xa9$", lib::Bytes(std::string("\xc3\xa9"))), true);
    // A pattern that does not compile throws instead of counting as no match, so a typing error
    // cannot pass for an empty result.
    EXPECT_THROW(db::regexp("(", "x"), lib::ValueError);
}

TEST(Regexp, InStatementsAndPatternCache) {
    auto c = db::connect({.in_memory = true});
    ASSERT_TRUE(c);
    // The column has no type, so the number and the blob are stored as they are and reach the
    // function unconverted.
    ASSERT_TRUE(db::create_table(*c, "a"));
    for (Value v : {Value("abc"), Value(), Value(9000), Value(lib::Bytes(std::string("\xe9")))})
        ASSERT_TRUE(db::insert(*c, {{"a", v}}));
    // "abc" matches by name, 9000 by its leading 9, and the blob with byte E9 through the Latin-1
    // fallback: three matches. For the NULL row the operator gives NULL, and NOT NULL is NULL
    // again.
    auto yes = db::select(*c, "SELECT COUNT(*) AS n FROM perfdata WHERE a REGEXP :p", {{"p", "^(abc|9|\xc3\xa9)"}});
    auto no =
        db::select(*c, "SELECT COUNT(*) AS n FROM perfdata WHERE NOT (a REGEXP :p)", {{"p", "^(abc|9|\xc3\xa9)"}});
    ASSERT_TRUE(yes && no);
    EXPECT_EQ(yes->at(0).at("n"), Value(3));
    EXPECT_EQ(no->at(0).at("n"), Value(0));  // the NULL row is in neither

    // 128 patterns are kept; the least recently used goes first.
    auto use = [&](int i) { ASSERT_TRUE(db::regexp("^p" + std::to_string(i) + "$", "x").has_value()); };
    // Afterwards the cache holds exactly p0 to p127, with p0 the oldest; patterns from earlier
    // tests have been pushed out.
    for (int i = 0; i < 128; ++i) use(i);
    std::uint64_t n = dd::compile_count();
    // Touching p0 makes p1 the oldest, so p128 displaces p1 and not p0. The counter therefore
    // stays put for p0, rises by one for p128, stays put for p0 again and rises once more for p1.
    use(0);  // cached; now the most recently used
    EXPECT_EQ(dd::compile_count(), n);
    use(128);  // pushes out p1
    EXPECT_EQ(dd::compile_count(), n + 1);
    use(0);
    EXPECT_EQ(dd::compile_count(), n + 1);
    use(1);
    EXPECT_EQ(dd::compile_count(), n + 2);
}

TEST_F(Connection, BadPatternFailsWithoutDiscard) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a TEXT"));
    // A row is needed here: on an empty table the condition would not be evaluated and the bad
    // pattern would go unnoticed.
    ASSERT_TRUE(db::insert(c, {{"a", "x"}}));
    auto r = db::select(c, "SELECT a FROM perfdata WHERE a REGEXP '('");
    ASSERT_FALSE(r);
    // The exception thrown for a bad pattern is turned into an SQL error, as it must not pass
    // through SQLite's C code. It is the query's fault, so connection and file are kept.
    EXPECT_EQ(r.error(),
              "Operational Error: user-defined function raised exception, Query: SELECT a FROM perfdata WHERE a "
              "REGEXP '(', Data: {}");
    EXPECT_TRUE(c.is_open());
    EXPECT_TRUE(fs::exists(db_file()));
}

// --- Errors and recovery ---------------------------------------------------------

TEST(Errors, UnusableDatabaseTest) {
    using K = db::ErrorKind;
    struct Case {
        K kind;
        const char* msg;
        bool unusable;
    };
    // Both the kind and the text count. "no such column: foo" condemns the file as an operational
    // error but not as a data error or with no kind. The rowid names are exempt in plain,
    // qualified and quoted form, since a table may simply have no rowid. Text about a non-database
    // or malformed file counts in upper case as well.
    const Case cases[] = {
        {K::operational, "database is locked", false},
        {K::operational, "no such column: foo", true},
        {K::operational, "no such column: t.rowid", false},
        {K::operational, "no such column: oid", false},
        {K::operational, "no such column: \"_rowid_\"", false},
        {K::operational, "no such column: a.timestamp", true},
        {K::operational, "table perfdata has no column named b", true},
        {K::operational, "table t has 2 columns but 3 values were supplied", true},
        {K::operational, "user-defined function raised exception", false},
        {K::operational, "no such table: perfdata", false},
        {K::operational, "disk I/O error", false},
        {K::integrity, "UNIQUE constraint failed: t.a", false},
        {K::integrity, "NOT NULL constraint failed: t.a", true},
        {K::none, "file is not a database", true},
        {K::none, "database disk image is malformed", true},
        {K::operational, "FILE IS NOT A DATABASE", true},
        {K::data, "string or blob too big", false},
        {K::data, "no such column: foo", false},
        {K::none, "no such column: foo", false},
        {K::integrity, "malformed database schema (x)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(dd::is_unusable_db({c.kind, c.msg}), c.unusable) << c.msg;

    // The kind chosen here decides the message prefix and which of the rules above apply. The
    // codes for a damaged or foreign file map to none, which is why those errors read "Query
    // failed".
    EXPECT_EQ(dd::kind_of(SQLITE_BUSY), K::operational);
    EXPECT_EQ(dd::kind_of(SQLITE_SCHEMA), K::operational);
    EXPECT_EQ(dd::kind_of(SQLITE_MISMATCH), K::integrity);
    EXPECT_EQ(dd::kind_of(SQLITE_TOOBIG), K::data);
    EXPECT_EQ(dd::kind_of(SQLITE_NOTADB), K::none);
    EXPECT_EQ(dd::kind_of(SQLITE_CORRUPT), K::none);
}

// Feeds made-up errors to the handler to fix the layout of its messages. The kind selects the
// prefix, and data errors share "Integrity Error" with constraint errors.
TEST(Errors, MessageForms) {
    using K = db::ErrorKind;
    auto c = db::connect({.in_memory = true});
    ASSERT_TRUE(c);
    Dict data{{"name", "x.log"}, {"size", 10}};
    EXPECT_EQ(dd::handle_db_error(*c, {K::operational, "database is locked"}, "Q", nullptr).error(),
              "Operational Error: database is locked, Query: Q");
    EXPECT_EQ(dd::handle_db_error(*c, {K::integrity, "UNIQUE constraint failed: t.a"}, "Q", &data).error(),
              "Integrity Error: UNIQUE constraint failed: t.a, Query: Q, Data: {'name': 'x.log', 'size': 10}");
    EXPECT_EQ(dd::handle_db_error(*c, {K::data, "string or blob too big"}, "Q", nullptr).error(),
              "Integrity Error: string or blob too big, Query: Q");
    // An empty mapping is not the same as no mapping: it prints "Data: {}", whereas a null pointer
    // leaves the Data part out.
    Dict empty;
    EXPECT_EQ(dd::handle_db_error(*c, {K::none, "bad"}, "Q", &empty).error(), "Query failed: Q, Error: bad, Data: {}");
    EXPECT_TRUE(c->is_open());
    // An unusable error on an in-memory database closes it, nothing else.
    EXPECT_EQ(dd::handle_db_error(*c, {K::operational, "no such column: x"}, "Q", nullptr, false).error(),
              "Operational Error: no such column: x, Query: Q");
    // The last argument was false, so even an error that marks the database as unusable leaves the
    // connection open. The next call uses the default and closes it.
    EXPECT_TRUE(c->is_open());
    dd::handle_db_error(*c, {K::operational, "no such column: x"}, "Q", nullptr);
    EXPECT_FALSE(c->is_open());
}

TEST_F(Connection, RmDbDeletesFileAndCompanions) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT"));
    // Planted by hand, so that the deletion of these companion files is checked whatever journal
    // mode is in use.
    for (const char* s : {"-journal", "-shm", "-wal"}) write_file(db_file() + s, "x");
    EXPECT_TRUE(db::rm_db(c));
    EXPECT_FALSE(c.is_open());
    for (const char* s : {"", "-journal", "-shm", "-wal"}) EXPECT_FALSE(fs::exists(db_file() + s)) << s;
    EXPECT_TRUE(db::rm_db(c));  // closed and gone: still true

    // A run that still holds a damaged file that another run has already
    // replaced with a fresh one deletes nothing.
    ASSERT_TRUE(db::get_db_dir(dir));
    write_file(db_file(), std::string(200, 'x'));
    // Both connections open the same damaged file, and opening does not read it. When first fails,
    // it deletes the file; late keeps the old one open, although the path soon names the new file
    // made by fresh.
    auto late = open();
    auto first = open();
    EXPECT_FALSE(db::create_table(first, "a INT"));  // discarded
    auto fresh = open();
    ASSERT_TRUE(db::create_table(fresh, "a INT"));
    EXPECT_FALSE(db::create_table(late, "a INT"));  // the old file's error
    EXPECT_FALSE(late.is_open());
    // late closed itself but had to notice that the path no longer names the file it holds.
    // Deleting by path alone would have destroyed the fresh database.
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_EQ(count(fresh), 0);

    // Without a recorded path the file is asked of the database.
    auto d = open("other.db");
    ASSERT_TRUE(db::create_table(d, "a INT"));
    // SQLite still knows which file backs its main database, so clearing the recorded path does
    // not stop the deletion.
    d.db_path.clear();
    EXPECT_TRUE(db::rm_db(d));
    EXPECT_FALSE(fs::exists(db_file("other.db")));
}

// --- Identifiers -------------------------------------------------------------------

TEST(Identifiers, ColumnNamesOfDefinitions) {
    using V = std::vector<std::string>;
    struct Case {
        const char* def;
        V names;
    };
    // Commas split only outside parentheses and quotes, so DECIMAL(10,2) stays whole. An entry
    // whose first word is a constraint keyword, in upper or lower case, is skipped, but a quoted
    // "unique" is a column. The word runs up to white space, so "CHECK(a" is no keyword and comes
    // out as a name. A stray closing parenthesis ends the list, and an unclosed quote runs to the
    // end.
    const Case cases[] = {
        {"date TEXT PRIMARY KEY, count FLOAT, name TEXT", {"date", "count", "name"}},
        {"id INT, price DECIMAL(10,2), PRIMARY KEY (id, price)", {"id", "price"}},
        {"name TEXT DEFAULT 'a,b', x INT", {"name", "x"}},
        {"unique INT, Check (a > 0), constraint pk primary key (a), b INT", {"b"}},
        {"\"unique\" INT", {"unique"}},
        {"CHECK(a > 0)", {"CHECK(a"}},
        {"[my col] TEXT, \"a\"\"b\" INT, `c``d` INT, 'e''f' INT", {"my col", "a\"b", "c`d", "e'f"}},
        {"\n    a INT,\n    b TEXT\n", {"a", "b"}},
        {"", {}},
        {" , ,, ", {}},
        {"a INT), b INT", {"a"}},
        {"\"unclosed, b INT", {"unclosed, b INT"}},
        {"a\tINT,\xc2\xa0"
         "b INT",
         {"a", "b"}},  // Unicode white space
        {"FOREIGN KEY (a) REFERENCES t(b), c", {"c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(db::get_colnames(c.def), c.names) << c.def;
}

TEST(Identifiers, QuotingAndFiltering) {
    EXPECT_EQ(dd::quote_ident("perfdata"), "\"perfdata\"");
    // Doubling the inner quote keeps the whole text one identifier. Left single, it would end the
    // name, and the rest would be read as SQL.
    EXPECT_EQ(dd::quote_ident("a\"b); --"), "\"a\"\"b); --\"");
    EXPECT_EQ(dd::quote_ident_list("host_id, service_id"), "\"host_id\",\"service_id\"");
    // Blanks around names are trimmed and empty entries dropped, so " a ,, b ," gives two names.
    EXPECT_EQ(dd::quote_ident_list(" a ,, b ,"), "\"a\",\"b\"");
    EXPECT_EQ(dd::quote_ident_list(""), "");
    // Brackets have no doubling rule, so the first closing bracket ends the name. With the other
    // quote characters a doubled one stands for one literal quote, as in the next case.
    EXPECT_EQ(dd::unquote_ident("[a]]b] TEXT", ']'), "a");
    EXPECT_EQ(dd::unquote_ident("\"a\"\"b\" INT", '"'), "a\"b");
    EXPECT_EQ(dd::unquote_ident("\"abc", '"'), "abc");
    // The two final quotes are read as one escaped quote, after which the text ends without a
    // closing one. The result keeps that quote.
    EXPECT_EQ(dd::unquote_ident("\"a\"\"", '"'), "a\"");
    EXPECT_EQ(dd::filter_str("a-b@c.d_\xc3\xa4"
                             "9"),
              "abcd_9");
    // The second argument replaces the default set and is read as a character range: the hyphen in
    // "a-z " spans the letters and is not itself kept, while the blank is.
    EXPECT_EQ(dd::filter_str("a-b c", "a-z "), "ab c");
    EXPECT_EQ(dd::filter_str(std::string("x\xff", 2)), "x");
    EXPECT_EQ(dd::sha1sum("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_NE(dd::sha1sum("abd"), dd::sha1sum("abc"));
}

// Unlike the statement functions, this lookup answers each failure with an empty list: a missing
// table, a closed connection, or a file that is no database.
TEST_F(Connection, TableColumnsAbsorbErrors) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT, \"b c\" TEXT"));
    EXPECT_EQ(dd::table_columns(c, "perfdata"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(dd::table_columns(c, "nosuch"), std::vector<std::string>{});
    db::close(c);
    EXPECT_EQ(dd::table_columns(c, "perfdata"), std::vector<std::string>{});

    ASSERT_TRUE(db::get_db_dir(dir));
    write_file(db_file("text.db"), std::string(200, 'x'));
    auto t = open("text.db");
    EXPECT_EQ(dd::table_columns(t, "perfdata"), std::vector<std::string>{});
    // Reading the columns does not discard the file, although a create_table on the same content
    // would. Judging the file is left to a real statement.
    EXPECT_TRUE(fs::exists(db_file("text.db")));
}

// --- Tables and indexes ------------------------------------------------------------

namespace {

std::vector<std::string> index_names(db::DbConnection& c) {
    auto r = db::select_rows(c, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
        for (const auto& row : *r) out.push_back(row[0].as_text());
    return out;
}

}  // namespace

// The index name is derived from the table, the ordered column list and the uniqueness flag.
// Repeating a request therefore finds the same index, while a change in one of these gives
// another.
TEST(Tables, IndexNamesAreSha1OfTheKey) {
    auto c = db::connect({.in_memory = true});
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::create_table(*c, "name TEXT, item TEXT, Size INT"));
    // SHA-1 of "perfdata\0name\0" "0" and "perfdata\0name,item\0" "1", computed with sha1sum.
    const std::string name_idx = "idx_6124543c6e9a6eb89b88462f423750ac8628252f";
    const std::string name_item_unique = "idx_3e61fdc17fbf74bcb9a6ce1220c78ed9307d3389";
    const std::string name_item = "idx_bfb9f6f12a4fbef3e0d099d44842c0c5d2b496af";
    const std::string item_name = "idx_25ad97e4fe308c84385f5b8f03beef87aaf2ab44";
    ASSERT_TRUE(db::create_index(*c, "name"));
    ASSERT_TRUE(db::create_index(*c, "name"));  // exists already
    ASSERT_TRUE(db::create_index(*c, "name,item", {.unique = true}));
    // Blanks are trimmed before hashing, so this names the same index as the line above and
    // creates nothing.
    ASSERT_TRUE(db::create_index(*c, " name , item ", {.unique = true}));
    ASSERT_TRUE(db::create_index(*c, "name, item"));
    ASSERT_TRUE(db::create_index(*c, "item,name"));
    // Six calls leave four indexes: the repeated "name" and the respaced unique pair add none,
    // while the non-unique pair and the reversed order count as different.
    auto expected = std::vector<std::string>{item_name, name_item_unique, name_idx, name_item};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(index_names(*c), expected);
    // The four characters of "idx_" plus the 40 hexadecimal digits of a SHA-1 value.
    EXPECT_EQ(name_idx.size(), 44u);

    // Names are compared exactly, with case and quotes included. Size exists as written and is
    // left out of the message; the other three are listed as the caller gave them.
    auto unknown = db::create_index(*c, "Name,\"name\",nope,Size");
    EXPECT_EQ(unknown.error(), "Cannot index unknown column(s) Name, \"name\", nope of table perfdata");
    // A table that does not exist has no columns to check against, so the statement is run and
    // SQLite reports the missing table instead of an unknown column.
    auto missing = db::create_index(*c, "a", {.table = "nosuch"});
    EXPECT_EQ(missing.error(), "Operational Error: no such table: main.nosuch, Query: CREATE INDEX IF NOT EXISTS \"" +
                                   dd::index_name("nosuch", {"a"}, false) + "\" ON \"nosuch\" (\"a\");");
    // With no columns the statement would end in empty parentheses, and SQLite's syntax error is
    // passed on.
    auto empty = db::create_index(*c, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().rfind("Operational Error: near \")\": syntax error, Query: CREATE INDEX", 0), 0u)
        << empty.error();
}

TEST_F(Connection, CreateDropAndList) {
    auto c = open();
    EXPECT_EQ(db::get_tables(c), std::vector<std::string>{});
    ASSERT_TRUE(db::drop_table(c));  // none there
    ASSERT_TRUE(db::create_table(c, "a INT"));
    ASSERT_TRUE(db::insert(c, {{"a", 1}}));
    ASSERT_TRUE(db::create_table(c, "b TEXT, c TEXT"));  // exists: unchanged
    EXPECT_EQ(dd::table_columns(c, "perfdata"), std::vector<std::string>{"a"});
    // Dropping first replaces the definition and loses the old row, which is why the count below
    // is 0.
    ASSERT_TRUE(db::create_table(c, "b TEXT, c TEXT", {.drop_table_first = true}));
    EXPECT_EQ(dd::table_columns(c, "perfdata"), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(count(c), 0);
    // Names that begin with "sqlite_" (the engine's own, such as its sequence table) are left out.
    ASSERT_TRUE(db::create_table(c, "x INTEGER PRIMARY KEY AUTOINCREMENT", {.table = "t3"}));
    // In a LIKE pattern an underscore matches one arbitrary character, so filtering with a bare
    // 'sqlite_%' would hide this table too. It has to stay in the list.
    ASSERT_TRUE(db::create_table(c, "x INT", {.table = "sqlitetable"}));
    EXPECT_EQ(db::get_tables(c), (std::vector<std::string>{"perfdata", "t3", "sqlitetable"}));

    // A definition that smuggles in a second statement runs nothing.
    auto r = db::create_table(c, "a INT); DROP TABLE t3; --", {.table = "evil"});
    // The second statement is detected before the first one runs, so neither "evil" is created nor
    // t3 dropped. The file is kept, since the fault lies in the definition.
    EXPECT_EQ(r.error(),
              "Query failed: CREATE TABLE IF NOT EXISTS \"evil\" (a INT); DROP TABLE t3; --);, Error: You can only "
              "execute one statement at a time.");
    EXPECT_EQ(db::get_tables(c), (std::vector<std::string>{"perfdata", "t3", "sqlitetable"}));
    EXPECT_TRUE(fs::exists(db_file()));
}

// A connection that has run nothing yet reads the file's schema: a table and
// an index that are there already are neither created again nor run as
// statements, and whatever the statements would refuse or report is still
// refused or reported.
TEST_F(Connection, TableAndIndexThatAreThereRunNoStatement) {
    {
        auto c = open();
        ASSERT_TRUE(db::create_table(c, "name TEXT, item TEXT"));
        ASSERT_TRUE(db::create_index(c, "name"));
        ASSERT_TRUE(db::create_index(c, "name,item", {.unique = true}));
    }
    // Counts the statements SQLite starts on a connection. It has to be installed before the calls
    // under test.
    auto statements = [](db::DbConnection& c) {
        // The callback is a plain C function pointer and cannot capture, so the counter is static.
        // That keeps the returned pointer valid, but one counter is shared and calling the helper
        // again resets it.
        static int n;
        n = 0;
        sqlite3_trace_v2(
            c.handle(), SQLITE_TRACE_STMT, [](unsigned, void*, void*, void*) { return ++n, 0; }, nullptr);
        return &n;
    };
    {
        auto c = open();
        const int* ran = statements(c);
        EXPECT_TRUE(db::create_table(c, "other INT"));  // there already: unchanged
        EXPECT_TRUE(db::create_index(c, "name"));
        EXPECT_TRUE(db::create_index(c, " name , item ", {.unique = true}));
        // Zero statements means that the existing table and indexes were recognised from the
        // schema alone. The count is checked before table_columns, which could run a statement of
        // its own.
        EXPECT_EQ(*ran, 0);
        EXPECT_EQ(dd::table_columns(c, "perfdata"), (std::vector<std::string>{"name", "item"}));
    }
    {
        auto c = open();
        // The shortcut for existing indexes must not skip the column check: "Name" differs from
        // "name" and is still refused.
        EXPECT_EQ(db::create_index(c, "Name").error(), "Cannot index unknown column(s) Name of table perfdata");
        ASSERT_TRUE(db::create_index(c, "item"));  // a new index: made
        EXPECT_EQ(index_names(c).size(), 3u);
    }
    {
        // The index stays under the name of the column it was made for.
        RawDb other(db_file());
        // Renaming the column leaves the index name unchanged. Looking up the index by its derived
        // name alone would then report success for a column that no longer exists.
        other.exec("ALTER TABLE perfdata RENAME COLUMN name TO label");
    }
    {
        auto c = open();
        EXPECT_EQ(db::create_index(c, "name").error(), "Cannot index unknown column(s) name of table perfdata");
    }
    {
        // A connection that has run a statement may hold a schema that
        // another one changed since: there the statement runs.
        auto c = open();
        // Running a query makes the connection load the schema, which becomes outdated when the
        // other connection drops the table.
        EXPECT_EQ(count(c), 0);
        RawDb(db_file()).exec("DROP TABLE perfdata");
        ASSERT_TRUE(db::create_table(c, "name TEXT"));
        // Succeeds only if create_table really ran; trusting the remembered schema would have left
        // no table to insert into.
        EXPECT_TRUE(db::insert(c, {{"name", "x"}}));
    }
    {
        // A lock that holds past the timeout is the statement's failure.
        RawDb other(db_file());
        other.exec("BEGIN EXCLUSIVE");
        // The exclusive lock also blocks reading the schema, so the shortcut cannot answer. The
        // caller gets the same locked error that the statement gives, after a wait of about 0.1
        // seconds.
        auto c = open("test.db", 0.1);
        EXPECT_EQ(db::create_table(c, "a INT").error(),
                  "Operational Error: database is locked, Query: CREATE TABLE IF NOT EXISTS \"perfdata\" (a INT);");
        other.exec("COMMIT");
    }
}

// --- Row statements ------------------------------------------------------------------

using Rows = TempDir;

// Writes one value of every storage class, including both ends of the 64-bit range, and checks
// that it comes back with the same type.
TEST_F(Rows, ValuesKeepTheirStorageClass) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "i INT, f REAL, t TEXT, b BLOB, n, flag INT"));
    // The length keeps the embedded NUL, and the byte FF is not valid UTF-8, so treating the blob
    // as text would damage it.
    const std::string blob("a\0\xff", 3);
    Dict row{{"i", std::numeric_limits<std::int64_t>::min()},
             {"f", 0.5},
             {"t", "gr\xc3\xbc\xc3\x9f"},
             {"b", lib::Bytes(blob)},
             {"n", Value()},
             {"flag", true}};
    ASSERT_TRUE(db::insert(c, row));
    // The integer 3 becomes 3.0 in the REAL column, "12" stays text, and the columns left out are
    // NULL.
    ASSERT_TRUE(db::insert(c, {{"i", std::numeric_limits<std::int64_t>::max()}, {"t", "12"}, {"f", 3}}));
    auto r = db::select(c, "SELECT * FROM perfdata ORDER BY rowid");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    Dict first = row;
    // SQLite has no boolean storage, so the stored true is expected back as the integer 1.
    first.insert_or_assign("flag", 1);
    EXPECT_EQ(r->at(0), first);
    EXPECT_EQ(r->at(1).at("i"), Value(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(r->at(1).at("t"), Value("12"));  // the engine's column affinity applies, nothing more
    EXPECT_EQ(r->at(1).at("f"), Value(3.0));
    EXPECT_EQ(r->at(1).at("b"), Value());

    auto rows = db::select_rows(c, "SELECT i AS I, t FROM perfdata ORDER BY rowid", {}, {.fetchone = true});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][1], Value("gr\xc3\xbc\xc3\x9f"));
    // Lookup by column name ignores case: "i" finds the column labelled "I", while keys() keeps
    // the label as written in the query.
    EXPECT_EQ((*rows)[0]["i"], (*rows)[0][0]);
    EXPECT_EQ((*rows)[0].keys(), (std::vector<std::string>{"I", "t"}));
    // A position past the end and an unknown name throw the same error type instead of giving a
    // NULL that could be taken for data.
    EXPECT_THROW((*rows)[0][2], lib::IndexError);
    EXPECT_THROW((*rows)[0]["x"], lib::IndexError);
}

TEST_F(Rows, InsertStatementAndOldShape) {
    auto c = open();
    auto missing = db::insert(c, {{"hostname", "h"}, {"service", "s"}, {"status", 0}}, {.table = "status"});
    EXPECT_EQ(missing.error(),
              "Operational Error: no such table: status, Query: INSERT INTO \"status\" "
              "(\"hostname\",\"service\",\"status\") VALUES (?,?,?);, Data: {'hostname': 'h', 'service': 's', "
              "'status': 0}");
    EXPECT_TRUE(fs::exists(db_file()));  // a missing table is no changed schema

    ASSERT_TRUE(db::create_table(c, "name TEXT"));
    ASSERT_TRUE(db::commit(c));
    // With this option off, the missing column is only reported. The same insert without it,
    // further down, gives the identical message but closes the connection and deletes the file.
    auto kept = db::insert(c, {{"name", "x"}, {"size", 1}}, {.delete_db_on_operational_error = false});
    EXPECT_EQ(kept.error(),
              "Operational Error: table perfdata has no column named size, Query: INSERT INTO \"perfdata\" "
              "(\"name\",\"size\") VALUES (?,?);, Data: {'name': 'x', 'size': 1}");
    EXPECT_TRUE(c.is_open());
    EXPECT_TRUE(fs::exists(db_file()));
    auto discarded = db::insert(c, {{"name", "x"}, {"size", 1}});
    EXPECT_EQ(discarded.error(), kept.error());
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(Rows, EmptyMappingAndNotNull) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT DEFAULT 7, b TEXT DEFAULT 'x'", {.table = "d"}));
    // An empty mapping has no column list to write, so the statement becomes DEFAULT VALUES and
    // the declared defaults 7 and 'x' fill the row.
    ASSERT_TRUE(db::insert(c, {}, {.table = "d"}));
    auto r = db::select(c, "SELECT * FROM d");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(0), (Dict{{"a", 7}, {"b", "x"}}));

    ASSERT_TRUE(db::create_table(c, "a INT NOT NULL"));
    auto nn = db::insert(c, {});
    EXPECT_EQ(nn.error(),
              "Integrity Error: NOT NULL constraint failed: perfdata.a, Query: INSERT INTO \"perfdata\" DEFAULT "
              "VALUES;, Data: {}");
    // A violated NOT NULL counts as a sign that the stored schema no longer fits the caller, so
    // the whole file goes, table d included.
    EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(Rows, NamesStayNamesAndReplace) {
    auto c = open();
    // The column is really named a"b); --, written with its quote doubled as SQL requires. The
    // insert below passes the plain name and relies on the layer to quote it.
    ASSERT_TRUE(db::create_table(c, "\"a\"\"b); --\" TEXT, k TEXT UNIQUE, v INT"));
    ASSERT_TRUE(db::insert(c, {{"a\"b); --", "x"}, {"k", "1"}, {"v", 1}}));
    auto unknown = db::insert(c, {{"k); DROP TABLE perfdata; --", "y"}}, {.delete_db_on_operational_error = false});
    // The key appears in full as one column name in the message, which shows that its SQL was not
    // executed.
    EXPECT_NE(unknown.error().find("has no column named k); DROP TABLE perfdata; --"), std::string::npos);
    // REPLACE removes the row that clashes on k and inserts a new one. The oddly named column was
    // not supplied, so it is NULL and keeps nothing of the old "x".
    ASSERT_TRUE(db::replace(c, {{"k", "1"}, {"v", 2}}));
    auto r = db::select(c, "SELECT k, v, \"a\"\"b); --\" AS q FROM perfdata");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0), (Dict{{"k", "1"}, {"v", 2}, {"q", Value()}}));
    auto unique = db::insert(c, {{"k", "1"}});
    EXPECT_EQ(unique.error(),
              "Integrity Error: UNIQUE constraint failed: perfdata.k, Query: INSERT INTO \"perfdata\" (\"k\") VALUES "
              "(?);, Data: {'k': '1'}");
    // Unlike a NOT NULL violation, a duplicate key is a matter of the data and not of the schema,
    // so the connection stays open.
    EXPECT_TRUE(c.is_open());
}

TEST_F(Rows, SelectForms) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT, b INT"));
    // No matching row is a success with an empty list, even when a single row was asked for.
    auto none = db::select(c, "SELECT * FROM perfdata", {}, {.fetchone = true});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db::insert(c, {{"a", i}, {"b", 10 * i}}));
    // Extra keys such as "unused" are ignored as long as every named parameter in the statement
    // has a value.
    auto one = db::select(c, "SELECT a FROM perfdata WHERE a >= :min ORDER BY a", {{"min", 2}, {"unused", 0}},
                          {.fetchone = true});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->at(0), (Dict{{"a", 2}}));
    auto dup = db::select(c, "SELECT a AS x, b AS x FROM perfdata WHERE a = 1");
    ASSERT_TRUE(dup);
    // When two columns share a name, the first one wins: x is 1 from a, not 10 from b.
    EXPECT_EQ(dup->at(0), (Dict{{"x", 1}}));
    // The mapping's keys carry no prefix and serve parameters written with a colon, an at sign or
    // a dollar sign. a = 1 matches the first row and b = 30 the third, hence 2.
    auto prefixes = db::select(c, "SELECT COUNT(*) AS n FROM perfdata WHERE a = @a OR b = $b", {{"a", 1}, {"b", 30}});
    ASSERT_TRUE(prefixes);
    EXPECT_EQ(prefixes->at(0).at("n"), Value(2));
    // Text that holds only a comment compiles to no statement at all and is treated as an empty
    // result.
    auto empty_sql = db::select(c, "  -- nothing\n");
    ASSERT_TRUE(empty_sql);
    EXPECT_TRUE(empty_sql->empty());
}

TEST_F(Rows, SelectRefusals) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT, t TEXT"));
    struct Case {
        const char* sql;
        Dict data;
        std::string error;
    };
    // These queries are refused before they can touch data. With an empty mapping the message
    // counts the missing values, while a non-empty one that lacks the name gets the message naming
    // the parameter.
    const Case cases[] = {
        {"SELECT * FROM perfdata WHERE a = :a",
         {},
         "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied., Data: {}"},
        {"SELECT * FROM perfdata WHERE a = :a",
         {{"b", 1}},
         "You did not supply a value for binding parameter :a., Data: {'b': 1}"},
        {"SELECT * FROM perfdata WHERE a = ?",
         {{"a", 1}},
         "Binding 1 has no name, but you supplied a mapping (which has only names)., Data: {'a': 1}"},
        {"SELECT * FROM perfdata WHERE a = :a",
         {{"a", lib::List{1}}},
         "Error binding parameter :a: type 'list' is not supported, Data: {'a': [1]}"},
        {"SELECT * FROM perfdata WHERE t = :t",
         {{"t", std::string("a\0b", 3)}},
         "Error binding parameter :t: text contains a NUL character, Data: {'t': 'a\\x00b'}"},
        {"SELECT 1; DELETE FROM perfdata", {}, "You can only execute one statement at a time., Data: {}"},
        {"SELECT nosuchfn()", {}, ""},
    };
    for (const auto& k : cases) {
        auto r = db::select(c, k.sql, k.data);
        ASSERT_FALSE(r) << k.sql;
        // An empty expected text marks the one case that SQLite itself rejects; its message has
        // another prefix and layout than the layer's own refusals.
        if (k.error.empty()) {
            EXPECT_EQ(r.error(),
                      std::string("Operational Error: no such function: nosuchfn, Query: ") + k.sql + ", Data: {}");
        } else {
            EXPECT_EQ(r.error(), std::string("Query failed: ") + k.sql + ", Error: " + k.error);
        }
    }
    // The 30 characters are 8 for "SELECT 1", one NUL and 21 for the rest. SQLite stops reading at
    // a NUL, so without the refusal the tail would be ignored silently.
    auto nul_sql = db::select(c, std::string("SELECT 1\0; DROP TABLE perfdata", 30));
    EXPECT_NE(nul_sql.error().find("Error: the query contains a null character, Data: {}"), std::string::npos);
    EXPECT_EQ(db::get_tables(c), std::vector<std::string>{"perfdata"});
    EXPECT_TRUE(fs::exists(db_file()));
}

TEST_F(Rows, Cut) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "a INT"));
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(db::insert(c, {{"a", i}}));
    ASSERT_TRUE(db::cut(c, {.max = 5}));
    auto r = db::select(c, "SELECT MIN(a) AS lo, COUNT(*) AS n FROM perfdata");
    ASSERT_TRUE(r);
    // Keeping five of six rows removes the one with the lowest rowid, so the smallest remaining
    // value is 2.
    EXPECT_EQ(r->at(0), (Dict{{"lo", 2}, {"n", 5}}));
    ASSERT_TRUE(db::cut(c, {.max = 50}));
    EXPECT_EQ(count(c), 5);
    // SQLite treats a negative OFFSET as zero, so letting -1 through would delete every row. An
    // explicit 0 is accepted and does just that.
    EXPECT_EQ(db::cut(c, {.max = -1}).error(), "Refusing to cut table perfdata to an invalid size: -1");
    EXPECT_EQ(count(c), 5);
    ASSERT_TRUE(db::cut(c, {.max = 0}));
    EXPECT_EQ(count(c), 0);

    auto missing = db::cut(c, {.table = "nosuch"});
    // The subquery skips the newest _max rowids and selects the rest for deletion; LIMIT -1 means
    // no upper limit and is there because SQLite allows OFFSET only after LIMIT. The message has
    // no Data part.
    EXPECT_EQ(missing.error(),
              "Operational Error: no such table: nosuch, Query: \n"
              "        DELETE FROM \"nosuch\"\n"
              "        WHERE rowid IN (\n"
              "            SELECT rowid FROM \"nosuch\"\n"
              "            ORDER BY rowid DESC\n"
              "            LIMIT -1 OFFSET :_max\n"
              "        );\n"
              "    ");
    EXPECT_TRUE(fs::exists(db_file()));
}

// --- Deletion and per-sensor pruning ----------------------------------------------------

using Sensors = TempDir;

namespace {

// v serves as a label that identifies the row in the expected lists below, so callers give each
// row its own number.
void add(db::DbConnection& c, Value sensor, Value ts, int v) {
    ASSERT_TRUE(db::insert(c, {{"sensor", sensor}, {"timestamp", ts}, {"v", v}}));
}

std::vector<std::int64_t> values(db::DbConnection& c) {
    auto r = db::select(c, "SELECT v FROM perfdata ORDER BY v");
    EXPECT_TRUE(r) << r.error();
    std::vector<std::int64_t> out;
    if (r)
        for (const auto& row : *r) out.push_back(row.at("v").as_int());
    return out;
}

}  // namespace

TEST_F(Sensors, Delete) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "sensor TEXT, timestamp INT, v INT"));
    add(c, "a", 1, 1);
    add(c, "b", 1, 2);
    EXPECT_EQ(db::delete_(c, "DELETE FROM perfdata WHERE sensor = :s", {{"s", "a"}}), 1);
    // Matching no rows is a success with count 0, which callers can tell apart from an error.
    EXPECT_EQ(db::delete_(c, "DELETE FROM perfdata WHERE sensor = 'zz'"), 0);
    EXPECT_EQ(db::delete_(c, "DELETE FROM nosuch").error(),
              "Operational Error: no such table: nosuch, Query: DELETE FROM nosuch, Data: {}");
    EXPECT_EQ(values(c), std::vector<std::int64_t>{2});
}

TEST_F(Sensors, CutPerSensor) {
    auto c = open();
    // The sensor column has no type, so the number 7 is stored as a number and forms a group of
    // its own.
    ASSERT_TRUE(db::create_table(c, "sensor, timestamp INT, v INT"));
    add(c, "a", 10, 1);
    add(c, "a", 20, 2);
    add(c, "a", 20, 3);  // same time, inserted later: newer
    add(c, "a", 5, 4);
    add(c, 7, 1, 5);
    add(c, 7, 2, 6);
    add(c, Value(), 1, 7);  // NULL sensor: never cut
    add(c, Value(), 2, 8);
    add(c, "a", Value(), 9);  // NULL timestamp: never counted newer, never cut
    // A limit of 0 is refused here, although cut accepts it, and nothing is deleted.
    EXPECT_EQ(db::cut_per_sensor(c, "sensor", {.max = 0}).error(),
              "Keeping rows per sensor needs a _max of at least 1, got 0");
    EXPECT_EQ(values(c).size(), 9u);
    ASSERT_TRUE(db::cut_per_sensor(c, "sensor", {.max = 2}));
    // Sensor "a" keeps rows 3 and 2, both at time 20, and loses rows 1 and 4 at times 10 and 5.
    // Sensor 7 has just two rows and loses none.
    EXPECT_EQ(values(c), (std::vector<std::int64_t>{2, 3, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(db::cut_per_sensor(c, "sensor", {.max = 1}));
    // With a limit of 1 the tie at time 20 is decided by insertion order, so row 3 stays and row 2
    // goes. Sensor 7 keeps its later row 6.
    EXPECT_EQ(values(c), (std::vector<std::int64_t>{3, 6, 7, 8, 9}));

    EXPECT_EQ(db::cut_per_sensor(c, "Sensor").error(), "No such column Sensor in table perfdata");
    auto missing = db::cut_per_sensor(c, "sensor", {.table = "nosuch"});
    EXPECT_EQ(missing.error().rfind("Operational Error: no such table: nosuch, Query: \n        DELETE FROM", 0), 0u);
    EXPECT_EQ(missing.error().find("Data"), std::string::npos);

    // No timestamp column: a changed schema.
    ASSERT_TRUE(db::create_table(c, "sensor TEXT", {.table = "nots"}));
    ASSERT_TRUE(db::commit(c));
    // The sensor column exists and passes the check, so the missing timestamp column surfaces as
    // an SQL error. That counts as a changed schema and discards the file.
    auto drift = db::cut_per_sensor(c, "sensor", {.table = "nots"});
    EXPECT_NE(drift.error().find("no such column"), std::string::npos) << drift.error();
    EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(Sensors, WithoutRowidKeepsTheFile) {
    auto c = open();
    {
        // Made through the raw connection because WITHOUT ROWID follows the closing parenthesis,
        // where create_table has no place for it.
        RawDb raw(db_file());
        raw.exec("CREATE TABLE w (sensor TEXT, timestamp INT, PRIMARY KEY (sensor, timestamp)) WITHOUT ROWID");
        raw.exec("INSERT INTO w VALUES ('a', 1), ('a', 2)");
    }
    auto r = db::cut_per_sensor(c, "sensor", {.table = "w"});
    ASSERT_FALSE(r);
    // Checked in two pieces, so that a table prefix before the word rowid does not matter.
    EXPECT_NE(r.error().find("no such column: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("rowid"), std::string::npos) << r.error();
    // The missing rowid is a property of the table and no sign of a changed schema, so nothing is
    // discarded, in contrast to the missing timestamp column.
    EXPECT_TRUE(c.is_open());
    EXPECT_TRUE(fs::exists(db_file()));
    auto cr = db::cut(c, {.table = "w"});
    EXPECT_EQ(cr.error().rfind("Operational Error: no such column: rowid, Query: ", 0), 0u) << cr.error();
    EXPECT_TRUE(fs::exists(db_file()));
}

TEST_F(Sensors, ForgetSensors) {
    auto c = open();
    ASSERT_TRUE(db::create_table(c, "sensor, timestamp INT, v INT"));
    add(c, "eth0", 1, 1);
    add(c, "eth1", 1, 2);
    add(c, 7, 1, 3);
    add(c, 2.5, 1, 4);
    add(c, Value(), 1, 5);
    add(c, lib::Bytes(std::string("\xe9")), 1, 6);
    // The list names the sensors to keep. The text "7" keeps the number 7, and the UTF-8 letter
    // keeps the blob with byte E9. NULL in the list does not save the NULL row, so rows 2 and 5
    // go.
    ASSERT_TRUE(db::forget_sensors(c, "sensor", {"eth0", "7", 2.5, "\xc3\xa9", Value()}));
    EXPECT_EQ(values(c), (std::vector<std::int64_t>{1, 3, 4, 6}));
    // The comparison also works the other way round: a number in the list keeps the numeric
    // sensor.
    ASSERT_TRUE(db::forget_sensors(c, "sensor", {7}));
    EXPECT_EQ(values(c), (std::vector<std::int64_t>{3}));
    // The column is checked even when the list is empty and no value has to be compared.
    EXPECT_EQ(db::forget_sensors(c, "nope", {}).error(), "No such column nope in table perfdata");
    // An empty list keeps no sensor, so this clears the table; it does not mean that there is
    // nothing to do.
    ASSERT_TRUE(db::forget_sensors(c, "sensor", {}));
    EXPECT_EQ(values(c), std::vector<std::int64_t>{});
    auto missing = db::forget_sensors(c, "sensor", {}, {.table = "nosuch"});
    EXPECT_EQ(missing.error(),
              "Operational Error: no such table: nosuch, Query: DELETE FROM \"nosuch\" WHERE \"sensor\" = :sensor");
}

// --- The road of a size trend run ------------------------------------------------------

TEST_F(Rows, SizeTrendRoad) {
    const char* def = "name TEXT NOT NULL, timestamp INTEGER NOT NULL, size INTEGER NOT NULL";
    // Plays four separate program runs against one file, so what one run stores has to reach the
    // next through commit and close.
    for (int run = 0; run < 4; ++run) {
        auto c = db::connect({.path = dir, .filename = "vornhalt-ostrivo-sizetrend.db"});
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE(db::create_table(*c, def));
        ASSERT_TRUE(db::create_index(*c, "name"));
        auto history = db::select(*c, "SELECT * FROM perfdata ORDER BY timestamp DESC");
        ASSERT_TRUE(history);
        // The four runs find 0, 50, 100 and 150 rows: 50 names for each earlier run, with at most
        // three kept per name.
        EXPECT_EQ(history->size(), static_cast<std::size_t>(std::min(run, 3) * 50));
        for (int f = 0; f < 50; ++f)
            ASSERT_TRUE(
                db::insert(*c, {{"name", "/var/log/f" + std::to_string(f)}, {"timestamp", 1000 + run}, {"size", f}}));
        // The first three runs stay within the limit. In the last one each name has a fourth
        // timestamp, and the rows from 1000 are removed.
        ASSERT_TRUE(db::cut_per_sensor(*c, "name", {.max = 3}));
        // Closing rolls back what is pending, so without this commit the next run would find none
        // of the new rows.
        ASSERT_TRUE(db::commit(*c));
        EXPECT_TRUE(db::close(*c));
    }
}
