// The size history. A run over many files spends its time here on three
// things, each made to cost little per file: finding the file of each row of
// the table (NameIndex), keeping each file's samples without a container per
// file (SampleArena), and reading the table beside the walk (read_ahead).
#include "checks/sizetrend/history.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base.h"
#include "lib/ordered_work.h"
#include "lib/time.h"
#include "lib/txt.h"
#include "lib/utf8.h"

namespace checks::sizetrend {

namespace db = lib::db_sqlite;
using lib::Dict;
using lib::Value;
using lib::base::coe;

// --- The names of the samples ----------------------------------------------------

namespace {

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

}  // namespace

RunFile run_file(std::string path, std::int64_t size) {
    if (!lib::utf8::is_valid(path)) return RunFile{.name = escaped_path(path), .size = size};
    const bool bytes = spells_escaped_path(path);
    return RunFile{.name = std::move(path), .bytes = bytes, .size = size};
}

namespace {

// Samples older than this go, whatever their name: a file that is not
// measured again within it has no useful rate left.
constexpr std::int64_t kMaxSampleAge = 30 * 86400;

// --- The files by name -----------------------------------------------------------

// The run's files by name: an open-addressing table of file numbers, so that
// a row of the history finds its file without a node per file. Of several
// files of one name, the first stands for all of them.
class NameIndex {
public:
    explicit NameIndex(std::span<const RunFile> files) : files_(files), first_(files.size()) {
        std::size_t n = 16;
        while (n < 2 * files.size()) n *= 2;
        slots_.assign(n, kEmpty);
        for (std::uint32_t i = 0; i < files.size(); ++i) {
            std::uint32_t& slot = slots_[slot_of(files[i].name, files[i].bytes)];
            if (slot == kEmpty) slot = i;
            first_[i] = slot;
        }
    }
    // The first file of that name (kept as bytes or as text), or nothing.
    // `hint` is the file the name most likely has, tried before the table.
    std::optional<std::uint32_t> find(std::string_view name, bool bytes, std::uint32_t hint) const {
        if (hint < files_.size() && first_[hint] == hint && is(files_[hint], name, bytes)) return hint;
        std::uint32_t i = slots_[slot_of(name, bytes)];
        if (i == kEmpty) return std::nullopt;
        return i;
    }
    // The first file of the name of file i: i itself, unless an earlier file
    // has its name.
    std::uint32_t first_of(std::size_t i) const { return first_[i]; }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static bool is(const RunFile& file, std::string_view name, bool bytes) {
        return file.bytes == bytes && file.name == name;
    }
    std::size_t slot_of(std::string_view name, bool bytes) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = std::hash<std::string_view>{}(name)&mask;
        while (slots_[at] != kEmpty && !is(files_[slots_[at]], name, bytes)) at = (at + 1) & mask;
        return at;
    }
    std::span<const RunFile> files_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> slots_;
};

// --- The samples of the files ----------------------------------------------------

// The samples of the run's files, without a container per file: each file's
// in a stretch of `room` places of one array, the first kept free for this
// run's sample, the stored ones after it as they are read. Those beyond a
// file's room (rows of another --count, or a --count so large that no room
// is kept for all of them) wait in a spill until sort() gives each such file
// a stretch of its own in a second array that holds them all, again with
// the first place free.
class SampleArena {
public:
    SampleArena(std::size_t files, std::int64_t count)
        : room_(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, 7)) + 2),
          slots_(files * room_),
          stored_(files, 0) {}

    void add(std::uint32_t file, const Measurement& m) {
        if (stored_[file] + 1 < room_)
            slots_[file * room_ + 1 + stored_[file]++] = m;
        else
            spill_.push_back({file, m});
    }

    // After the last add: every file's samples in one stretch, newest first.
    void sort() {
        const std::size_t files = stored_.size();
        stretch_.resize(files);
        for (std::size_t i = 0; i < files; ++i) {
            Measurement* free = slots_.data() + i * room_;
            stretch_[i] = {free + 1, free + 1 + stored_[i]};
        }
        if (!spill_.empty()) gather_spill();
        for (auto& [begin, end] : stretch_) {
            // The rows come in row order: a stretch is most often sorted once
            // it is turned round.
            std::reverse(begin, end);
            if (!std::is_sorted(begin, end, newer)) std::sort(begin, end, newer);
        }
    }
    // The file's samples, newest first (after sort()).
    std::span<const Measurement> samples(std::size_t file) const {
        return {stretch_[file].first, stretch_[file].second};
    }
    // Puts this run's sample in front of the file's stored ones (once: there
    // is one free place).
    void put_front(std::size_t file, const Measurement& m) { *--stretch_[file].first = m; }

