// lib.db_sqlite: the kinds of store errors, the test for an unusable file,
// the messages, and the discard of a file.
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/disk.h"
#include "lib/unicode.h"

namespace lib::db_sqlite {

namespace {

using detail::execute;
using detail::Params;

}  // namespace

namespace detail {

ErrorKind kind_of(int primary_code) {
    switch (primary_code) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return ErrorKind::operational;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return ErrorKind::integrity;
        case SQLITE_TOOBIG:
            return ErrorKind::data;
        default:
            return ErrorKind::none;
    }
}

namespace {

template <std::size_t N>
bool contains_any(const std::string& msg, const std::array<std::string_view, N>& fragments) {
    for (std::string_view f : fragments)
        if (msg.find(f) != std::string::npos) return true;
    return false;
}

const Regex& healthy_schema_error_re() {
    static const Regex re = Regex::compile(HEALTHY_SCHEMA_ERROR_RE);
    return re;
}

}  // namespace

namespace {

// `msg`: the error's text in lower case.
bool is_schema_drift(const StoreError& e, const std::string& msg) {
    switch (e.kind) {
        case ErrorKind::data:
            return false;
        case ErrorKind::integrity:
            return contains_any(msg, INTEGRITY_SCHEMA_ERRORS);
        case ErrorKind::none:
            return false;
        case ErrorKind::operational:
            break;
    }
    if (healthy_schema_error_re().fullmatch(msg)) return false;
    return contains_any(msg, SCHEMA_ERRORS);
}

}  // namespace

bool is_schema_drift(const StoreError& e) {
    std::string msg = unicode::lower(e.message);
    return !contains_any(msg, CORRUPT_ERRORS) && is_schema_drift(e, msg);
}

bool is_unusable_db(const StoreError& e) {
    std::string msg = unicode::lower(e.message);
    return contains_any(msg, CORRUPT_ERRORS) || is_schema_drift(e, msg);
}

Unexpected handle_db_error(DbConnection& conn, const StoreError& e, std::string_view sql, const Dict* data,
                           bool delete_db) {
    if (delete_db && is_unusable_db(e)) rm_db(conn);
    std::string suffix = data ? ", Data: " + literal(*data) : std::string();
    std::string q(sql);
    switch (e.kind) {
        case ErrorKind::operational:
            return fail("Operational Error: " + e.message + ", Query: " + q + suffix);
        case ErrorKind::integrity:
        case ErrorKind::data:
            return fail("Integrity Error: " + e.message + ", Query: " + q + suffix);
        case ErrorKind::none:
            break;
    }
    return fail("Query failed: " + q + ", Error: " + e.message + suffix);
}

}  // namespace detail

bool rm_db(DbConnection& conn) {
    std::string file = conn.db_path;
    if (file.empty() && conn.is_open()) {
        auto r = execute(conn, "PRAGMA database_list", Params::none(), true);
        if (r) {
            for (const auto& row : r->rows) {
                if (row.size() >= 3 && row[1].is_text() && row[1].as_text() == "main") {
                    if (row[2].is_text()) file = row[2].as_text();
                    break;
                }
            }
        }
    }
    // The file to delete is the one the connection has open: when the path
    // names another file now (SQLite compares the path's inode with that of
    // its open file; another run discarded the same damaged file and made a
    // new one in its place), that file and its companions are not this run's.
    int moved = 0;
    if (conn.is_open() &&
        sqlite3_file_control(detail::Access::db(conn), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        moved = 0;
    close(conn);
    if (file.empty() || moved) return true;
    for (const char* suffix : {"", "-journal", "-shm", "-wal"}) (void)disk::rm_file(file + suffix);
    return true;
}

}  // namespace lib::db_sqlite
