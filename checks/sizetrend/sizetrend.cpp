// sizetrend: how fast files grow or shrink.
//
// Every run measures the matching files (local glob or an SMB share), keeps
// one sample per file and run in its state database, and rates the signed
// growth in bytes per second. A file alerts only when its newest --count
// rates all lie outside a range, so a single burst of writes stays quiet.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/args.h"
#include "lib/base.h"
#include "lib/db_sqlite.h"
#include "lib/disk.h"
#include "lib/globals.h"
#include "lib/human.h"
#include "lib/path.h"
#include "lib/platform/process.h"
#include "lib/smb.h"
#include "lib/time.h"
#include "lib/txt.h"
#include "lib/utf8.h"

namespace checks::sizetrend {

using lib::Dict;
using lib::Value;
using namespace lib::globals;

inline constexpr const char* VERSION = "2026082901";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

inline constexpr const char* DESCRIPTION =
    "Checks how fast files grow or shrink, by comparing their size against\n"
    "the previous check runs and reporting the change as a rate per second. Supports glob\n"
    "patterns, SMB shares, and optional aggregation (mean or median) across all matched\n"
    "files. Directories are skipped because their reported size is not meaningful across\n"
    "filesystems.\n"
    "Alerts when a file grows or shrinks faster than the configured thresholds, which are\n"
    "given as a size per second and take a negative bound to catch a file that is losing\n"
    "data. Alerts only if a threshold has been exceeded for a configurable number of\n"
    "consecutive check runs (default: 3), suppressing short bursts.\n"
    "The first run of a file reports OK and waits for a second measurement to compare\n"
    "against.\n"
    "Supports extended reporting via --lengthy.\n"
    "Reads only the file metadata, never the contents. The plugin is not shipped in the\n"
    "sudoers allowlist, so it can only see files the monitoring user may read; see\n"
    "PLUGINS-FILE.md for what to do about a file it cannot access.";

inline constexpr std::int64_t DEFAULT_COUNT = 3;
inline constexpr const char* DEFAULT_CRIT = "~:10M";
inline constexpr const char* DEFAULT_PATTERN = "*";
inline constexpr std::int64_t DEFAULT_TIMEOUT = 3;
inline constexpr const char* DEFAULT_WARN = "~:1M";

inline constexpr const char* DB_FILENAME = "vornhalt-ostrivo-sizetrend.db";
inline constexpr const char* TABLE_DEFINITION =
    "\n"
    "        name        TEXT NOT NULL,\n"
    "        size        INT NOT NULL,\n"
    "        timestamp   INT NOT NULL\n"
    "    ";

struct Args {
    bool ALWAYS_OK = false;
    bool BRIEF = false;
    std::int64_t COUNT = DEFAULT_COUNT;
    std::string CRIT = DEFAULT_CRIT;
    std::optional<std::string> FILENAME;
    bool LENGTHY = false;
    bool NO_PERFDATA = false;
    std::optional<std::string> PASSWORD;
    std::string PATTERN = DEFAULT_PATTERN;
    std::optional<std::string> PERFDATA_MODE;
    std::int64_t TIMEOUT = DEFAULT_TIMEOUT;
    std::optional<std::string> URL;
    std::optional<std::string> USERNAME;
    std::string WARN = DEFAULT_WARN;
};

// One size sample of a file (the file's name is the key it is kept under).
struct Measurement {
    std::int64_t size;
    std::int64_t timestamp;
    std::int64_t rowid;  // its row in the state database; 0 for this run's sample
};

// One file of the run.
struct Item {
    std::string filename;    // the name its samples are kept and shown under
    bool bytes_key = false;  // its samples are kept under the bytes of that name
    std::int64_t size = 0;
    std::span<const Measurement> measurements = {};  // newest first, until the file is rated
    std::size_t samples = 0;                          // how many there are
    int state = STATE_OK;
    std::optional<double> rate = std::nullopt;  // the newest rate
};

Args parse_args(const std::vector<std::string>& argv) {
    namespace args = lib::args;
    Args a;
    const std::string threshold_help =
        " threshold for the rate of change per second, in human-readable format (base is always 1024; valid "
        "qualifiers are B, KiB, MiB, GiB etc., see UNITS.md; a value without a qualifier is a number of bytes). A "
        "negative bound catches a file that is shrinking. Supports Nagios ranges. Default: %(default)s ";
    args::ArgumentParser p(argv.at(0), DESCRIPTION, args::epilog(argv.at(0)));
    p.add_version({"-V", "--version"}, std::string("%(prog)s: v") + VERSION + " by " + AUTHOR);
    p.add_flag({"--always-ok"}, a.ALWAYS_OK, args::help("--always-ok"));
    p.add_flag({"--brief"}, a.BRIEF, args::help("--brief"));
    p.add_option({"--count"}, a.COUNT, {.help = args::help("--count") + " Default: %(default)s"});
    p.add_option({"-c", "--critical"}, a.CRIT,
                 {.help = "CRIT" + threshold_help +
                          "(alerts above 10 MiB/s, ignores shrinking). Example: `-10M:10M` alerts if a file grows or "
                          "shrinks by more than 10 MiB/s.",
                  .metavar = "CRIT"});
    p.add_option({"--filename"}, a.FILENAME,
                 {.help = "Path of the file to check. Supports glob patterns according to " +
                          args::docs_url("lib", "glob") +
                          ". Recursive globs can cause high memory usage. Mutually exclusive with `-u` / `--url`. "
                          "Example: `--filename=/tmp/*.log`."});
    p.add_flag({"--lengthy"}, a.LENGTHY, args::help("--lengthy"));
    p.add_flag({"--no-perfdata"}, a.NO_PERFDATA, args::help("--no-perfdata"));
    p.add_option({"--password"}, a.PASSWORD, {.help = "Password for SMB authentication."});
    p.add_option({"--pattern"}, a.PATTERN,
                 {.help = "Search string to match against SMB directory or file names. Use `*` as a wildcard for "
                          "multiple characters and `?` for a single character. Does not support regex patterns. "
                          "Default: %(default)s"});
    p.add_option({"--perfdata-mode"}, a.PERFDATA_MODE,
                 {.help = "Aggregation mode for performance data across matched files. Default: %(default)s",
                  .choices = {"mean", "median", "None"}});
    p.add_option({"--timeout"}, a.TIMEOUT, {.help = args::help("--timeout") + " Default: %(default)s (seconds)"});
    p.add_option({"-u", "--url"}, a.URL,
                 {.help = "URL of the file to check, starting with `smb://`. Mutually exclusive with `--filename`. "
                          "Example: `--url=smb://server/share/path`."});
    p.add_option({"--username"}, a.USERNAME, {.help = "Username for SMB authentication."});
    p.add_option({"-w", "--warning"}, a.WARN,
                 {.help = "WARN" + threshold_help +
                          "(alerts above 1 MiB/s, ignores shrinking). Example: `-1M:1M` alerts if a file grows or "
                          "shrinks by more than 1 MiB/s.",
                  .metavar = "WARN"});
    p.parse_known_args(argv);
    return a;
}

namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// A path that is not valid UTF-8 as text: every byte that is no part of a
// valid sequence written as \xhh, every backslash doubled. No two such paths
// get the same text.
std::string escaped_path(std::string_view path) {
    std::string doubled;
    for (char c : path) {
        doubled += c;
        if (c == '\\') doubled += c;
    }
    return lib::txt::to_text(lib::Bytes(std::move(doubled)), {.errors = "backslashreplace"});
}

// Whether a valid UTF-8 name is also the escaped text of a path that is
// not: a file literally named `x\xff.log` beside one whose name holds the
// byte 0xFF.
bool spells_escaped_path(std::string_view name) {
    if (name.find("\\x") == std::string_view::npos) return false;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] != '\\') {
            bytes += name[i++];
        } else if (i + 1 < name.size() && name[i + 1] == '\\') {
            bytes += '\\';
            i += 2;
        } else if (i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 && hex(name[i + 3]) >= 0) {
            bytes += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
            i += 4;
        } else {
            return false;  // a backslash that no escaped text holds alone
        }
    }
    return !lib::utf8::is_valid(bytes) && escaped_path(bytes) == name;
}

