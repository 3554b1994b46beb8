// The SQLite state store: where a check's state database lives, the store
// connection, safe statements for tables, indexes and rows, error
// classification, the discard of a database file that cannot be used, and
// run-to-run values (per-second deltas, first-seen ages, per-sensor loads)
// and the import of CSV files.
//
// Every value travels as a bound statement parameter; only table, index and
// column names are written into statement texts, quoted. Operations report
// outside-world failures as lib::Result; the statement operations never
// commit (import_csv and the run-to-run operations with their own connection
// commit their own work).
//
// Safe forms of the statement layer:
// - a named placeholder without a value is an error, never NULL;
// - a statement text, a name or a bound text with an embedded NUL byte is
//   refused before it reaches SQLite, and so is a bound text that is not
//   valid UTF-8;
// - a statement text with a second statement after the first is refused
//   ("You can only execute one statement at a time.");
// - every connection runs in SQLite's defensive mode with trusted schema off,
//   and REGEXP may only be called from top-level SQL, so that a database file
//   planted by somebody else cannot call it from its own triggers or views;
// - a file name is never read as a URI (SQLite's "file:" form).
//
// A statement operation that finds the database file unusable discards it
// (rm_db), which also closes the caller's connection; each such operation
// says so below. A statement operation on a closed connection raises
// ProgrammingError.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/disk.h"
#include "lib/errors.h"
#include "lib/path.h"
#include "lib/regex.h"
#include "lib/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lib::db_sqlite {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

inline constexpr const char* DEFAULT_FILENAME = "vornhalt-ostrivo-sqlite.db";
inline constexpr const char* USER_DIR_PREFIX = "vornhalt-ostrivo-uid";
inline constexpr const char* DEFAULT_TABLE = "perfdata";

// Fragments of SQLite's error texts, lower case, compared with the
// lower-cased text of an error.
// The file cannot be read.
inline constexpr std::array<std::string_view, 4> CORRUPT_ERRORS{"database disk image is malformed",
                                                                "file is not a database", "malformed database schema",
                                                                "unsupported file format"};
// An integrity error that means the table's shape has changed.
inline constexpr std::array<std::string_view, 1> INTEGRITY_SCHEMA_ERRORS{"not null constraint failed"};
// An operational error that means the table's shape has changed.
inline constexpr std::array<std::string_view, 3> SCHEMA_ERRORS{"has no column named", "no such column",
                                                               "values were supplied"};
// A missing row-ID column: a table without row IDs, not a changed schema.
// Matched against the whole lower-cased text.
inline constexpr const char* HEALTHY_SCHEMA_ERROR_RE = R"re(no such column: "?(?:.*\.)?(?:rowid|oid|_rowid_)"?)re";

// Raised when an operation is called on a connection that is closed (for
// example after an unusable file was discarded): a programming error.
class ProgrammingError : public lib::Error {
public:
    using lib::Error::Error;
    const char* kind() const noexcept override { return "ProgrammingError"; }
};

namespace detail {
class StatementCache;
struct Access;
}  // namespace detail

// A store connection: an open SQLite connection and the path of its file.
// Move-only. Destroying an open connection closes it (an open transaction is
// rolled back), so a run that ends early never leaves it open.
class DbConnection {
public:
    // The path of the database file as get_db_path gave it; empty for an
    // in-memory database.
    std::string db_path;

    DbConnection();
    DbConnection(DbConnection&&) noexcept;
    DbConnection& operator=(DbConnection&&) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    ~DbConnection();

    bool is_open() const { return db_ != nullptr; }
    // The SQLite handle, or nullptr when closed.
    sqlite3* handle() const { return db_; }

private:
    friend struct detail::Access;
    sqlite3* db_ = nullptr;
    std::unique_ptr<detail::StatementCache> cache_;
    // The error after which SQLite rolled back the open transaction by
    // itself (a full disk, an I/O error), until commit reports it.
    std::string rolled_back_;
    // Whether a statement has run: until then the schema the connection
    // holds is the one it read from the file last.
    bool ran_ = false;
};

// A result row by position and by column name (the mapping form off).
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    // Raises IndexError when out of range.
    const Value& operator[](std::size_t i) const;
    // The first column of that name, letters compared without regard to
    // ASCII case; raises IndexError when there is none.
    const Value& operator[](std::string_view name) const;
    const std::vector<std::string>& keys() const;
    const std::vector<Value>& values() const { return values_; }
    // Column name to value, in column order; of two columns with the same
    // name the first one's value.
    Dict to_dict() const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

// --- Location of the database ------------------------------------------------

