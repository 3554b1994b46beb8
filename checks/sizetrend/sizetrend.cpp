// sizetrend: how fast files grow or shrink.
//
// Every run measures the matching files (local glob or an SMB share), keeps
// one sample per file and run in its state database, and rates the signed
// growth in bytes per second. A file alerts only when its newest --count
// rates all lie outside a range, so a single burst of writes stays quiet.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/args.h"
#include "lib/base.h"
#include "lib/db_sqlite.h"
#include "lib/disk.h"
#include "lib/globals.h"
#include "lib/human.h"
#include "lib/smb.h"
#include "lib/time.h"
#include "lib/txt.h"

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

// One stored size sample of a file (the file's name is the key it is kept under).
struct Measurement {
    std::int64_t size;
    std::int64_t timestamp;
};

// One file of the run.
struct Item {
    std::string filename;
    std::int64_t size = 0;
    std::vector<Measurement> measurements = {};  // newest first
    int state = STATE_OK;
    std::string state_hr = {};
    std::optional<double> rate = std::nullopt;
    std::string rate_hr = {};
    std::string size_hr = {};
    std::int64_t samples = 0;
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

std::vector<Item> collect_local(const std::string& pattern) {
    std::vector<Item> items;
    for (const std::string& path : lib::disk::glob(pattern)) {
        auto st = lib::disk::stat(path);
        if (!st) continue;
        if ((st->st_mode & 0170000) == 0040000) continue;
        items.push_back(Item{.filename = path, .size = st->st_size});
    }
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

std::vector<Item> collect_smb(const Args& a) {
    const std::string& url = *a.URL;
    // Credentials belong in --username and --password: inside the location
    // they would be shown in the status text and stored as the file's name.
    // Refused before any other message quotes the URL.
    if (carries_credentials(url))
        lib::base::cu("The SMB location must not carry credentials. Please use `--username` and `--password` instead.");
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t pos = url.find("://", start);
        parts.push_back(url.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 3;
    }
    if (parts.size() != 2) lib::base::cu("Could not parse the protocol of the url \"" + url + "\".");
    const std::string& protocol = parts[0];
    const std::string& location = parts[1];
    if (protocol != "smb") lib::base::cu("The protocol \"" + protocol + "\" is not supported.");
    const auto& client = lib::smb::client_status();
    if (!client.available) lib::base::cu(client.message);
    auto entries = lib::base::coe(lib::smb::glob(location, a.USERNAME, a.PASSWORD, static_cast<double>(a.TIMEOUT),
                                                 {.pattern = a.PATTERN}));
    std::vector<Item> items;
    for (const auto& entry : entries) {
        if (entry.is_dir()) continue;
        items.push_back(Item{.filename = entry.path, .size = entry.stat().st_size});
    }
    return items;
}

std::int64_t integer_field(const Value& v, const char* key) {
    if (!v.is_int())
        lib::base::cu(std::string("The state database holds a sample whose ") + key +
                      " is not a whole number. Delete the file to start a new history.");
    return v.as_int();
}

// Newest first by time; samples of the same second newest row first.
bool newer_first(const Measurement& a, const Measurement& b) { return a.timestamp > b.timestamp; }

// Reads the history, adds this run's samples, prunes and commits.
void record_samples(std::vector<Item>& items, std::int64_t count) {
    namespace db = lib::db_sqlite;
    using lib::base::coe;
    db::DbConnection conn = coe(db::connect({.filename = DB_FILENAME}));
    coe(db::create_table(conn, TABLE_DEFINITION));
    coe(db::create_index(conn, "name"));
    // The samples of this run's files, read in row order and taken from the
    // last row back, so each file's samples come newest first; a file whose
    // times do not follow the rows (a clock set back) is sorted below. A few
    // files are looked up through the index on `name`, many by one pass over
    // the table; rows of other files are not needed either way.
    std::vector<db::Row> rows;
    constexpr std::size_t kLookupLimit = 64;
    if (items.size() <= kLookupLimit) {
        for (const Item& item : items) {
            auto found = coe(db::select_rows(conn, "SELECT rowid, name, size, timestamp FROM perfdata WHERE name = :name",
                                             Dict{{"name", item.filename}}));
            for (auto& row : found) rows.push_back(std::move(row));
        }
    } else {
        rows = coe(db::select_rows(conn, "SELECT rowid, name, size, timestamp FROM perfdata"));
    }
    struct Stored {
        std::vector<Measurement> samples;  // newest first
        std::vector<std::int64_t> rowids;
    };
    std::unordered_map<std::string, Stored> history;
    history.reserve(rows.size());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const db::Row& row = *it;
        const Value& name = row[1];
        if (!name.is_text())
            lib::base::cu("The state database holds a sample without a file name. Delete the file to start a new "
                          "history.");
        Stored& stored = history[name.as_text()];
        stored.samples.push_back(Measurement{integer_field(row[2], "size"), integer_field(row[3], "timestamp")});
        stored.rowids.push_back(integer_field(row[0], "rowid"));
    }
    for (auto& [name, stored] : history) {
        if (std::is_sorted(stored.samples.begin(), stored.samples.end(), newer_first)) continue;
        std::vector<std::size_t> order(stored.samples.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return newer_first(stored.samples[a], stored.samples[b]);
        });
        Stored sorted;
        for (std::size_t i : order) {
            sorted.samples.push_back(std::move(stored.samples[i]));
            sorted.rowids.push_back(stored.rowids[i]);
        }
        stored = std::move(sorted);
    }
    const std::int64_t now = lib::time::now();
    // Each file keeps its own newest count + 1 samples (by insertion); the
    // rows of files that other runs measure (other patterns, another
    // --count) stay.
    const std::int64_t keep = count == INT64_MAX ? INT64_MAX : count + 1;
    std::string doomed;  // row ids to delete, as a JSON array
    for (Item& item : items) {
        auto it = history.find(item.filename);
        Stored stored = it == history.end() ? Stored{} : std::move(it->second);
        if (it != history.end()) history.erase(it);
        std::int64_t keep_stored = keep;
        if (stored.samples.empty() || stored.samples.front().timestamp != now) {
            coe(db::insert(conn, Dict{{"name", item.filename}, {"size", item.size}, {"timestamp", now}}));
            stored.samples.insert(stored.samples.begin(), Measurement{item.size, now});
            --keep_stored;
        }
        if (static_cast<std::int64_t>(stored.rowids.size()) > keep_stored) {
            std::sort(stored.rowids.begin(), stored.rowids.end(), std::greater<>());
            for (std::size_t i = static_cast<std::size_t>(keep_stored); i < stored.rowids.size(); ++i)
                doomed += (doomed.empty() ? "[" : ",") + std::to_string(stored.rowids[i]);
        }
        item.measurements = std::move(stored.samples);
    }
    if (!doomed.empty()) {
        coe(db::delete_(conn, "DELETE FROM perfdata WHERE rowid IN (SELECT value FROM json_each(:rowids))",
                        Dict{{"rowids", doomed + "]"}}));
    }
    coe(db::commit(conn));
    db::close(conn);
}

}  // namespace

