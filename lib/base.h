// The check-result core: states and their words, the three operations that
// end a run (oao, coe, cu), performance-data items, and the program entry
// that every check shares.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/globals.h"
#include "lib/value.h"

namespace lib::base {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

using lib::globals::STATE_CRIT;
using lib::globals::STATE_OK;
using lib::globals::STATE_UNKNOWN;
using lib::globals::STATE_WARN;

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
inline constexpr bool LINUX = false;
#else
inline constexpr bool WINDOWS = false;
inline constexpr bool LINUX = true;
#endif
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

// Writes the masked message and a line feed and ends the run with state.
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
// error trace; ends the run with STATE_UNKNOWN.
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

namespace detail {
// Every "<" that opens a tag-like text becomes "&lt;".
std::string escape_tag_start(std::string_view text);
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
