// The shared command-line vocabulary: the table of option help texts, the
// help layout and documentation epilog, option value types, and the option
// parser that every check builds its command line with.
//
// The parser binds each option to a field of the check's own record of
// parsed options ("one field per option, named in upper case"), parses
// leniently (unknown options and stray words are set aside silently), and
// ends the run with state 3 after a help request, a version request or an
// option error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/value.h"

namespace lib::args {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// The hide marker: as an option's help text it keeps the option out of the
// usage line and the help output while it is still parsed.
inline constexpr const char* SUPPRESS = "==SUPPRESS==";

inline constexpr const char* MATCH_IGNORE_PRECEDENCE =
    "If both `--match` and `--ignore` are given, an item must match `--match` AND not match `--ignore` to be "
    "reported (include first, exclude second).";

// The base address of the documentation site: the build setting
// DOCS_BASE_URL, the one place every documentation link starts from.
const char* docs_base_url();
// The address of one page there: "{base}/{section}/{name}/".
std::string docs_url(std::string_view section, std::string_view name);

// The shared help texts, keyed by the long option ("--timeout").
const OrderedMap<std::string, std::string>& HELP_TEXTS();
// The row's text, or "" for a key that is not in the table.
std::string help(std::string_view param);

// "Documentation: " + base + "/" + section + "/" + program name + "/".
std::string epilog(std::string_view path, std::string_view section = "check-plugins");

// The parser's standard layout: option help wrapped at blanks and hyphens.
class BaseHelpFormatter {
public:
    virtual ~BaseHelpFormatter() = default;
    // Fills a paragraph (description, epilog) to width; lines joined by "\n".
    virtual std::string fill_text(std::string_view text, int width, std::string_view indent) const;
    // Wraps one option's help text to width.
    virtual std::vector<std::string> split_lines(std::string_view text, int width) const;
};

// The suite's layout: paragraphs are refilled at blanks only, so a long word
// (the documentation address) is never broken at its hyphens.
class HelpFormatter : public BaseHelpFormatter {
public:
    std::string fill_text(std::string_view text, int width, std::string_view indent) const override;
};

// ---- option value types -------------------------------------------------

// Every comma splits; each part is trimmed; empty parts stay.
std::vector<std::string> csv(std::string_view arg);

// A whole number of seconds that prints as the text it was written with.
class Duration {
public:
    Duration(std::int64_t seconds, std::string text) : seconds_(seconds), text_(std::move(text)) {}
    std::int64_t seconds() const { return seconds_; }
    const std::string& text() const { return text_; }
    operator std::int64_t() const { return seconds_; }
    // The debug representation: Duration(691200, '8D').
    std::string repr() const;
    friend bool operator==(const Duration& a, const Duration& b) { return a.seconds_ == b.seconds_; }
    friend auto operator<=>(const Duration& a, const Duration& b) { return a.seconds_ <=> b.seconds_; }

private:
    std::int64_t seconds_;
    std::string text_;
};
// Raises ArgumentTypeError "invalid duration "…": expected a number followed by a unit, …".
Duration duration(std::string_view arg);

// Nothing for "none" in any case (blanks around allowed), else a whole
// number; raises ValueError for anything else.
std::optional<std::int64_t> int_or_none(std::string_view arg);

struct NumberUnitMethod {
    std::string number;
    std::string unit;
    std::string method;
    friend bool operator==(const NumberUnitMethod&, const NumberUnitMethod&) = default;
};
NumberUnitMethod number_unit_method(std::string_view arg, std::string_view unit = "%", std::string_view method = "USED");

// ---- secrets from files ----------------------------------------------------

// The first line of a secret file (without its line end, blanks kept). An
// unreadable file or an empty first line ends the run (state 3) with a
// message that names the option `param`, never the file's content.
std::string load_secret(const std::string& path, std::string_view param = "--password-file");

// ---- the option parser ---------------------------------------------------

enum class Action { Store, StoreTrue, Append, Version };

namespace detail {

// The option as the parser drives it, its field's type erased.
struct OptionDef {
    std::vector<std::string> flags;
    std::string dest;
    Action action = Action::Store;
    std::string help;
    std::string metavar;
    std::vector<std::string> choice_texts;  // for the usage line
    bool required = false;
    std::string version;
    std::string type_name = "str";                  // shown in "invalid {type_name} value: …"
    std::function<void(const std::string&)> store;  // converts and stores; raises
    bool* flag = nullptr;                           // StoreTrue
    std::string default_text = "None";              // for "%(default)s"
    bool seen = false;
};

std::string default_text_of(const std::string& v);
std::string default_text_of(std::int64_t v);
std::string default_text_of(int v);
std::string default_text_of(double v);
std::string default_text_of(bool v);
std::string default_text_of(const Duration& v);
std::string default_text_of(const std::vector<std::string>& v);
template <class T>
std::string default_text_of(const std::optional<T>& v) {
    return v ? default_text_of(*v) : "None";
}
template <class T>
std::string default_text_of(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + default_text_of(v[i]);
    return out + "]";
}

std::string choice_text(const std::string& v);
std::string choice_text(std::int64_t v);
std::string choice_repr(const std::string& v);
std::string choice_repr(std::int64_t v);
// For options whose value is a list (the csv type).
std::string choice_text(const std::vector<std::string>& v);
std::string choice_repr(const std::vector<std::string>& v);

// The whole-number conversion: a signed decimal number.
std::int64_t convert_int(const std::string& text);

// Raises the option error for a value outside the choices (none: any value).
template <class V>
void check_choice(const V& value, const std::vector<V>& choices) {
    if (choices.empty()) return;
    for (const V& c : choices)
        if (c == value) return;
    std::string list;
    for (std::size_t i = 0; i < choices.size(); ++i) list += (i ? ", " : "") + choice_repr(choices[i]);
    throw ArgumentTypeError("invalid choice: " + choice_repr(value) + " (choose from " + list + ")");
}

template <class T>
struct Plain {
    using type = T;
};
template <class T>
struct Plain<std::optional<T>> {
    using type = T;
};

template <class T>
std::function<T(const std::string&)> default_converter() {
    if constexpr (std::is_same_v<T, std::string>)
        return [](const std::string& s) { return s; };
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return [](const std::string& s) { return convert_int(s); };
    else
        return nullptr;
}

}  // namespace detail

// What an option stores: its conversion (the whole-number conversion for
// integer fields, the text itself for text fields), choices, help, default.
template <class V>
struct OptionSpec {
    std::string help = {};
    std::optional<V> default_value = std::nullopt;  // the field's value when the option is absent
    std::function<V(const std::string&)> type = nullptr;
    std::string type_name = {};  // shown in "invalid {type_name} value: …"
    std::vector<V> choices = {};
    bool required = false;
    std::string metavar = {};
};

class ArgumentParser {
public:
    // prog_path: the first element of the argument list; the program name
    // is its last component.
    ArgumentParser(std::string_view prog_path, std::string description, std::string epilog,
                   std::unique_ptr<BaseHelpFormatter> formatter = std::make_unique<HelpFormatter>());

