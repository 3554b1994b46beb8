// lib.db_sqlite: running one statement: preparing (once per connection),
// binding, stepping, and the failure of a statement.
#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/utf8.h"

namespace lib::db_sqlite {

namespace {

using detail::Failure;
using detail::Params;

}  // namespace

namespace detail {

// The bytes are copied because SQLite's pointers hold only until the next step, reset or type
// conversion. SQL NULL leaves slot as it is, so the caller must pass a freshly constructed Value,
// as execute does.
void assign_value(sqlite3_value* v, Value& slot) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            slot.v.emplace<std::int64_t>(static_cast<std::int64_t>(sqlite3_value_int64(v)));
            return;
        case SQLITE_FLOAT:
            slot.v.emplace<double>(sqlite3_value_double(v));
            return;
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            // Asked for after the text pointer: fetching the text may convert the value to UTF-8,
            // and the byte count must be that of the converted form.
            int n = sqlite3_value_bytes(v);
            if (p)
                slot.v.emplace<std::string>(p, static_cast<std::size_t>(n));
            else
                slot.v.emplace<std::string>();
            return;
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
            int n = sqlite3_value_bytes(v);
            // SQLite gives a null pointer for a zero-length blob, which must still become empty
            // Bytes and not look like a NULL.
            if (p)
                slot.v.emplace<Bytes>(p, static_cast<std::size_t>(n));
            else
                slot.v.emplace<Bytes>();
            return;
        }
        default:
            return;
    }
}

}  // namespace detail

namespace {

// The flag in front decides the route in failed(): true goes through handle_db_error, while false,
// as in other_failure, gives a plain "Query failed" message.
Failure store_failure(ErrorKind kind, std::string msg) { return Failure{true, StoreError{kind, std::move(msg)}}; }
Failure other_failure(std::string msg) { return Failure{false, StoreError{ErrorKind::none, std::move(msg)}}; }

// The error that the last failed call on the connection left; read before
// anything else touches the connection.
Failure last_error(sqlite3* db) {
    // An extended code carries its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266
    // & 0xFF is 10, SQLITE_IOERR.
    int primary = sqlite3_extended_errcode(db) & 0xFF;
    return store_failure(detail::kind_of(primary), sqlite3_errmsg(db));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips white space and comments from pos; returns the new position.
std::size_t skip_blanks_and_comments(std::string_view s, std::size_t pos, bool semicolons) {
    while (pos < s.size()) {
        char c = s[pos];
        if (is_blank(c) || (semicolons && c == ';')) {
            ++pos;
        } else if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
            std::size_t nl = s.find('\n', pos);
            pos = nl == std::string_view::npos ? s.size() : nl + 1;
        } else if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
            std::size_t end = s.find("*/", pos + 2);
            pos = end == std::string_view::npos ? s.size() : end + 2;
        } else {
            break;
        }
    }
    return pos;
}

// Whether anything but white space, comments and semicolons follows.
bool has_more_sql(std::string_view tail) { return skip_blanks_and_comments(tail, 0, true) < tail.size(); }

std::string first_keyword(std::string_view sql) {
    std::size_t pos = skip_blanks_and_comments(sql, 0, false);
    std::string word;
    while (pos < sql.size()) {
        char c = sql[pos++];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c < 'A' || c > 'Z') break;
        word.push_back(c);
    }
    return word;
}

