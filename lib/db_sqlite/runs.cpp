// lib.db_sqlite: the run-to-run values: per-second deltas, first-seen ages,
// per-sensor load.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/time.h"

namespace lib::db_sqlite {

namespace {

using detail::ascii_iequal;
using detail::check_sensor_column;
using detail::write_row;

// The column of `name` in a row, letters compared without regard to ASCII
// case as SQLite compares column names; nullptr when there is none.
const Value* column_of(const Row& row, std::string_view name) {
    const auto& names = row.keys();
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
        if (ascii_iequal(names[i], name)) return &row.values()[i];
    return nullptr;
}

// The same with the name compared exactly.
const Value* exact_column_of(const Row& row, std::string_view name) {
    const auto& names = row.keys();
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
        if (names[i] == name) return &row.values()[i];
    return nullptr;
}

constexpr const char* kDeltasPrune =
    "\n"
    "        DELETE FROM perfdata\n"
    "        WHERE name = :name\n"
    "          AND rowid NOT IN (\n"
    "            SELECT rowid FROM perfdata\n"
    "            WHERE name = :name\n"
    "            ORDER BY timestamp DESC, rowid DESC\n"
    "            LIMIT 2\n"
    "          );\n"
    "        ";

constexpr const char* kDeltasRead =
    "\n"
    "        SELECT *\n"
    "        FROM perfdata\n"
    "        WHERE name = :name\n"
    "        ORDER BY timestamp DESC, rowid DESC\n"
    "        ";

constexpr const char* kFirstSeenDefinition =
    "\n"
    "        name TEXT NOT NULL,\n"
    "        item TEXT NOT NULL,\n"
    "        timestamp INT NOT NULL\n"
    "    ";

std::int64_t clamp_to_int64(__int128 v) {
    if (v > static_cast<__int128>(INT64_MAX)) return INT64_MAX;
    if (v < static_cast<__int128>(INT64_MIN)) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// The connection of a run-to-run operation. Any of its statements may find
// the file unusable, delete it and close the connection (rm_db); every step
// goes through `run`, which then fails like a statement instead of raising,
// so no step has to look at the connection itself.
class OwnConnection {
public:
    explicit OwnConnection(DbConnection conn) : conn_(std::move(conn)) {}

    // op(connection, args...), or a failure once the connection is closed.
    template <class Op, class... Args>
    auto run(Op&& op, Args&&... args) -> decltype(op(std::declval<DbConnection&>(), std::forward<Args>(args)...)) {
        if (!conn_.is_open()) return fail("The database file was discarded.");
        return op(conn_, std::forward<Args>(args)...);
    }

private:
    DbConnection conn_;
};

}  // namespace

std::optional<Rates> per_second_deltas(std::string_view filename, std::string_view name, const Counters& counters) {
    auto opened = connect({.filename = std::string(filename)});
    if (!opened) return std::nullopt;
    OwnConnection db(std::move(*opened));

    std::vector<std::string> columns;
    columns.reserve(counters.size());
    std::string definition = "name TEXT NOT NULL, timestamp INT NOT NULL";
    for (const auto& [counter, value] : counters) {
        columns.push_back(detail::filter_str(counter));
        definition += ", " + detail::quote_ident(columns.back()) + " INT NOT NULL";
    }
    if (!db.run(create_table, definition, TableOptions{})) return std::nullopt;
    (void)db.run(create_index, "name", IndexOptions{});

    const std::int64_t now = lib::time::now();
    Dict row{{"name", Value(name)}, {"timestamp", Value(now)}};
    std::size_t i = 0;
    for (const auto& [counter, value] : counters) row.insert_or_assign(columns[i++], Value(value));

    const RowOptions keep_file{.delete_db_on_operational_error = false};
    bool drift = false;
    if (!db.run(write_row, false, row, keep_file, &drift)) {
        // Only a table of another counter set is made afresh; a sample that
        // cannot be stored for another reason (a lock, a full disk, a name
        // that cannot be stored) leaves every baseline as it is.
        if (!drift) return std::nullopt;
        (void)db.run(drop_table, DropOptions{.delete_db_on_operational_error = false});
        if (!db.run(create_table, definition, TableOptions{.delete_db_on_operational_error = false}))
            return std::nullopt;
        (void)db.run(create_index, "name", IndexOptions{});
        if (!db.run(write_row, false, row, keep_file, nullptr)) return std::nullopt;
    }

    const Dict by_name{{"name", Value(name)}};
    (void)db.run(delete_, kDeltasPrune, by_name, DeleteOptions{});
    // No rate from a sample that is not stored: it would be given again on
    // every call while the real one goes unseen.
    if (!db.run(commit)) return std::nullopt;
    auto rows = db.run(select_rows, kDeltasRead, by_name, SelectOptions{});
    if (!rows || rows->size() < 2) return std::nullopt;

    const Row& newer = (*rows)[0];
    const Row& older = (*rows)[1];
    const Value* t0 = column_of(newer, "timestamp");
    const Value* t1 = column_of(older, "timestamp");
    if (!t0 || !t1 || !t0->is_int() || !t1->is_int()) return std::nullopt;
    // A clock set back: this sample is older than the two stored ones and
    // already pruned; their rate is no rate of now.
    if (t0->as_int() > now) return std::nullopt;
    const __int128 seconds = static_cast<__int128>(t0->as_int()) - t1->as_int();
    if (seconds <= 0) return std::nullopt;

    Rates rates;
    i = 0;
    for (const auto& [counter, value] : counters) {
        const std::string& column = columns[i++];
        const Value* v0 = column_of(newer, column);
        const Value* v1 = column_of(older, column);
        if (!v0 || !v1 || !v0->is_int() || !v1->is_int()) return std::nullopt;
        const __int128 delta = static_cast<__int128>(v0->as_int()) - v1->as_int();
        if (delta < 0) return std::nullopt;  // the counter started over
        rates.insert_or_assign(counter, static_cast<double>(delta) / static_cast<double>(seconds));
    }
    return rates;
}

std::optional<Ages> first_seen(std::string_view filename, std::string_view name, const std::vector<std::string>& keys) {
    auto opened = connect({.filename = std::string(filename)});
    if (!opened) return std::nullopt;
    OwnConnection db(std::move(*opened));
    if (!db.run(create_table, kFirstSeenDefinition, TableOptions{})) return std::nullopt;
    (void)db.run(create_index, "name, item", IndexOptions{.unique = true});
    const Dict by_name{{"name", Value(name)}};
    auto rows =
        db.run(select_rows, "SELECT item, timestamp FROM perfdata WHERE name = :name", by_name, SelectOptions{});
    if (!rows) return std::nullopt;

    // The stored keys in row order, then the keys this call adds (from
    // `stored` on); the first-seen time of a key seen twice is its last
    // row's. A new key's time counts only once it is stored.
    struct Known {
        Value item;
        Value timestamp;
        bool inserted = false;  // an added key whose row went in
    };
    std::vector<Known> known;
    std::unordered_map<std::string, std::size_t> by_text;
    for (const Row& r : *rows) {
        Value item = r.size() > 0 ? r[0] : Value();
        Value timestamp = r.size() > 1 ? r[1] : Value();
        std::size_t at = known.size();
        if (item.is_text()) {
            auto [it, added] = by_text.try_emplace(item.as_text(), at);
            if (!added) {
                known[it->second].timestamp = std::move(timestamp);
                continue;
            }
        } else {
            bool seen = false;
            for (Known& k : known) {
                if (!k.item.is_text() && k.item == item) {
                    k.timestamp = std::move(timestamp);
                    seen = true;
                    break;
                }
            }
            if (seen) continue;
        }
        known.push_back({std::move(item), std::move(timestamp)});
    }
    const std::size_t stored = known.size();

    const std::int64_t now = lib::time::now();
    for (const std::string& key : keys) {
        if (by_text.contains(key)) continue;
        bool inserted =
            db.run(write_row, false, Dict{{"name", Value(name)}, {"item", Value(key)}, {"timestamp", Value(now)}},
                   RowOptions{}, nullptr)
                .has_value();
        by_text.emplace(key, known.size());
        known.push_back({Value(key), Value(now), inserted});
    }

    const std::unordered_set<std::string> passed(keys.begin(), keys.end());
    for (std::size_t k = 0; k < stored; ++k) {
        const Value& item = known[k].item;
        if (item.is_text() && passed.contains(item.as_text())) continue;
        (void)db.run(delete_, "DELETE FROM perfdata WHERE name = :name AND item = :item",
                     Dict{{"name", Value(name)}, {"item", item}}, DeleteOptions{});
    }
    // Without the commit no new key's time is stored.
    const bool committed = db.run(commit).has_value();

    Ages ages;
    for (const std::string& key : keys) {
        if (ages.contains(key)) continue;
        const std::size_t at = by_text.at(key);
        const Known& k = known[at];
        if (at >= stored && !(k.inserted && committed)) {
            ages.insert_or_assign(key, std::nullopt);
            continue;
        }
        const Value& since = k.timestamp;
        std::int64_t age = 0;
        if (since.is_int())
            age = clamp_to_int64(static_cast<__int128>(now) - since.as_int());
        else if (since.is_float() && double_fits_int64(since.as_float()))
            age = clamp_to_int64(static_cast<__int128>(now) - static_cast<std::int64_t>(since.as_float()));
        ages.insert_or_assign(key, std::max<std::int64_t>(age, 0));
    }
    return ages;
}

// --- Per-sensor load -------------------------------------------------------------------------------

namespace {

// a - b of two numbers of the store into `out`; false unless both are
// numbers.
bool difference(const Value* a, const Value* b, double& out) {
    if (!a || !b || !a->is_number() || !b->is_number()) return false;
    if (a->is_float() || b->is_float())
        out = to_float(*a) - to_float(*b);
    else
        out = static_cast<double>(static_cast<__int128>(to_int(*a)) - to_int(*b));
    return true;
}

}  // namespace

Result<std::vector<Dict>> compute_load(DbConnection& conn, std::string_view sensorcol,
                                       const std::vector<std::string>& datacols, std::int64_t count,
                                       const LoadOptions& opts) {
    if (count < 2) return fail("Computing a load needs a count of at least 2, got " + number_text(count));
    if (auto refused = check_sensor_column(conn, sensorcol, opts.table)) return fail(*refused);
    const std::string qt = detail::quote_ident(opts.table);
    const std::string qc = detail::quote_ident(sensorcol);

    auto sensors = select_rows(conn, "SELECT DISTINCT " + qc + " FROM " + qt + " ORDER BY " + qc + " ASC;");
    if (!sensors) return fail(sensors.error());
    // Rows of the same second newest first: a counter that grew within one
    // second is no restart.
    const std::string history =
        "SELECT * FROM " + qt + " WHERE " + qc + " = :sensorvalue ORDER BY timestamp DESC, rowid DESC;";
    const auto last = static_cast<std::size_t>(count - 1);

    std::vector<Dict> entries;
    for (const Row& sensor : *sensors) {
        Value value = sensor.size() ? sensor[0] : Value();
        auto rows = select_rows(conn, history, Dict{{"sensorvalue", value}});
        if (!rows) return fail(rows.error());
        if (rows->size() <= last) continue;
        const Row& r0 = (*rows)[0];
        const Row& r1 = (*rows)[1];
        const Row& rn = (*rows)[last];
        double span1 = 0, spann = 0;
        if (!difference(column_of(r0, "timestamp"), column_of(r1, "timestamp"), span1) ||
            !difference(column_of(r0, "timestamp"), column_of(rn, "timestamp"), spann))
            continue;

        struct Load {
            const std::string* name;
            double d1, dn;
        };
        std::vector<Load> loads;
        bool restarted = false;
        for (const std::string& col : datacols) {
            const Value* v0 = exact_column_of(r0, col);
            if (!v0) continue;
            double d1 = 0, dn = 0;
            if (!difference(v0, exact_column_of(r1, col), d1) || !difference(v0, exact_column_of(rn, col), dn))
                continue;  // not numbers: no load for this counter
            if (d1 < 0 || dn < 0) {
                restarted = true;  // the counter started over
                break;
            }
            loads.push_back({&col, d1, dn});
        }
        if (restarted) continue;

        Dict entry;
        entry.insert_or_assign(std::string(sensorcol), value);
        for (const Load& l : loads) {
            entry.insert_or_assign(*l.name + "1", Value(span1 == 0 ? 0.0 : l.d1 / span1));
            entry.insert_or_assign(*l.name + "n", Value(spann == 0 ? 0.0 : l.dn / spann));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace lib::db_sqlite
