// The size history of sizetrend: one sample per file and run in the table
// `perfdata` of its state database.
//
// A run reads the stored samples of its files, appends a sample of each
// (unless one of its stored samples has the current second) and prunes, all
// in one write transaction: no file gets two samples of one second, also
// from runs that start together. Each file keeps its newest count + 1
// samples; samples older than 30 days go, whatever their name.
//
// The operations end the run on a failure of the store (its message, state
// 3), as every store result of the check does; a file that the failure shows
// to be unusable is discarded by the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/db_sqlite.h"

namespace checks::sizetrend {

inline constexpr const char* DB_FILENAME = "vornhalt-ostrivo-sizetrend.db";
inline constexpr const char* TABLE_DEFINITION =
    "\n"
    "        name        TEXT NOT NULL,\n"
    "        size        INT NOT NULL,\n"
    "        timestamp   INT NOT NULL\n"
    "    ";

// A file of the run: the name its samples are kept and shown under, and its
// size now.
struct RunFile {
    std::string name;
    bool bytes = false;  // its samples are kept under the bytes of the name (an SQL BLOB)
    std::int64_t size = 0;
};

// The file at `path` as the history names it: by its path, or for a path
// that is not valid UTF-8 by its escaped text (every byte that is no part of
// a valid sequence as \xhh, every backslash doubled). A valid path that
// spells the escaped text of another keeps its samples under the bytes of
// its name, so that no two paths share a history; every other path keeps
// them under its name as text. A path gets the same name in every run.
RunFile run_file(std::string path, std::int64_t size);

// One size sample of a file.
struct Measurement {
    std::int64_t size;
    std::int64_t timestamp;
    std::int64_t rowid;  // its row in the state database; 0 for this run's sample
};

// A run over more files than this reads the whole table in one pass (beside
// the walk, after read_ahead()); fewer files look their names up.
inline constexpr std::size_t kLookupLimit = 64;

// The history of one run, for its --count (1 or more).
class History {
public:
    explicit History(std::int64_t count, lib::db_sqlite::ConnectOptions where = {.filename = DB_FILENAME});
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Opens the state database and reads its whole table on a thread of its
    // own while the caller goes on (a walk over many files: the two cost
    // about the same). It writes nothing and is outside the write
    // transaction; read() takes it over, or reads again when another run has
    // committed since. Its failure ends the run in read(), where a run on one
    // thread meets it. Without a thread to be had, read() does all of it.
    void read_ahead();

    // Opens the state database (unless it was read ahead) with its table and
    // index, begins the run's write transaction, reads the current second,
    // and reads the stored samples of these files: each file's are then
    // samples(i). Files of one name share its samples. Rows of other names
    // are passed over, whatever they hold; a row of one of these names that
    // holds no whole numbers ends the run.
    void read(std::span<const RunFile> files);

    // For the files given to read(), in the same order: adds this run's
    // sample of each name (its size, the current second) unless one of its
    // stored samples has that second, keeps the newest count + 1 samples of
    // each name (by insertion), deletes the samples older than 30 days
    // whenever a sample was added, commits and closes.
    void append_and_prune(std::span<const RunFile> files);

    // The samples of the i-th file, newest first (by time, then by row):
    // after append_and_prune() this run's sample in front of the stored ones,
    // when one was added. Valid until release().
    std::span<const Measurement> samples(std::size_t i) const;

    // Gives the memory of the samples back.
    void release();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace checks::sizetrend