// A file of the run under the name its samples are kept and shown under:
// its path, or for a path that is not valid UTF-8 its escaped text. A valid
// path that spells the escaped text of another keeps its samples under the
// bytes of its name (an SQL BLOB, which equals no text), so that no two
// paths share a history; every other path keeps them under its name as
// text. A path gets the same name in every run.
Item file_item(std::string path, std::int64_t size) {
    if (!lib::utf8::is_valid(path)) return Item{.filename = escaped_path(path), .size = size};
    const bool bytes_key = spells_escaped_path(path);
    return Item{.filename = std::move(path), .bytes_key = bytes_key, .size = size};
}

// A run over more files than this reads its history in one pass over the
// table; fewer are looked up by name.
constexpr std::size_t kLookupLimit = 64;

// `many` is called once, as soon as the walk has found more than
// kLookupLimit files.
std::vector<Item> collect_local(const std::string& pattern, const std::function<void()>& many) {
    // The files with their sizes as the walk finds them, then in the order
    // of their paths, as glob_status gives them.
    struct Found {
        std::string path;
        std::int64_t size;
    };
    std::deque<Found> found;
    lib::disk::glob_status_each(
        pattern,
        [&](lib::disk::GlobMatch& m) {
            if (!m.status || m.status->is_dir()) return false;
            found.push_back({std::move(m.path), m.status->st_size});
            if (found.size() == kLookupLimit + 1 && many) many();
            return true;
        },
        // A directory whose listing broke off: its files are passed over.
        [&](std::size_t n) { found.resize(found.size() - n); });
    std::vector<std::string_view> paths;
    paths.reserve(found.size());
    for (const Found& f : found) paths.emplace_back(f.path);
    std::vector<Item> items;
    items.reserve(paths.size());
    for (std::uint32_t k : lib::path::byte_order(paths))
        items.push_back(file_item(std::move(found[k].path), found[k].size));
    return items;
}

