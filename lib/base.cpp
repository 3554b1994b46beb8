#include "lib/base.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>

#include "lib/human.h"
#include "lib/platform/console.h"
#include "lib/regex.h"
#include "lib/txt.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::base {

namespace {

// A function-local static is built on first use, so a sink can be set or read from the start-up
// code of another source file.
OutputSink& output_sink() {
    static OutputSink sink;
    return sink;
}

OutputSink& error_sink() {
    static OutputSink sink;
    return sink;
}

// TAG_START, "<(?=\w+(?:\s\w+=[^>]*)?>)", in two parts, each matched on a
// short stretch of the text. A match of the pattern over the whole text costs
// time in proportion to the rest of the text (the engine checks the UTF-8 of
// the rest on every call), and "[^>]*>" in the look-ahead runs to the end
// again for every "<a b=" without a ">".
//
// tag_start() is the pattern up to "=": "<", word characters, then ">"
// (group 1) or a white-space character, word characters and "=" (group 2
// marks the place after it). None of these is a "<", so the stretch up to
// the next "<" decides it as the whole text does. The rest, "[^>]*>", is
// not_gt_end(), a scan that reads each byte of the text once at most.
const Regex& tag_start() {
    // Group 2 is empty and marks a position: in "<b x=1>" it starts at 5, just after the "=".
    static const Regex re = Regex::compile(R"re(<(?=\w+(?:(>)|\s\w+=())))re");
    return re;
}

// Where "[^>]*" starting at `from` (a character boundary) stops: at the next
// ">", at the first byte that starts no valid UTF-8 sequence (which no part
// of a pattern matches; a stray continuation byte right at `from` as well),
// or at the end.
std::size_t not_gt_end(std::string_view text, std::size_t from) {
    std::size_t at = from;
    while (at < text.size() && text[at] != '>') {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const utf8::Strict d = utf8::decode_strict(text, at);
        if (d.fault != utf8::Fault::None) break;
        at += d.len;
    }
    return at;
}

// Works byte by byte, as no byte of a multi-byte UTF-8 character equals an ASCII one. The length
// stays the same, unlike with escape_tag_start.
std::string angles_to_quotes(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '<' || c == '>') c = '\'';
    return out;
}

// A monitoring server reads everything after a "|" as performance data:
// every text that ends a run shows it as "!".
void bars_to_marks(std::string& text) {
    for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', bar + 1)) text[bar] = '!';
}

}  // namespace

void init() {
    // Standard output is written as UTF-8 with bare line feeds by the console
    // seam; a lone surrogate becomes "?" in write_output.
}

// An empty sink hands the output back to the platform console, because write_output tests the sink
// on each call.
void set_output_sink(OutputSink sink) { output_sink() = std::move(sink); }

void write_output(std::string_view text) {
    // A valid text is written as it is; only another one is repaired (a copy).
    std::string repaired;
    // After a repair, text views the bytes of repaired, which is declared outside the branch so
    // that it lives until the write is done.
    if (!utf8::is_valid(text)) text = repaired = utf8::to_output(text);
    if (output_sink()) {
        output_sink()(text);
        return;
    }
    platform::write_stdout(text);
}

void set_error_sink(OutputSink sink) { error_sink() = std::move(sink); }

// Takes the same steps as write_output, but with the error sink and the standard error stream.
void write_error(std::string_view text) {
    std::string repaired;
    if (!utf8::is_valid(text)) text = repaired = utf8::to_output(text);
    if (error_sink()) {
        error_sink()(text);
        return;
    }
    platform::write_stderr(text);
}

