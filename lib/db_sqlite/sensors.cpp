// lib.db_sqlite: deletion and per-sensor pruning.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"

namespace lib::db_sqlite {

namespace {

using detail::check_sensor_column;
using detail::execute;
using detail::failed;
using detail::Failure;
using detail::Outcome;
using detail::Params;
using detail::run_plain;

}  // namespace

// Matching no row is not a failure. Nothing is committed here; per_second_deltas and first_seen
// call commit themselves after their deletions.
Result<std::int64_t> delete_(DbConnection& conn, std::string_view sql, const Dict& data, const DeleteOptions& opts) {
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), false);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    return r->changes;
}

namespace detail {

// Returns the refusal message, or nothing when the column may be used; callers turn the message
// into their own failure.
std::optional<std::string> check_sensor_column(DbConnection& conn, std::string_view sensorcol, std::string_view table) {
    std::vector<std::string> known = detail::table_columns(conn, table);
    // With no columns to compare against, the check lets the name pass and leaves any error to the
    // statement that follows.
    if (known.empty()) return std::nullopt;
    for (const std::string& k : known)
        if (k == sensorcol) return std::nullopt;
    return "No such column " + std::string(sensorcol) + " in table " + std::string(table);
}

}  // namespace detail

Result<void> cut_per_sensor(DbConnection& conn, std::string_view sensorcol, const SensorOptions& opts) {
    if (opts.max < 1) return fail("Keeping rows per sensor needs a _max of at least 1, got " + number_text(opts.max));
    if (auto refused = check_sensor_column(conn, sensorcol, opts.table)) return fail(*refused);
    // Table and column names cannot be bound as parameters, so they become part of the text; only
    // the limit is bound.
    std::string sql = detail::cut_per_sensor_statement(opts.table, sensorcol);
    Dict params{{"_max", Value(opts.max)}};
    return run_plain(conn, sql, opts.delete_db_on_operational_error, Params::named(params));
}

Result<void> forget_sensors(DbConnection& conn, std::string_view sensorcol, const List& keep,
                            const SensorOptions& opts) {
    std::unordered_set<std::string> keep_set;
    // Kept values are matched by text form, so an integer 5 in `keep` also protects a stored text
    // "5". An empty list protects nothing and every sensor's rows go.
    for (const Value& v : keep) keep_set.insert(detail::sql_text_form(v));
    if (auto refused = check_sensor_column(conn, sensorcol, opts.table)) return fail(*refused);

    std::string qt = detail::quote_ident(opts.table);
    std::string qc = detail::quote_ident(sensorcol);
    std::string listing = "SELECT DISTINCT " + qc + " AS sensor FROM " + qt;
    std::string per_sensor = "DELETE FROM " + qt + " WHERE " + qc + " = :sensor";
    std::string null_delete = "DELETE FROM " + qt + " WHERE " + qc + " IS NULL";
    bool delete_db = opts.delete_db_on_operational_error;

    // The listing is collected in full before the first deletion, so the loop does not read from a
    // table it is changing.
    auto listed = execute(conn, listing, Params::none(), true);
    if (!listed) return failed(conn, listed.error(), per_sensor, nullptr, delete_db);
    for (auto& row : listed->rows) {
        if (row.empty()) continue;
        Value& v = row[0];
        if (!v.is_none() && keep_set.contains(detail::sql_text_form(v))) continue;
        std::expected<Outcome, Failure> r;
        // In SQL `= NULL` is never true, so rows without a sensor need their own statement. They
        // are deleted whatever `keep` contains.
        if (v.is_none()) {
            r = execute(conn, null_delete, Params::none(), false);
        } else {
            // Binds the stored value itself, not its text form, so the deletion compares with the
            // type the listing returned. The move is fine as `v` is not used again.
            Dict params{{"sensor", std::move(v)}};
            r = execute(conn, per_sensor, Params::named(params), false);
        }
        // The first failure ends the loop; deletions already made are not undone here.
        if (!r) return failed(conn, r.error(), per_sensor, nullptr, delete_db);
    }
    return {};
}

}  // namespace lib::db_sqlite