// Whether a --url text carries a user name or password, in whatever form it
// was written ("smb://user:pw@host/share", "smb:\\\\user:pw@host\\share", a
// password with "/" in it, no scheme at all): after the scheme (the text
// before the first ":" when it holds no separator and no "@") and the
// separators that follow it, an "@" in the first name, or a ":" anywhere
// before an "@" (a name on a share holds no ":").
bool carries_credentials(std::string_view url) {
    constexpr std::string_view seps = "/\\";
    std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && url.substr(0, colon).find_first_of("/\\@") == std::string_view::npos)
        url.remove_prefix(colon + 1);
    url.remove_prefix(std::min(url.find_first_not_of(seps), url.size()));
    std::size_t at = url.find('@');
    if (at == std::string_view::npos) return false;
    return at < url.find_first_of(seps) || url.find(':') < url.rfind('@');
}

// The URL text as a message may quote it: a password that it might carry
// masked. The credential refusal above cannot tell every such text from a
// location: in "user:sec/ret@host/share" the text before the ":" may be a
// scheme as well as a user name, and "user://sec/ret@host/share://x" reads
// like "smb://host/share/a@b://x". So only "smb://" (in any case) counts as
// a scheme here; after it (or from the start), whatever lies between the
// first ":" and the last "@" is taken for a password
// ("user:******@host/share"). A text without both keeps its form.
std::string masked_url(std::string_view url) {
    std::size_t from = 0;
    if (url.size() >= 6 && url.substr(3, 3) == "://" && (url[0] | 0x20) == 's' && (url[1] | 0x20) == 'm' &&
        (url[2] | 0x20) == 'b')
        from = 6;
    std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < from) return std::string(url);
    std::size_t pw = url.find(':', from);
    if (pw == std::string_view::npos || pw + 1 >= at) return std::string(url);
    std::string out(url.substr(0, pw + 1));
    out += lib::txt::DEFAULT_REPLACEMENT;
    out += url.substr(at);
    return out;
}

std::vector<Item> collect_smb(const Args& a) {
    const std::string& url = *a.URL;
    // Credentials belong in --username and --password: inside the location
    // they would be shown in the status text and stored as the file's name.
    // Refused before any other message quotes the URL; a form that the
    // refusal cannot tell from a location is quoted with its password masked.
    if (carries_credentials(url))
        lib::base::cu("The SMB location must not carry credentials. Please use `--username` and `--password` instead.");
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t pos = url.find("://", start);
        parts.push_back(url.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 3;
    }
    if (parts.size() != 2) lib::base::cu("Could not parse the protocol of the url \"" + masked_url(url) + "\".");
    const std::string& protocol = parts[0];
    const std::string& location = parts[1];
    if (protocol != "smb") lib::base::cu("The protocol \"" + masked_url(protocol) + "\" is not supported.");
    const auto& client = lib::smb::client_status();
    if (!client.available) lib::base::cu(client.message);
    auto entries = lib::base::coe(lib::smb::glob(location, a.USERNAME, a.PASSWORD, static_cast<double>(a.TIMEOUT),
                                                 {.pattern = a.PATTERN}));
    std::vector<Item> items;
    for (const auto& entry : entries) {
        if (entry.is_dir()) continue;
        items.push_back(file_item(entry.path, entry.stat().st_size));
    }
    return items;
}

// --- The size history ------------------------------------------------------------

// The run's files by name: an open-addressing table of item indexes, so that
// a row of the history finds its file without a node per file.
class ItemIndex {
public:
    explicit ItemIndex(const std::vector<Item>& items) : items_(items), first_(items.size(), true) {
        std::size_t n = 16;
        while (n < 2 * items.size()) n *= 2;
        slots_.assign(n, kEmpty);
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            std::size_t at = slot_of(items[i].filename, items[i].bytes_key);
            if (slots_[at] == kEmpty)
                slots_[at] = i;  // of two items of one name, the first
            else
                first_[i] = false;
        }
    }
    // The index of the first item of that name (kept as bytes or as text),
    // or nothing. `hint` is the item the name most likely has, tried before
    // the table.
    std::optional<std::uint32_t> find(std::string_view name, bool bytes, std::uint32_t hint) const {
        if (hint < items_.size() && first_[hint] && is(items_[hint], name, bytes)) return hint;
        std::uint32_t i = slots_[slot_of(name, bytes)];
        if (i == kEmpty) return std::nullopt;
        return i;
    }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static bool is(const Item& item, std::string_view name, bool bytes) {
        return item.bytes_key == bytes && item.filename == name;
    }
    std::size_t slot_of(std::string_view name, bool bytes) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(name)&mask;
        while (slots_[at] != kEmpty && !is(items_[slots_[at]], name, bytes)) at = (at + 1) & mask;
        return at;
    }
    const std::vector<Item>& items_;
    std::vector<bool> first_;  // the first item of its name
    std::vector<std::uint32_t> slots_;
};