// The path of the database file: the base directory `path` (empty: the
// temporary directory), on systems with user IDs its per-user directory
// "vornhalt-ostrivo-uid<euid>" (created 0700, refused when it is a link, no
// directory, owned by somebody else or open to group or others), and the
// file name (empty: DEFAULT_FILENAME), which must be a plain name.
Result<std::string> get_db_path(std::string_view path = "", std::string_view filename = "");
// The directory that holds the database files for the base directory `path`.
Result<std::string> get_db_dir(std::string_view path);

// --- Connection --------------------------------------------------------------

struct ConnectOptions {
    std::string path = {};      // base directory, see get_db_path
    std::string filename = {};  // file name, see get_db_path
    double timeout = 5.0;       // busy timeout in seconds
    bool in_memory = false;     // a private in-memory database; path and filename unused
};

// Opens (and creates) the database: "Connecting to DB {db} failed, Error: {e}"
// or the message of get_db_path. A file that is no database opens without
// complaint; its first statement fails. The path is a plain file name, also
// when it begins with "file:".
Result<DbConnection> connect(const ConnectOptions& opts = {});
// Commits the open transaction, if any: "Commit failed: {e}". When a failed
// statement made SQLite roll the transaction back by itself (a full disk, an
// I/O error), nothing of it is stored: commit then rolls back whatever ran
// after it too and fails with "Commit failed: the transaction was rolled
// back by an earlier error: {e}".
Result<void> commit(DbConnection& conn);
// Closes the connection, rolling back what was not committed. False when
// closing failed; closing a closed connection returns true.
bool close(DbConnection& conn);

struct TransactionOptions {
    bool delete_db_on_operational_error = true;
};

// Opens the write transaction at once (BEGIN IMMEDIATE), where a statement
// that changes rows would open it only when it runs: no other connection
// writes from here until commit, so what the caller reads in the
// transaction is what its writes are made against. While another
// connection writes it waits, up to the busy timeout. Nothing to do while a
// transaction is open. May close the connection (an unusable file is
// discarded).
Result<void> begin_write(DbConnection& conn, const TransactionOptions& opts = {});
// A number that changes whenever another connection, of this process or
// another, commits a change to the database file (PRAGMA data_version):
// equal numbers from one connection mean that nobody else wrote between the
// two calls. May close the connection (an unusable file is discarded).
Result<std::int64_t> data_version(DbConnection& conn, const TransactionOptions& opts = {});
// Gives the memory of the cached pages that no statement holds back to the
// allocator, for a caller that has read a large table once and builds its
// own records next. Nothing that is read or written changes; a closed
// connection has nothing to give.
void release_memory(DbConnection& conn);

// The function behind REGEXP (X REGEXP Y calls regexp(Y, X)): nothing when
// either side is NULL, else whether the pattern is found anywhere in the
// item. Bytes are decoded as UTF-8 or else Latin-1, numbers use their text
// form. Raises ValueError for a pattern that does not compile.
std::optional<bool> regexp(const Value& expr, const Value& item);

// --- Errors and recovery -----------------------------------------------------

// Kinds of an error that SQLite reports, by its primary result code.
enum class ErrorKind { operational, integrity, data, none };

struct StoreError {
    ErrorKind kind = ErrorKind::none;
    std::string message;
};

// Closes the connection and deletes its database file with the "-journal",
// "-shm" and "-wal" files. Only the file that the connection has open is
// deleted: when its path now names another file (another run discarded the
// same damaged file and made a new one), nothing is. Always true; failed
// deletions are ignored.
bool rm_db(DbConnection& conn);

// --- Identifiers ---------------------------------------------------------------

// The column names of a column definition ("a TEXT, b INT NOT NULL"), in
// order; table constraints are skipped; all four SQLite quoting styles are
// understood.
std::vector<std::string> get_colnames(std::string_view col_definition);

// --- Tables and indexes --------------------------------------------------------

struct TableOptions {
    std::string table = DEFAULT_TABLE;
    bool drop_table_first = false;
    bool delete_db_on_operational_error = true;
};

// CREATE TABLE IF NOT EXISTS with `definition` as its column definitions.
// The definition is SQL and reaches the statement unchanged: it must be the
// program's own text, never an option value or other outside input. May
// close the connection (an unusable file is discarded).
Result<void> create_table(DbConnection& conn, std::string_view definition, const TableOptions& opts = {});

struct IndexOptions {
    std::string table = DEFAULT_TABLE;
    bool unique = false;
    bool delete_db_on_operational_error = true;
};

