/*
 * Keeps a check's state in a SQLite database and turns failed statements into message texts.
 * Statements that carry rows or change data go through detail::execute, which takes the prepared
 * statement from the connection's cache, binds the values, opens a transaction before a
 * data-changing statement and steps through the result. A Failure then goes to failed(), and from
 * there a store error goes to handle_db_error, which may delete the database file and close the
 * connection. Inserts, updates and deletes last only once commit() has succeeded; close() drops
 * what is uncommitted. The connection carries the handle, the cache, the message of a rollback
 * that SQLite did by itself, and a flag that a statement has run; these steer later calls.
 */
#include "lib/db_sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <list>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/db_sqlite/internal.h"
#include "lib/disk.h"
#include "lib/platform/crypto.h"
#include "lib/platform/fs.h"
#include "lib/platform/user.h"
#include "lib/time.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::db_sqlite {

namespace {

using detail::ascii_iequal;
using detail::assign_value;
using detail::check_sensor_column;
using detail::execute;
using detail::failed;
using detail::Failure;
using detail::literal;
using detail::no_op_by_schema;
using detail::Outcome;
using detail::Params;
using detail::regexp_function;
using detail::require_open;
using detail::rollback;
using detail::RowSink;
using detail::run_plain;
using detail::write_row;

}  // namespace

// --- Statements and the connection ------------------------------------------------

DbConnection::DbConnection() = default;
// The source is left with a null handle, so its destructor closes nothing. The cache must travel
// with the handle, because its statements were prepared on exactly that connection.
DbConnection::DbConnection(DbConnection&& o) noexcept
    : db_path(std::move(o.db_path)),
      db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      rolled_back_(std::move(o.rolled_back_)),
      ran_(std::exchange(o.ran_, false)) {}
// Takes over another connection after closing the one held here. Without the self-assignment test,
// moving an object onto itself would close the handle it is meant to keep.
DbConnection& DbConnection::operator=(DbConnection&& o) noexcept {
    if (this != &o) {
        // Must come before the members are overwritten: the cached statements belong to the old
        // handle and have to be finalised before it can close, and an overwritten handle would
        // leak. An open transaction on the old handle is rolled back by the close.
        close(*this);
        db_path = std::move(o.db_path);
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
        rolled_back_ = std::move(o.rolled_back_);
        ran_ = std::exchange(o.ran_, false);
    }
    return *this;
}
// Does not commit: changes since the last commit() are rolled back when the handle closes. A
// caller that wants to keep them has to commit before the object goes out of scope.
DbConnection::~DbConnection() { close(*this); }

// --- Rows --------------------------------------------------------------------

namespace detail {

// Folds just the letters A to Z, by adding 32, which is how SQLite compares column names. "Name"
// and "NAME" are equal, while bytes from 0x80 on must match exactly, so an accented letter differs
// from its capital form.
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

// A static empty list lets Row::keys() return a reference even for a row that was built without
// column names.
const std::vector<std::string>& no_names() {
    static const std::vector<std::string> empty;
    return empty;
}

}  // namespace

// Raises IndexError instead of reading past the end. The index is unsigned, so a negative number
// converted to it becomes huge and raises as well.
const Value& Row::operator[](std::size_t i) const {
    if (i >= values_.size()) throw IndexError("tuple index out of range");
    return values_[i];
}

// The first column whose name matches without regard to ASCII case wins, so with two columns "a"
// and "A" the second can be reached by index only. The loop stops at the shorter of names and
// values, and a row without names raises for every name.
const Value& Row::operator[](std::string_view name) const {
    const auto& names = keys();
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (ascii_iequal(names[i], name)) return values_[i];
    throw IndexError("No item with that key");
}

const std::vector<std::string>& Row::keys() const { return names_ ? *names_ : no_names(); }

// The contains test lets the first of two equally named columns keep its value; insert_or_assign
// alone would let the last one win. select() follows the same rule.
Dict Row::to_dict() const {
    Dict d;
    const auto& names = keys();
    for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
        if (!d.contains(names[i])) d.insert_or_assign(names[i], values_[i]);
    return d;
}

// --- Text conversions --------------------------------------------------------------

namespace detail {

// The one text form by which stored values and given ones are compared: REGEXP matches on it, and
// forget_sensors holds the stored sensors against the keep list with it. A number and its text
// therefore meet as the same string, whatever type the column stored.
std::string sql_text_form(const Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_bytes()) return txt::to_text(v.as_bytes(), {.errors = "strict_or_latin1"});
    if (v.is_int()) return number_text(v.as_int());
    if (v.is_float()) return number_text(v.as_float());
    return text_form(v);
}

}  // namespace detail

// --- Location ----------------------------------------------------------------------

namespace {

using path::PathFlavour;

// A directory that is any one byte and a colon on Windows takes the name
// without a separator.
std::string join_path(std::string_view dir, std::string_view name, PathFlavour f) {
    return path::join(dir, name, f, path::Drive::Byte);
}

}  // namespace

namespace detail {

// Without a user ID the path is returned unchanged and unchecked. With one, the result is a
// subdirectory whose name ends in that ID, created on demand with mode 0700, and it is accepted
// only as a real directory of that user without any access for group or others. Each refusal is a
// failure text; nothing is repaired.
Result<std::string> get_db_dir(std::string_view path, PathFlavour flavour, std::optional<std::uint64_t> euid) {
    if (!euid) return std::string(path);
    std::string db_dir = join_path(path, USER_DIR_PREFIX + std::to_string(*euid), flavour);
    namespace fs = platform::fs;
    platform::FileStatus st;
    const bool found = fs::query_status(db_dir, false, st) == 0;
    // Tested before make_dirs runs, so that nothing is created or judged through the target of a
    // link.
    if (found && st.is_link()) return fail("DB directory " + db_dir + " is a symlink, refusing to use it");
    // A directory that is there needs no creating, and its status was just
    // read as the checks below read it.
    if (!found || !st.is_dir()) {
        // Also reached when something other than a directory has the name. The status is read
        // again afterwards and the tests below judge that second reading, since another process
        // may have made the directory in the meantime, with a different owner or mode.
        if (auto made = disk::detail::make_dirs(db_dir, 0700); !made)
            return fail("Creating DB directory " + db_dir + " failed, Error: " + made.error());
        if (fs::Err e = fs::query_status(db_dir, false, st))
            return fail("Inspecting DB directory " + db_dir + " failed, Error: " + fs::error_text(e));
    }
    if (!st.is_dir()) return fail("DB directory " + db_dir + " is not a directory, refusing to use it");
    if (static_cast<std::uint64_t>(st.st_uid) != *euid)
        return fail("DB directory " + db_dir + " has the wrong owner, refusing to use it");
    // The octal mask covers the six bits for group and others. Mode 0700 gives 0 and passes; mode
    // 0750 gives 050 and is refused.
    if (st.st_mode & 077) return fail("DB directory " + db_dir + " is too permissive, refusing to use it");
    return db_dir;
}

namespace {

// The directory below the base directory `base` that holds a database file
// `name` already, or nothing (no such file, or no per-user directory that
// may be used). Nothing is created.
std::optional<std::string> dir_holding_db(const std::string& base, const std::string& name, PathFlavour flavour,
                                          std::optional<std::uint64_t> euid) {
    namespace fs = platform::fs;
    std::string db_dir = base;
    platform::FileStatus st;
    if (euid) {
        db_dir = join_path(base, USER_DIR_PREFIX + std::to_string(*euid), flavour);
        // A per-user directory whose status cannot be read counts like one that is not there; the
        // caller then simply goes on to the next passed-over directory.
        if (fs::query_status(db_dir, false, st) != 0 || !st.is_dir()) return std::nullopt;
    }
    if (fs::query_status(join_path(db_dir, name, flavour), false, st) != 0) return std::nullopt;
    return db_dir;
}

}  // namespace

// Resolves the base directory, checks the file name, looks for an existing database in the
// temporary directories that were passed over, and only then lets get_db_dir create or check the
// directory. The search for a temporary directory runs only when no path is given, so an explicit
// path is used as it stands.
Result<std::string> get_db_path(std::string_view path, std::string_view filename, PathFlavour flavour,
                                std::optional<std::uint64_t> euid) {
    disk::TmpdirFinding tmp;
    if (path.empty()) tmp = disk::find_tmpdir();
    std::string base = path.empty() ? tmp.dir : std::string(path);
    std::string name = filename.empty() ? std::string(DEFAULT_FILENAME) : std::string(filename);
    // The name has to be a single component, since it is joined to the checked directory. "." and
    // ".." name directories, and a NUL would cut the name short once it reaches a C interface.
    if (name == "." || name == ".." || name.find('\0') != std::string::npos || !path::is_plain_name(name, flavour))
        return fail("Refusing unsafe database filename: " + quoted_text(name));
    // A temporary directory that has become unusable (a full or read-only
    // file system) is passed over by the discovery; a database kept below it
    // is not left behind without a word, for a new one in the next
    // directory. Where only the temporary directory itself refuses new
    // files, the database stays in use.
    for (const disk::PassedOverDir& skipped : tmp.passed_over) {
        // The first passed-over directory that holds the database settles the matter: it is either
        // taken as the base or reported as a failure. Directories without the file do not count.
        auto held = dir_holding_db(skipped.dir, name, flavour, euid);
        if (!held) continue;
        std::string error = skipped.error;
        // True when the database lies in a per-user subdirectory. That one is probed by itself,
        // because it may take new files although its parent does not; without a user ID the two
        // are the same, and the reason the discovery gave is used.
        if (*held != skipped.dir) {
            platform::fs::Err e = platform::fs::probe_writable_dir(*held);
            if (e == 0) {
                // Takes the parent, not the per-user directory, because get_db_dir below appends
                // the user part again and repeats its checks on owner and mode.
                base = skipped.dir;
                break;
            }
            error = platform::fs::error_text(e);
        }
        return fail("Cannot write to " + *held + ", the directory of the state database " + name + ": " + error);
    }
    auto dir = get_db_dir(base, flavour, euid);
    if (!dir) return fail(dir.error());
    return join_path(*dir, name, flavour);
}

}  // namespace detail

