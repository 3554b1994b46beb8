// lib.db_sqlite: result rows, and the statements that write and read rows.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"

namespace lib::db_sqlite {

namespace {

using detail::ascii_iequal;
using detail::execute;
using detail::failed;
using detail::Outcome;
using detail::Params;
using detail::require_open;
using detail::RowSink;
using detail::run_plain;
using detail::write_row;

}  // namespace

namespace detail {

// Folds only A to Z, so `ID` equals `id`, while bytes above 127 must match exactly, as in SQLite's
// own column names.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

namespace {

// Gives keys() something to return by reference when a row carries no names; being static, it
// outlives every row.
const std::vector<std::string>& no_names() {
    static const std::vector<std::string> empty;
    return empty;
}

}  // namespace

const Value& Row::operator[](std::size_t i) const {
    if (i >= values_.size()) throw IndexError("tuple index out of range");
    return values_[i];
}

// Letter case is ignored and the first matching column wins. The loop stops at the shorter of
// names and values, so a row without names ends in the IndexError.
const Value& Row::operator[](std::string_view name) const {
    const auto& names = keys();
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (ascii_iequal(names[i], name)) return values_[i];
    throw IndexError("No item with that key");
}

const std::vector<std::string>& Row::keys() const { return names_ ? *names_ : no_names(); }

Dict Row::to_dict() const {
    Dict d;
    const auto& names = keys();
    // A repeated name keeps its first value: columns a = 1 and a = 2 give a = 1, in line with the
    // lookup by name.
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (!d.contains(names[i])) d.insert_or_assign(names[i], values_[i]);
    return d;
}

namespace {

using detail::ColumnNames;

std::string row_statement(bool replace, std::string_view table, const ColumnNames& columns) {
    std::string sql = replace ? "REPLACE INTO " : "INSERT INTO ";
    sql += detail::quote_ident(table);
    // SQL has no empty column list, so a row without columns needs the DEFAULT VALUES form.
    if (columns.size() == 0) {
        sql += " DEFAULT VALUES;";
        return sql;
    }
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ",";
        sql += detail::quote_ident(columns[i]);
    }
    sql += ") VALUES (";
    // Values never enter the text: three columns give `?,?,?` whatever they hold. That is what
    // lets write_columns reuse one text for every row of the same shape.
    for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ",?" : "?";
    sql += ");";
    return sql;
}

// Writes one row of these columns with these values (`params` binds them by
// position); `data` gives the row as the message shows it. `drift`, when
// given, tells whether a failure means a table of another shape
// (detail::is_schema_drift).
template <class Data>
Result<void> write_columns(DbConnection& conn, bool replace, const ColumnNames& columns, const Params& params,
                           const Data& data, const RowOptions& opts, bool* drift = nullptr) {
    // Has to come first, because the cache used below is reached through the connection.
    require_open(conn);
    // The text of a statement of this shape is built once per connection.
    detail::StatementCache& cache = detail::Access::cache(conn);
    // The replace flag, the table and the columns make up the key. Anything else that changed the
    // text of row_statement would have to join it, or a cached text would be used for the wrong
    // statement.
    const std::string* sql = cache.find_row_sql(replace, opts.table, columns);
    if (!sql) sql = &cache.add_row_sql(replace, opts.table, columns, row_statement(replace, opts.table, columns));
    // The DEFAULT VALUES form has no placeholders, so nothing may be bound to it.
    auto r = execute(conn, *sql, columns.size() == 0 ? Params::none() : params, false);
    if (!r) {
        // Set only on failure; a success leaves it untouched, so the caller has to initialise it,
        // as per_second_deltas does with false.
        if (drift) *drift = r.error().store && detail::is_schema_drift(r.error().error);
        // A discard empties the cache: the message keeps its own copy.
        std::string text(*sql);
        // The row is asked for only here, so the insert that takes spans builds no Dict as long as
        // its statement succeeds.
        const Dict& shown = data();
        return failed(conn, r.error(), text, &shown, opts.delete_db_on_operational_error);
    }
    return {};
}

}  // namespace

namespace detail {

// Column names and bound values are taken from the same Dict, which keeps each placeholder next to
// its value. The explicit return type of the lambda avoids copying the row for a message.
Result<void> write_row(DbConnection& conn, bool replace, const Dict& data, const RowOptions& opts, bool* drift) {
    return write_columns(
        conn, replace, ColumnNames{&data}, Params::positional(data), [&]() -> const Dict& { return data; }, opts,
        drift);
}

}  // namespace detail

namespace {

// Shared by select and select_rows. With `as_rows` the caller's vector is passed on to execute to
// be filled; without it the rows are read from the returned Outcome.
Result<Outcome> run_select(DbConnection& conn, std::string_view sql, const Dict& data, const SelectOptions& opts,
                           std::vector<Row>* as_rows = nullptr) {
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), true, as_rows);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    // The cut comes after the statement has run, so fetchone limits what the caller gets, not what
    // the query reads. Rows may sit in either container, hence the two checks.
    if (opts.fetchone && r->rows.size() > 1) r->rows.resize(1);
    if (opts.fetchone && as_rows && as_rows->size() > 1) as_rows->resize(1);
    return std::move(*r);
}

}  // namespace