// CREATE [UNIQUE] INDEX IF NOT EXISTS over the comma-separated columns; the
// index is named "idx_" + SHA-1 of table, columns and unique flag. Columns
// that the table does not have are refused: "Cannot index unknown column(s)
// ... of table ...". May close the connection (an unusable file is
// discarded).
Result<void> create_index(DbConnection& conn, std::string_view column_list, const IndexOptions& opts = {});

struct DropOptions {
    std::string table = DEFAULT_TABLE;
    bool delete_db_on_operational_error = true;
};

// DROP TABLE IF EXISTS. May close the connection (an unusable file is
// discarded).
Result<void> drop_table(DbConnection& conn, const DropOptions& opts = {});

// The names of the tables of the main database, without SQLite's own. May
// close the connection (an unusable file is discarded).
Result<std::vector<std::string>> get_tables(DbConnection& conn);

// --- Row statements ------------------------------------------------------------

struct RowOptions {
    std::string table = DEFAULT_TABLE;
    bool delete_db_on_operational_error = true;
};

// Writes one row: column name to value, in the mapping's order (an empty
// mapping writes a row of defaults). Names are quoted, values bound. May
// close the connection (an unusable file is discarded).
Result<void> insert(DbConnection& conn, const Dict& data, const RowOptions& opts = {});
// A value of a row whose types are known: an integer or a text.
using SqlArg = std::variant<std::int64_t, std::string_view>;
// The same with the row as column names and values in order, for a writer
// that knows their types and writes many rows: no mapping is made per row.
// May close the connection (an unusable file is discarded).
Result<void> insert(DbConnection& conn, std::span<const std::string_view> columns, std::span<const SqlArg> values,
                    const RowOptions& opts = {});
// The same with REPLACE INTO: a row with the same UNIQUE or PRIMARY KEY value
// is replaced. May close the connection (an unusable file is discarded).
Result<void> replace(DbConnection& conn, const Dict& data, const RowOptions& opts = {});

struct SelectOptions {
    bool fetchone = false;  // only the first row (none when there are no rows)
    bool delete_db_on_operational_error = true;
};

// Runs the query `sql` with `data` bound to its named placeholders (":name")
// and returns every row as a mapping from column name to value. With
// fetchone the list holds the first row only. The query is SQL: it must be
// the program's own text, never an option value or other outside input;
// values go into `data`. May close the connection (an unusable file is
// discarded).
Result<std::vector<Dict>> select(DbConnection& conn, std::string_view sql, const Dict& data = {},
                                 const SelectOptions& opts = {});
// The same with the mapping form off: rows by position and by name. May
// close the connection (an unusable file is discarded).
Result<std::vector<Row>> select_rows(DbConnection& conn, std::string_view sql, const Dict& data = {},
                                     const SelectOptions& opts = {});

// One row of select_each: its columns read in place, valid only while the
// callback runs; no values are built.
class RowView {
public:
    explicit RowView(sqlite3_stmt* s) : s_(s) {}
    // The column's value when SQLite stores an INTEGER there, else nothing.
    std::optional<std::int64_t> integer(int column) const;
    // The column's value when SQLite stores a TEXT there, else nothing.
    std::optional<std::string_view> text(int column) const;
    // The column's bytes when SQLite stores a BLOB there, else nothing.
    std::optional<std::string_view> blob(int column) const;

private:
    sqlite3_stmt* s_;
};

namespace detail {
using RowCall = void (*)(void* each, const RowView& row);
Result<void> select_each(DbConnection& conn, std::string_view sql, const Dict& data, void* each, RowCall call,
                         const SelectOptions& opts);
}  // namespace detail

// Runs the query as select does and calls each(row) for every row (the first
// only with fetchone), its columns read in place: for a reader that knows
// the types of its columns. The query is SQL: the program's own text, never
// outside input. May close the connection (an unusable file is discarded).
template <class F>
Result<void> select_each(DbConnection& conn, std::string_view sql, const Dict& data, F&& each,
                         const SelectOptions& opts = {}) {
    using Fn = std::remove_reference_t<F>;
    return detail::select_each(
        conn, sql, data, const_cast<void*>(static_cast<const void*>(&each)),
        [](void* f, const RowView& row) { (*static_cast<Fn*>(f))(row); }, opts);
}

struct CutOptions {
    std::string table = DEFAULT_TABLE;
    std::int64_t max = 5;  // number of newest rows (by rowid) to keep
    bool delete_db_on_operational_error = true;
};

// Keeps only the `max` rows with the highest rowids. May close the
// connection (an unusable file is discarded).
Result<void> cut(DbConnection& conn, const CutOptions& opts = {});

// --- Deletion and per-sensor pruning ---------------------------------------------