namespace detail {

std::string escape_tag_start(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    // Where the run from the last "=" stopped. The places after "=" come in
    // ascending order, and a run from a place before the stop stops there too
    // (the "=" is a character of that run, so the place after it is a
    // boundary of its sequences): each byte is scanned once at most.
    std::size_t stop = 0;
    auto closed_at = [&](std::size_t from) {
        if (stop < from) stop = not_gt_end(text, from);
        return stop < text.size() && text[stop] == '>';
    };
    for (std::size_t i = text.find('<'); i != std::string_view::npos;) {
        std::size_t next = text.find('<', i + 1);
        std::string_view stretch = text.substr(i, next - i);
        std::optional<RegexMatch> m;
        if (stretch.size() >= 3) m = tag_start().match(stretch);  // "<a>" at least
        if (m && (m->matched(1) || closed_at(i + m->start(2)))) {
            out.append(text.substr(last, i - last));
            out.append("&lt;");
            last = i + 1;
        }
        i = next;
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace detail

void oao(std::string_view msg, const OaoOptions& opts) {
    std::string text = utf8::unify_line_ends(msg);
    const std::string_view kept = utf8::strip_view(text);
    const auto lead = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(lead + kept.size());
    text.erase(0, lead);
    text = txt::sanitize_sensitive_data(text);
    // Each step copies the text only when it has something to change.
    if (text.find('<') != std::string::npos) text = detail::escape_tag_start(text);
    bars_to_marks(text);
    if (opts.always_ok && !text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string::npos)
            text += " (always ok)";
        else
            text.insert(nl, " (always ok)");
    }
    if (!opts.perfdata.empty() && !opts.no_perfdata) text += "|" + utf8::strip(opts.perfdata);
    text += "\n";
    write_output(text);
    throw RunEnd{opts.always_ok ? STATE_OK : opts.state};
}

void coe_fail(const std::string& message, int state) {
    std::string text = txt::sanitize_sensitive_data(message);
    bars_to_marks(text);
    write_output(text + "\n");
    throw RunEnd{state};
}

void cu(std::optional<std::string_view> msg, bool traceback) {
    std::string trace;
    if (traceback) trace = current_error_trace();
    std::string out;
    if (msg) {
        std::string text = utf8::unify_line_ends(*msg);
        text = txt::sanitize_sensitive_data(text);
        text = utf8::strip(text);
        out += angles_to_quotes(text);
        if (!trace.empty()) out += " (Traceback for debugging purposes attached)";
        out += "\n\n";
    }
    if (!trace.empty()) {
        // The trace is masked like the message: an error text may carry a secret.
        out += angles_to_quotes(txt::sanitize_sensitive_data(trace)) + "\n";
    }
    bars_to_marks(out);
    write_output(out);
    throw RunEnd{STATE_UNKNOWN};
}

// The value is masked while it still has its own structure, and only then turned into text.
void verbose(bool enabled, const Value& msg) {
    if (!enabled) return;
    write_output(text_form(txt::sanitize_sensitive_data(msg)) + "\n");
}

// A state outside 0 to 3 is shown as its number, so 7 gives "7" between prefix and suffix. With
// empty_ok an ok state gives an empty text, without prefix and suffix too.
std::string state2str(const Value& state, const State2StrOptions& opts) {
    std::int64_t s = to_int(state);
    if (s == STATE_OK && opts.empty_ok) return {};
    // Indexed by the state itself, so the order of the words must follow the numbers.
    static const char* const names[] = {"[OK]", "[WARNING]", "[CRITICAL]", "[UNKNOWN]"};
    std::string word = (s >= 0 && s <= 3) ? names[s] : std::to_string(s);
    return opts.prefix + word + opts.suffix;
}

// Compares the first four characters in lower case: "Warning" and "WARN" both become "warn". "ok"
// has to be the whole text, since "okay" keeps four characters and matches nothing. An unknown
// word gives no state, or the unknown state with ignore_error.
std::optional<int> str2state(const Value& string, bool ignore_error) {
    std::string key = utf8::substr(unicode::lower(text_form(string)), 0, 4);
    if (key == "ok") return STATE_OK;
    if (key == "warn") return STATE_WARN;
    if (key == "crit") return STATE_CRIT;
    if (key == "unkn") return STATE_UNKNOWN;
    if (ignore_error) return STATE_UNKNOWN;
    return std::nullopt;
}

// The ranking is critical, warning, unknown, ok, which is not the numeric order, so flags are
// collected instead of a maximum: an unknown beside a warning gives the warning. An empty list is
// ok, and numbers that are no known state have no effect.
int get_worst(const std::vector<Value>& states) {
    bool crit = false, warn = false, unknown = false;
    for (const Value& v : states) {
        std::int64_t s = to_int(v);
        crit |= s == STATE_CRIT;
        warn |= s == STATE_WARN;
        unknown |= s == STATE_UNKNOWN;
    }
    if (crit) return STATE_CRIT;
    if (warn) return STATE_WARN;
    if (unknown) return STATE_UNKNOWN;
    return STATE_OK;
}

// Builds one entry. Label "a=b", value 5, unit "%" and warn 80 first give "'a_b'=5%;80;;;", and
// dropping the semicolons at the end leaves "'a_b'=5%;80". The space added last lets a caller
// append entries to each other directly. A value of none gives no entry.
std::string get_perfdata(const Value& label, const Value& value, const PerfdataOptions& opts) {
    if (value.is_none()) return {};
    std::string clean;
    for (char c : text_form(label)) {
        // Quotes enclose the label and "=" ends it, so neither may occur inside.
        if (c == '\'') continue;
        clean.push_back(c == '=' ? '_' : c);
    }
    std::string out = "'" + clean + "'=" + text_form(value);
    // An empty text as unit counts like none; a unit of another kind is written by its text form.
    if (opts.uom.is_text() ? !opts.uom.as_text().empty() : !opts.uom.is_none()) out += text_form(opts.uom);
    out += ";";
    // Fields between others must keep their semicolon even when unset, because a reader tells them
    // apart by position.
    for (const Value* v : {&opts.warn, &opts.crit, &opts.min}) {
        if (!v->is_none()) out += text_form(*v);
        out += ";";
    }
    if (!opts.max.is_none()) out += text_form(opts.max);
    while (!out.empty() && out.back() == ';') out.pop_back();
    return out + " ";
}

// Turns every way out of main_fn into a state. Two try blocks are needed because cu throws RunEnd
// from inside a handler, and the handlers beside it do not catch that; the outer one does.
int run_main(const std::function<void()>& main_fn) {
    try {
        try {
            main_fn();
            return STATE_OK;
        } catch (const RunEnd& e) {
            return e.state;
        } catch (...) {
            cu();
        }
    } catch (const RunEnd& e) {
        return e.state;
    }
}

// Sets up the streams and arguments, runs the inits in the order given, then hands over to run. A
// standard exception during the set-up is written to the error sink and gives 1. The call of run
// stands outside the try block, so its exceptions pass through.
int program_entry(int argc, char** argv, std::initializer_list<void (*)()> inits,
                  int (*run)(std::vector<std::string>)) {
    std::vector<std::string> args;
    try {
        platform::setup_standard_streams();
        args = platform::command_line(argc, argv);
        for (auto init_fn : inits) init_fn();
    } catch (const std::exception&) {
        write_error(current_error_trace());
        return 1;
    }
    return run(std::move(args));
}

}  // namespace lib::base

// ============================================================================
// Value helpers, threshold ranges, range wording and tables.

namespace lib::base {

namespace {

bool is_number_kind(const Value& v) { return v.is_number(); }

// Needs a value that is_number_kind accepts: whatever is neither float nor int is read as a bool.
double as_double(const Value& v) {
    if (v.is_float()) return v.as_float();
    if (v.is_int()) return static_cast<double>(v.as_int());
    return v.as_bool() ? 1.0 : 0.0;
}

}  // namespace

// Tries integer, then float, then text. The integer has to come first, because a text such as "5"
// would also convert to a float. The consumer "native" gets the converted value, any other gets
// the type's name.
Value guess_type(const Value& v, std::string_view consumer) {
    bool native = consumer == "native";
    if (v.is_none()) return native ? Value() : Value("text");
    try {
        std::int64_t i = to_int(v);
        return native ? Value(i) : Value("integer");
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
    try {
        double d = to_float(v);
        return native ? Value(d) : Value("real");
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
    return native ? Value(text_form(v)) : Value("text");
}

bool is_numeric(const Value& value) { return is_number_kind(value); }

// Returns the first match with its index, or -1 and null. The pointer leads into haystack and
// holds only as long as that list is neither changed nor destroyed.
std::pair<std::int64_t, const Dict*> lookup_lod(const List& haystack, std::string_view key, const Value& needle) {
    for (std::size_t i = 0; i < haystack.size(); ++i) {
        const Value& el = haystack[i];
        if (!el.is_dict()) continue;
        const Value* v = el.as_dict().find(key);
        if (v && *v == needle) return {static_cast<std::int64_t>(i), &el.as_dict()};
    }
    return {-1, nullptr};
}

// Unlike guess_type it tries no integer, so "5" becomes the float 5.0. What does not convert comes
// back as its text form.
Value smartcast(const Value& value) {
    try {
        return Value(to_float(value));
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
    return Value(text_form(value));
}

namespace detail {

// Returns -1, 0 or 1 and throws TypeError for kinds that have no order, among them two none
// values. Sequences are decided by their first unequal pair: [1, "a"] against [2, 3] gives -1 from
// 1 and 2, while [1, "a"] against [1, 2] throws, since text then meets number.
int compare_values(const Value& a, const Value& b) {
    if (is_number_kind(a) && is_number_kind(b)) {
        std::partial_ordering c = compare_numbers(a, b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);  // NaN is neither below nor above
    }
    if (a.is_text() && b.is_text()) {
        // UTF-8 byte order is code-point order.
        int c = a.as_text().compare(b.as_text());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_bytes() && b.is_bytes()) {
        int c = a.as_bytes().data.compare(b.as_bytes().data);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    auto seq = [](const Value& v) -> const std::vector<Value>* {
        if (v.is_list()) return &v.as_list();
        if (v.is_tuple()) return &v.as_tuple().items;
        return nullptr;
    };
    const std::vector<Value>* sa = seq(a);
    const std::vector<Value>* sb = seq(b);
    // A list is compared with a list and a tuple with a tuple; a mixed pair falls through to the
    // error.
    if (sa && sb && a.is_list() == b.is_list()) {
        for (std::size_t i = 0; i < sa->size() && i < sb->size(); ++i) {
            if ((*sa)[i] == (*sb)[i]) continue;
            return compare_values((*sa)[i], (*sb)[i]);
        }
        // Reached when the shorter sequence is a prefix of the other; the shorter one then comes
        // first.
        return sa->size() < sb->size() ? -1 : (sa->size() > sb->size() ? 1 : 0);
    }
    throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

}  // namespace detail

namespace {

// A stable sort in either direction: equal keys keep their input order.
template <class T, class Key>
void stable_sort_by(std::vector<T>& items, Key key, bool reverse) {
    std::stable_sort(items.begin(), items.end(), [&](const T& x, const T& y) {
        int c = detail::compare_values(key(x), key(y));
        // A reverse sort turns the test around instead of the finished list, which would also turn
        // the order of equal keys.
        return reverse ? c > 0 : c < 0;
    });
}

}  // namespace

// A dict becomes a list of (key, value) tuples, ordered by value or by the key's text in lower
// case. Lists and tuples both give a new list, and sort_by_key has no effect on them. Any other
// value comes back unchanged.
Value sort(const Value& array, bool reverse, bool sort_by_key) {
    if (array.is_dict()) {
        std::vector<Value> pairs;
        for (const auto& [k, v] : array.as_dict()) pairs.push_back(Value(Tuple{{Value(k), v}}));
        if (sort_by_key) {
            stable_sort_by(pairs, [](const Value& p) { return Value(unicode::lower(text_form(p.as_tuple().items[0]))); },
                           reverse);
        } else {
            // The return type is spelled out so that the key is a reference; a plain lambda would
            // copy the value at each comparison.
            stable_sort_by(pairs, [](const Value& p) -> const Value& { return p.as_tuple().items[1]; }, reverse);
        }
        return Value(List(std::move(pairs)));
    }
    if (array.is_list() || array.is_tuple()) {
        List items = array.is_list() ? array.as_list() : array.as_tuple().items;
        stable_sort_by(items, [](const Value& v) -> const Value& { return v; }, reverse);
        return Value(std::move(items));
    }
    return array;
}

// For text only "" and "false" in any case are false, so "0" and "no" are true. None, zero and
// empty containers are false as well, and whatever is left, such as a nonzero number, throws
// TypeError.
bool str2bool(const Value& s) {
    if (s.is_none()) return false;
    if (s.is_text()) return !s.as_text().empty() && unicode::lower(s.as_text()) != "false";
    if (is_number_kind(s) && as_double(s) == 0) return false;
    if ((s.is_bytes() && s.as_bytes().empty()) || (s.is_list() && s.as_list().empty()) ||
        (s.is_dict() && s.as_dict().empty()) || (s.is_tuple() && s.as_tuple().items.empty()))
        return false;
    throw TypeError(std::string("'") + s.type_name() + "' object has no attribute 'lower'");
}

// Adds up the numbers of each key across the dicts. Values of other kinds are skipped, so a key
// without a single number is absent from the result. For one key, 1, 2.5 and true give 1, then
// 3.5, then 4.5.
Dict sum_lod(const List& mylist) {
    Dict total;
    for (const Value& item : mylist) {
        if (!item.is_dict()) throw TypeError(std::string("'") + item.type_name() + "' object is not a mapping");
        for (const auto& [k, v] : item.as_dict()) {
            if (!is_number_kind(v)) continue;
            Value* t = total.find(k);
            if (!t) {
                // The total starts as an integer, so it stays one until a float joins in. The
                // entry is looked up again after the insertion to get a pointer to it.
                total.insert_or_assign(k, Value(std::int64_t{0}));
                t = total.find(k);
            }
            if (t->is_float() || v.is_float()) {
                *t = Value(as_double(*t) + as_double(v));
            } else {
                // The total is an integer here, because floats took the other branch and a bool is
                // added as 0 or 1, not stored.
                std::int64_t a = t->as_int(), b = v.is_int() ? v.as_int() : (v.as_bool() ? 1 : 0), r = 0;
                // Signed overflow is undefined in C++, so the sum is checked and reported by an
                // exception.
                if (__builtin_add_overflow(a, b, &r)) throw OverflowError("integer sum too large");
                *t = Value(r);
            }
        }
    }
    return total;
}

// A key whose values are no numbers in both dicts is dropped, as in sum_lod.
Dict sum_dict(const Dict& dict1, const Dict& dict2) { return sum_lod(List{Value(dict1), Value(dict2)}); }

// ---- threshold ranges ------------------------------------------------------

namespace detail {

// Accepts "10", "5.", ".5", "1e3" and "80%"; words such as "inf" and "nan" do not match.
const Regex& RANGE_ATOM() {
    static const Regex re = Regex::compile(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?%?$)");
    return re;
}

// One number and one unit letter, whose case counts: "M" and "m" are different units.
const Regex& DURATION_ATOM() {
    static const Regex re = Regex::compile(R"(^\d+(\.\d+)?[YMWwDdhms]$)");
    return re;
}

// The names that get_state takes besides "range". The value stands on the left and the threshold
// on the right, so "ge" with value 90 and threshold 80 holds.
const OrderedMap<std::string, Op>& OPS() {
    static const OrderedMap<std::string, Op> ops{
        {"ge", [](double a, double b) { return a >= b; }}, {"gt", [](double a, double b) { return a > b; }},
        {"le", [](double a, double b) { return a <= b; }}, {"lt", [](double a, double b) { return a < b; }},
        {"eq", [](double a, double b) { return a == b; }}, {"ne", [](double a, double b) { return a != b; }},
    };
    return ops;
}

namespace {

// Whether a bound is a number of RANGE_ATOM. Most bounds are digits with an
// optional sign and fraction ("1048576", "-2.5"), which the pattern matches:
// only other texts need the pattern itself.
bool is_range_atom(const std::string& a) {
    // In "-2.5" the scan starts at 1, passes the "2", the dot and the "5" and reaches the end, so
    // the text is accepted. "80%" stops at the "%" and ".5" has no digit before the dot, so both
    // go on to the pattern.
    std::size_t i = a.empty() || (a[0] != '+' && a[0] != '-') ? 0 : 1;
    const std::size_t first = i;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9') ++i;
    if (i > first && i < a.size() && a[i] == '.')
        for (++i; i < a.size() && a[i] >= '0' && a[i] <= '9';) ++i;
    if (i > first && i == a.size()) return true;
    return RANGE_ATOM().search(a).has_value();
}

}  // namespace

// A blank bound gives dflt, which is how "10:" and ":10" get their open side. Other texts that are
// no number throw ValueError, which parse_range_text turns into a failed Result.
double parse_range_atom(std::string_view atom, double dflt) {
    std::string a = utf8::strip(atom);
    if (a.empty()) return dflt;
    if (!is_range_atom(a)) throw ValueError(quoted_text(a) + " is not a number");
    // The percent sign is dropped without scaling: "80%" is 80, not 0.8.
    if (a.back() == '%') a.pop_back();
    return read_float(a);
}

// Gives no value for whatever is not a number, instead of throwing. Bytes become text first and
// then take the same path.
std::optional<double> value2float(const Value& value) {
    Value v = value;
    if (v.is_bytes()) v = Value(txt::to_text(v.as_bytes(), {.errors = "strict_or_latin1"}));
    if (v.is_text()) {
        std::string t;
        for (char c : v.as_text())
            if (c != '%') t.push_back(c);
        // Stripped after the percent signs are gone, because "95 %" leaves "95 " behind.
        v = Value(utf8::strip(t));
    }
    double d;
    try {
        d = to_float(v);
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    }
    // Each comparison with NaN is false, so a NaN would count as inside a plain range.
    if (std::isnan(d)) return std::nullopt;
    return d;
}

namespace {
bool is_unset(const Value& spec) {
    if (spec.is_none()) return true;
    if (spec.is_text() && spec.as_text().size() > 8) return false;  // "none" in any case is short
    return unicode::lower(text_form(spec)) == "none";
}

Result<std::optional<Range>> parse_range_text(const std::string& text_in);
}  // namespace

// The result has three outcomes: a failure for a malformed text, success without a range for an
// unset spec, and success with a range. Callers must test both levels before they use the range.
Result<std::optional<Range>> parse_range(const Value& spec) {
    if (is_unset(spec)) return std::optional<Range>();
    if (!spec.is_text()) return parse_range_text(text_form(spec));
    // A check rates many values against the same few ranges: remember the
    // last ranges read (parsing is pure, so this changes no result). One
    // memory per thread, so that calls from several threads share nothing.
    struct Cached {
        std::string text;
        Result<std::optional<Range>> parsed;
    };
    thread_local std::vector<Cached> cache;
    // A linear search is enough for at most eight entries. Failures are remembered too, so a
    // malformed text is read once while it stays in the cache.
    for (const Cached& c : cache)
        if (c.text == spec.as_text()) return c.parsed;
    auto parsed = parse_range_text(spec.as_text());
    // The oldest entry goes first; a hit does not renew an entry.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({spec.as_text(), parsed});
    return parsed;
}

namespace {
// "10" means 0 to 10, "10:" means 10 and up, "~:5" means up to 5, and "@5:10" is the inverted
// range 5 to 10.
Result<std::optional<Range>> parse_range_text(const std::string& text_in) {
    std::string text = text_in;
    Range r;
    if (!text.empty() && text[0] == '@') {
        r.invert = true;
        text.erase(0, 1);
    }
    std::string start, end;
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos) return fail("Not using range definition correctly");
        start = text.substr(0, colon);
        end = text.substr(colon + 1);
    } else {
        // Without a colon the text is the end, and the start stays blank and becomes 0. So "-5"
        // reads as 0 to -5 and fails below; a negative end needs a start, as in "~:-5".
        end = text;
    }
    try {
        // "~" has this meaning only as a start. As an end it is no number and gives the format
        // error.
        if (utf8::strip(start) == "~") {
            r.start = -std::numeric_limits<double>::infinity();
        } else {
            // Keeps "5" and "0:5" apart, which are equal as numbers, so that range2txt can format
            // an omitted start as an integer zero.
            r.start_omitted = utf8::strip(start).empty();
            r.start = parse_range_atom(start, 0.0);
        }
        r.end = parse_range_atom(end, std::numeric_limits<double>::infinity());
    } catch (const ValueError&) {
        return fail("Range format incorrect");
    }
    // Equal bounds are allowed: "10:10" holds the single value 10.
    if (r.start > r.end)
        return fail("Start " + general_format(r.start) + " must not be greater than end " + general_format(r.end));
    return std::optional<Range>(r);
}
}  // namespace

// Infinite bounds are worded here and do not reach the formatter. If the formatter returns an
// empty text, the plain form is used.
std::string bound2txt(double bound, bool integer_zero, const BoundFormatter& fmt) {
    if (std::isinf(bound)) return bound > 0 ? "inf" : "-inf";
    std::string plain;
    if (std::trunc(bound) == bound) {
        char buf[400];
        // Prints whole numbers without an exponent. The largest double has 309 digits, so 400
        // bytes hold it with sign and terminator. The conditional turns -0.0 into 0, which would
        // print as "-0".
        std::snprintf(buf, sizeof buf, "%.0f", bound == 0 ? 0.0 : bound);
        plain = buf;
    } else {
        plain = number_text(bound);
    }
    if (fmt) {
        std::string t = fmt(integer_zero ? Value(0) : Value(bound));
        if (!t.empty()) return t;
    }
    return plain;
}

// A cell is empty when nothing but hyphens is left after stripping: "" and " -- " are, "0" and
// "-1" are not.
bool is_empty_cell(const Value& value) {
    std::string t = utf8::strip(text_form(value));
    std::size_t b = t.find_first_not_of('-');
    return b == std::string::npos;
}

}  // namespace detail

Threshold read_threshold(const Value& spec) {
    // Leading backslashes of a range text are dropped (only here).
    if (spec.is_text() && !spec.as_text().empty() && spec.as_text().front() == '\\') {
        std::size_t n = spec.as_text().find_first_not_of('\\');
        return detail::parse_range(Value(n == std::string::npos ? std::string() : spec.as_text().substr(n)));
    }
    return detail::parse_range(spec);
}

namespace {
// Both bounds belong to the range, and the inequality of the two flags flips the answer for an
// inverted one: 10 is not outside "5:10", but it is outside "@5:10".
bool outside(double v, const Range& r) { return (v < r.start || v > r.end) != r.invert; }
}  // namespace

Result<bool> match_range(const Value& value, const Value& spec) {
    auto parsed = read_threshold(spec);
    if (!parsed) return fail(parsed.error());
    // An unset spec matches every value, even one that is no number, because the value has not
    // been looked at yet.
    if (!*parsed) return true;
    std::optional<double> v = value.is_float() ? std::optional<double>(value.as_float()) : detail::value2float(value);
    // value2float already drops NaN, but a float value takes the short way past it.
    if (v && std::isnan(*v)) v.reset();
    if (!v) return fail(quoted_form(value) + " is not a number");
    return !outside(*v, **parsed);
}

// Critical is tested before warning, so it wins when both apply: with warn "80" and crit "90", 95
// is critical and 85 a warning. A threshold that could not be read gives unknown, but a bad warn
// goes unnoticed when crit already decides.
int get_state(double value, const Threshold& warn, const Threshold& crit) {
    if (std::isnan(value)) return STATE_UNKNOWN;
    for (auto [threshold, state] : {std::pair{&crit, STATE_CRIT}, std::pair{&warn, STATE_WARN}}) {
        if (!*threshold) return STATE_UNKNOWN;
        // The stars go through the pointer, the Result and the optional: two tell whether a range
        // is set, three give the range itself.
        if (**threshold && outside(value, ***threshold)) return state;
    }
    return STATE_OK;
}

// A value that is no number and an op without an entry in OPS both give unknown. Outside "range",
// thresholds are plain numbers, and to_float throws for one that does not convert.
int get_state(const Value& value, const Value& warn, const Value& crit, std::string_view op) {
    std::optional<double> v = detail::value2float(value);
    if (!v) return STATE_UNKNOWN;
    if (op == "range") {
        // None becomes a successful threshold without a range, which the other overload skips.
        auto read = [](const Value& t) { return t.is_none() ? Threshold(std::nullopt) : read_threshold(t); };
        return get_state(*v, read(warn), read(crit));
    }
    const detail::Op* fn = detail::OPS().find(op);
    if (!fn) return STATE_UNKNOWN;
    if (!crit.is_none() && (*fn)(*v, to_float(crit))) return STATE_CRIT;
    if (!warn.is_none() && (*fn)(*v, to_float(warn))) return STATE_WARN;
    return STATE_OK;
}

// Words a range, from the view of the values that alert or of those that are ok. "10:20" gives
// "not in (10..20)" for "alert" and "in (10..20)" for "ok"; a leading "@" swaps the two.
Result<std::string> range2txt(const Value& spec, const Range2TxtOptions& opts) {
    if (opts.view != "alert" && opts.view != "ok") return fail("Unknown view " + quoted_text(opts.view));
    if (detail::is_unset(spec)) return std::string();
    auto parsed = detail::parse_range(spec);
    if (!parsed) return fail(parsed.error());
    // The optional holds a range here, since unset specs have returned above.
    const Range& r = **parsed;
    // The start is formatted before the end.
    std::string start = detail::bound2txt(r.start, r.start_omitted, opts.fmt);
    std::string end = detail::bound2txt(r.end, false, opts.fmt);
    std::string wording = "(" + start + ".." + end + ")";
    bool alert_view = opts.view == "alert";
    std::string condition = (alert_view != r.invert) ? "not in" : "in";
    if (opts.value.is_none()) return condition + " " + wording;
    std::optional<double> v = detail::value2float(opts.value);
    if (!v) return fail(quoted_form(opts.value) + " is not a number");
    return text_form(opts.value_name) + "=" + detail::bound2txt(*v, false, opts.fmt) + " " + condition + " " + wording;
}

// Turns a share or a duration into a range text in days. "25%" of 172800 seconds is 43200 seconds,
// or half a day, and gives "0.5:"; the colon makes it the lower bound, so smaller values are
// outside. Other texts come back stripped, for the range parser to judge.
std::string resolve_time_threshold(const Value& threshold, const Value& total_seconds) {
    std::string t = utf8::strip(text_form(threshold));
    if (t.empty()) return t;
    if (t.back() == '%') {
        double pct;
        try {
            pct = read_float(t.substr(0, t.size() - 1));
        } catch (const ValueError&) {
            // A text such as "10:20%" is a range of its own and no share, so it is passed on as it
            // is.
            return t;
        }
        // Checked only for a real share, so the other forms work without a total.
        if (!total_seconds.is_number())
            throw TypeError(std::string("unsupported operand type(s) for *: 'float' and '") + total_seconds.type_name() +
                            "'");
        double days = pct / 100 * as_double(total_seconds) / 86400;
        return general_format(days) + ":";
    }
    // "$" can also match before a final line feed, which the second test rules out.
    if (detail::DURATION_ATOM().search(t) && t.back() != '\n') {
        double seconds = static_cast<double>(human::human2seconds(t));
        return general_format(seconds / 86400) + ":";
    }
    return t;
}

// ---- tables ------------------------------------------------------------------

namespace {

// One cell as the renderer takes it: its text form, and whether it is
// stripped (the missing text never is).
struct Cell {
    // Only a view: the text must stay alive until render_table has returned.
    std::string_view text;
    bool strip;
};

// The rows that max_rows keeps, how many it leaves out, and the closing
// sentence for them.
struct Cut {
    std::size_t kept;
    std::int64_t left_out = 0;
    std::string closing = {};
};

// Ten rows with max_rows 3 keep 3, leave out 7 and close with "... and 7 more" and the label.
// Without a limit, or within it, left_out stays 0 and no closing line is drawn.
Cut cut_rows(std::size_t rows, const TableOptions& opts) {
    Cut cut{rows};
    if (opts.max_rows && static_cast<std::int64_t>(rows) > *opts.max_rows) {
        // A negative limit counts as 0 and keeps no row.
        std::int64_t keep = std::max<std::int64_t>(*opts.max_rows, 0);
        cut.left_out = static_cast<std::int64_t>(rows) - keep;
        cut.kept = static_cast<std::size_t>(keep);
        cut.closing = "... and " + std::to_string(cut.left_out) + " more " +
                      txt::pluralize(opts.max_rows_label, cut.left_out, opts.max_rows_suffix) + ".";
    }
    return cut;
}

// Lays out `rows` rows of `columns` cells, cell_at(row, column) each, the
// first row the header when there is one: every cell stripped where it is
// stripped and tag-escaped, padded to its column's width (in code points)
// and joined by " ! ", the divider after the header, and the closing
// sentence of a cut.
template <class CellAt>
std::string render_table(std::size_t rows, std::size_t columns, bool has_header, const Cut& cut, CellAt&& cell_at) {
    // Works in two passes, as a width is known only after all rows are measured. k runs through
    // the cells row by row, so cell (r, c) is at r * columns + c in both.
    const std::size_t n = rows * columns;
    std::vector<std::string_view> texts(n);
    std::vector<std::size_t> lengths(n);
    std::vector<std::size_t> widths(columns, 0);
    // A deque does not move its elements when it grows at the end. In a vector, short strings
    // would move along with their characters and leave the views dangling.
    std::deque<std::string> escaped;  // the cells that escaping changed (texts point into them)
    for (std::size_t r = 0, k = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c, ++k) {
            const Cell cell = cell_at(r, c);
            std::string_view t = cell.strip ? utf8::strip_view(cell.text) : cell.text;
            if (t.find('<') != std::string_view::npos) {
                std::string e = detail::escape_tag_start(t);
                // Each replacement makes the text longer, so an equal size means that nothing
                // changed and the original view can stay.
                if (e.size() != t.size()) t = escaped.emplace_back(std::move(e));
            }
            texts[k] = t;
            lengths[k] = utf8::length(t);
            widths[c] = std::max(widths[c], lengths[k]);
        }
    }
    // Three characters for each gap and one for the line feed: widths 4 and 6 give 3 + 1 + 10 =
    // 14. Widths count code points, so this is an estimate in bytes, used only to reserve. The
    // test for no columns keeps the unsigned subtraction from wrapping.
    std::size_t line = columns ? 3 * (columns - 1) + 1 : 1;
    for (std::size_t w : widths) line += w;
    std::string out;
    out.reserve(line * (rows + (has_header ? 1 : 0)) + (cut.left_out > 0 ? cut.closing.size() + 1 : 0));
    for (std::size_t r = 0, k = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c, ++k) {
            if (c) out += " ! ";
            out += texts[k];
            // The last column is padded too, so all lines have the same width.
            out.append(widths[c] - lengths[k], ' ');
        }
        out += '\n';
        if (r == 0 && has_header) {
            for (std::size_t c = 0; c < columns; ++c) {
                // As wide as " ! ", so each "+" stands below a "!".
                if (c) out += "-+-";
                out.append(widths[c], '-');
            }
            out += '\n';
        }
    }
    if (cut.left_out > 0) {
        out += cut.closing;
        out += '\n';
    }
    return out;
}

}  // namespace

// Sorts, cuts, drops empty columns, collects the cells and renders, in this order. Cutting after
// the sort keeps the first rows of the sorted order, and a column counts as empty by the kept rows
// alone. An unknown column is reported as the returned text, not by an exception.
std::string get_table(const std::vector<Dict>& data, const std::vector<std::string>& cols_in,
                      const TableOptions& opts) {
    if (data.empty()) return {};
    // Sorting moves pointers, so the dicts of the caller are neither copied nor reordered.
    std::vector<const Dict*> rows;
    rows.reserve(data.size());
    for (const Dict& d : data) rows.push_back(&d);
    if (opts.sort_by_key && !opts.sort_by_key->empty()) {
        const std::string& key = *opts.sort_by_key;
        // Every row must hold the key, also a single row that the sort
        // would never look at.
        for (const Dict* d : rows) static_cast<void>(d->at(key));
        stable_sort_by(rows, [&](const Dict* d) -> const Value& { return d->at(key); }, opts.sort_order_reverse);
    }
    const Cut cut = cut_rows(rows.size(), opts);
    rows.resize(cut.kept);
    // data was not empty, so only the cut can have removed the rows; the closing sentence then
    // stands alone, without a header.
    if (rows.empty()) return cut.closing + "\n";

    std::vector<std::string> cols = cols_in;
    std::vector<std::string> header = opts.header;
    if (opts.hide_empty) {
        // Indexes are added in ascending order, so the last one is the largest, which the header
        // test below relies on.
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            for (const Dict* row : rows) {
                const Value* v = row->find(cols[i]);
                // An absent key is judged by its missing text, so a column stays when that text is
                // something other than blanks and hyphens.
                Value cell = v ? *v : Value(opts.missing && !opts.missing->empty() ? *opts.missing : std::string());
                if (!detail::is_empty_cell(cell)) {
                    kept.push_back(i);
                    break;
                }
            }
        }
        // A kept column beyond the header's titles: draw the table as it is,
        // which reports the column without a title.
        bool header_reaches = header.empty() || kept.empty() || kept.back() < header.size();
        // If all columns are empty, they all stay, rather than leaving a table without columns.
        if (!kept.empty() && header_reaches) {
            std::vector<std::string> c2, h2;
            for (std::size_t i : kept) {
                c2.push_back(cols[i]);
                if (!header.empty()) h2.push_back(header[i]);
            }
            cols = std::move(c2);
            header = std::move(h2);
        }
    }
    // The columns in the order of their first appearance (a key that cols
    // names twice is one column).
    std::vector<std::string_view> columns;
    for (const std::string& c : cols)
        if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
    const std::size_t width = columns.size();
    // Needs a key out of cols; each of those is in columns, so the search finds it.
    auto column_of = [&](std::string_view key) {
        return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), key) - columns.begin());
    };

    // The cells of the header row (each key's title; a key that cols names
    // twice takes the later title) and of the rows, in this order; the first
    // key that a row lacks without a missing text is reported instead.
    const bool has_header = !header.empty();
    const std::size_t lines = rows.size() + (has_header ? 1 : 0);
    std::vector<Cell> cells;
    cells.reserve(lines * width);
    std::vector<std::string> forms;  // text forms of values that are no text
    forms.reserve(rows.size() * width);  // never moved: cells point into them
    // Returns the text to report, or nothing once the cell has been added.
    auto add_missing = [&](std::string_view key) -> std::optional<std::string> {
        if (!opts.missing) return "Unknown column \"" + std::string(key) + "\"";
        cells.push_back({*opts.missing, false});
        return std::nullopt;
    };
    if (has_header) {
        std::vector<const std::string*> titles(width, nullptr);
        for (std::size_t i = 0; i < cols.size() && i < header.size(); ++i) titles[column_of(cols[i])] = &header[i];
        // A column beyond the given titles has a null entry here and takes the missing text as its
        // title.
        for (std::size_t c = 0; c < width; ++c) {
            if (titles[c])
                cells.push_back({*titles[c], opts.strip});
            else if (auto report = add_missing(columns[c]))
                return *report;
        }
    }
    // Each row adds exactly width cells, in the order of columns; the index r * width + c at the
    // end depends on it.
    for (const Dict* row : rows) {
        for (std::string_view key : columns) {
            const Value* v = row->find(key);
            if (!v) {
                if (auto report = add_missing(key)) return *report;
            } else if (v->is_text()) {
                cells.push_back({v->as_text(), opts.strip});
            } else {
                cells.push_back({forms.emplace_back(text_form(*v)), opts.strip});
            }
        }
    }
    return render_table(lines, width, has_header, cut,
                        [&](std::size_t r, std::size_t c) { return cells[r * width + c]; });
}