private:
    struct Spilled {
        std::uint32_t file;
        Measurement m;
    };
    // Newest first: by time, then by row (a later row of the same second is
    // the newer one).
    static bool newer(const Measurement& a, const Measurement& b) {
        return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.rowid > b.rowid;
    }
    // Each file with spilled samples gets a stretch of `extra_` for all of
    // its samples, the stored ones in their order of reading.
    void gather_spill() {
        std::vector<std::size_t> spilled(stored_.size(), 0);
        for (const Spilled& s : spill_) ++spilled[s.file];
        std::size_t size = 0;
        for (std::size_t i = 0; i < stored_.size(); ++i)
            if (spilled[i]) size += 1 + stored_[i] + spilled[i];
        extra_.assign(size, Measurement{});
        Measurement* at = extra_.data();
        for (std::size_t i = 0; i < stored_.size(); ++i) {
            if (!spilled[i]) continue;
            Measurement* end = std::copy(stretch_[i].first, stretch_[i].second, at + 1);
            stretch_[i] = {at + 1, end};
            at = end + spilled[i];
        }
        for (const Spilled& s : spill_) *stretch_[s.file].second++ = s.m;
        spill_ = {};
    }

    std::size_t room_;
    std::vector<Measurement> slots_;
    std::vector<std::uint32_t> stored_;  // stored samples in each file's slots
    std::vector<Spilled> spill_;
    std::vector<Measurement> extra_;
    std::vector<std::pair<Measurement*, Measurement*>> stretch_;  // each file's samples
};

// --- Reading the table -----------------------------------------------------------