struct DeleteOptions {
    bool delete_db_on_operational_error = true;
};

// Runs `sql` (a DELETE statement) with `data` bound to its named placeholders
// and returns the number of rows it deleted. The statement is SQL: it must be
// the program's own text, never an option value or other outside input.
// ("delete" is a C++ keyword.) May close the connection (an unusable file
// is discarded).
Result<std::int64_t> delete_(DbConnection& conn, std::string_view sql, const Dict& data = {},
                             const DeleteOptions& opts = {});

struct SensorOptions {
    std::string table = DEFAULT_TABLE;
    std::int64_t max = 5;  // rows to keep per sensor value (cut_per_sensor)
    bool delete_db_on_operational_error = true;
};

// Keeps the `max` newest rows (by timestamp, then rowid) of every value of
// the column `sensorcol`. May close the connection (an unusable file is
// discarded).
Result<void> cut_per_sensor(DbConnection& conn, std::string_view sensorcol, const SensorOptions& opts = {});
// Deletes every row whose `sensorcol` value is NULL or not among `keep`
// (compared by text form: the stored integer 7 matches the name "7"). `keep`
// must name every sensor that still exists; an empty list deletes every row.
// May close the connection (an unusable file is discarded).
Result<void> forget_sensors(DbConnection& conn, std::string_view sensorcol, const List& keep,
                            const SensorOptions& opts = {});

// --- Run-to-run values -------------------------------------------------------------
//
// per_second_deltas and first_seen keep their state in a cache file of their
// own (`filename` in the store's directory, as connect resolves it; empty:
// the default file) and open and close their own connection on every call.
// Each consumer picks a file name of its own. Both give nothing when the
// cache cannot be used. Once a statement has discarded the cache file (and
// so closed the connection), every later step fails like a statement
// instead of raising.

using Counters = OrderedMap<std::string, std::int64_t>;
using Rates = OrderedMap<std::string, double>;

// Stores the counters' current values with the current time (whole seconds
// of lib::time::now) under `name` and returns each counter's increase per
// second since the previous call for that name, keyed by the counter names
// as passed. Counters are stored in columns named after them with every
// character outside a-z, A-Z, 0-9 and "_" removed; a table whose columns
// are not the counter set's (a counter added or removed) is rebuilt,
// dropping every name's baseline; any other failure to store the sample
// (a lock, a full disk, a name that is not UTF-8 or holds NUL) leaves the
// table as it is. Only the two newest rows per name are kept. Nothing on the
// first call, when no time passed since the newest stored sample or the
// clock is behind it, when a counter went down (a restart), and when the
// cache cannot be opened, created, written, committed or read: a rate
// always ends at a sample that is stored.
std::optional<Rates> per_second_deltas(std::string_view filename, std::string_view name, const Counters& counters);

// A key's age in whole seconds, or nothing when its first-seen time could
// not be stored (a read-only or full cache): its age is then unknown.
using Ages = OrderedMap<std::string, std::optional<std::int64_t>>;

// How long each of `keys` has been observed under `name`, in whole seconds
// (0 for a key seen for the first time, never negative), one entry per
// distinct key in the order of `keys`; nothing for a new key whose
// first-seen time could not be stored. A stored key that is not passed is
// forgotten: when it comes back its clock starts over. Nothing at all when
// the cache cannot be opened, created or read. A caller treats every key of
// unknown age as one that has waited long enough, so that a cache that
// cannot be used never silences an alert.
std::optional<Ages> first_seen(std::string_view filename, std::string_view name, const std::vector<std::string>& keys);

struct LoadOptions {
    std::string table = DEFAULT_TABLE;
};

// The per-second loads of every sensor of a sensor table (a sensor column, a
// `timestamp` column and counter columns): for every name of `datacols`
// that is a column of the newest row, name + "1" over the last interval and
// name + "n" over the newest `count` rows (0 for a time span of 0). Entries
// in ascending order of the sensor value, each beginning with `sensorcol`.
// A sensor with fewer than `count` rows, with non-numeric timestamps or
// whose counter went down (a restart) is left out, and so is a counter whose
// values are not numbers. Rows of the same second count newest row first.
// An empty list when no sensor has an entry. Refuses a count below 2
// ("Computing a load needs a count of at least 2, got {count}") and a
// sensor column that the table lacks. May close the connection (an unusable
// file is discarded).
Result<std::vector<Dict>> compute_load(DbConnection& conn, std::string_view sensorcol,
                                       const std::vector<std::string>& datacols, std::int64_t count,
                                       const LoadOptions& opts = {});