// Takes the cells as one flat run, row after row: six cells and three columns make two rows. They
// are read in place, without the intermediate list of the other overload.
std::string get_table(std::span<const std::string_view> cells, std::size_t columns, const TableOptions& opts) {
    // Zero columns are ruled out first, as the remainder would divide by zero.
    if (columns == 0 || cells.size() % columns != 0)
        throw ValueError("a table of texts needs one or more columns and whole rows");
    if ((opts.sort_by_key && !opts.sort_by_key->empty()) || opts.hide_empty)
        throw ValueError("a table of texts is neither sorted nor narrowed");
    if (!opts.header.empty() && opts.header.size() != columns)
        throw ValueError("a table of texts needs one title per column");
    // Comes after the checks, so wrong options are reported for an empty table as well.
    if (cells.empty()) return {};
    const Cut cut = cut_rows(cells.size() / columns, opts);
    if (cut.kept == 0) return cut.closing + "\n";
    const bool has_header = !opts.header.empty();
    const std::size_t head = has_header ? 1 : 0;
    return render_table(cut.kept + head, columns, has_header, cut, [&](std::size_t r, std::size_t c) {
        if (r < head) return Cell{opts.header[c], opts.strip};
        return Cell{cells[(r - head) * columns + c], opts.strip};
    });
}

}  // namespace lib::base