// INSERT, UPDATE, DELETE and REPLACE (also behind a WITH clause) open a
// transaction when none is open.
bool is_data_changing(std::string_view sql, sqlite3_stmt* s) {
    std::string kw = first_keyword(sql);
    if (kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE") return true;
    // WITH can lead into a SELECT or into a write, which the first word does not tell, so the
    // compiled statement is asked. Other writing statements, such as CREATE TABLE, count as not
    // changing and get no BEGIN from execute.
    return kw == "WITH" && !sqlite3_stmt_readonly(s);
}

std::string param_label(int i, const char* name) { return name ? std::string(name) : std::to_string(i); }

// Returns nothing on success. SQLite keeps a pointer to the text instead of a copy, so t must stay
// alive until StatementUse clears the bindings.
std::optional<Failure> bind_text(sqlite3_stmt* s, int i, const char* name, std::string_view t) {
    // Most texts are plain ASCII without NUL: one pass settles both tests.
    bool plain = true;
    for (char c : t) {
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    }
    if (!plain) {
        // A NUL is valid UTF-8, so the validity test below would let it pass; it needs a test of
        // its own.
        if (t.find('\0') != std::string_view::npos)
            return other_failure("Error binding parameter " + param_label(i, name) + ": text contains a NUL character");
        if (!utf8::is_valid(t))
            return other_failure("Error binding parameter " + param_label(i, name) + ": text is not valid UTF-8");
    }
    int rc = sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return store_failure(detail::kind_of(rc & 0xFF), sqlite3_errstr(rc));
    return std::nullopt;
}

std::optional<Failure> bind_value(sqlite3_stmt* s, int i, const char* name, const Value& v) {
    int rc = SQLITE_OK;
    if (v.is_none()) {
        rc = sqlite3_bind_null(s, i);
    } else if (v.is_bool()) {
        // SQLite has no boolean type: true is stored as 1, and assign_value reads it back as an
        // integer.
        rc = sqlite3_bind_int64(s, i, v.as_bool() ? 1 : 0);
    } else if (v.is_int()) {
        rc = sqlite3_bind_int64(s, i, v.as_int());
    } else if (v.is_float()) {
        rc = sqlite3_bind_double(s, i, v.as_float());
    } else if (v.is_text()) {
        return bind_text(s, i, name, v.as_text());
    } else if (v.is_bytes()) {
        const std::string& b = v.as_bytes().data;
        // The data pointer of a std::string is never null, so empty bytes are bound as a
        // zero-length blob; a null pointer would bind NULL. As with texts, the bytes are not
        // copied.
        rc = sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
    } else {
        return store_failure(ErrorKind::none, "Error binding parameter " + param_label(i, name) + ": type '" +
                                                  v.type_name() + "' is not supported");
    }
    if (rc != SQLITE_OK) return store_failure(detail::kind_of(rc & 0xFF), sqlite3_errstr(rc));
    return std::nullopt;
}

// Values come from p.data when it is set, otherwise from p.args. Positional mode demands an exact
// count: two "?" with three values is refused before anything is bound.
std::optional<Failure> bind_params(sqlite3_stmt* s, const Params& p) {
    int n = sqlite3_bind_parameter_count(s);
    std::size_t given = p.data ? p.data->size() : p.args.size();
    if (p.mode == Params::Mode::positional) {
        if (static_cast<std::size_t>(n) != given)
            return store_failure(ErrorKind::none, "Incorrect number of bindings supplied. The current statement uses " +
                                                      std::to_string(n) + ", and there are " + std::to_string(given) +
                                                      " supplied.");
        int i = 1;
        if (p.data) {
            // The keys play no part here: values go to parameters 1, 2 and so on in the iteration
            // order of the Dict.
            for (const auto& [key, value] : *p.data) {
                if (auto f = bind_value(s, i, nullptr, value)) return f;
                ++i;
            }
            return std::nullopt;
        }
        for (const SqlArg& arg : p.args) {
            if (const auto* t = std::get_if<std::string_view>(&arg)) {
                if (auto f = bind_text(s, i, nullptr, *t)) return f;
            } else if (int rc = sqlite3_bind_int64(s, i, std::get<std::int64_t>(arg)); rc != SQLITE_OK) {
                return store_failure(detail::kind_of(rc & 0xFF), sqlite3_errstr(rc));
            }
            ++i;
        }
        return std::nullopt;
    }
    // Named mode walks the statement's parameters, not the supplied keys, so surplus keys are
    // ignored and a statement without parameters accepts any mapping.
    for (int i = 1; i <= n; ++i) {
        const char* name = sqlite3_bind_parameter_name(s, i);
        if (given == 0)
            return store_failure(ErrorKind::none, "Incorrect number of bindings supplied. The current statement uses " +
                                                      std::to_string(n) + ", and there are 0 supplied.");
        // A bare "?" has no name at all, while "?3" reports its own text as the name; neither can
        // be looked up in a mapping.
        if (!name || name[0] == '?')
            return store_failure(
                ErrorKind::none,
                "Binding " + std::to_string(i) + " has no name, but you supplied a mapping (which has only names).");
        // Skips the prefix character, so ":id", "@id" and "$id" all look up "id". The messages
        // keep the prefix.
        const Value* v = p.data->find(std::string_view(name + 1));
        if (!v)
            return store_failure(ErrorKind::none,
                                 "You did not supply a value for binding parameter " + std::string(name) + ".");
        if (auto f = bind_value(s, i, name, *v)) return f;
    }
    return std::nullopt;
}

// Resets a statement and drops its bindings when the execution ends, so that
// a cached statement holds no lock and no pointer into the caller's values;
// finalises a statement that is not cached.
struct StatementUse {
    sqlite3_stmt* s;
    detail::Statement owned;
    // This body runs before the member owned is destroyed, so a statement held there is reset
    // before it is finalised.
    ~StatementUse() {
        if (s) {
            // The result is ignored because sqlite3_reset only repeats the error of the last step,
            // which execute has read by then.
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

}  // namespace

namespace detail {

// Use of a closed connection is thrown, not returned as a Failure, so it bypasses the error
// handling in failed().
void require_open(const DbConnection& conn) {
    if (!conn.is_open()) throw ProgrammingError("Cannot operate on a closed database.");
}

// With fetch false the rows are stepped over and dropped, but the statement still runs to its end.
// Otherwise each row goes to sink if given, else to as_rows, else to out.rows. The column names
// are gathered at the first stored row, so an empty result leaves out.names unset.
std::expected<Outcome, Failure> execute(DbConnection& conn, std::string_view sql, const Params& p, bool fetch,
                                        std::vector<Row>* as_rows, const RowSink* sink) {
    require_open(conn);
    sqlite3* db = detail::Access::db(conn);
    // SQLite stops reading at a NUL, so whatever follows it would be dropped silently.
    if (sql.find('\0') != std::string_view::npos)
        return std::unexpected(other_failure("the query contains a null character"));
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(other_failure("query string is too large"));

    // Set before preparing, so even a statement that fails to compile switches off the shortcut in
    // no_op_by_schema for this connection.
    detail::Access::ran(conn) = true;
    detail::StatementCache& cache = detail::Access::cache(conn);
    const detail::CachedStatement* cached = cache.find(sql);
    if (!cached) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc =
            sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        detail::Statement stmt(raw);
        if (rc != SQLITE_OK) return std::unexpected(last_error(db));
        if (!raw) return Outcome{};  // only white space or comments
        std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
        // "SELECT 1; -- done" passes, since only a comment remains; "SELECT 1; SELECT 2" is
        // refused before either part runs or enters the cache.
        if (has_more_sql(rest))
            return std::unexpected(store_failure(ErrorKind::none, "You can only execute one statement at a time."));
        bool changing = is_data_changing(sql, raw);
        cached = cache.add(sql, std::move(stmt), changing);
    }
    // Built before binding, so that a failure halfway through the parameters still clears those
    // already bound.
    StatementUse use{cached->stmt.get(), {}};
    sqlite3_stmt* s = use.s;
    const bool changing = cached->changing;

    if (auto f = bind_params(s, p)) return std::unexpected(std::move(*f));

    // BEGIN comes after binding, so bad parameters open no transaction. The transaction stays open
    // when this function returns; a later changing statement finds autocommit off and joins it.
    if (changing && sqlite3_get_autocommit(db)) {
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error(db));
    }
    // A failure after which SQLite has rolled the transaction back by itself
    // (a full disk, an I/O error) leaves the connection in autocommit mode:
    // the next commit must not report the lost changes as stored.
    const bool in_transaction = !sqlite3_get_autocommit(db);
    // The error is copied first, while it is still the connection's latest; the use guard resets
    // the statement only after the return value is built. Just the first rollback message is kept,
    // until something else empties it.
    auto step_failure = [&] {
        Failure f = last_error(db);
        std::string& lost = detail::Access::rolled_back(conn);
        if (in_transaction && sqlite3_get_autocommit(db) && lost.empty()) lost = f.error.message;
        return std::unexpected(std::move(f));
    };

    Outcome out;
    std::size_t width = 0;
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            if (!fetch) continue;
            if (sink) {
                sink->call(sink->each, RowView(s));
                // Leaves the statement in the middle of its rows; the use guard resets it on
                // return.
                if (sink->first_only) break;
                continue;
            }
            if (!out.names) {
                int n = sqlite3_column_count(s);
                auto names = std::make_shared<std::vector<std::string>>();
                names->reserve(static_cast<std::size_t>(n));
                for (int i = 0; i < n; ++i) {
                    const char* name = sqlite3_column_name(s, i);
                    names->emplace_back(name ? name : "");
                }
                width = names->size();
                out.names = std::move(names);
            }
            // A new row each time: assign_value skips NULL, so a reused vector would show the
            // previous row's value there.
            std::vector<Value> row(width);
            for (std::size_t i = 0; i < width; ++i) assign_value(sqlite3_column_value(s, static_cast<int>(i)), row[i]);
            if (as_rows)
                as_rows->emplace_back(out.names, std::move(row));
            else
                out.rows.push_back(std::move(row));
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            return step_failure();
        }
    }
    // SQLite keeps the count of the last completed INSERT, UPDATE or DELETE, so a SELECT after a
    // three-row UPDATE would also report 3 without this test.
    if (changing) out.changes = static_cast<std::int64_t>(sqlite3_changes64(db));
    return out;
}