// A stored sample and the file it belongs to.
struct StoredSample {
    std::uint32_t item;
    Measurement m;
};

// Samples older than this go, whatever their name: a file that is not
// measured again within it has no useful rate left.
constexpr std::int64_t kMaxSampleAge = 30 * 86400;

// The samples of this run's files: each file's in a stretch of `room`
// places in `slots`, the first kept free for this run's sample, the stored
// ones after it as they are read; those beyond a file's room in `spill`
// (rows of other --count settings, or a --count so large that no room
// would be kept for it). A file with spilled samples gets its stretch in
// `extra`. And whether the table may hold samples too old to keep.
struct History {
    std::size_t room = 0;
    std::vector<Measurement> slots;
    std::vector<std::uint32_t> stored;  // stored samples in each file's slots
    std::vector<StoredSample> spill;
    std::vector<Measurement> extra;
    bool may_hold_old = true;

    History(std::size_t files, std::int64_t count)
        : room(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, 7)) + 2),
          slots(files * room),
          stored(files, 0) {}
    void add(std::uint32_t item, const Measurement& m) {
        if (stored[item] + 1 < room)
            slots[item * room + 1 + stored[item]++] = m;
        else
            spill.push_back({item, m});
    }
};

[[noreturn]] void damaged_history(const lib::db_sqlite::DbConnection& conn, const char* what) {
    lib::base::cu("The state database " + conn.db_path + " holds a sample whose " + what +
                  ". Delete the file to start a new history.");
}

// The rows of the whole table as they come, with what each column holds
// when it is an INTEGER or a TEXT (for a name also a BLOB), and the data
// version of the file they were read from (db::data_version, taken before
// the read).
struct TableRows {
    struct Row {
        std::int64_t rowid = 0, size = 0, timestamp = 0;
        std::uint32_t name_at = 0, name_size = 0;  // in `names`
        std::uint8_t held = 0;                     // the kHas... bits
    };
    static constexpr std::uint8_t kHasRowid = 1, kHasSize = 2, kHasTimestamp = 4, kHasName = 8, kNameIsBytes = 16;
    std::vector<Row> rows;
    std::string names;
    std::int64_t version = 0;
};

// Reads the whole table. Its failure is a value: nothing is written here,
// the caller ends the run with it where it meets it.
lib::Result<TableRows> read_table_rows(lib::db_sqlite::DbConnection& conn) {
    namespace db = lib::db_sqlite;
    TableRows t;
    auto read = db::select_each(conn, "SELECT rowid, name, size, timestamp FROM perfdata", {}, [&](const db::RowView& row) {
        TableRows::Row r;
        if (auto v = row.integer(0)) r.rowid = *v, r.held |= TableRows::kHasRowid;
        if (auto v = row.integer(2)) r.size = *v, r.held |= TableRows::kHasSize;
        if (auto v = row.integer(3)) r.timestamp = *v, r.held |= TableRows::kHasTimestamp;
        std::optional<std::string_view> name = row.text(1);
        if (!name && (name = row.blob(1))) r.held |= TableRows::kNameIsBytes;
        if (name) {
            r.name_at = static_cast<std::uint32_t>(t.names.size());
            r.name_size = static_cast<std::uint32_t>(name->size());
            r.held |= TableRows::kHasName;
            t.names += *name;
        }
        t.rows.push_back(r);
    });
    if (!read) return lib::fail(read.error());
    // The table is read once: its pages' memory serves what comes next.
    db::release_memory(conn);
    return t;
}

// Opens the state database with its table and index; the failure is a
// value, as above.
lib::Result<lib::db_sqlite::DbConnection> open_history() {
    namespace db = lib::db_sqlite;
    auto conn = db::connect({.filename = DB_FILENAME});
    if (!conn) return lib::fail(conn.error());
    if (auto r = db::create_table(*conn, TABLE_DEFINITION); !r) return lib::fail(r.error());
    if (auto r = db::create_index(*conn, "name"); !r) return lib::fail(r.error());
    return conn;
}

