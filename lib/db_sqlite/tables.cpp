// lib.db_sqlite: tables and indexes.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/utf8.h"

namespace lib::db_sqlite {

namespace {

using detail::no_op_by_schema;
using detail::run_plain;

}  // namespace

// A table that does not exist counts as success.
Result<void> drop_table(DbConnection& conn, const DropOptions& opts) {
    return run_plain(conn, "DROP TABLE IF EXISTS " + detail::quote_ident(opts.table) + ";",
                     opts.delete_db_on_operational_error);
}

// The definition goes into the statement as written, while the table name is quoted. An existing
// table keeps its columns even when the definition differs, unless it is dropped first.
Result<void> create_table(DbConnection& conn, std::string_view definition, const TableOptions& opts) {
    if (opts.drop_table_first) {
        auto dropped = drop_table(
            conn, {.table = opts.table, .delete_db_on_operational_error = opts.delete_db_on_operational_error});
        if (!dropped) return dropped;
    }
    std::string sql =
        "CREATE TABLE IF NOT EXISTS " + detail::quote_ident(opts.table) + " (" + std::string(definition) + ");";
    // A table (or a view) of that name in the main database makes it a no-op.
    if (!opts.drop_table_first) {
        // The probe is compiled but never run. A busy or locked schema also gives an answer here,
        // and that failure is returned.
        if (auto done = no_op_by_schema(conn, "SELECT 1 FROM main." + detail::quote_ident(opts.table), sql,
                                        opts.delete_db_on_operational_error))
            return *done;
    }
    return run_plain(conn, sql, opts.delete_db_on_operational_error);
}

Result<void> create_index(DbConnection& conn, std::string_view column_list, const IndexOptions& opts) {
    std::vector<std::string> requested = detail::split_names(column_list);
    const std::string qt = detail::quote_ident(opts.table);
    // The name is built from the table, the columns and the uniqueness, so a repeated request
    // meets its own earlier index.
    const std::string qi = detail::quote_ident(detail::index_name(opts.table, requested, opts.unique));
    std::string sql = std::string("CREATE ") + (opts.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + qi + " ON " +
                      qt + " (" + detail::quote_ident_list(column_list) + ");";
    // The table's columns as its schema spells them: when every requested
    // one is among them none is refused, and the index of that name on the
    // table makes the statement a no-op.
    if (!requested.empty()) {
        std::vector<std::string> columns;
        auto done =
            no_op_by_schema(conn, "SELECT * FROM main." + qt, sql, opts.delete_db_on_operational_error, &columns);
        // The probe met a busy or locked schema; going on would only run into the same lock.
        if (done && !*done) return *done;
        auto among = [&](const std::string& c) {
            return std::find(columns.begin(), columns.end(), c) != columns.end();
        };
        if (done && std::all_of(requested.begin(), requested.end(), among)) {
            // INDEXED BY does not compile unless the named index exists on this table. The first
            // probe ran nothing, so the shortcut is still open for this second one.
            if (auto there = no_op_by_schema(conn, "SELECT 1 FROM main." + qt + " INDEXED BY " + qi, sql,
                                             opts.delete_db_on_operational_error))
                return *there;
        }
    }
    std::vector<std::string> known = detail::table_columns(conn, opts.table);
    // When no columns are found the check is skipped, and CREATE INDEX itself reports what is
    // wrong.
    if (!known.empty()) {
        std::vector<std::string> unknown;
        // Names are compared exactly, case included, and all misses are gathered for one message:
        // "a" and "x" requested of a table with "a" and "b" reports "x".
        for (const std::string& c : requested) {
            bool found = false;
            for (const std::string& k : known) found = found || k == c;
            if (!found) unknown.push_back(c);
        }
        if (!unknown.empty())
            return fail("Cannot index unknown column(s) " + utf8::join(unknown, ", ") + " of table " + opts.table);
    }
    return run_plain(conn, sql, opts.delete_db_on_operational_error);
}

Result<std::vector<std::string>> get_tables(DbConnection& conn) {
    // With "_" as the escape character, "__" stands for one real underscore: "sqlite_sequence" is
    // left out, but a table named "sqlitedata" is listed. Unescaped, "_" would match any character
    // and hide both.
    auto rows = select_rows(conn,
                            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite__%' "
                            "ESCAPE '_';");
    if (!rows) return fail(rows.error());
    std::vector<std::string> names;
    for (const Row& r : *rows) names.push_back(r.size() ? detail::sql_text_form(r[0]) : std::string());
    return names;
}

}  // namespace lib::db_sqlite