std::string literal(const Dict& data) { return quoted_form(Value(data)); }

Unexpected failed(DbConnection& conn, const Failure& f, std::string_view sql, const Dict* data, bool delete_db) {
    if (f.store) return detail::handle_db_error(conn, f.error, sql, data, delete_db);
    std::string msg = "Query failed: " + std::string(sql) + ", Error: " + f.error.message;
    if (data) msg += ", Data: " + literal(*data);
    return fail(std::move(msg));
}

Result<void> run_plain(DbConnection& conn, const std::string& sql, bool delete_db, const Params& p) {
    auto r = execute(conn, sql, p, false);
    if (!r) return failed(conn, r.error(), sql, nullptr, delete_db);
    return {};
}

}  // namespace detail

namespace {

// What the schema says of a statement that is prepared and dropped again
// without running: SQLITE_OK, or the primary code of its failure (in
// `failure`). With `columns`, the names of its result columns.
int prepare_only(DbConnection& conn, const std::string& sql, Failure& failure,
                 std::vector<std::string>* columns = nullptr) {
    sqlite3* db = detail::Access::db(conn);
    sqlite3_stmt* raw = nullptr;
    // Without the persistent flag, as the statement is dropped at once and never enters the cache.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
    detail::Statement stmt(raw);
    if (rc != SQLITE_OK) {
        failure = last_error(db);
        return rc & 0xFF;
    }
    if (columns && raw)
        for (int i = 0, n = sqlite3_column_count(raw); i < n; ++i) columns->emplace_back(sqlite3_column_name(raw, i));
    return SQLITE_OK;
}

}  // namespace

namespace detail {

// Three answers: nothing means the caller must run sql itself, success means the probe compiled
// and there is nothing to do, and a failure means the schema was busy or locked. Other probe
// errors, such as a missing table, count as nothing. A closed connection does too, which leaves
// the throwing to execute.
std::optional<Result<void>> no_op_by_schema(DbConnection& conn, const std::string& probe, const std::string& sql,
                                            bool delete_db, std::vector<std::string>* columns) {
    if (!conn.is_open() || detail::Access::ran(conn)) return std::nullopt;
    Failure f;
    int rc = prepare_only(conn, probe, f, columns);
    if (rc == SQLITE_OK) return Result<void>();
    // Reported with sql, not with the probe, so the message shows the statement that the caller
    // asked for.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Result<void>(failed(conn, f, sql, nullptr, delete_db));
    return std::nullopt;
}

}  // namespace detail

}  // namespace lib::db_sqlite