    const std::string& prog() const { return prog_; }

    // A value option bound to a field of type V, std::optional<V>, or
    // (with Action::Append) std::vector<V> / std::optional<std::vector<V>>.
    template <class Field, class V = typename detail::Plain<Field>::type>
    void add_option(std::vector<std::string> flags, Field& field, OptionSpec<V> spec = {});

    template <class Field, class V>
    void add_append(std::vector<std::string> flags, Field& field, OptionSpec<V> spec);

    void add_flag(std::vector<std::string> flags, bool& field, std::string help);
    // "%(prog)s" in the version text becomes the program name.
    void add_version(std::vector<std::string> flags, std::string version_text);

    // Parses the argument list without its first element. Ends the run (state
    // 3) after help, version or an option error; returns the words that were
    // set aside.
    std::vector<std::string> parse_known_args(const std::vector<std::string>& argv);

    std::string format_usage() const;
    std::string format_help() const;

private:
    detail::OptionDef& add(std::vector<std::string> flags, Action action);
    [[noreturn]] void error(const std::string& message) const;
    std::string expand_help(const detail::OptionDef& opt) const;
    std::string invocation(const detail::OptionDef& opt) const;
    std::string usage_part(const detail::OptionDef& opt) const;
    int width() const;

    std::string prog_;
    std::string description_;
    std::string epilog_;
    std::unique_ptr<BaseHelpFormatter> formatter_;
    std::vector<detail::OptionDef> options_;
};

template <class Field, class V>
void ArgumentParser::add_option(std::vector<std::string> flags, Field& field, OptionSpec<V> spec) {
    detail::OptionDef& opt = add(std::move(flags), Action::Store);
    if (spec.default_value) field = *spec.default_value;
    opt.help = std::move(spec.help);
    opt.required = spec.required;
    if (!spec.metavar.empty()) opt.metavar = spec.metavar;
    for (const V& c : spec.choices) opt.choice_texts.push_back(detail::choice_text(c));
    auto conv = spec.type ? spec.type : detail::default_converter<V>();
    opt.type_name = !spec.type_name.empty() ? spec.type_name : (std::is_same_v<V, std::int64_t> ? "int" : "str");
    auto choices = spec.choices;
    Field* target = &field;
    opt.store = [target, conv, choices](const std::string& text) {
        V value = conv(text);
        detail::check_choice(value, choices);
        *target = std::move(value);
    };
    opt.default_text = detail::default_text_of(field);
}

template <class Field, class V>
void ArgumentParser::add_append(std::vector<std::string> flags, Field& field, OptionSpec<V> spec) {
    detail::OptionDef& opt = add(std::move(flags), Action::Append);
    opt.help = std::move(spec.help);
    opt.required = spec.required;
    if (!spec.metavar.empty()) opt.metavar = spec.metavar;
    for (const V& c : spec.choices) opt.choice_texts.push_back(detail::choice_text(c));
    auto conv = spec.type ? spec.type : detail::default_converter<V>();
    if (!spec.type_name.empty()) opt.type_name = spec.type_name;
    auto choices = spec.choices;
    Field* target = &field;
    opt.store = [target, conv, choices](const std::string& text) {
        V value = conv(text);
        detail::check_choice(value, choices);
        if constexpr (std::is_same_v<Field, std::vector<V>>) {
            target->push_back(std::move(value));
        } else {
            if (!*target) *target = std::vector<V>{};
            (*target)->push_back(std::move(value));
        }
    };
    opt.default_text = detail::default_text_of(field);
}

void init();

}  // namespace lib::args