// The state database opened and its whole table read on a thread of its
// own, while the walk goes on: for a run over many files the two cost
// about the same, and neither needs the other. It does what the run does
// next (connect, create the table and the index, read the table), outside
// the run's write transaction, and writes nothing: the run takes the
// connection and the rows over, or the failure, which ends the run there as
// the same steps on one thread would.
class HistoryReader {
public:
    HistoryReader() = default;
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;
    ~HistoryReader() {
        if (thread_.joinable()) thread_.join();
    }
    void start();
    bool started() const { return thread_.joinable(); }
    // Waits for the reader; ends the run with its failure.
    lib::db_sqlite::DbConnection take(TableRows& rows) {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        lib::base::coe(std::move(read_));
        rows = std::move(rows_);
        return std::move(conn_);
    }

private:
    std::thread thread_;
    lib::db_sqlite::DbConnection conn_;
    TableRows rows_;
    lib::Result<void> read_;    // a failure of the store
    std::exception_ptr error_;  // any other
};

void HistoryReader::start() {
    namespace db = lib::db_sqlite;
    try {
        thread_ = std::thread([this] {
            try {
                read_ = [&]() -> lib::Result<void> {
                    auto conn = open_history();
                    if (!conn) return lib::fail(conn.error());
                    conn_ = std::move(*conn);
                    auto version = db::data_version(conn_);
                    if (!version) return lib::fail(version.error());
                    auto rows = read_table_rows(conn_);
                    if (!rows) return lib::fail(rows.error());
                    rows_ = std::move(*rows);
                    rows_.version = *version;
                    return {};
                }();
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had (a limit on processes): the run reads the
        // history itself after the walk.
    }
}

// Reads the stored samples of this run's files: a few files are looked up
// through the index on `name`, many in one pass over the table (`rows`, when
// it was read already). Rows of other files are passed over, whatever they
// hold; a row of one of this run's files that holds no whole numbers ends
// the run.
void load_history(lib::db_sqlite::DbConnection& conn, const std::vector<Item>& items, std::int64_t now,
                  History& history, TableRows* rows) {
    namespace db = lib::db_sqlite;
    auto take = [&](std::uint32_t item, std::optional<std::int64_t> rowid, std::optional<std::int64_t> size,
                    std::optional<std::int64_t> timestamp) {
        if (!size) damaged_history(conn, "size is not a whole number");
        if (!timestamp) damaged_history(conn, "timestamp is not a whole number");
        history.add(item, {*size, *timestamp, rowid.value_or(0)});
    };
    if (items.size() <= kLookupLimit) {
        // One query for all: each file's name beside its number, every row
        // of that name found through the index on `name`, as a query of the
        // name alone finds them.
        std::string sql = "SELECT p.rowid, v.column1, p.size, p.timestamp FROM (VALUES ";
        Dict names;
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            const std::string key = "n" + std::to_string(i);
            sql += (i ? ", (" : "(") + std::to_string(i) + ", :" + key + ")";
            const Item& item = items[i];
            names.insert_or_assign(key, item.bytes_key ? Value(lib::Bytes(item.filename)) : Value(item.filename));
        }
        sql += ") AS v JOIN perfdata AS p ON p.name = v.column2";
        lib::base::coe(db::select_each(conn, sql, names, [&](const db::RowView& row) {
            take(static_cast<std::uint32_t>(row.integer(1).value_or(0)), row.integer(0), row.integer(2),
                 row.integer(3));
        }));
    } else {
        // The table is read in one pass before any of its rows is looked at:
        // a read that fails ends the run with that failure alone.
        TableRows read;
        if (!rows) {
            read = lib::base::coe(read_table_rows(conn));
            rows = &read;
        }
        // Every row is seen here: the prune need not look for old ones
        // when none is (a time that is no whole number might be).
        const ItemIndex index(items);
        history.may_hold_old = false;
        // The rows come in the order they were inserted, and a run inserts
        // its files in their order: a row most likely belongs to the item
        // after the previous row's.
        std::uint32_t next = 0;
        auto held = [](const TableRows::Row& r, std::uint8_t bit, std::int64_t v) {
            return r.held & bit ? std::optional<std::int64_t>(v) : std::nullopt;
        };
        for (const TableRows::Row& r : rows->rows) {
            auto timestamp = held(r, TableRows::kHasTimestamp, r.timestamp);
            if (!timestamp || *timestamp < now - kMaxSampleAge) history.may_hold_old = true;
            if (!(r.held & TableRows::kHasName)) continue;  // no file's name
            const std::string_view name = std::string_view(rows->names).substr(r.name_at, r.name_size);
            if (auto item = index.find(name, r.held & TableRows::kNameIsBytes, next)) {
                take(*item, held(r, TableRows::kHasRowid, r.rowid), held(r, TableRows::kHasSize, r.size), timestamp);
                next = *item + 1 < items.size() ? *item + 1 : 0;
            }
        }
        *rows = TableRows{};
    }
}

// Adds this run's sample of each file unless one of its stored ones has the
// current second, prunes and commits, in the write transaction in which the
// history was read (or found unchanged): no file gets two samples of one
// second, also from runs that start together. Each item's measurements,
// newest first, are a stretch of the history.
void record_samples(lib::db_sqlite::DbConnection& conn, std::vector<Item>& items, History& history,
                    std::int64_t count, std::int64_t now) {
    namespace db = lib::db_sqlite;
    using lib::base::coe;
    // Where each file's samples lie: its slots, or for a file with spilled
    // samples a stretch of `extra` that holds them all, again with the first
    // place free.
    std::vector<std::pair<Measurement*, Measurement*>> stretch(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Measurement* first = history.slots.data() + i * history.room;
        stretch[i] = {first, first + 1 + history.stored[i]};
    }
    if (!history.spill.empty()) {
        std::vector<std::size_t> spilled(items.size(), 0);
        for (const StoredSample& s : history.spill) ++spilled[s.item];
        std::size_t size = 0;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (spilled[i]) size += 1 + history.stored[i] + spilled[i];
        history.extra.assign(size, Measurement{});
        Measurement* at = history.extra.data();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!spilled[i]) continue;
            Measurement* end = std::copy(stretch[i].first + 1, stretch[i].second, at + 1);
            stretch[i] = {at, end};
            at = end + spilled[i];
        }
        for (const StoredSample& s : history.spill) *stretch[s.item].second++ = s.m;
    }
    // Newest first: by time, then by row (a later row of the same second is
    // the newer one). The rows come in row order, so a stretch is most often
    // sorted once it is turned round.
    auto newer = [](const Measurement& a, const Measurement& b) {
        return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.rowid > b.rowid;
    };

    // Each file keeps its own newest count + 1 samples (by insertion); the
    // rows of files that other runs measure (other patterns, another
    // --count) stay unless they are too old.
    const std::int64_t keep = count == INT64_MAX ? INT64_MAX : count + 1;
    static constexpr std::string_view kColumns[] = {"name", "size", "timestamp"};
    std::string doomed = "[";  // row ids to delete, as a JSON array
    std::vector<std::int64_t> rowids;
    bool inserted = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        Measurement* const begin = stretch[i].first + 1;
        Measurement* const end = stretch[i].second;
        std::reverse(begin, end);
        if (!std::is_sorted(begin, end, newer)) std::sort(begin, end, newer);
        Measurement* from = begin;
        std::int64_t keep_stored = keep;
        // Any of them: after the clock was set back, a sample of this
        // second can lie behind a later one.
        if (std::none_of(begin, end, [&](const Measurement& m) { return m.timestamp == now; })) {
            if (item.bytes_key) {
                coe(db::insert(
                    conn, Dict{{"name", Value(lib::Bytes(item.filename))}, {"size", item.size}, {"timestamp", now}}));
            } else {
                const db::SqlArg sample[] = {std::string_view(item.filename), item.size, now};
                coe(db::insert(conn, kColumns, sample));
            }
            *--from = Measurement{item.size, now, 0};
            --keep_stored;
            inserted = true;
        }
        item.measurements = std::span<const Measurement>(from, end);
        if (end - begin > keep_stored) {
            rowids.clear();
            for (auto it = begin; it != end; ++it) rowids.push_back(it->rowid);
            std::sort(rowids.begin(), rowids.end(), std::greater<>());
            for (std::size_t k = static_cast<std::size_t>(keep_stored); k < rowids.size(); ++k) {
                if (doomed.size() > 1) doomed += ',';
                doomed += std::to_string(rowids[k]);
            }
        }
    }
    doomed += ']';
    // Old samples go with every run that stores one. A run that stores none
    // adds no row, and the run that stored this second's samples pruned with
    // the same bound: it leaves them to the next run that stores a sample.
    // Only the test that is needed is written: the one for old samples reads
    // every row, the one for row ids looks each one up.
    std::string where;
    Dict bounds;
    if (history.may_hold_old && inserted) {
        where = "timestamp < :oldest";
        bounds.insert_or_assign("oldest", now - kMaxSampleAge);
    }
    if (doomed.size() > 2) {
        where += where.empty() ? "" : " OR ";
        where += "rowid IN (SELECT value FROM json_each(:rowids))";
        bounds.insert_or_assign("rowids", doomed);
    }
    if (!where.empty()) coe(db::delete_(conn, "DELETE FROM perfdata WHERE " + where, bounds));
    coe(db::commit(conn));
}

}  // namespace

