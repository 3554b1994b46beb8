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
#include <tuple>
#include <vector>

#include "checks/sizetrend/history.h"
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

// How the performance data aggregates the rates of several files.
enum class PerfdataMode { None, Mean, Median };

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
    PerfdataMode PERFDATA_MODE = PerfdataMode::None;
    std::int64_t TIMEOUT = DEFAULT_TIMEOUT;
    std::optional<std::string> URL;
    std::optional<std::string> USERNAME;
    std::string WARN = DEFAULT_WARN;
};

Args parse_args(const std::vector<std::string>& argv) {
    namespace args = lib::args;
    Args a;
    std::optional<std::string> mode;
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
    p.add_option(
        {"--filename"}, a.FILENAME,
        {.help = "Path of the file to check. Supports glob patterns according to " + args::docs_url("lib", "glob") +
                 ". Recursive globs can cause high memory usage. Mutually exclusive with `-u` / `--url`. "
                 "Example: `--filename=/tmp/*.log`."});
    p.add_flag({"--lengthy"}, a.LENGTHY, args::help("--lengthy"));
    p.add_flag({"--no-perfdata"}, a.NO_PERFDATA, args::help("--no-perfdata"));
    p.add_option({"--password"}, a.PASSWORD, {.help = "Password for SMB authentication."});
    p.add_option({"--pattern"}, a.PATTERN,
                 {.help = "Search string to match against SMB directory or file names. Use `*` as a wildcard for "
                          "multiple characters and `?` for a single character. Does not support regex patterns. "
                          "Default: %(default)s"});
    p.add_option({"--perfdata-mode"}, mode,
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
    // "None", as no mode at all, aggregates nothing.
    if (mode == "mean") a.PERFDATA_MODE = PerfdataMode::Mean;
    if (mode == "median") a.PERFDATA_MODE = PerfdataMode::Median;
    return a;
}

namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// --- Options -----------------------------------------------------------------------

void check_options(const Args& a) {
    if (given(a.FILENAME) && given(a.URL))
        lib::base::cu("The `--filename` and `-u` / `--url` parameters are mutually exclusive. Please use only one.");
    if (a.COUNT < 1) lib::base::cu("The `--count` parameter has to be 1 or higher.");
}

// The WARN and CRIT ranges in bytes per second, as texts.
struct Ranges {
    Value warn, crit;
};

// The ranges converted from the options (base 1024). They are converted
// before the walk, so that a walk over many files can have the history read
// beside it; an error of the conversion is kept and raised by ranges(), after
// the files were found, where a run that converts them there meets it.
class Thresholds {
public:
    explicit Thresholds(const Args& a) {
        try {
            ranges_ = {lib::human::humanrange2bytes(a.WARN), lib::human::humanrange2bytes(a.CRIT)};
        } catch (const lib::base::RunEnd&) {
            throw;
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    bool converted() const { return !error_; }
    const Ranges& ranges() const {
        if (error_) std::rethrow_exception(error_);
        return ranges_;
    }

private:
    Ranges ranges_;
    std::exception_ptr error_;
};

// --- Collecting the files ----------------------------------------------------------

// `many` is called once, as soon as the walk has found more than
// kLookupLimit files.
std::vector<RunFile> collect_local(const std::string& pattern, const std::function<void()>& many) {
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
    std::vector<RunFile> files;
    files.reserve(paths.size());
    for (std::uint32_t k : lib::path::byte_order(paths))
        files.push_back(run_file(std::move(found[k].path), found[k].size));
    return files;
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

std::vector<RunFile> collect_smb(const Args& a) {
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
    auto entries = lib::base::coe(
        lib::smb::glob(location, a.USERNAME, a.PASSWORD, static_cast<double>(a.TIMEOUT), {.pattern = a.PATTERN}));
    std::vector<RunFile> files;
    for (const auto& entry : entries) {
        if (entry.is_dir()) continue;
        files.push_back(run_file(entry.path, entry.stat().st_size));
    }
    return files;
}

// The files of the run, in the order they were found. On the local road,
// `many` is called once the walk has found more than kLookupLimit files.
std::vector<RunFile> collect(const Args& a, const std::function<void()>& many) {
    if (given(a.FILENAME)) return collect_local(*a.FILENAME, many);
    if (given(a.URL)) return collect_smb(a);
    return {};
}

}  // namespace

// --- Rating ------------------------------------------------------------------------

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

// What a file's newest `count` rates say (fewer rates than that: OK, and
// outside no range).
struct RatesState {
    int state = STATE_OK;       // the lowest of the rates' states against both ranges
    bool outside_warn = false;  // every one of them lies outside the WARN range (the CRIT range aside)
    bool outside_crit = false;  // every one of them lies outside the CRIT range (the WARN range aside)
};

// Each rate is rated once against each range: its state against both is the
// CRIT range's alone unless that is OK, else the WARN range's alone.
RatesState get_state_of_rates(const std::vector<double>& rates, const lib::base::Threshold& warn,
                              const lib::base::Threshold& crit, std::int64_t count) {
    if (static_cast<std::int64_t>(rates.size()) < count) return {};
    const lib::base::Threshold not_set = std::nullopt;
    // The lowest states: nothing is below OK.
    int state = STATE_UNKNOWN, warn_alone = STATE_UNKNOWN, crit_alone = STATE_UNKNOWN;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        if (state == STATE_OK && warn_alone == STATE_OK && crit_alone == STATE_OK) break;
        const int w = lib::base::get_state(rates[i], warn, not_set);
        const int c = lib::base::get_state(rates[i], not_set, crit);
        warn_alone = std::min(warn_alone, w);
        crit_alone = std::min(crit_alone, c);
        state = std::min(state, c != STATE_OK ? c : w);
    }
    return {.state = state, .outside_warn = warn_alone != STATE_OK, .outside_crit = crit_alone != STATE_OK};
}

namespace {

// The run's files rated, in the order of the files.
struct Rating {
    struct File {
        int state = STATE_OK;
        std::optional<double> rate;  // the newest rate
        std::size_t samples = 0;
    };
    std::vector<File> files;
    std::vector<double> rates;  // the newest rate of each file that has one
    std::int64_t warn_count = 0, crit_count = 0, waiting_count = 0;
    int state = STATE_OK;  // the run's: the worst of the files' states
};

Rating rate(const History& history, std::size_t files, const Ranges& ranges, std::int64_t count) {
    // The ranges are read once for every rate of the run.
    const lib::base::Threshold warn = lib::base::read_threshold(ranges.warn);
    const lib::base::Threshold crit = lib::base::read_threshold(ranges.crit);
    Rating r;
    r.files.resize(files);
    r.rates.reserve(files);
    bool seen[STATE_UNKNOWN + 1] = {};
    std::vector<double> rates;
    for (std::size_t i = 0; i < files; ++i) {
        const std::span<const Measurement> samples = history.samples(i);
        get_rates(samples, rates);
        const RatesState verdict = get_state_of_rates(rates, warn, crit, count);
        Rating::File& file = r.files[i];
        file.state = verdict.state;
        file.samples = samples.size();
        if (!rates.empty()) {
            file.rate = rates.front();
            r.rates.push_back(rates.front());
        } else {
            ++r.waiting_count;
        }
        r.warn_count += verdict.outside_warn;
        r.crit_count += verdict.outside_crit;
        seen[file.state] = true;
    }
    std::vector<Value> states;
    for (int s = STATE_OK; s <= STATE_UNKNOWN; ++s)
        if (seen[s]) states.emplace_back(s);
    r.state = lib::base::get_worst(states);
    return r;
}

// --- Reporting ---------------------------------------------------------------------

std::string rate2human(const Value& value) { return lib::human::bytes2human(value) + "/s"; }
// The same for a rate of the run.
std::string rate_text(double rate) { return lib::human::bytes2human(rate) + "/s"; }

constexpr std::string_view kWaiting = "waiting for more data";

// The head and the clauses of the alerting ranges, or that all is well.
std::string status_text(std::int64_t n, const Rating& r, const Ranges& ranges) {
    using lib::base::coe;
    std::vector<std::string> clauses;
    for (auto [count, range, range_state] :
         {std::tuple{r.warn_count, &ranges.warn, STATE_WARN}, std::tuple{r.crit_count, &ranges.crit, STATE_CRIT}}) {
        if (count == 0) continue;
        std::string wording = coe(lib::base::range2txt(*range, {.fmt = rate2human}));
        clauses.push_back(std::to_string(count) + " " + wording + lib::base::state2str(range_state, {.prefix = " "}));
    }
    const std::string head = "Growth of " + std::to_string(n) + " " + lib::txt::pluralize("file", n) + " checked";
    if (clauses.empty())
        return "Everything is ok. " + head + ", all " +
               coe(lib::base::range2txt(ranges.warn, {.fmt = rate2human, .view = "ok"})) + ".";
    std::string text = head + ". ";
    for (std::size_t i = 0; i < clauses.size(); ++i) text += (i ? ", " : "") + clauses[i];
    return text + ".";
}

// The table of the files (with --brief only those that are not OK), or
// nothing when no row is left.
std::string file_table(const Args& a, const std::vector<RunFile>& files, const Rating& r) {
    // The cells of the shown columns, row after row; the texts that are
    // made here are kept in `texts` (reserved: they never move).
    const std::size_t columns = a.LENGTHY ? 5 : 3;
    std::vector<std::string_view> cells;
    std::vector<std::string> texts;
    texts.reserve(files.size() * (columns - 2));
    std::string words[4];
    for (int s = STATE_OK; s <= STATE_UNKNOWN; ++s) words[s] = lib::base::state2str(s, {.empty_ok = false});
    // Files that did not change share the rate 0: the text of a rate is
    // made again only when the value differs from the previous row's.
    std::optional<std::uint64_t> last_rate;  // its bits: 0.0 and -0.0 read differently
    std::string_view last_text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Rating::File& file = r.files[i];
        if (a.BRIEF && file.state == STATE_OK) continue;
        cells.push_back(files[i].name);
        if (file.rate && last_rate != std::bit_cast<std::uint64_t>(*file.rate)) {
            last_rate = std::bit_cast<std::uint64_t>(*file.rate);
            last_text = texts.emplace_back(rate_text(*file.rate));
        }
        cells.push_back(file.rate ? last_text : kWaiting);
        if (a.LENGTHY) {
            cells.push_back(texts.emplace_back(lib::human::bytes2human(files[i].size)));
            cells.push_back(texts.emplace_back(std::to_string(file.samples)));
        }
        cells.push_back(words[file.state]);
    }
    if (cells.empty()) return {};
    std::vector<std::string> header{"File", "Growth"};
    if (a.LENGTHY) header.insert(header.end(), {"Size", "Samples"});
    header.push_back("State");
    return lib::base::get_table(cells, columns, {.header = header});
}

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

std::string perfdata(PerfdataMode mode, const std::vector<double>& rates, std::size_t files, const Ranges& ranges) {
    if (mode == PerfdataMode::Mean && !rates.empty()) {
        double sum = 0;
        for (double r : rates) sum += r;
        return lib::base::get_perfdata("mean-growth", rounded(sum / static_cast<double>(rates.size())), {.uom = "B"});
    }
    if (mode == PerfdataMode::Median && !rates.empty())
        return lib::base::get_perfdata("median-growth", rounded(median(rates)), {.uom = "B"});
    if (rates.size() == 1 && files == 1)
        return lib::base::get_perfdata("growth", rounded(rates.front()),
                                       {.uom = "B", .warn = ranges.warn, .crit = ranges.crit});
    return {};
}

[[noreturn]] void report(const Args& a, const std::vector<RunFile>& files, const Rating& r, const Ranges& ranges) {
    const auto n = static_cast<std::int64_t>(files.size());
    if (r.waiting_count == n) lib::base::oao("Waiting for more data.", {.state = STATE_OK, .always_ok = a.ALWAYS_OK});
    std::string msg = status_text(n, r, ranges);
    if (n == 1) {
        const Rating::File& file = r.files.front();
        msg += " Checked " + files.front().name + ": " + (file.rate ? rate_text(*file.rate) : std::string(kWaiting)) +
               lib::base::state2str(file.state, {.prefix = " "});
    } else if (std::string table = file_table(a, files, r); !table.empty()) {
        msg += "\n\n" + table;
    }
    lib::base::oao(msg, {.state = r.state,
                         .perfdata = perfdata(a.PERFDATA_MODE, r.rates, files.size(), ranges),
                         .always_ok = a.ALWAYS_OK,
                         .no_perfdata = a.NO_PERFDATA});
}

}  // namespace

void main(const std::vector<std::string>& argv) {
    const Args a = parse_args(argv);
    check_options(a);

    // Collect. A walk over many files has the history read beside it once
    // the thresholds are known to convert; their error comes after the walk.
    const Thresholds thresholds(a);
    History history(a.COUNT);
    const std::vector<RunFile> files = collect(a, [&] {
        if (thresholds.converted()) history.read_ahead();
    });
    if (files.empty()) lib::base::oao("No files found.", {.state = STATE_UNKNOWN, .always_ok = a.ALWAYS_OK});
    const Ranges& ranges = thresholds.ranges();

    // Record.
    history.read(files);
    history.append_and_prune(files);

    // Rate.
    const Rating rating = rate(history, files.size(), ranges, a.COUNT);
    history.release();  // rated: its memory serves the text

    report(a, files, rating, ranges);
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
    return base::program_entry(
        argc, argv,
        {args::init, base::init, db_sqlite::init, disk::init, human::init, time::init, txt::init, globals::init},
        checks::sizetrend::run);
}
#endif