struct CsvImportOptions {
    // The table to create and fill; nothing: the file name reduced to ASCII
    // letters, digits and "_".
    std::optional<std::string> table = "data";
    bool skip_header = false;  // the file's first record is skipped
    char32_t delimiter = U',';
    char32_t quotechar = U'"';
    // Line ends as the file is read: "" hands every line end to the reader
    // untranslated (a record ends at LF, CR or CR LF); nothing translates CR
    // LF and CR to LF first; "\n", "\r" or "\r\n" end lines only there.
    std::optional<std::string> newline = "";
    std::int64_t chunksize = 1000;   // a commit after every that many rows
    std::string encoding = "utf-8";  // decoded strictly
};

// Loads a CSV file into a table made afresh (dropped and created) from the
// column definition `fieldnames`, which is SQL: the program's own text,
// never outside input. Each record with a non-blank field becomes one row
// of field texts paired with the definition's column names in order (the
// shorter list decides); the file's own header is never used for names.
// The file is read as a stream. A failed insert commits the rows before it
// and gives "Import of {file} failed in line {n}: {message}". When rows
// cannot be stored (a failed chunk commit, or an insert whose failure rolled
// back the rows since the last commit), what was not committed is rolled
// back and the message says how many rows the table holds: "Import of
// {file} stopped at line {n} with {stored} rows stored: {message}". A
// record that cannot be parsed gives "CSV error in file {file}, line {n}:
// {text}" (an unterminated quoted field at the end of the file is such a
// record), a failure to read the file the I/O message, anything else
// "Unknown error opening or reading {file}:\n{text}". Line numbers count the
// file's lines up to the record's last one. Creating the table may close the
// connection (an unusable file is discarded).
Result<void> import_csv(DbConnection& conn, const std::string& filename, std::string_view fieldnames,
                        const CsvImportOptions& opts = {});

void init();

// --- Module-private operations, reachable for the unit tests --------------------
namespace detail {

// The CSV reader of import_csv: the shared reader over the file in the
// given encoding, with no field limit and a quoted field still open at the
// end an error. Fails (the text alone) for a line-end control other than "",
// nothing, "\n", "\r" and "\r\n", for a delimiter or quote character that
// is a line break, NUL, or the same as the other, and for an unknown
// encoding; fails with the I/O message when the file cannot be opened.
struct CsvReaderFailure {
    bool io = false;  // the file could not be opened: the message is complete
    std::string text;
};
std::expected<disk::CsvReader, CsvReaderFailure> csv_reader(const std::string& filename, const CsvImportOptions& opts);

using path::PathFlavour;

// The location rules with the path flavour and the effective user ID (nothing
// on a system without user IDs) as parameters.
Result<std::string> get_db_path(std::string_view path, std::string_view filename, PathFlavour flavour,
                                std::optional<std::uint64_t> euid);
Result<std::string> get_db_dir(std::string_view path, PathFlavour flavour, std::optional<std::uint64_t> euid);

// The compiled pattern from the process-wide cache of the 128 most recently
// used patterns. Raises ValueError for a pattern that does not compile.
Regex compile_regex(std::string_view expr);
// Number of compilations so far (to observe the cache).
std::uint64_t compile_count();

// The text form of an SQL value as REGEXP and forget_sensors compare it.
std::string sql_text_form(const Value& v);

// Kind of a primary result code.
ErrorKind kind_of(int primary_code);
bool is_unusable_db(const StoreError& e);
// An unusable database whose file can be read: the table's shape is not the
// one the statement expects (a column added or removed).
bool is_schema_drift(const StoreError& e);
// Always a failure: discards the file first when the error marks it unusable
// and delete_db allows it; `data` (or nothing) is shown as the data part.
Unexpected handle_db_error(DbConnection& conn, const StoreError& e, std::string_view sql, const Dict* data,
                           bool delete_db = true);

std::string quote_ident(std::string_view name);
std::string quote_ident_list(std::string_view column_list);
std::string unquote_ident(std::string_view part, char closing_quote);
std::vector<std::string> table_columns(DbConnection& conn, std::string_view table);
// Removes every character outside the bracket-expression class `charclass`.
std::string filter_str(std::string_view s, std::string_view charclass = "a-zA-Z0-9_");
std::string sha1sum(std::string_view s);

// The index name of create_index: "idx_" + SHA-1 of the key.
std::string index_name(std::string_view table, const std::vector<std::string>& columns, bool unique);

// The texts of the pruning statements, as error messages quote them.
std::string cut_statement(std::string_view table);
std::string cut_per_sensor_statement(std::string_view table, std::string_view sensorcol);

}  // namespace detail

}  // namespace lib::db_sqlite