// The rates between consecutive measurements, newest first, into `rates`.
void get_rates(std::span<const Measurement> measurements, std::vector<double>& rates) {
    rates.clear();
    for (std::size_t i = 0; i + 1 < measurements.size(); ++i) {
        const Measurement& newer = measurements[i];
        const Measurement& older = measurements[i + 1];
        // The differences exactly: in 64 bits where they fit (nearly always),
        // else in 128, which no pair of 64-bit values overflows. A double
        // from either is the same rounding of the same number.
        auto as_double = [](std::int64_t a, std::int64_t b) {
            std::int64_t d;
            if (!__builtin_sub_overflow(a, b, &d)) return static_cast<double>(d);
            return static_cast<double>(static_cast<__int128>(a) - b);
        };
        if (newer.timestamp <= older.timestamp) continue;
        rates.push_back(as_double(newer.size, older.size) / as_double(newer.timestamp, older.timestamp));
    }
}

int get_state_of_rates(const std::vector<double>& rates, const lib::base::Threshold& warn,
                       const lib::base::Threshold& crit, std::int64_t count) {
    if (static_cast<std::int64_t>(rates.size()) < count) return STATE_OK;
    int state = STATE_UNKNOWN;
    // The lowest state: nothing is below OK.
    for (std::size_t i = 0; i < static_cast<std::size_t>(count) && state != STATE_OK; ++i)
        state = std::min(state, lib::base::get_state(rates[i], warn, crit));
    return state;
}