Result<std::string> get_db_dir(std::string_view path) {
    return detail::get_db_dir(path, path::native_flavour(), platform::effective_uid());
}

Result<std::string> get_db_path(std::string_view path, std::string_view filename) {
    return detail::get_db_path(path, filename, path::native_flavour(), platform::effective_uid());
}

// --- REGEXP ------------------------------------------------------------------------

namespace detail {

namespace {

// A least-recently-used cache shared by the whole process, without a lock. The list holds the
// patterns in order of use and the index points into it, which works because list iterators stay
// valid when other nodes are added, moved or removed. `compiled` counts successful compilations
// and does not fall when a pattern is evicted.
struct PatternCache {
    static constexpr std::size_t kCapacity = 128;
    std::list<std::pair<std::string, Regex>> lru;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, Regex>>::iterator> index;
    std::uint64_t compiled = 0;
};

PatternCache& pattern_cache() {
    static PatternCache cache;
    return cache;
}

}  // namespace

// Returns a copy of the compiled pattern, so a later eviction cannot take it away from the caller.
// A pattern that is evicted and asked for again is compiled again, which compile_count() shows.
Regex compile_regex(std::string_view expr) {
    PatternCache& c = pattern_cache();
    std::string key(expr);
    if (auto it = c.index.find(key); it != c.index.end()) {
        // Moves the node to the front without copying it; the iterator stored in the index remains
        // valid, so the index needs no update.
        c.lru.splice(c.lru.begin(), c.lru, it->second);
        return it->second->second;
    }
    Regex re = Regex::compile(expr);  // raises; a failed pattern is not stored
    ++c.compiled;
    c.lru.emplace_front(key, re);
    c.index.insert_or_assign(std::move(key), c.lru.begin());
    // The new pattern is at the front, so the back is the one unused for longest. The 129th
    // distinct pattern pushes out one entry. The index entry goes first, because its key is read
    // from the node that pop_back destroys.
    if (c.lru.size() > PatternCache::kCapacity) {
        c.index.erase(c.lru.back().first);
        c.lru.pop_back();
    }
    return re;
}

std::uint64_t compile_count() { return pattern_cache().compiled; }

}  // namespace detail

// SQLite turns "x REGEXP y" into regexp(y, x), which is why the pattern is the first argument. The
// search is not anchored: "b" matches "abc". If either side is none the result is neither true nor
// false, and regexp_function passes it on as NULL. A pattern that does not compile raises.
std::optional<bool> regexp(const Value& expr, const Value& item) {
    if (expr.is_none() || item.is_none()) return std::nullopt;
    std::string pattern = detail::sql_text_form(expr);
    std::string subject = detail::sql_text_form(item);
    return detail::compile_regex(pattern).search(subject).has_value();
}

