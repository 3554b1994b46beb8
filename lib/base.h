// The check-result core: states and their words, the three operations that
// end a run (oao, coe, cu), performance-data items, and the program entry
// that every check shares.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/globals.h"
#include "lib/platform/os.h"
#include "lib/regex.h"
#include "lib/value.h"

namespace lib::base {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

using lib::globals::STATE_CRIT;
using lib::globals::STATE_OK;
using lib::globals::STATE_UNKNOWN;
using lib::globals::STATE_WARN;

inline constexpr bool WINDOWS = platform::kWindows;
inline constexpr bool LINUX = !platform::kWindows;
inline constexpr bool IS_64BIT = sizeof(void*) == 8;

// The request to end the run with a state. Deliberately not an
// std::exception: only the program entry catches it, so scopes unwind
// (closing databases, removing temporary files) and no handler of a caller
// turns it into another result.
struct RunEnd {
    int state;
};

// Loads the module: sets up standard output (UTF-8, bare line feeds).
void init();

// Where the run's text goes: standard output, or a sink set by tests that run
// a check in-process. The sink receives every text that would be written.
using OutputSink = std::function<void(std::string_view)>;
void set_output_sink(OutputSink sink);
void write_output(std::string_view text);
// Standard error (option errors); tests may capture it the same way.
void set_error_sink(OutputSink sink);
void write_error(std::string_view text);

struct OaoOptions {
    int state = STATE_OK;
    std::string perfdata = {};  // none counts as empty
    bool always_ok = false;
    bool no_perfdata = false;
};
// Over and out: writes the message (line ends unified, trimmed, masked,
// tags escaped, "|" replaced) and the performance data, and ends the run.
[[noreturn]] void oao(std::string_view msg, const OaoOptions& opts = {});

// Writes the masked message ("|" as "!") and a line feed and ends the run
// with state.
[[noreturn]] void coe_fail(const std::string& message, int state);

// Continue or exit: the value of a success, or the failure's message and
// the end of the run with `state`.
template <class T>
T coe(Result<T> result, int state = STATE_UNKNOWN) {
    if (!result) coe_fail(result.error(), state);
    return std::move(*result);
}
inline void coe(Result<void> result, int state = STATE_UNKNOWN) {
    if (!result) coe_fail(result.error(), state);
}

// See you: writes the optional message and, inside an error handler, the
// error trace ("<" and ">" as "'", "|" as "!" in both); ends the run with
// STATE_UNKNOWN.
[[noreturn]] void cu(std::optional<std::string_view> msg = std::nullopt, bool traceback = true);

// Writes the masked message and a line feed when enabled.
void verbose(bool enabled, const Value& msg);

struct State2StrOptions {
    bool empty_ok = true;
    std::string prefix = {};
    std::string suffix = {};
};
// "[OK]", "[WARNING]", "[CRITICAL]", "[UNKNOWN]" (the empty text for OK
// when empty_ok); any other state as its decimal text. The state passes
// through integer conversion (which may raise).
std::string state2str(const Value& state, const State2StrOptions& opts = {});

// The state whose key equals the first four characters of the lower-cased
// text: "ok", "warn", "crit", "unkn"; any other text gives STATE_UNKNOWN,
// or nothing when ignore_error is false.
std::optional<int> str2state(const Value& string, bool ignore_error = true);

// The worst state: CRIT over WARN over UNKNOWN over OK. Values pass through
// integer conversion; values outside 0..3 count as OK.
int get_worst(const std::vector<Value>& states);
template <class... Ts>
int get_worst(const Ts&... states) {
    return get_worst(std::vector<Value>{Value(states)...});
}

struct PerfdataOptions {
    Value uom = None;
    Value warn = None;
    Value crit = None;
    Value min = None;
    Value max = None;
};
// One performance-data item "'label'=value[UOM];[warn];[crit];[min];[max] ",
// trailing semicolons removed; the empty text when value is none.
std::string get_perfdata(const Value& label, const Value& value, const PerfdataOptions& opts = {});

// ---- value helpers ---------------------------------------------------------

// With consumer "native": the value as an integer, a float or a text (none
// for none); otherwise the SQLite type name "integer", "real" or "text".
Value guess_type(const Value& v, std::string_view consumer = "native");
bool is_numeric(const Value& value);
// The first element that is a mapping holding key with a value equal to
// needle, with its index; (-1, nullptr) when there is none.
std::pair<std::int64_t, const Dict*> lookup_lod(const List& haystack, std::string_view key, const Value& needle);
// A float, else the text form, else the value unchanged.
Value smartcast(const Value& value);
// A mapping as a list of (key, value) pairs sorted by value (or by the
// lower-cased key); a list or tuple as a sorted list; descending when
// reverse. Any other value unchanged. Raises TypeError for unordered values.
Value sort(const Value& array, bool reverse = true, bool sort_by_key = false);
bool str2bool(const Value& s);
Dict sum_dict(const Dict& dict1, const Dict& dict2);
// Raises TypeError for an element that is not a mapping.
Dict sum_lod(const List& mylist);

// ---- threshold ranges ------------------------------------------------------

// A parsed range: start..end, both inclusive; invert alerts inside.
struct Range {
    double start = 0;
    double end = 0;
    bool invert = false;
    bool start_omitted = false;  // the start was left out: the integer 0
};

// (true) when the value must not alert, (false) when it must; a failure for
// a refused range or a value that is no number.
Result<bool> match_range(const Value& value, const Value& spec);

// A threshold range as match_range reads it (leading backslashes dropped):
// nothing for a threshold that is not set, the failure of a refused range.
// Read once to rate many values against it.
using Threshold = Result<std::optional<Range>>;
Threshold read_threshold(const Value& spec);

// The state of a value against warn and crit: in range mode (op "range")
// thresholds are range texts; otherwise op is one of ge, gt, le, lt, eq,
// ne and thresholds are numbers (a threshold text that is no number raises).
int get_state(const Value& value, const Value& warn, const Value& crit, std::string_view op = "ge");
// Range mode against thresholds already read: CRIT when the value lies
// outside crit, else WARN outside warn, else OK; UNKNOWN for a refused range
// that is reached or a value that is no number.
int get_state(double value, const Threshold& warn, const Threshold& crit);

// A formatter for one bound: its text, or "" for "no text" (the plain number
// is then used).
using BoundFormatter = std::function<std::string(const Value&)>;

struct Range2TxtOptions {
    Value value = None;
    Value value_name = "value";
    BoundFormatter fmt = nullptr;
    std::string view = "alert";
};
// The condition of a range in words: "not in (0..10)", "age=15 in (10..20)".
Result<std::string> range2txt(const Value& spec, const Range2TxtOptions& opts = {});

// A "time left" threshold (days, a percentage of total_seconds, or a
// duration) as a range in days.
std::string resolve_time_threshold(const Value& threshold, const Value& total_seconds);

// ---- tables ------------------------------------------------------------------

struct TableOptions {
    std::vector<std::string> header = {};  // empty: no header
    bool strip = true;
    std::optional<std::string> sort_by_key = std::nullopt;
    bool sort_order_reverse = false;
    std::optional<std::string> missing = std::nullopt;
    bool hide_empty = false;
    std::optional<std::int64_t> max_rows = std::nullopt;
    std::string max_rows_label = "row";
    std::string max_rows_suffix = "s";
};
// A plain monospace table with ASCII delimiters; the empty text for no rows;
// «Unknown column "key"» when a row lacks a column and missing is not set.
std::string get_table(const std::vector<Dict>& data, const std::vector<std::string>& cols,
                      const TableOptions& opts = {});
// The same table from the text forms of the cells, for a caller that has
// them: `cells` holds the rows one after the other, `columns` cells each, in
// column order; opts.header is empty or has one title per column. The rows
// are rendered as given (sort_by_key and hide_empty raise ValueError, and no
// cell is missing); stripping, escaping, widths and max_rows are those of
// the table above.
std::string get_table(std::span<const std::string_view> cells, std::size_t columns, const TableOptions& opts = {});

namespace detail {
// Every "<" that opens a tag-like text becomes "&lt;".
std::string escape_tag_start(std::string_view text);

const Regex& RANGE_ATOM();
const Regex& DURATION_ATOM();
using Op = bool (*)(double, double);
const OrderedMap<std::string, Op>& OPS();

// One bound: its value, or dflt for an empty bound; raises ValueError
// "{atom} is not a number".
double parse_range_atom(std::string_view atom, double dflt);
// A value as a float, or nothing (no number, NaN).
std::optional<double> value2float(const Value& value);
// (true, nothing) for a threshold that is not set.
Result<std::optional<Range>> parse_range(const Value& spec);
std::string bound2txt(double bound, bool integer_zero, const BoundFormatter& fmt);
bool is_empty_cell(const Value& value);
// The order of sorting: numbers by value, texts by code points, sequences
// element by element; TypeError for values without an order between them.
int compare_values(const Value& a, const Value& b);
}  // namespace detail

// The program entry shared by the checks.
//
// run_main runs a check's main inside the catch-all handler: a run-end
// request gives its state, any other error ends the run through cu()
// without a message, and a main that returns gives 0.
int run_main(const std::function<void()>& main_fn);

// Start-up of a program: the command line (first element the executable's
// real path), missing standard streams bound to the null device, the
// modules' initialisation in order (an error there prints its trace and
// gives exit code 1), then run(argv).
int program_entry(int argc, char** argv, std::initializer_list<void (*)()> inits,
                  int (*run)(std::vector<std::string>));

}  // namespace lib::base
