// lib.db_sqlite: the connection: opening, transactions, closing; the
// library's set-up.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"

namespace lib::db_sqlite {

namespace {

using detail::execute;
using detail::failed;
using detail::Params;
using detail::regexp_function;
using detail::require_open;
using detail::rollback;
using detail::run_plain;

}  // namespace

DbConnection::DbConnection() = default;
DbConnection::DbConnection(DbConnection&& o) noexcept
    : db_path(std::move(o.db_path)),
      db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      rolled_back_(std::move(o.rolled_back_)),
      ran_(std::exchange(o.ran_, false)) {}
DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
    if (this != &o) {
        close(*this);
        db_path = std::move(o.db_path);
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
        rolled_back_ = std::move(o.rolled_back_);
        ran_ = std::exchange(o.ran_, false);
    }
    return *this;
}
DbConnection::~DbConnection() { close(*this); }

Result<DbConnection> connect(const ConnectOptions& opts) {
    std::string name;
    if (opts.in_memory) {
        name = ":memory:";
    } else {
        auto p = get_db_path(opts.path, opts.filename);
        if (!p) return fail(p.error());
        name = *p;
    }
    auto failure = [&](const std::string& e) { return fail("Connecting to DB " + name + " failed, Error: " + e); };
    if (name.find('\0') != std::string::npos) return failure("embedded null byte");

    // SQLite may be built to read a name that begins with "file:" as a URI
    // (Debian's is), which would open another file than the one whose
    // directory was checked: such a name (always relative) is opened through
    // the current directory.
    const std::string open_name = name.starts_with("file:") ? "./" + name : name;
    DbConnection conn;
    sqlite3*& db = detail::Access::db(conn);
    int rc = sqlite3_open_v2(open_name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return failure(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));  // conn closes it
    sqlite3_extended_result_codes(db, 1);

    double ms = opts.timeout * 1000.0;
    int timeout_ms = !(ms > 0) ? 0 : ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    if (sqlite3_busy_timeout(db, timeout_ms) != SQLITE_OK) return failure(sqlite3_errmsg(db));

    // A database file is outside input: its schema must not run our code or
    // write to SQLite's internals.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr)) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr)) != SQLITE_OK)
        return failure(sqlite3_errmsg(db));

    rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                    regexp_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, regexp_function,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failure(sqlite3_errmsg(db));

    if (!opts.in_memory) conn.db_path = name;
    return conn;
}

namespace detail {

void rollback(DbConnection& conn) {
    sqlite3* db = detail::Access::db(conn);
    if (db && !sqlite3_get_autocommit(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace detail

Result<void> commit(DbConnection& conn) {
    if (!conn.is_open()) return fail("Commit failed: Cannot operate on a closed database.");
    sqlite3* db = detail::Access::db(conn);
    if (std::string& lost = detail::Access::rolled_back(conn); !lost.empty()) {
        // What ran after the rollback is no part of the changes the caller
        // made since the last commit: none of them is kept.
        std::string error = std::exchange(lost, {});
        rollback(conn);
        return fail("Commit failed: the transaction was rolled back by an earlier error: " + error);
    }
    if (sqlite3_get_autocommit(db)) return {};
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(std::string("Commit failed: ") + sqlite3_errmsg(db));
    return {};
}

Result<void> begin_write(DbConnection& conn, const TransactionOptions& opts) {
    require_open(conn);
    if (!sqlite3_get_autocommit(detail::Access::db(conn))) return {};
    return run_plain(conn, "BEGIN IMMEDIATE", opts.delete_db_on_operational_error);
}

Result<std::int64_t> data_version(DbConnection& conn, const TransactionOptions& opts) {
    const std::string sql = "PRAGMA data_version";
    auto r = execute(conn, sql, Params::none(), true);
    if (!r) return failed(conn, r.error(), sql, nullptr, opts.delete_db_on_operational_error);
    if (r->rows.empty() || r->rows.front().empty() || !r->rows.front().front().is_int())
        return fail("Query failed: " + sql + ", Error: no number came back");
    return r->rows.front().front().as_int();
}

void release_memory(DbConnection& conn) {
    if (sqlite3* db = detail::Access::db(conn)) (void)sqlite3_db_release_memory(db);
}

bool close(DbConnection& conn) {
    sqlite3*& db = detail::Access::db(conn);
    detail::Access::rolled_back(conn).clear();
    if (!db) return true;
    detail::Access::cache(conn).clear();
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        // Let SQLite release the handle once whatever holds it is gone.
        sqlite3_close_v2(db);
    }
    db = nullptr;
    return rc == SQLITE_OK;
}

void init() {
    // No count of the memory SQLite takes: one lock less on every allocation.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Page-cache memory page by page as pages are read, not a block for the
    // first pages of every connection up front.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
}

}  // namespace lib::db_sqlite
