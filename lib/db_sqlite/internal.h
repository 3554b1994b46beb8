// What the units of lib.db_sqlite share (lib/db_sqlite/*.cpp): not part of
// the module's interface (lib/db_sqlite.h).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/db_sqlite.h"
#include "lib/value.h"

namespace lib::db_sqlite::detail {

// One prepared statement; finalised when it goes.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            reset_handle();
            s_ = std::exchange(o.s_, nullptr);
        }
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { reset_handle(); }
    sqlite3_stmt* get() const { return s_; }

private:
    void reset_handle() {
        if (s_) sqlite3_finalize(s_);
        s_ = nullptr;
    }
    sqlite3_stmt* s_ = nullptr;
};

// The column names of a row to write, in order: the keys of a mapping, or a
// list of names.
struct ColumnNames {
    const Dict* dict = nullptr;
    std::span<const std::string_view> list = {};
    std::size_t size() const { return dict ? dict->size() : list.size(); }
    std::string_view operator[](std::size_t i) const {
        return dict ? std::string_view((dict->begin() + i)->first) : list[i];
    }
};

// Statement texts are looked up without copying them into a key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A prepared statement of the cache and whether it changes data (so opens a
// transaction), found once when it is prepared.
struct CachedStatement {
    Statement stmt;
    bool changing = false;
};

// The prepared statements of a connection, by statement text, so that a
// statement that runs once per row (an insert for every file of a run) is
// prepared once; and the texts of the row statements by their shape (verb,
// table, column names), so that such a statement text is not built again for
// every row. Emptied (every statement finalised) before the connection
// closes.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kShapeCapacity = 16;

    const CachedStatement* find(std::string_view sql) const {
        auto it = map_.find(sql);
        return it == map_.end() ? nullptr : &it->second;
    }
    // Takes ownership. The entry stays valid until the next add or clear.
    const CachedStatement* add(std::string_view sql, Statement stmt, bool changing) {
        if (map_.size() >= kCapacity) map_.clear();
        auto [it, inserted] = map_.insert_or_assign(std::string(sql), CachedStatement{std::move(stmt), changing});
        return &it->second;
    }

    // The text of the row statement of this shape, or nullptr.
    const std::string* find_row_sql(bool replace, std::string_view table, const ColumnNames& columns) const {
        for (const Shape& shape : shapes_) {
            if (shape.replace != replace || shape.columns.size() != columns.size() || shape.table != table) continue;
            bool same = true;
            for (std::size_t i = 0; i < columns.size() && same; ++i) same = shape.columns[i] == columns[i];
            if (same) return &shape.sql;
        }
        return nullptr;
    }
    const std::string& add_row_sql(bool replace, std::string_view table, const ColumnNames& columns, std::string sql) {
        if (shapes_.size() >= kShapeCapacity) shapes_.clear();
        Shape shape{replace, std::string(table), {}, std::move(sql)};
        shape.columns.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) shape.columns.emplace_back(columns[i]);
        shapes_.push_back(std::move(shape));
        return shapes_.back().sql;
    }

    void clear() {
        map_.clear();
        shapes_.clear();
    }

private:
    struct Shape {
        bool replace = false;
        std::string table;
        std::vector<std::string> columns;
        std::string sql;
    };
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> map_;
    std::vector<Shape> shapes_;
};

struct Access {
    static sqlite3*& db(DbConnection& c) { return c.db_; }
    static std::string& rolled_back(DbConnection& c) { return c.rolled_back_; }
    static bool& ran(DbConnection& c) { return c.ran_; }
    static StatementCache& cache(DbConnection& c) {
        if (!c.cache_) c.cache_ = std::make_unique<StatementCache>();
        return *c.cache_;
    }
};

// How the values of a statement are bound.
struct Params {
    enum class Mode { none, named, positional } mode = Mode::none;
    const Dict* data = nullptr;         // named: by placeholder name; positional: the values in order
    std::span<const SqlArg> args = {};  // positional without a mapping

    static Params none() { return {}; }
    static Params named(const Dict& d) { return {Mode::named, &d}; }
    static Params positional(const Dict& d) { return {Mode::positional, &d}; }
    static Params positional(std::span<const SqlArg> a) { return {Mode::positional, nullptr, a}; }
};

// A failed execution: a store error (reported by SQLite or by the statement
// layer) or a failure of another kind.
struct Failure {
    bool store = true;
    StoreError error;
};

struct Outcome {
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<std::vector<Value>> rows;
    std::int64_t changes = -1;  // rows changed by a data-changing statement
};

// Where the rows of a query go instead of the outcome: to a caller's
// function (select_each), one row after the other.
struct RowSink {
    void* each;
    detail::RowCall call;
    bool first_only;
};

// Whether two names are equal, ASCII letters compared without regard to
// case (as SQLite compares column names).
bool ascii_iequal(std::string_view a, std::string_view b);
// The names of a comma-separated list, stripped, empty ones left out.
std::vector<std::string> split_names(std::string_view list);

// Stores an SQL value into `slot` (a None value), building the value in
// place. A few reads of the value: the connection serves one thread only.
void assign_value(sqlite3_value* v, Value& slot);
// The REGEXP function that connect gives every connection.
void regexp_function(sqlite3_context* ctx, int argc, sqlite3_value** argv);

// Raises ProgrammingError on a closed connection.
void require_open(const DbConnection& conn);
// Runs one statement. Raises ProgrammingError on a closed connection. With
// `fetch` the rows are kept: handed to `sink`, in `as_rows` when given, else
// in the outcome.
std::expected<Outcome, Failure> execute(DbConnection& conn, std::string_view sql, const Params& p, bool fetch,
                                        std::vector<Row>* as_rows = nullptr, const RowSink* sink = nullptr);
// The data part of a failure message: the mapping's quoted form.
std::string literal(const Dict& data);
// The failure pair of a statement operation; `data` is the bind data of the
// data variant, nullptr in the plain variant.
Unexpected failed(DbConnection& conn, const Failure& f, std::string_view sql, const Dict* data, bool delete_db);
// Runs a statement for its effect; its failure as `failed` words it.
Result<void> run_plain(DbConnection& conn, const std::string& sql, bool delete_db, const Params& p = Params::none());
// A table or index statement "IF NOT EXISTS" whose object the schema shows
// is a no-op; it is not run when a connection that has run nothing yet
// holds the schema as the file has it now (read by the probe itself). The
// probe prepares `probe` only. Nothing: run the statement as usual. A
// probe that waited for a lock in vain gives the statement's failure (which
// would wait once more for the same).
std::optional<Result<void>> no_op_by_schema(DbConnection& conn, const std::string& probe, const std::string& sql,
                                            bool delete_db, std::vector<std::string>* columns = nullptr);
// Ends the open transaction, if any, without keeping it.
void rollback(DbConnection& conn);

// Writes the row of `data` (its keys the columns) as insert does, or as
// replace does; `drift`, when given, tells whether a failure means a table
// of another shape (is_schema_drift).
Result<void> write_row(DbConnection& conn, bool replace, const Dict& data, const RowOptions& opts,
                       bool* drift = nullptr);

// The refusal of a sensor column that the table lacks; nothing when the
// table has it or its columns cannot be read.
std::optional<std::string> check_sensor_column(DbConnection& conn, std::string_view sensorcol, std::string_view table);

}  // namespace lib::db_sqlite::detail