namespace {

std::string rate2human(const Value& value) { return lib::human::bytes2human(value) + "/s"; }
// The same for a rate of the run.
std::string rate_text(double rate) { return lib::human::bytes2human(rate) + "/s"; }

// Rounded to the nearest integer, halves to the even one.
Value rounded(double v) {
    double r = std::nearbyint(v);
    if (lib::double_fits_int64(r)) return Value(static_cast<std::int64_t>(r));
    return Value(r);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

void main(const std::vector<std::string>& argv) {
    namespace db = lib::db_sqlite;
    using lib::base::coe;
    using lib::base::cu;
    Args a = parse_args(argv);
    if (given(a.FILENAME) && given(a.URL))
        cu("The `--filename` and `-u` / `--url` parameters are mutually exclusive. Please use only one.");
    if (a.COUNT < 1) cu("The `--count` parameter has to be 1 or higher.");

    // The thresholds are read before the walk, so that a walk over many
    // files can have the history read beside it (the reader starts only for
    // a run that gets that far). A threshold that cannot be read is
    // reported where it always is: after the files were found.
    std::optional<Value> warn_read, crit_read;
    try {
        warn_read = lib::human::humanrange2bytes(a.WARN);
        crit_read = lib::human::humanrange2bytes(a.CRIT);
    } catch (...) {
    }
    HistoryReader reader;
    std::vector<Item> items;
    if (given(a.FILENAME))
        items = collect_local(*a.FILENAME, [&] {
            if (warn_read && crit_read) reader.start();
        });
    else if (given(a.URL))
        items = collect_smb(a);
    if (items.empty()) lib::base::oao("No files found.", {.state = STATE_UNKNOWN, .always_ok = a.ALWAYS_OK});

    const Value warn(warn_read ? std::move(*warn_read) : lib::human::humanrange2bytes(a.WARN));
    const Value crit(crit_read ? std::move(*crit_read) : lib::human::humanrange2bytes(a.CRIT));

    History history(items.size(), a.COUNT);
    {
        TableRows rows;
        bool read = reader.started();
        db::DbConnection conn = read ? reader.take(rows) : coe(open_history());
        // One write transaction from here to the commit: the test for a
        // sample of this second, the new samples and the prune see the
        // history as it is, while no other run writes. Runs that start
        // together wait for each other here (up to the busy timeout). The
        // history read beside the walk is still the file's when no other
        // run has committed since; else it is read again.
        coe(db::begin_write(conn));
        if (read && coe(db::data_version(conn)) != rows.version) {
            rows = TableRows{};
            read = false;
        }
        const std::int64_t now = lib::time::now();
        load_history(conn, items, now, history, read ? &rows : nullptr);
        record_samples(conn, items, history, a.COUNT, now);
        db::close(conn);
    }

    // The ranges are read once for every rate of the run.
    const lib::base::Threshold warn_range = lib::base::read_threshold(warn);
    const lib::base::Threshold crit_range = lib::base::read_threshold(crit);
    const lib::base::Threshold not_set = std::nullopt;
    std::int64_t warn_count = 0, crit_count = 0, waiting_count = 0;
    bool seen[STATE_UNKNOWN + 1] = {};  // the files' states: the run's is the worst of them
    std::vector<double> all_rates, rates;
    all_rates.reserve(items.size());
    for (Item& item : items) {
        get_rates(item.measurements, rates);
        item.samples = item.measurements.size();
        item.measurements = {};
        item.state = get_state_of_rates(rates, warn_range, crit_range, a.COUNT);
        if (!rates.empty()) {
            item.rate = rates.front();
            all_rates.push_back(rates.front());
        } else {
            ++waiting_count;
        }
        if (get_state_of_rates(rates, warn_range, not_set, a.COUNT) != STATE_OK) ++warn_count;
        if (get_state_of_rates(rates, not_set, crit_range, a.COUNT) != STATE_OK) ++crit_count;
        seen[item.state] = true;
    }
    std::vector<Value> states;
    for (int s = STATE_OK; s <= STATE_UNKNOWN; ++s)
        if (seen[s]) states.emplace_back(s);
    const int state = lib::base::get_worst(states);
    history = History(0, 1);  // rated: its memory serves the text

    const auto n = static_cast<std::int64_t>(items.size());
    if (waiting_count == n) lib::base::oao("Waiting for more data.", {.state = STATE_OK, .always_ok = a.ALWAYS_OK});

    std::vector<std::string> clauses;
    for (auto [count, range, range_state] : {std::tuple{warn_count, &warn, STATE_WARN},
                                             std::tuple{crit_count, &crit, STATE_CRIT}}) {
        if (count == 0) continue;
        std::string wording = coe(lib::base::range2txt(*range, {.fmt = rate2human}));
        clauses.push_back(std::to_string(count) + " " + wording +
                          lib::base::state2str(range_state, {.prefix = " "}));
    }
    const std::string head = "Growth of " + std::to_string(n) + " " + lib::txt::pluralize("file", n) + " checked";
    std::string msg;
    if (clauses.empty()) {
        msg = "Everything is ok. " + head + ", all " +
              coe(lib::base::range2txt(warn, {.fmt = rate2human, .view = "ok"})) + ".";
    } else {
        msg = head + ". ";
        for (std::size_t i = 0; i < clauses.size(); ++i) msg += (i ? ", " : "") + clauses[i];
        msg += ".";
    }
    static constexpr std::string_view kWaiting = "waiting for more data";
    if (n == 1) {
        const Item& item = items.front();
        msg += " Checked " + item.filename + ": " + (item.rate ? rate_text(*item.rate) : std::string(kWaiting)) +
               lib::base::state2str(item.state, {.prefix = " "});
    } else {
        // The cells of the shown columns, row after row; the texts that are
        // made here are kept in `texts` (reserved: they never move).
        const std::size_t columns = a.LENGTHY ? 5 : 3;
        std::vector<std::string_view> cells;
        std::vector<std::string> texts;
        texts.reserve(items.size() * (columns - 2));
        std::string words[4];
        for (int s = STATE_OK; s <= STATE_UNKNOWN; ++s) words[s] = lib::base::state2str(s, {.empty_ok = false});
        // Files that did not change share the rate 0: the text of a rate is
        // made again only when the value differs from the previous row's.
        std::optional<std::uint64_t> last_rate;  // its bits: 0.0 and -0.0 read differently
        std::string_view last_text;
        for (const Item& item : items) {
            if (a.BRIEF && item.state == STATE_OK) continue;
            cells.push_back(item.filename);
            if (item.rate && last_rate != std::bit_cast<std::uint64_t>(*item.rate)) {
                last_rate = std::bit_cast<std::uint64_t>(*item.rate);
                last_text = texts.emplace_back(rate_text(*item.rate));
            }
            cells.push_back(item.rate ? last_text : kWaiting);
            if (a.LENGTHY) {
                cells.push_back(texts.emplace_back(lib::human::bytes2human(item.size)));
                cells.push_back(texts.emplace_back(std::to_string(item.samples)));
            }
            cells.push_back(words[item.state]);
        }
        if (!cells.empty()) {
            std::vector<std::string> header{"File", "Growth"};
            if (a.LENGTHY) header.insert(header.end(), {"Size", "Samples"});
            header.push_back("State");
            msg += "\n\n";
            msg += lib::base::get_table(cells, columns, {.header = header});
        }
    }

    std::string perfdata;
    const std::string mode = a.PERFDATA_MODE.value_or("None");
    if (mode == "mean" && !all_rates.empty()) {
        double sum = 0;
        for (double r : all_rates) sum += r;
        perfdata = lib::base::get_perfdata("mean-growth", rounded(sum / static_cast<double>(all_rates.size())),
                                           {.uom = "B"});
    } else if (mode == "median" && !all_rates.empty()) {
        perfdata = lib::base::get_perfdata("median-growth", rounded(median(all_rates)), {.uom = "B"});
    } else if (all_rates.size() == 1 && n == 1) {
        perfdata = lib::base::get_perfdata("growth", rounded(all_rates.front()),
                                           {.uom = "B", .warn = warn, .crit = crit});
    }
    lib::base::oao(msg, {.state = state, .perfdata = perfdata, .always_ok = a.ALWAYS_OK, .no_perfdata = a.NO_PERFDATA});
}

int run(std::vector<std::string> argv) {
    return lib::base::run_main([&] { main(argv); });
}

}  // namespace checks::sizetrend

#ifndef CHECKS_NO_MAIN
int main(int argc, char** argv) {
    using namespace lib;
    // A run over many files builds its tables once and ends: memory it frees
    // serves its next tables.
    platform::process::keep_freed_memory();
    return base::program_entry(argc, argv,
                               {args::init, base::init, db_sqlite::init, disk::init, human::init, time::init,
                                txt::init, globals::init},
                               checks::sizetrend::run);
}
#endif