std::vector<double> get_rates(const std::vector<Measurement>& measurements) {
    std::vector<double> rates;
    for (std::size_t i = 0; i + 1 < measurements.size(); ++i) {
        const Measurement& newer = measurements[i];
        const Measurement& older = measurements[i + 1];
        // 128-bit differences: no pair of 64-bit values can overflow them.
        __int128 seconds = static_cast<__int128>(newer.timestamp) - older.timestamp;
        if (seconds <= 0) continue;
        __int128 growth = static_cast<__int128>(newer.size) - older.size;
        rates.push_back(static_cast<double>(growth) / static_cast<double>(seconds));
    }
    return rates;
}

int get_state_of_rates(const std::vector<double>& rates, const Value& warn, const Value& crit, std::int64_t count) {
    if (static_cast<std::int64_t>(rates.size()) < count) return STATE_OK;
    int state = STATE_UNKNOWN;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
        state = std::min(state, lib::base::get_state(rates[i], warn, crit, "range"));
    return state;
}

namespace {

std::string rate2human(const Value& value) { return lib::human::bytes2human(value) + "/s"; }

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
    using lib::base::coe;
    using lib::base::cu;
    Args a = parse_args(argv);
    if (given(a.FILENAME) && given(a.URL))
        cu("The `--filename` and `-u` / `--url` parameters are mutually exclusive. Please use only one.");
    if (a.COUNT < 1) cu("The `--count` parameter has to be 1 or higher.");

    std::vector<Item> items;
    if (given(a.FILENAME))
        items = collect_local(*a.FILENAME);
    else if (given(a.URL))
        items = collect_smb(a);
    if (items.empty()) lib::base::oao("No files found.", {.state = STATE_UNKNOWN, .always_ok = a.ALWAYS_OK});

    const Value warn(lib::human::humanrange2bytes(a.WARN));
    const Value crit(lib::human::humanrange2bytes(a.CRIT));
    record_samples(items, a.COUNT);

    std::int64_t warn_count = 0, crit_count = 0, waiting_count = 0;
    int state = STATE_OK;
    std::vector<double> all_rates;
    for (Item& item : items) {
        std::vector<double> rates = get_rates(item.measurements);
        item.state = get_state_of_rates(rates, warn, crit, a.COUNT);
        item.state_hr = lib::base::state2str(item.state, {.empty_ok = false});
        if (!rates.empty()) {
            item.rate = rates.front();
            item.rate_hr = rate2human(rates.front());
            all_rates.push_back(rates.front());
        } else {
            item.rate_hr = "waiting for more data";
            ++waiting_count;
        }
        item.size_hr = lib::human::bytes2human(item.size);
        item.samples = static_cast<std::int64_t>(item.measurements.size());
        if (get_state_of_rates(rates, warn, Value(), a.COUNT) != STATE_OK) ++warn_count;
        if (get_state_of_rates(rates, Value(), crit, a.COUNT) != STATE_OK) ++crit_count;
        state = lib::base::get_worst(state, item.state);
    }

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
    if (n == 1) {
        const Item& item = items.front();
        msg += " Checked " + item.filename + ": " + item.rate_hr + lib::base::state2str(item.state, {.prefix = " "});
    } else {
        std::vector<Dict> rows;
        for (const Item& item : items) {
            if (a.BRIEF && item.state == STATE_OK) continue;
            rows.push_back(Dict{{"filename", item.filename},
                                {"rate_hr", item.rate_hr},
                                {"size_hr", item.size_hr},
                                {"samples", item.samples},
                                {"state_hr", item.state_hr}});
        }
        if (!rows.empty()) {
            std::vector<std::string> cols{"filename", "rate_hr"}, header{"File", "Growth"};
            if (a.LENGTHY) {
                cols.insert(cols.end(), {"size_hr", "samples"});
                header.insert(header.end(), {"Size", "Samples"});
            }
            cols.push_back("state_hr");
            header.push_back("State");
            msg += "\n\n" + lib::base::get_table(rows, cols, {.header = header});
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
    return base::program_entry(argc, argv,
                               {args::init, base::init, db_sqlite::init, disk::init, human::init, time::init,
                                txt::init, globals::init},
                               checks::sizetrend::run);
}
#endif