namespace detail {

// Copies the value, so the slot outlives the statement. NULL leaves the slot untouched, so the
// caller must pass one that is still none, as value_of and execute do.
void assign_value(sqlite3_value* v, Value& slot) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            slot.v.emplace<std::int64_t>(static_cast<std::int64_t>(sqlite3_value_int64(v)));
            return;
        case SQLITE_FLOAT:
            slot.v.emplace<double>(sqlite3_value_double(v));
            return;
        case SQLITE_TEXT: {
            // The text has to be fetched before its length: for a UTF-16 database this call
            // converts it, and sqlite3_value_bytes then counts the bytes of the UTF-8 form. A null
            // pointer gives an empty text.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            int n = sqlite3_value_bytes(v);
            if (p)
                slot.v.emplace<std::string>(p, static_cast<std::size_t>(n));
            else
                slot.v.emplace<std::string>();
            return;
        }
        case SQLITE_BLOB: {
            // SQLite gives a null pointer for a blob of length zero. It becomes empty bytes here,
            // so it stays distinct from NULL, which is none.
            const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
            int n = sqlite3_value_bytes(v);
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

Value value_of(sqlite3_value* v) {
    Value out;
    assign_value(v, out);
    return out;
}

}  // namespace

namespace detail {

void regexp_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // No exception may cross into the C library; nothing in here can end the
    // run, so every failure becomes the function's error.
    try {
        if (argc != 2) throw ValueError("REGEXP takes two arguments");
        std::optional<bool> r = regexp(value_of(argv[0]), value_of(argv[1]));
        if (!r)
            sqlite3_result_null(ctx);
        else
            sqlite3_result_int(ctx, *r ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        // The cause, such as a pattern that does not compile, is not passed on: the running
        // statement fails with SQLITE_ERROR and this fixed text. The -1 tells SQLite to measure
        // the text itself.
        sqlite3_result_error(ctx, "user-defined function raised exception", -1);
    }
}

}  // namespace detail

// --- Statement execution -------------------------------------------------------------

namespace {

// The flag marks an error that belongs to the store. failed() hands just those to handle_db_error,
// so a failure made by other_failure, such as a text with a NUL, cannot lead to the database file
// being deleted.
Failure store_failure(ErrorKind kind, std::string msg) { return Failure{true, StoreError{kind, std::move(msg)}}; }
Failure other_failure(std::string msg) { return Failure{false, StoreError{ErrorKind::none, std::move(msg)}}; }

// The error that the last failed call on the connection left; read before
// anything else touches the connection.
Failure last_error(sqlite3* db) {
    // The low byte of an extended result code is its primary code. SQLITE_IOERR_READ is 266, and
    // 266 & 0xFF gives 10, SQLITE_IOERR.
    int primary = sqlite3_extended_errcode(db) & 0xFF;
    return store_failure(detail::kind_of(primary), sqlite3_errmsg(db));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips white space and comments from pos; returns the new position.
std::size_t skip_blanks_and_comments(std::string_view s, std::size_t pos, bool semicolons) {
    // An unfinished comment, with no line feed or no closing mark, runs to the end of the text, as
    // it does for SQLite. A single "-" or "/" ends the scan, because it belongs to real SQL.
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
    return kw == "WITH" && !sqlite3_stmt_readonly(s);
}

std::string param_label(int i, const char* name) { return name ? std::string(name) : std::to_string(i); }

// Refuses a text with NUL, on which SQL string functions would stop early, and a text that is not
// UTF-8, which other readers of the file could not decode. Both refusals are other_failure, so the
// database itself is not blamed.
std::optional<Failure> bind_text(sqlite3_stmt* s, int i, const char* name, std::string_view t) {
    // Most texts are plain ASCII without NUL: one pass settles both tests.
    bool plain = true;
    for (char c : t) {
        // A single byte of either kind is enough to leave the fast path; the two full tests below
        // then find out which rule is broken, if any. Valid non-ASCII text passes them and is
        // bound like plain text.
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    }
    if (!plain) {
        if (t.find('\0') != std::string_view::npos)
            return other_failure("Error binding parameter " + param_label(i, name) + ": text contains a NUL character");
        if (!utf8::is_valid(t))
            return other_failure("Error binding parameter " + param_label(i, name) + ": text is not valid UTF-8");
    }
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's text must live
    // until the execution ends. StatementUse clears the bindings then, before the pointer can go
    // stale in a cached statement.
    int rc = sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return store_failure(detail::kind_of(rc & 0xFF), sqlite3_errstr(rc));
    return std::nullopt;
}

std::optional<Failure> bind_value(sqlite3_stmt* s, int i, const char* name, const Value& v) {
    int rc = SQLITE_OK;
    if (v.is_none()) {
        rc = sqlite3_bind_null(s, i);
    } else if (v.is_bool()) {
        rc = sqlite3_bind_int64(s, i, v.as_bool() ? 1 : 0);
    } else if (v.is_int()) {
        rc = sqlite3_bind_int64(s, i, v.as_int());
    } else if (v.is_float()) {
        rc = sqlite3_bind_double(s, i, v.as_float());
    } else if (v.is_text()) {
        return bind_text(s, i, name, v.as_text());
    } else if (v.is_bytes()) {
        const std::string& b = v.as_bytes().data;
        // data() of a std::string is not null even when it is empty, so empty bytes are bound as a
        // blob of length zero. A null pointer would be stored as NULL instead.
        rc = sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
    } else {
        return store_failure(ErrorKind::none, "Error binding parameter " + param_label(i, name) + ": type '" +
                                                  v.type_name() + "' is not supported");
    }
    if (rc != SQLITE_OK) return store_failure(detail::kind_of(rc & 0xFF), sqlite3_errstr(rc));
    return std::nullopt;
}

// Positional values must match the statement's parameter count exactly. Named values are looked up
// one by one: a parameter without a value fails, while a key that the statement does not use is
// ignored. The first failure ends the binding; the statement is then not run.
std::optional<Failure> bind_params(sqlite3_stmt* s, const Params& p) {
    int n = sqlite3_bind_parameter_count(s);
    std::size_t given = p.data ? p.data->size() : p.args.size();
    if (p.mode == Params::Mode::positional) {
        if (static_cast<std::size_t>(n) != given)
            return store_failure(ErrorKind::none, "Incorrect number of bindings supplied. The current statement uses " +
                                                      std::to_string(n) + ", and there are " + std::to_string(given) +
                                                      " supplied.");
        // SQLite numbers parameters from 1, not from 0.
        int i = 1;
        if (p.data) {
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
    for (int i = 1; i <= n; ++i) {
        const char* name = sqlite3_bind_parameter_name(s, i);
        // Inside the loop, so a statement without parameters accepts an empty mapping. It also
        // returns before p.data is read below, which may be null when nothing was given.
        if (given == 0)
            return store_failure(ErrorKind::none, "Incorrect number of bindings supplied. The current statement uses " +
                                                      std::to_string(n) + ", and there are 0 supplied.");
        if (!name || name[0] == '?')
            return store_failure(
                ErrorKind::none,
                "Binding " + std::to_string(i) + " has no name, but you supplied a mapping (which has only names).");
        // The name comes back with its prefix character, and name + 1 drops it: ":_max" looks up
        // "_max". A name used several times in the statement has one number and is therefore bound
        // once.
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
    // The destructor's body runs before `owned` is destroyed, so the reset still reaches a
    // statement that exists. It runs on every way out of execute, including an exception from a
    // row callback.
    sqlite3_stmt* s;
    detail::Statement owned;
    ~StatementUse() {
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

}  // namespace

namespace detail {

// Raises instead of returning a failure, since using a closed connection is a mistake of the
// caller. Code that can lose its connection on the way, because a failed statement discarded the
// file, has to test is_open() first, as OwnConnection and table_columns do.
void require_open(const DbConnection& conn) {
    if (!conn.is_open()) throw ProgrammingError("Cannot operate on a closed database.");
}

// The one path on which cached statements run. Rows go to the sink if there is one, else into
// `as_rows`, else into the Outcome; without `fetch` they are stepped over and dropped. Errors come
// back as a Failure and are not yet acted on: deleting the file is left to failed(). A
// data-changing statement leaves its transaction open for commit().
std::expected<Outcome, Failure> execute(DbConnection& conn, std::string_view sql, const Params& p, bool fetch,
                                        std::vector<Row>* as_rows, const RowSink* sink) {
    require_open(conn);
    sqlite3* db = detail::Access::db(conn);
    // SQLite stops reading SQL at a NUL, so whatever follows it would be ignored without a word.
    // The size test after it is needed because the prepare call takes the length as an int.
    if (sql.find('\0') != std::string_view::npos)
        return std::unexpected(other_failure("the query contains a null character"));
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(other_failure("query string is too large"));

    // Set before the prepare, so a statement that fails counts too. From here on no_op_by_schema
    // takes no shortcut on this connection.
    detail::Access::ran(conn) = true;
    detail::StatementCache& cache = detail::Access::cache(conn);
    const detail::CachedStatement* cached = cache.find(sql);
    if (!cached) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // The length is passed because the view need not end in a NUL. SQLITE_PREPARE_PERSISTENT
        // tells SQLite that the statement will be kept for long, as the cache does.
        int rc =
            sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        detail::Statement stmt(raw);
        if (rc != SQLITE_OK) return std::unexpected(last_error(db));
        if (!raw) return Outcome{};  // only white space or comments
        // `tail` points behind the first statement. "SELECT 1; -- note" passes, while "SELECT 1;
        // SELECT 2" is refused, because the second statement would otherwise be dropped silently.
        std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
        if (has_more_sql(rest))
            return std::unexpected(store_failure(ErrorKind::none, "You can only execute one statement at a time."));
        bool changing = is_data_changing(sql, raw);
        cached = cache.add(sql, std::move(stmt), changing);
    }
    // From here on each return resets the statement and clears its bindings, so the next execution
    // with the same text finds it ready for use.
    StatementUse use{cached->stmt.get(), {}};
    sqlite3_stmt* s = use.s;
    const bool changing = cached->changing;

    if (auto f = bind_params(s, p)) return std::unexpected(std::move(*f));

    // Autocommit mode means that no transaction is open. The test stands after the binding, so
    // values that cannot be bound do not leave an empty transaction behind. A plain BEGIN takes no
    // lock yet; a busy database shows when the statement itself runs.
    if (changing && sqlite3_get_autocommit(db)) {
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error(db));
    }
    // A failure after which SQLite has rolled the transaction back by itself
    // (a full disk, an I/O error) leaves the connection in autocommit mode:
    // the next commit must not report the lost changes as stored.
    const bool in_transaction = !sqlite3_get_autocommit(db);
    auto step_failure = [&] {
        // Read while the statement has not been reset, for it is the error of the step that just
        // failed. Only the first rollback message is kept; commit() reports it and refuses to
        // succeed.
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
                // The view reads straight from the statement's current row, so it and the texts
                // taken from it hold only during this call. The next step overwrites them.
                sink->call(sink->each, RowView(s));
                if (sink->first_only) break;
                continue;
            }
            // The names are read once, at the first row, and all rows share them through one
            // pointer. A result without rows leaves the pointer null, which select() has to allow
            // for.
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
            // The new slots are none, as assign_value needs them to be, because it does not write
            // anything for NULL.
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
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE on the connection. After any
    // other statement it would be the number of an earlier one, hence the test.
    if (changing) out.changes = static_cast<std::int64_t>(sqlite3_changes64(db));
    return out;
}

std::string literal(const Dict& data) { return quoted_form(Value(data)); }

// Turns a Failure into the text the caller returns. A store error may also cost the connection:
// with `delete_db` set and an unusable file, the database is deleted and `conn` is closed
// afterwards.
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
    // Compiling makes SQLite read the schema, so this alone tells whether a table or an index
    // exists, and it can also fail on a lock. The statement does not enter the cache and is
    // finalised on return.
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

// Has three outcomes: nothing means that the real statement must run, a success means that it
// would change nothing, and a failure means that the database is locked. The probe compiles only
// if the table or index is there. The shortcut applies just to a connection on which nothing has
// been executed yet.
std::optional<Result<void>> no_op_by_schema(DbConnection& conn, const std::string& probe, const std::string& sql,
                                            bool delete_db, std::vector<std::string>* columns) {
    if (!conn.is_open() || detail::Access::ran(conn)) return std::nullopt;
    Failure f;
    int rc = prepare_only(conn, probe, f, columns);
    if (rc == SQLITE_OK) return Result<void>();
    // A lock is reported at once, with the text of the statement the caller asked for and not of
    // the probe. Any other failure, such as a missing table, leaves it to that statement to
    // succeed or to give its own error.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Result<void>(failed(conn, f, sql, nullptr, delete_db));
    return std::nullopt;
}

}  // namespace detail

// --- Connection ------------------------------------------------------------------------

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
    // The open call takes a C string, which would end at the NUL and name a different file.
    if (name.find('\0') != std::string::npos) return failure("embedded null byte");

    // SQLite may be built to read a name that begins with "file:" as a URI
    // (Debian's is), which would open another file than the one whose
    // directory was checked: such a name (always relative) is opened through
    // the current directory.
    const std::string open_name = name.starts_with("file:") ? "./" + name : name;
    DbConnection conn;
    // A reference to the connection's own handle. SQLite may hand out a handle even when opening
    // fails; as `conn` already owns it, the message can be read from it and every early return
    // closes it.
    sqlite3*& db = detail::Access::db(conn);
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must not use one
    // connection at the same time. The file is created when it does not exist.
    int rc = sqlite3_open_v2(open_name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return failure(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));  // conn closes it
    sqlite3_extended_result_codes(db, 1);

    // The timeout is given in seconds: 5 becomes 5000 ms. The test !(ms > 0) sends zero, negative
    // values and NaN to 0, which means no waiting, and 3000000 seconds would be 3000000000 ms,
    // above INT_MAX, and is limited to it. Converting such a double to int directly would be
    // undefined.
    double ms = opts.timeout * 1000.0;
    int timeout_ms = !(ms > 0) ? 0 : ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    if (sqlite3_busy_timeout(db, timeout_ms) != SQLITE_OK) return failure(sqlite3_errmsg(db));

    // A database file is outside input: its schema must not run our code or
    // write to SQLite's internals.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr)) != SQLITE_OK ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr)) != SQLITE_OK)
        return failure(sqlite3_errmsg(db));

    // SQLITE_DIRECTONLY keeps triggers, views and other parts of the schema from calling the
    // function. SQLITE_DETERMINISTIC lets SQLite reuse the result for equal arguments; if the
    // registration with it is refused, the second try does without.
    rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                    regexp_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "REGEXP", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, regexp_function,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failure(sqlite3_errmsg(db));

    // Stays empty for a database in memory, so rm_db has no file name from here and asks SQLite,
    // which has none either. The name is kept without the "./" that may have been put before it
    // for opening.
    if (!opts.in_memory) conn.db_path = name;
    return conn;
}

namespace detail {

// Does nothing on a closed connection or without an open transaction, so it can be called on any
// error path. The result is dropped, since the caller already has an error to report.
void rollback(DbConnection& conn) {
    sqlite3* db = detail::Access::db(conn);
    if (db && !sqlite3_get_autocommit(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace detail

// Succeeds when there is nothing to commit. If SQLite rolled the transaction back after an earlier
// error, the call fails once with that error and clears the mark, so the next transaction starts
// afresh.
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
    // A COMMIT that fails because the database is busy leaves the transaction open: the changes
    // are still pending, and the caller may try again or roll back.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(std::string("Commit failed: ") + sqlite3_errmsg(db));
    return {};
}

// BEGIN IMMEDIATE takes the write lock at once, so no other connection can write between a read
// and a write that depends on it. Inside an open transaction the call succeeds without doing
// anything, so the lock is then whatever that transaction already has.
Result<void> begin_write(DbConnection& conn, const TransactionOptions& opts) {
    require_open(conn);
    if (!sqlite3_get_autocommit(detail::Access::db(conn))) return {};
    return run_plain(conn, "BEGIN IMMEDIATE", opts.delete_db_on_operational_error);
}

// The number changes when another connection has changed the database. It means something only in
// comparison with an earlier number from the same connection; this connection's own commits do not
// alter it.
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

// Leaves the connection closed in every case. False says that something still held the handle;
// SQLite then releases it later. Views or pointers into the statement cache are invalid after this
// call.
bool close(DbConnection& conn) {
    sqlite3*& db = detail::Access::db(conn);
    detail::Access::rolled_back(conn).clear();
    if (!db) return true;
    // The cached statements must be finalised first, since sqlite3_close refuses with SQLITE_BUSY
    // while a statement of the connection exists.
    detail::Access::cache(conn).clear();
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        // Let SQLite release the handle once whatever holds it is gone.
        sqlite3_close_v2(db);
    }
    db = nullptr;
    return rc == SQLITE_OK;
}

// --- Errors ------------------------------------------------------------------------------

namespace detail {

// Expects the primary code, not the extended one. SQLITE_CORRUPT and SQLITE_NOTADB fall under the
// default, so the kind does not say that a file is damaged; is_unusable_db finds that out from the
// message text.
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

// Compiled at the first use and kept, so runs without an operational error do not pay for it.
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
    // The exception is tested first: a message that matches this pattern as a whole does not count
    // as drift, even if it also contains one of the fragments searched for below.
    if (healthy_schema_error_re().fullmatch(msg)) return false;
    return contains_any(msg, SCHEMA_ERRORS);
}

}  // namespace

// Tells a table of another shape from a damaged file: a message that names corruption is not
// drift. per_second_deltas relies on this when it remakes the table instead of giving up.
bool is_schema_drift(const StoreError& e) {
    std::string msg = unicode::lower(e.message);
    return !contains_any(msg, CORRUPT_ERRORS) && is_schema_drift(e, msg);
}

// Damage counts whatever the error kind, and schema drift counts as well. This is the test that
// decides whether handle_db_error deletes the file, so a wider match here means that more
// databases are thrown away.
bool is_unusable_db(const StoreError& e) {
    std::string msg = unicode::lower(e.message);
    return contains_any(msg, CORRUPT_ERRORS) || is_schema_drift(e, msg);
}

// `sql` and `data` are read after rm_db may have closed the connection and emptied its cache, so
// they must not point into that cache; write_columns copies its text for this reason. The message
// starts with the error kind, and integrity and data errors share one wording.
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

// Finds the file name, asks whether the file has been replaced, closes the connection and then
// deletes, in this order. It returns true even if a file could not be removed, and the connection
// is closed in every case.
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
    // Can only be asked while the file is open, so it comes before close(). If the question cannot
    // be answered the file counts as not moved and is deleted.
    if (conn.is_open() &&
        sqlite3_file_control(detail::Access::db(conn), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        moved = 0;
    close(conn);
    if (file.empty() || moved) return true;
    // For a file "x.db" this also covers "x.db-journal", "x.db-shm" and "x.db-wal". A journal left
    // beside a new database of the same name could be applied to it. Results are ignored, as these
    // companions often do not exist.
    for (const char* suffix : {"", "-journal", "-shm", "-wal"}) (void)disk::rm_file(file + suffix);
    return true;
}

// --- Identifiers ---------------------------------------------------------------------------

namespace detail {

// Wraps the name in double quotes and doubles each one inside: a"b becomes "a""b". Table and
// column names cannot be bound as parameters, so each name that goes into a statement's text has
// to pass through here.
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Splits at every comma, strips white space and drops empty parts: "name, item," gives "name" and
// "item". Quotes are not looked at, so a name in such a list cannot contain a comma.
std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string item = utf8::strip(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

namespace {

// Gives the character that ends a name opened by `c`, or 0 when `c` opens no quoted name. Callers
// use the 0 as "not quoted".
char closing_quote_of(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\'':
            return '\'';
        case '`':
            return '`';
        case '[':
            return ']';
        default:
            return 0;
    }
}

}  // namespace

std::string quote_ident_list(std::string_view column_list) {
    std::vector<std::string> quoted;
    for (const std::string& name : split_names(column_list)) quoted.push_back(quote_ident(name));
    return utf8::join(quoted, ",");
}

// `part` must begin with its opening quote, which is skipped. Text after the closing quote is
// ignored, so "a""b" INT gives a"b. A doubled quote counts as one character only where the opening
// and closing marks are the same, so not for names in square brackets. Without a closing quote the
// rest is the name.
std::string unquote_ident(std::string_view part, char closing_quote) {
    if (part.empty()) return {};
    bool doubling = part[0] == closing_quote;
    std::string name;
    for (std::size_t i = 1; i < part.size(); ++i) {
        char c = part[i];
        if (c != closing_quote) {
            name.push_back(c);
        } else if (doubling && i + 1 < part.size() && part[i + 1] == closing_quote) {
            name.push_back(c);
            ++i;
        } else {
            break;
        }
    }
    return name;
}

// table_xinfo comes first because it also lists generated and hidden columns; table_info serves
// where it returns nothing. Errors are swallowed, and an unknown table gives an empty list, which
// callers take as "cannot tell" and not as "no columns". The open test is repeated since execute
// raises on a closed connection.
std::vector<std::string> table_columns(DbConnection& conn, std::string_view table) {
    for (const char* pragma : {"table_xinfo", "table_info"}) {
        if (!conn.is_open()) continue;
        std::string sql = std::string("PRAGMA ") + pragma + "(" + quote_ident(table) + ");";
        auto r = execute(conn, sql, Params::none(), true);
        if (!r || r->rows.empty()) continue;
        std::vector<std::string> names;
        for (const auto& row : r->rows) names.push_back(row.size() > 1 ? sql_text_form(row[1]) : std::string());
        return names;
    }
    return {};
}

// The default class turns "a-b c.d" into "abcd". Any other class is placed inside a negated
// bracket expression as regex syntax, without escaping, and is compiled on every call.
std::string filter_str(std::string_view s, std::string_view charclass) {
    if (charclass == "a-zA-Z0-9_") {
        // The default class is ASCII: a byte filter, which also drops bytes
        // that are no UTF-8.
        std::string out;
        for (char c : s)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                out.push_back(c);
        return out;
    }
    return Regex::compile("[^" + std::string(charclass) + "]").sub("", s);
}

std::string sha1sum(std::string_view s) {
    return utf8::hex(platform::crypto::sha1(txt::to_bytes(s).data));
}

// The name depends on the table, the column order and uniqueness alone, so the same request finds
// its index again and IF NOT EXISTS works. The NULs keep the parts apart: without them table "ab"
// with column "c" and table "a" with column "bc" would give the same key.
std::string index_name(std::string_view table, const std::vector<std::string>& columns, bool unique) {
    std::string key(table);
    key.push_back('\0');
    key += utf8::join(columns, ",");
    key.push_back('\0');
    key += unique ? "1" : "0";
    return "idx_" + sha1sum(key);
}

// LIMIT -1 means no limit, and OFFSET skips the rows to be kept. With :_max = 2 and rowids 1 to 5,
// the order 5, 4, 3, 2, 1 keeps 5 and 4 and deletes the rest. Age is judged by rowid here, not by
// a timestamp, so the table needs no such column.
std::string cut_statement(std::string_view table) {
    std::string qt = quote_ident(table);
    return "\n"
           "        DELETE FROM " +
           qt +
           "\n"
           "        WHERE rowid IN (\n"
           "            SELECT rowid FROM " +
           qt +
           "\n"
           "            ORDER BY rowid DESC\n"
           "            LIMIT -1 OFFSET :_max\n"
           "        );\n"
           "    ";
}

// Deletes a row when at least :_max newer rows of the same sensor exist; equal timestamps are
// ordered by rowid. With :_max = 2 and timestamps 10, 20, 20 the row at 10 has two newer ones and
// goes, while the lower row at 20 has one and stays. A NULL sensor equals nothing, so its count is
// 0 and its rows stay. The table needs a timestamp column.
std::string cut_per_sensor_statement(std::string_view table, std::string_view sensorcol) {
    std::string qt = quote_ident(table);
    std::string qc = quote_ident(sensorcol);
    return "\n"
           "        DELETE FROM " +
           qt +
           "\n"
           "        WHERE rowid IN (\n"
           "            SELECT a.rowid FROM " +
           qt +
           " a\n"
           "            WHERE (\n"
           "                SELECT COUNT(*) FROM " +
           qt +
           " b\n"
           "                WHERE b." +
           qc + " = a." + qc +
           "\n"
           "                  AND (\n"
           "                    b.timestamp > a.timestamp\n"
           "                    OR (b.timestamp = a.timestamp AND b.rowid > a.rowid)\n"
           "                  )\n"
           "            ) >= :_max\n"
           "        );\n"
           "    ";
}

}  // namespace detail

// Cuts the definition at commas outside quotes and parentheses, then takes the first word of each
// piece unless it opens a table constraint. "a INT, b DECIMAL(5,2), PRIMARY KEY (a, b)" gives a
// and b. The order is that of the definition, which import_csv relies on to match fields by
// position.
std::vector<std::string> get_colnames(std::string_view col_definition) {
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    char closing = 0;
    for (char c : col_definition) {
        // Inside quotes neither commas nor parentheses count. A doubled quote closes the name and
        // opens it again at once, which does not change where the pieces are cut.
        if (closing) {
            current.push_back(c);
            if (c == closing) closing = 0;
        } else if (char q = detail::closing_quote_of(c)) {
            current.push_back(c);
            closing = q;
        } else if (c == '(') {
            current.push_back(c);
            ++depth;
        } else if (c == ')') {
            current.push_back(c);
            --depth;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(std::move(current));
            // A moved-from string holds an unspecified value, so it is emptied before the next
            // piece begins.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    pieces.push_back(std::move(current));

    static constexpr std::array<std::string_view, 5> kConstraintWords{"CHECK", "CONSTRAINT", "FOREIGN", "PRIMARY",
                                                                      "UNIQUE"};
    std::vector<std::string> names;
    for (const std::string& raw : pieces) {
        std::string piece = utf8::strip(raw);
        if (piece.empty()) continue;
        // A quoted word is always a column name, even if it spells a constraint word such as
        // "check".
        if (char q = detail::closing_quote_of(piece[0])) {
            names.push_back(detail::unquote_ident(piece, q));
            continue;
        }
        std::size_t end = 0;
        while (end < piece.size()) {
            // Read by code point, because white space may be a character of several bytes.
            utf8::Decoded d = utf8::decode(piece, end);
            if (utf8::is_space(d.cp)) break;
            end += d.len;
        }
        std::string word = piece.substr(0, end);
        std::string upper = unicode::upper(word);
        bool constraint = false;
        for (std::string_view k : kConstraintWords) constraint = constraint || upper == k;
        if (!constraint) names.push_back(std::move(word));
    }
    return names;
}

// --- Tables and indexes ----------------------------------------------------------------------

Result<void> drop_table(DbConnection& conn, const DropOptions& opts) {
    return run_plain(conn, "DROP TABLE IF EXISTS " + detail::quote_ident(opts.table) + ";",
                     opts.delete_db_on_operational_error);
}

// The definition goes into the statement as it is, so it must be SQL column text. An existing
// table is left alone even if its columns differ; such a difference shows only when a row is
// written. With drop_table_first the schema probe is skipped, since the table has just been
// removed.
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
        if (auto done = no_op_by_schema(conn, "SELECT 1 FROM main." + detail::quote_ident(opts.table), sql,
                                        opts.delete_db_on_operational_error))
            return *done;
    }
    return run_plain(conn, sql, opts.delete_db_on_operational_error);
}

// Tries the schema first and returns early if the index is already there; otherwise it checks the
// column names and runs the statement. The index name is derived from the request, so calling this
// again with the same columns in the same order does not add a second index.
Result<void> create_index(DbConnection& conn, std::string_view column_list, const IndexOptions& opts) {
    std::vector<std::string> requested = detail::split_names(column_list);
    const std::string qt = detail::quote_ident(opts.table);
    const std::string qi = detail::quote_ident(detail::index_name(opts.table, requested, opts.unique));
    std::string sql = std::string("CREATE ") + (opts.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + qi + " ON " +
                      qt + " (" + detail::quote_ident_list(column_list) + ");";
    // The table's columns as its schema spells them: when every requested
    // one is among them none is refused, and the index of that name on the
    // table makes the statement a no-op.
    if (!requested.empty()) {
        std::vector<std::string> columns;
        auto done = no_op_by_schema(conn, "SELECT * FROM main." + qt, sql, opts.delete_db_on_operational_error,
                                    &columns);
        // A failure here is a lock, and it is final. A success with a column that is not in the
        // list goes on to the check below, which names the unknown ones.
        if (done && !*done) return *done;
        auto among = [&](const std::string& c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
        if (done && std::all_of(requested.begin(), requested.end(), among)) {
            if (auto there = no_op_by_schema(conn, "SELECT 1 FROM main." + qt + " INDEXED BY " + qi, sql,
                                             opts.delete_db_on_operational_error))
                return *there;
        }
    }
    std::vector<std::string> known = detail::table_columns(conn, opts.table);
    // An empty list means that the columns could not be read, and the statement then gives its own
    // error. The check matters because SQLite may take a double-quoted name that matches no column
    // for a string literal and would index a constant without complaint. Names are compared
    // exactly, including case.
    if (!known.empty()) {
        std::vector<std::string> unknown;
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
    // With "_" as the escape character, "__" stands for one literal underscore. The pattern
    // therefore leaves out names that begin with "sqlite_", while a table called "sqlitex" is
    // listed.
    auto rows = select_rows(conn,
                            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite__%' "
                            "ESCAPE '_';");
    if (!rows) return fail(rows.error());
    std::vector<std::string> names;
    for (const Row& r : *rows) names.push_back(r.size() ? detail::sql_text_form(r[0]) : std::string());
    return names;
}

// --- Row statements ----------------------------------------------------------------------------

namespace {

using detail::ColumnNames;

// For the columns a and b of table t this gives INSERT INTO "t" ("a","b") VALUES (?,?); with the
// values bound by position in the same order. SQLite has no empty column list, so a row without
// columns uses DEFAULT VALUES.
std::string row_statement(bool replace, std::string_view table, const ColumnNames& columns) {
    std::string sql = replace ? "REPLACE INTO " : "INSERT INTO ";
    sql += detail::quote_ident(table);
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
    // Raises here, before the cache of a closed connection is looked at.
    require_open(conn);
    // The text of a statement of this shape is built once per connection.
    detail::StatementCache& cache = detail::Access::cache(conn);
    // Looked up by operation, table and column names, so many rows of one shape build the text
    // once. The same text then finds the prepared statement in execute, so a repeated row costs
    // just the binding and the step.
    const std::string* sql = cache.find_row_sql(replace, opts.table, columns);
    if (!sql) sql = &cache.add_row_sql(replace, opts.table, columns, row_statement(replace, opts.table, columns));
    auto r = execute(conn, *sql, columns.size() == 0 ? Params::none() : params, false);
    if (!r) {
        if (drift) *drift = r.error().store && detail::is_schema_drift(r.error().error);
        // A discard empties the cache: the message keeps its own copy.
        std::string text(*sql);
        // The row is put together only on this path, so a successful write does not pay for a
        // message it does not need.
        const Dict& shown = data();
        return failed(conn, r.error(), text, &shown, opts.delete_db_on_operational_error);
    }
    return {};
}

}  // namespace

namespace detail {

Result<void> write_row(DbConnection& conn, bool replace, const Dict& data, const RowOptions& opts, bool* drift) {
    return write_columns(
        conn, replace, ColumnNames{&data}, Params::positional(data), [&]() -> const Dict& { return data; }, opts,
        drift);
}

}  // namespace detail

namespace {

Result<Outcome> run_select(DbConnection& conn, std::string_view sql, const Dict& data, const SelectOptions& opts,
                           std::vector<Row>* as_rows = nullptr) {
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), true, as_rows);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    // The statement has run to its end by now, and the surplus rows are dropped here. The rows are
    // in `as_rows` when that was given and in the Outcome otherwise, so both are cut.
    if (opts.fetchone && r->rows.size() > 1) r->rows.resize(1);
    if (opts.fetchone && as_rows && as_rows->size() > 1) as_rows->resize(1);
    return std::move(*r);
}

}  // namespace

Result<void> insert(DbConnection& conn, const Dict& data, const RowOptions& opts) {
    return write_row(conn, false, data, opts);
}

// Binds the caller's views without copying them, so the texts must stay alive during the call. A
// different number of names and values raises, because the values are matched to the columns by
// position.
Result<void> insert(DbConnection& conn, std::span<const std::string_view> columns, std::span<const SqlArg> values,
                    const RowOptions& opts) {
    if (columns.size() != values.size()) throw ValueError("insert needs one value per column");
    Dict shown;  // the row as a failure message shows it, made only then
    auto data = [&]() -> const Dict& {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (const auto* t = std::get_if<std::string_view>(&values[i]))
                shown.insert_or_assign(std::string(columns[i]), Value(*t));
            else
                shown.insert_or_assign(std::string(columns[i]), Value(std::get<std::int64_t>(values[i])));
        }
        return shown;
    };
    return write_columns(conn, false, ColumnNames{nullptr, columns}, Params::positional(values), data, opts);
}

Result<void> replace(DbConnection& conn, const Dict& data, const RowOptions& opts) {
    return write_row(conn, true, data, opts);
}

// Rows come back as mappings keyed by the column names of the result. The statement's named
// parameters are taken from `data`; with an empty mapping nothing is bound.
Result<std::vector<Dict>> select(DbConnection& conn, std::string_view sql, const Dict& data,
                                 const SelectOptions& opts) {
    auto r = run_select(conn, sql, data, opts);
    if (!r) return fail(r.error());
    std::vector<Dict> rows;
    // Without a row execute does not set the names, so this return also guards the dereference
    // below.
    if (r->rows.empty()) return rows;
    // Of two columns with the same name the first one's value counts.
    const std::vector<std::string>& names = *r->names;
    // Holds the index of the first column of each name: for the names a, b, a it is 0 and 1. It is
    // worked out once for all rows, and as each index occurs once, the values can be moved out.
    std::vector<std::size_t> first_of_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool seen = false;
        for (std::size_t j : first_of_name) seen = seen || names[j] == names[i];
        if (!seen) first_of_name.push_back(i);
    }
    rows.reserve(r->rows.size());
    for (auto& values : r->rows) {
        Dict& d = rows.emplace_back();
        for (std::size_t i : first_of_name)
            if (i < values.size()) d.insert_or_assign(names[i], std::move(values[i]));
    }
    return rows;
}

// The rows hold their own copies of the values and share one list of names, so they stay valid
// after later statements and after the connection is closed.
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
    // Tests the stored type without converting: a REAL 5.0, a TEXT "5" and NULL all give nothing.
    // A caller thereby notices a column that holds something unexpected.
    sqlite3_value* v = sqlite3_column_value(s_, column);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

// The view points into SQLite's memory and ends with the row callback, so a caller that keeps the
// text must copy it. The text is fetched before its length for the same reason as in assign_value.
// An empty text is a view of length 0, while NULL gives nothing.
std::optional<std::string_view> RowView::text(int column) const {
    sqlite3_value* v = sqlite3_column_value(s_, column);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

std::optional<std::string_view> RowView::blob(int column) const {
    sqlite3_value* v = sqlite3_column_value(s_, column);
    if (sqlite3_value_type(v) != SQLITE_BLOB) return std::nullopt;
    // Null for a blob of length zero; the view is then empty but present, so it stays distinct
    // from a value of another type.
    const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// Calls `call` for each row while the statement is still active. The callback must not run the
// same SQL text on this connection, since it would get the very statement being stepped, nor may
// it close the connection. With fetchone the run stops after the first row and the statement is
// reset.
Result<void> detail::select_each(DbConnection& conn, std::string_view sql, const Dict& data, void* each, RowCall call,
                                 const SelectOptions& opts) {
    const RowSink sink{each, call, opts.fetchone};
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), true, nullptr, &sink);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    return {};
}

Result<void> cut(DbConnection& conn, const CutOptions& opts) {
    // SQLite takes a negative OFFSET as 0, so a negative size would delete every row. A size of 0
    // is accepted and does empty the table.
    if (opts.max < 0)
        return fail("Refusing to cut table " + opts.table + " to an invalid size: " + number_text(opts.max));
    std::string sql = detail::cut_statement(opts.table);
    Dict params{{"_max", Value(opts.max)}};
    return run_plain(conn, sql, opts.delete_db_on_operational_error, Params::named(params));
}

// --- Deletion and per-sensor pruning ---------------------------------------------------------------

Result<std::int64_t> delete_(DbConnection& conn, std::string_view sql, const Dict& data, const DeleteOptions& opts) {
    auto r = execute(conn, sql, data.empty() ? Params::none() : Params::named(data), false);
    if (!r) return failed(conn, r.error(), sql, &data, opts.delete_db_on_operational_error);
    // The number of rows the statement itself removed; SQLite does not count rows deleted by
    // triggers or foreign key actions.
    return r->changes;
}

namespace detail {

// Gives the refusal text, or nothing when the column is there. If the columns cannot be read, for
// instance because the table is missing, it does not refuse, and the statement that follows
// reports the real error. The comparison is exact, including case.
std::optional<std::string> check_sensor_column(DbConnection& conn, std::string_view sensorcol, std::string_view table) {
    std::vector<std::string> known = detail::table_columns(conn, table);
    if (known.empty()) return std::nullopt;
    for (const std::string& k : known)
        if (k == sensorcol) return std::nullopt;
    return "No such column " + std::string(sensorcol) + " in table " + std::string(table);
}

}  // namespace detail

Result<void> cut_per_sensor(DbConnection& conn, std::string_view sensorcol, const SensorOptions& opts) {
    // With a size of 0 the condition "count >= 0" would hold for every row and the table would be
    // emptied.
    if (opts.max < 1) return fail("Keeping rows per sensor needs a _max of at least 1, got " + number_text(opts.max));
    if (auto refused = check_sensor_column(conn, sensorcol, opts.table)) return fail(*refused);
    std::string sql = detail::cut_per_sensor_statement(opts.table, sensorcol);
    Dict params{{"_max", Value(opts.max)}};
    return run_plain(conn, sql, opts.delete_db_on_operational_error, Params::named(params));
}

// Deletes the rows of each sensor that is not in `keep`, and those whose sensor is NULL in any
// case. An empty `keep` therefore empties the table. The deletions share one transaction, which
// stays open until the caller commits.
Result<void> forget_sensors(DbConnection& conn, std::string_view sensorcol, const List& keep,
                            const SensorOptions& opts) {
    std::unordered_set<std::string> keep_set;
    for (const Value& v : keep) keep_set.insert(detail::sql_text_form(v));
    if (auto refused = check_sensor_column(conn, sensorcol, opts.table)) return fail(*refused);

    std::string qt = detail::quote_ident(opts.table);
    std::string qc = detail::quote_ident(sensorcol);
    std::string listing = "SELECT DISTINCT " + qc + " AS sensor FROM " + qt;
    std::string per_sensor = "DELETE FROM " + qt + " WHERE " + qc + " = :sensor";
    std::string null_delete = "DELETE FROM " + qt + " WHERE " + qc + " IS NULL";
    bool delete_db = opts.delete_db_on_operational_error;

    // All distinct sensors are read into memory before the first deletion, so no row is removed
    // from under an active query.
    auto listed = execute(conn, listing, Params::none(), true);
    if (!listed) return failed(conn, listed.error(), per_sensor, nullptr, delete_db);
    for (auto& row : listed->rows) {
        if (row.empty()) continue;
        Value& v = row[0];
        if (!v.is_none() && keep_set.contains(detail::sql_text_form(v))) continue;
        std::expected<Outcome, Failure> r;
        // "= NULL" is not true for any row in SQL, so rows without a sensor need the IS NULL
        // statement.
        if (v.is_none()) {
            r = execute(conn, null_delete, Params::none(), false);
        } else {
            // The value is bound with the type it was stored with, not as its text form: a blob,
            // or a number in a column without type affinity, would not equal a text.
            Dict params{{"sensor", std::move(v)}};
            r = execute(conn, per_sensor, Params::named(params), false);
        }
        if (!r) return failed(conn, r.error(), per_sensor, nullptr, delete_db);
    }
    return {};
}

// --- Run-to-run values ---------------------------------------------------------------------------

namespace {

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

// Keeps the two newest samples of a name, which is what a rate needs: of the timestamps 10, 20 and
// 30 the row at 10 goes. Within one second the higher rowid is the newer sample, and kDeltasRead
// uses the same order, so both statements agree on which two count.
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

// The difference of two 64-bit numbers can need 65 bits: INT64_MAX minus -1 does not fit and is
// held at INT64_MAX.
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

// Stores the counters as a new sample, prunes to the two newest and divides their difference by
// the seconds between them. Nothing comes back when no rate can be given: at the first sample,
// within the same second, after a counter or the clock went back, or on any database error that
// matters. It gives rates for all counters or for none.
std::optional<Rates> per_second_deltas(std::string_view filename, std::string_view name, const Counters& counters) {
    auto opened = connect({.filename = std::string(filename)});
    if (!opened) return std::nullopt;
    OwnConnection db(std::move(*opened));

    std::vector<std::string> columns;
    columns.reserve(counters.size());
    std::string definition = "name TEXT NOT NULL, timestamp INT NOT NULL";
    for (const auto& [counter, value] : counters) {
        // The column name is the counter's name without characters outside letters, digits and
        // "_". `columns` follows the iteration order of `counters`, and the loops below rely on
        // this to pair the two by index.
        columns.push_back(detail::filter_str(counter));
        definition += ", " + detail::quote_ident(columns.back()) + " INT NOT NULL";
    }
    // A table made earlier for other counters is left as it is, so this succeeds even when its
    // columns do not fit. The mismatch shows at the first write_row.
    if (!db.run(create_table, definition, TableOptions{})) return std::nullopt;
    (void)db.run(create_index, "name", IndexOptions{});

    const std::int64_t now = lib::time::now();
    Dict row{{"name", Value(name)}, {"timestamp", Value(now)}};
    std::size_t i = 0;
    for (const auto& [counter, value] : counters) row.insert_or_assign(columns[i++], Value(value));

    // The insert must not discard the file by itself: drift is answered below by remaking just the
    // table, and other errors leave the file alone.
    const RowOptions keep_file{.delete_db_on_operational_error = false};
    bool drift = false;
    if (!db.run(write_row, false, row, keep_file, &drift)) {
        // Only a table of another counter set is made afresh; a sample that
        // cannot be stored for another reason (a lock, a full disk, a name
        // that cannot be stored) leaves every baseline as it is.
        if (!drift) return std::nullopt;
        (void)db.run(drop_table, DropOptions{.delete_db_on_operational_error = false});
        // The new table holds only this sample, so the call ends without a rate at the size test
        // below and the next call has a baseline again. The dropped table held the samples of the
        // other names as well, so they begin anew too.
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
    // The first call for a name finds just the row it has written.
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
    // Two samples in the same second give 0 and would lead to a division by zero. The subtraction
    // is done in 128 bits because the stored timestamps may be any 64-bit numbers.
    if (seconds <= 0) return std::nullopt;

    Rates rates;
    i = 0;
    for (const auto& [counter, value] : counters) {
        const std::string& column = columns[i++];
        const Value* v0 = column_of(newer, column);
        const Value* v1 = column_of(older, column);
        if (!v0 || !v1 || !v0->is_int() || !v1->is_int()) return std::nullopt;
        // A counter at 900 that reads 1500 after 60 seconds gives 600 / 60 = 10.0 per second. The
        // wide type keeps the difference exact until the division.
        const __int128 delta = static_cast<__int128>(v0->as_int()) - v1->as_int();
        if (delta < 0) return std::nullopt;  // the counter started over
        rates.insert_or_assign(counter, static_cast<double>(delta) / static_cast<double>(seconds));
    }
    return rates;
}

// Gives for each key the seconds since it was first passed under this name: 0 for a key stored by
// this call, nothing for a new key that could not be stored. Stored keys that are not in `keys`
// are forgotten, so one that returns later starts again at 0. Without a usable database the whole
// result is missing.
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
        // Text items are found by hash, others by comparison with the non-text ones seen so far. A
        // TEXT column can still hold a blob, which must not be mistaken for a text with the same
        // bytes.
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
    // The border in `known`: entries before it were in the database when the call began, entries
    // from it on are added below. Both the pruning and the result depend on it.
    const std::size_t stored = known.size();

    const std::int64_t now = lib::time::now();
    for (const std::string& key : keys) {
        // Skips keys that are stored already as well as a second occurrence in `keys`, because
        // each new key is entered in by_text below. This also holds if its insert failed, so it is
        // not tried twice.
        if (by_text.contains(key)) continue;
        bool inserted =
            db.run(write_row, false, Dict{{"name", Value(name)}, {"item", Value(key)}, {"timestamp", Value(now)}},
                   RowOptions{}, nullptr)
                .has_value();
        by_text.emplace(key, known.size());
        known.push_back({Value(key), Value(now), inserted});
    }

    const std::unordered_set<std::string> passed(keys.begin(), keys.end());
    // Stops at the stored entries: the added keys come from `keys` and need no pruning. Items that
    // are no text cannot match a key and are removed.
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
        // A new key counts only if its row went in and the commit succeeded. Otherwise an age of 0
        // would be reported again on each run, because the database knows nothing of the key.
        if (at >= stored && !(k.inserted && committed)) {
            ages.insert_or_assign(key, std::nullopt);
            continue;
        }
        const Value& since = k.timestamp;
        // Remains 0 when the stored timestamp is neither an integer nor a float that fits into 64
        // bits.
        std::int64_t age = 0;
        if (since.is_int())
            age = clamp_to_int64(static_cast<__int128>(now) - since.as_int());
        else if (since.is_float() && double_fits_int64(since.as_float()))
            age = clamp_to_int64(static_cast<__int128>(now) - static_cast<std::int64_t>(since.as_float()));
        // A clock set back must not give a negative age: now = 100 with a stored 160 gives -60,
        // reported as 0.
        ages.insert_or_assign(key, std::max<std::int64_t>(age, 0));
    }
    return ages;
}

// --- Per-sensor load -------------------------------------------------------------------------------

namespace {

// a - b of two numbers of the store into `out`; false unless both are
// numbers.
bool difference(const Value* a, const Value* b, double& out) {
    // Either column may be missing from the row, which the null pointers stand for. `out` is left
    // unchanged when the answer is false.
    if (!a || !b || !a->is_number() || !b->is_number()) return false;
    // Two integers are subtracted in 128 bits and converted afterwards. 9007199254740993 -
    // 9007199254740992 gives 1 this way; converted to doubles first, both would be the same number
    // and the difference 0.
    if (a->is_float() || b->is_float())
        out = to_float(*a) - to_float(*b);
    else
        out = static_cast<double>(static_cast<__int128>(to_int(*a)) - to_int(*b));
    return true;
}

}  // namespace

// Gives one entry per sensor, with two rates per counter: "<name>1" over the two newest rows and
// "<name>n" over the newest `count` rows. With count 3 and an rx of 400, 300 and 40 at the times
// 30, 20 and 0, rx1 is 100 / 10 = 10.0 and rxn is 360 / 30 = 12.0. Sensors with too few rows are
// left out.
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
    // As count is at least 2, this index is at least 1, so a sensor that passes the size test has
    // a second row too. With count 2, r1 and rn are the same row and both rates are equal.
    const auto last = static_cast<std::size_t>(count - 1);

    std::vector<Dict> entries;
    for (const Row& sensor : *sensors) {
        Value value = sensor.size() ? sensor[0] : Value();
        // A NULL sensor is listed above but matches no row here, so the size test below leaves it
        // out.
        auto rows = select_rows(conn, history, Dict{{"sensorvalue", value}});
        if (!rows) return fail(rows.error());
        if (rows->size() <= last) continue;
        const Row& r0 = (*rows)[0];
        const Row& r1 = (*rows)[1];
        const Row& rn = (*rows)[last];
        double span1 = 0, spann = 0;
        // Without usable timestamps the sensor is skipped, not failed. The name timestamp is
        // compared without regard to ASCII case, while the data columns below must match exactly.
        if (!difference(column_of(r0, "timestamp"), column_of(r1, "timestamp"), span1) ||
            !difference(column_of(r0, "timestamp"), column_of(rn, "timestamp"), spann))
            continue;

        struct Load {
            // Points into `datacols`, which outlives the list.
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
            // One counter that went back drops the whole sensor, not just that counter, since the
            // counters are taken to start over together. The loads are collected first and the
            // entry is built after the loop, so no half-filled entry comes out.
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
            // Rows of the same second give a span of 0; the load is then 0.0 instead of a division
            // by zero.
            entry.insert_or_assign(*l.name + "1", Value(span1 == 0 ? 0.0 : l.d1 / span1));
            entry.insert_or_assign(*l.name + "n", Value(spann == 0 ? 0.0 : l.dn / spann));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// --- CSV import ------------------------------------------------------------------------------------

namespace {

// The message for a failure of the system while the file is read.
std::string io_error_text(const std::string& why, const std::string& filename) {
    return "I/O error \"" + why + "\" while opening or reading " + filename;
}

}  // namespace

namespace detail {

// Checks each option before the file is opened, so a bad option is reported even if the file is
// missing. The flag in the failure separates system errors from the rest, and import_csv words its
// message by it.
std::expected<disk::CsvReader, CsvReaderFailure> csv_reader(const std::string& filename, const CsvImportOptions& opts) {
    auto other = [](std::string text) { return std::unexpected(CsvReaderFailure{false, std::move(text)}); };
    auto bad = [](char32_t c) { return c == U'\n' || c == U'\r' || c == 0 || c > 0x10FFFF; };
    if (filename.find('\0') != std::string::npos) return other("embedded null byte");
    std::string codec;
    // An unknown encoding raises; it is turned into a failure here, so the caller sees one kind of
    // error.
    try {
        codec = txt::codec_name(opts.encoding);
    } catch (const Error& e) {
        return other(e.message());
    }
    if (bad(opts.delimiter)) return other("the delimiter must be a character other than a line break or NUL");
    if (bad(opts.quotechar)) return other("the quote character must be a character other than a line break or NUL");
    if (opts.delimiter == opts.quotechar) return other("the delimiter and the quote character must differ");
    auto line_end = disk::csv_line_end(opts.newline);
    if (!line_end) return other("illegal newline value: " + quoted_text(*opts.newline));
    // UTF-8 is checked by the reader itself, which names the offset of a bad
    // byte in the file; another encoding is decoded line by line.
    disk::CsvReader::LineDecoder decode;
    if (codec != "utf-8") {
        // The codec name is captured by value, because the decoder lives on inside the reader
        // after this function has returned. Exceptions become error values, as the reader expects
        // them from its decoder.
        decode = [codec](std::string_view line) -> std::expected<std::string, std::string> {
            try {
                return txt::to_text(Bytes(line), {.encoding = codec, .errors = "strict"});
            } catch (const Error& e) {
                return std::unexpected(e.message());
            }
        };
    }
    auto reader = disk::CsvReader::open(filename,
                                        {.delimiter = opts.delimiter,
                                         .quotechar = opts.quotechar,
                                         .line_end = *line_end,
                                         .field_limit = std::nullopt,
                                         .unclosed_quote_fails = true,
                                         .newline_hint = false},
                                        std::move(decode));
    if (!reader) {
        const disk::CsvReader::Failure& f = reader.error();
        if (f.kind == disk::CsvReader::Failure::Kind::Os)
            return std::unexpected(CsvReaderFailure{true, io_error_text(f.text, filename)});
        return other(f.text);
    }
    return std::move(*reader);
}

}  // namespace detail

// Replaces the table with the rows of the file. The old table is dropped before the options are
// checked and the file is opened, so its rows are gone even if the import then fails. Rows are
// committed in chunks, and failure texts from `stopped` tell how many rows were stored.
Result<void> import_csv(DbConnection& conn, const std::string& filename, std::string_view fieldnames,
                        const CsvImportOptions& opts) {
    // Without a table name the file's path provides it, reduced to letters, digits and "_":
    // "data/a-b.csv" gives "dataabcsv".
    const std::string table = opts.table ? *opts.table : detail::filter_str(filename);
    auto created = create_table(conn, fieldnames, {.table = table, .drop_table_first = true});
    if (!created) return created;
    // Fields are matched to these names by position. A header record in the file is skipped, not
    // read for names.
    const std::vector<std::string> columns = get_colnames(fieldnames);

    auto other_error = [&](std::string_view text) {
        return fail("Unknown error opening or reading " + filename + ":\n" + std::string(text));
    };
    // Also keeps the remainder further down from dividing by zero.
    if (opts.chunksize < 1) return other_error("the chunk size must be at least 1, got " + number_text(opts.chunksize));
    auto reader = detail::csv_reader(filename, opts);
    if (!reader) return reader.error().io ? fail(reader.error().text) : other_error(reader.error().text);

    // Starts as true when there is no header to skip. Otherwise the first record is taken as the
    // header, even if it is blank.
    bool header_skipped = !opts.skip_header;
    // `inserted` counts the rows written and `stored` those a commit has confirmed. With a chunk
    // size of 1000 and a commit that fails at row 3000, the message reports 2000 rows, which is
    // what the table holds after the rollback.
    std::int64_t inserted = 0;
    std::int64_t stored = 0;  // rows committed
    // Rows that cannot all be stored: what is not committed is rolled back,
    // so that the count in the message is what the table holds.
    auto stopped = [&](const std::string& why) {
        rollback(conn);
        return fail("Import of " + filename + " stopped at line " + number_text(reader->line_num()) + " with " +
                    number_text(stored) + " rows stored: " + why);
    };
    auto committed = [&]() -> std::optional<Unexpected> {
        if (auto c = commit(conn); !c) return stopped(c.error());
        stored = inserted;
        return std::nullopt;
    };
    for (;;) {
        auto record = reader->next();
        if (!record) {
            const disk::CsvReader::Failure& f = record.error();
            if (f.kind == disk::CsvReader::Failure::Kind::Csv)
                return fail("CSV error in file " + filename + ", line " + number_text(reader->line_num()) + ": " +
                            f.text);
            if (f.kind == disk::CsvReader::Failure::Kind::Os)
                return fail(io_error_text(f.text, filename));
            return other_error(f.text);
        }
        // An empty result without an error marks the end of the file.
        if (!*record) break;
        const std::vector<std::string>& fields = **record;
        if (!header_skipped) {
            header_skipped = true;
            continue;
        }
        // A record counts as blank when each field is empty after stripping, so lines that consist
        // of delimiters alone are skipped too.
        bool blank = true;
        for (const std::string& f : fields) blank = blank && utf8::strip(f).empty();
        if (blank) continue;

        Dict row;
        // Fields beyond the last column are ignored. A short record leaves the remaining columns
        // out of the statement, so they take their default value, and a NOT NULL column without
        // one makes the insert fail.
        for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i)
            row.insert_or_assign(columns[i], Value(fields[i]));
        // A row that does not fit the table must not cost the whole database, so the deletion on
        // errors is switched off.
        auto written = insert(conn, row, {.table = table, .delete_db_on_operational_error = false});
        if (!written) {
            // The rows before it stay, unless the failure took them along.
            if (!detail::Access::rolled_back(conn).empty()) {
                // SQLite has undone the current chunk by itself. The mark is cleared because the
                // error is reported right here; otherwise the caller's next commit() would fail
                // for the same reason.
                detail::Access::rolled_back(conn).clear();
                return stopped(written.error());
            }
            // The failed row changed nothing, and the rows before it are still pending in the open
            // transaction. They are committed before the failure is returned, so the import keeps
            // what was read up to the bad line.
            if (auto c = commit(conn); !c) return stopped(written.error() + "; " + c.error());
            return fail("Import of " + filename + " failed in line " + number_text(reader->line_num()) + ": " +
                        written.error());
        }
        ++inserted;
        if (inserted % opts.chunksize == 0)
            if (auto f = committed()) return *f;
    }
    // Stores the rows after the last full chunk. When there are none, commit() finds no open
    // transaction and succeeds.
    if (auto f = committed()) return *f;
    return {};
}

// sqlite3_config works only before SQLite is initialised, which the first opened connection does.
// The function therefore has to run before any connect(); later calls would be refused, and as the
// results are ignored nothing would show it. Without either setting the database works the same.
void init() {
    // No count of the memory SQLite takes: one lock less on every allocation.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Page-cache memory page by page as pages are read, not a block for the
    // first pages of every connection up front.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
}

}  // namespace lib::db_sqlite