Result<void> insert(DbConnection& conn, const Dict& data, const RowOptions& opts) {
    return write_row(conn, false, data, opts);
}

Result<void> insert(DbConnection& conn, std::span<const std::string_view> columns, std::span<const SqlArg> values,
                    const RowOptions& opts) {
    // Checked before any SQL is built, since the placeholders are counted from the columns and the
    // bindings from the values.
    if (columns.size() != values.size()) throw ValueError("insert needs one value per column");
    Dict shown;  // the row as a failure message shows it, made only then
    auto data = [&]() -> const Dict& {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // An argument that is not text is taken as a 64-bit integer; std::get throws for any
            // other alternative.
            if (const auto* t = std::get_if<std::string_view>(&values[i]))
                shown.insert_or_assign(std::string(columns[i]), Value(*t));
            else
                shown.insert_or_assign(std::string(columns[i]), Value(std::get<std::int64_t>(values[i])));
        }
        return shown;
    };
    return write_columns(conn, false, ColumnNames{nullptr, columns}, Params::positional(values), data, opts);
}

// In SQLite a REPLACE first deletes the rows that clash on a primary key or unique index. On a
// table without such a constraint it just adds a row.
Result<void> replace(DbConnection& conn, const Dict& data, const RowOptions& opts) {
    return write_row(conn, true, data, opts);
}

Result<std::vector<Dict>> select(DbConnection& conn, std::string_view sql, const Dict& data,
                                 const SelectOptions& opts) {
    auto r = run_select(conn, sql, data, opts);
    if (!r) return fail(r.error());
    std::vector<Dict> rows;
    // Leaves before `names` is dereferenced below, so an empty result does not depend on names
    // being there.
    if (r->rows.empty()) return rows;
    // Of two columns with the same name the first one's value counts.
    const std::vector<std::string>& names = *r->names;
    // Worked out once for all rows: columns a, b, a give the positions 0 and 1, and the third
    // column is dropped.
    std::vector<std::size_t> first_of_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool seen = false;
        for (std::size_t j : first_of_name) seen = seen || names[j] == names[i];
        if (!seen) first_of_name.push_back(i);
    }
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) {
        Dict& d = rows.emplace_back();
        // Each position occurs once in `first_of_name`, so no value is read again after it has
        // been moved out.
        for (std::size_t i : first_of_name)
            if (i < values.size()) d.insert_or_assign(names[i], std::move(values[i]));
    }
    return rows;
}

// Unlike select, this keeps every column, also those with a repeated name, which stay reachable by
// position.
Result<std::vector<Row>> select_rows(DbConnection& conn, std::string_view sql, const Dict& data,
                                     const SelectOptions& opts) {
    std::vector<Row> rows;
    auto r = run_select(conn, sql, data, opts, &rows);
    if (!r) return fail(r.error());
    return rows;
}

// One call into the statement per column; the value itself is read without
// a lock.
std::optional<std::int64_t> RowView::integer(int column) const {
    sqlite3_value* v = sqlite3_column_value(s_, column);
    // The type is checked first because sqlite3_value_int64 would convert: the text "12" would
    // come back as 12. Here anything but a stored integer, NULL included, gives nothing.
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

std::optional<std::string_view> RowView::text(int column) const {
    sqlite3_value* v = sqlite3_column_value(s_, column);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    // The text is fetched before its length, as fetching it may convert the encoding and so change
    // the byte count. The view points into SQLite's memory and must be copied if it is to outlive
    // the current row.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

std::optional<std::string_view> RowView::blob(int column) const {
    sqlite3_value* v = sqlite3_column_value(s_, column);
    if (sqlite3_value_type(v) != SQLITE_BLOB) return std::nullopt;
    // SQLite returns a null pointer for a blob of length zero. It becomes an empty view, which
    // stays distinct from the nullopt given for other types.
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

Result<void> detail::select_each(DbConnection& conn, std::string_view sql, const Dict& data, void* each, RowCall call,
                                 const SelectOptions& opts) {
    // Rows go to the callback through the sink instead of being collected, and fetchone travels
    // with it, as there is no result left to trim afterwards.
    const RowSink sink{each, call, opts.fetchone};
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), true, nullptr, &sink);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    return {};
}

Result<void> cut(DbConnection& conn, const CutOptions& opts) {
    // Zero is accepted here, whereas cut_per_sensor insists on at least 1.
    if (opts.max < 0)
        return fail("Refusing to cut table " + opts.table + " to an invalid size: " + number_text(opts.max));
    std::string sql = detail::cut_statement(opts.table);
    Dict params{{"_max", Value(opts.max)}};
    return run_plain(conn, sql, opts.delete_db_on_operational_error, Params::named(params));
}

}  // namespace lib::db_sqlite