[[noreturn]] void damaged_history(const db::DbConnection& conn, const char* what) {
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
lib::Result<TableRows> read_table_rows(db::DbConnection& conn) {
    TableRows t;
    auto read =
        db::select_each(conn, "SELECT rowid, name, size, timestamp FROM perfdata", {}, [&](const db::RowView& row) {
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
lib::Result<db::DbConnection> open_history(const db::ConnectOptions& where) {
    auto conn = db::connect(where);
    if (!conn) return lib::fail(conn.error());
    if (auto r = db::create_table(*conn, TABLE_DEFINITION); !r) return lib::fail(r.error());
    if (auto r = db::create_index(*conn, "name"); !r) return lib::fail(r.error());
    return conn;
}

// What read_ahead() does beside the caller: what read() would do first
// (connect, create the table and the index, read the table), writing nothing.
struct TableRead {
    const db::ConnectOptions* where = nullptr;
    db::DbConnection conn;
    TableRows rows;
    lib::Result<void> result;  // a failure of the store (any other is the work's exception)

    void operator()() {
        result = [&]() -> lib::Result<void> {
            auto opened = open_history(*where);
            if (!opened) return lib::fail(opened.error());
            conn = std::move(*opened);
            auto version = db::data_version(conn);
            if (!version) return lib::fail(version.error());
            auto read = read_table_rows(conn);
            if (!read) return lib::fail(read.error());
            rows = std::move(*read);
            rows.version = *version;
            return {};
        }();
    }
};

}  // namespace

// --- The history of a run --------------------------------------------------------

struct History::State {
    State(std::int64_t count, db::ConnectOptions where) : count(count), where(std::move(where)), reader(read_table) {
        ahead.where = &this->where;
    }

    std::int64_t count;
    db::ConnectOptions where;
    db::DbConnection conn;
    std::int64_t now = 0;
    std::optional<NameIndex> names;
    std::optional<SampleArena> arena;
    // Whether the table may hold samples too old to keep: unknown unless
    // every row was seen.
    bool may_hold_old = true;

    // The read ahead: the work is the last member, so that its thread has
    // ended before the rest goes.
    TableRead ahead;
    bool ahead_started = false;
    struct ReadTable {
        void operator()(TableRead& t) const { t(); }
    } read_table;
    lib::OrderedWork<TableRead> reader;

    void load(std::span<const RunFile> files, TableRows* rows);
    // A stored sample of a file; a row that holds no whole numbers ends the
    // run.
    void add_stored(std::uint32_t file, std::optional<std::int64_t> rowid, std::optional<std::int64_t> size,
                    std::optional<std::int64_t> timestamp) {
        if (!size) damaged_history(conn, "size is not a whole number");
        if (!timestamp) damaged_history(conn, "timestamp is not a whole number");
        arena->add(file, {*size, *timestamp, rowid.value_or(0)});
    }
    void look_up(std::span<const RunFile> files);
    void scan(std::span<const RunFile> files, TableRows& rows);
    void insert(std::size_t i, const RunFile& file);
    void prune(const std::string& doomed, bool inserted);
};

History::History(std::int64_t count, db::ConnectOptions where) : s_(std::make_unique<State>(count, std::move(where))) {}

History::~History() = default;

void History::read_ahead() {
    if (s_->ahead_started) return;
    s_->ahead_started = true;
    s_->reader.start_helpers(1);
    s_->reader.submit(s_->ahead);
}

void History::read(std::span<const RunFile> files) {
    State& s = *s_;
    TableRows rows;
    bool have_rows = false;
    if (s.ahead_started) {
        // Waits for the reader (or reads here, when it got no thread); ends
        // the run with its failure.
        TableRead& ahead = *s.reader.take();
        coe(std::move(ahead.result));
        s.conn = std::move(ahead.conn);
        rows = std::move(ahead.rows);
        have_rows = true;
    } else {
        s.conn = coe(open_history(s.where));
    }
    // One write transaction from here to the commit: the test for a sample
    // of this second, the new samples and the prune see the history as it
    // is, while no other run writes. Runs that start together wait for each
    // other here (up to the busy timeout). The table read ahead is still the
    // file's when no other run has committed since; else it is read again.
    coe(db::begin_write(s.conn));
    if (have_rows && coe(db::data_version(s.conn)) != rows.version) {
        rows = TableRows{};
        have_rows = false;
    }
    s.now = lib::time::now();
    s.load(files, have_rows ? &rows : nullptr);
}

// Reads the stored samples of the files: a few are looked up through the
// index on `name`, many in one pass over the table (`rows`, when it was read
// already).
void History::State::load(std::span<const RunFile> files, TableRows* rows) {
    names.emplace(files);
    arena.emplace(files.size(), count);
    if (files.empty()) {
        // Nothing to look up.
    } else if (files.size() <= kLookupLimit) {
        look_up(files);
    } else if (rows) {
        scan(files, *rows);
    } else {
        // The table is read in one pass before any of its rows is looked at:
        // a read that fails ends the run with that failure alone.
        TableRows read = coe(read_table_rows(conn));
        scan(files, read);
    }
    arena->sort();
}

// One query for all: each name beside the number of its first file, every
// row of that name found through the index on `name`, as a query of the name
// alone finds them.
void History::State::look_up(std::span<const RunFile> files) {
    std::string sql = "SELECT p.rowid, v.column1, p.size, p.timestamp FROM (VALUES ";
    Dict bound;
    bool first_value = true;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        if (names->first_of(i) != i) continue;
        const std::string key = "n" + std::to_string(i);
        sql += (first_value ? "(" : ", (") + std::to_string(i) + ", :" + key + ")";
        first_value = false;
        const RunFile& file = files[i];
        bound.insert_or_assign(key, file.bytes ? Value(lib::Bytes(file.name)) : Value(file.name));
    }
    sql += ") AS v JOIN perfdata AS p ON p.name = v.column2";
    coe(db::select_each(conn, sql, bound, [&](const db::RowView& row) {
        add_stored(static_cast<std::uint32_t>(row.integer(1).value_or(0)), row.integer(0), row.integer(2),
                   row.integer(3));
    }));
}

// The rows of the whole table, each row's file found through the index of
// the files by name; the rows are given back.
void History::State::scan(std::span<const RunFile> files, TableRows& rows) {
    // Every row is seen here: the prune need not look for old ones when none
    // is (a time that is no whole number might be).
    may_hold_old = false;
    // The rows come in the order they were inserted, and a run inserts its
    // files in their order: a row most likely belongs to the file after the
    // previous row's.
    std::uint32_t next = 0;
    auto held = [](const TableRows::Row& r, std::uint8_t bit, std::int64_t v) {
        return r.held & bit ? std::optional<std::int64_t>(v) : std::nullopt;
    };
    for (const TableRows::Row& r : rows.rows) {
        auto timestamp = held(r, TableRows::kHasTimestamp, r.timestamp);
        if (!timestamp || *timestamp < now - kMaxSampleAge) may_hold_old = true;
        if (!(r.held & TableRows::kHasName)) continue;  // no file's name
        const std::string_view name = std::string_view(rows.names).substr(r.name_at, r.name_size);
        if (auto file = names->find(name, r.held & TableRows::kNameIsBytes, next)) {
            add_stored(*file, held(r, TableRows::kHasRowid, r.rowid), held(r, TableRows::kHasSize, r.size), timestamp);
            next = *file + 1 < files.size() ? *file + 1 : 0;
        }
    }
    rows = TableRows{};
}

void History::append_and_prune(std::span<const RunFile> files) {
    State& s = *s_;
    // Each name keeps its own newest count + 1 samples (by insertion); the
    // rows of names that other runs measure (other patterns, another
    // --count) stay unless they are too old.
    const std::int64_t keep = s.count == INT64_MAX ? INT64_MAX : s.count + 1;
    std::string doomed = "[";  // row ids to delete, as a JSON array
    std::vector<std::int64_t> rowids;
    bool inserted = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (s.names->first_of(i) != i) continue;  // a name once
        const std::span<const Measurement> stored = s.arena->samples(i);
        std::int64_t keep_stored = keep;
        // Any of them: after the clock was set back, a sample of this second
        // can lie behind a later one.
        if (std::none_of(stored.begin(), stored.end(), [&](const Measurement& m) { return m.timestamp == s.now; })) {
            s.insert(i, files[i]);
            --keep_stored;
            inserted = true;
        }
        if (static_cast<std::int64_t>(stored.size()) > keep_stored) {
            rowids.clear();
            for (const Measurement& m : stored) rowids.push_back(m.rowid);
            std::sort(rowids.begin(), rowids.end(), std::greater<>());
            for (std::size_t k = static_cast<std::size_t>(keep_stored); k < rowids.size(); ++k) {
                if (doomed.size() > 1) doomed += ',';
                doomed += std::to_string(rowids[k]);
            }
        }
    }
    doomed += ']';
    s.prune(doomed, inserted);
    coe(db::commit(s.conn));
    db::close(s.conn);
}

// This run's sample of the i-th file, stored and put in front of its samples.
void History::State::insert(std::size_t i, const RunFile& file) {
    static constexpr std::string_view kColumns[] = {"name", "size", "timestamp"};
    if (file.bytes) {
        coe(db::insert(conn, Dict{{"name", Value(lib::Bytes(file.name))}, {"size", file.size}, {"timestamp", now}}));
    } else {
        const db::SqlArg sample[] = {std::string_view(file.name), file.size, now};
        coe(db::insert(conn, kColumns, sample));
    }
    arena->put_front(i, Measurement{file.size, now, 0});
}

// Deletes the rows of `doomed` (a JSON array of row ids) and, when a sample
// was added, the samples too old to keep. Old samples go with every run that
// stores one. A run that stores none adds no row, and the run that stored
// this second's samples pruned with the same bound: it leaves them to the
// next run that stores a sample. Only the test that is needed is written: the
// one for old samples reads every row, the one for row ids looks each one up.
void History::State::prune(const std::string& doomed, bool inserted) {
    std::string where;
    Dict bounds;
    if (may_hold_old && inserted) {
        where = "timestamp < :oldest";
        bounds.insert_or_assign("oldest", now - kMaxSampleAge);
    }
    if (doomed.size() > 2) {
        where += where.empty() ? "" : " OR ";
        where += "rowid IN (SELECT value FROM json_each(:rowids))";
        bounds.insert_or_assign("rowids", doomed);
    }
    if (!where.empty()) coe(db::delete_(conn, "DELETE FROM perfdata WHERE " + where, bounds));
}

std::span<const Measurement> History::samples(std::size_t i) const {
    return s_->arena->samples(s_->names->first_of(i));
}

void History::release() {
    State& s = *s_;
    s.arena.reset();
    s.names.reset();
}

}  // namespace checks::sizetrend
