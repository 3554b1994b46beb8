/*
 * Turns a program's command line into typed option values and lays out its usage, help and version
 * texts. Options are registered first, as OptionDef entries in options_; parse_known_args() then
 * walks the arguments from left to right, finds the entry for an option word and writes its value
 * through the entry's flag pointer or its store function. Value readers report bad input by
 * throwing, and the parser turns that into error(). Help, version and error() end the run by
 * throwing RunEnd, so nothing after them is carried out. Ready-made help texts come from a
 * constant table that is searched by option name.
 */
#include "lib/args.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "lib/base.h"
#include "lib/disk.h"
#include "lib/human.h"
#include "lib/path.h"
#include "lib/regex.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

#ifndef DOCS_BASE_URL
// A build may define the macro itself to point to another site. The value has no slash at its end
// because docs_url() puts one after it.
#define DOCS_BASE_URL "https://docs.vornhalt.example"
#endif

namespace lib::args {

const char* docs_base_url() { return DOCS_BASE_URL; }

// Section and name go in as they are, without escaping, and the result ends in a slash: section
// "a" and name "b" give the base followed by "/a/b/".
std::string docs_url(std::string_view section, std::string_view name) {
    return std::string(docs_base_url()) + "/" + std::string(section) + "/" + std::string(name) + "/";
}

// ---- shared help texts ----------------------------------------------------

namespace {

// Both views point to text that lives as long as the program, string literals or the joined
// MATCH_ROW, so rows can be constants and nothing is allocated before somebody asks for a text.
struct HelpRow {
    std::string_view key;
    std::string_view text;
};

// The "--match" row: a first piece, the precedence sentence and the examples,
// joined at compile time.
constexpr std::string_view MATCH_FIRST =
    "Filter items by a regular expression. The match is case-sensitive by default; start the pattern with "
    "\"(?i)\" to match without regard to case. Can be specified multiple times. ";
constexpr std::string_view MATCH_EXAMPLES =
    " Examples: \"(?i)example\" matches the word example regardless of case; \"^(?!.*example).*$\" matches any "
    "text except example (negative lookahead).";

// Holds exactly N characters and no closing zero, so the text must be read through view(), which
// carries the length. The braces fill the array with zeros, so it starts out initialised during
// the compile-time join.
template <std::size_t N>
struct JoinedText {
    char text[N]{};
    constexpr std::string_view view() const { return {text, N}; }
};

constexpr auto MATCH_ROW = [] {
    constexpr std::string_view precedence = MATCH_IGNORE_PRECEDENCE;
    // The size is the sum of the three pieces that the loop below copies, so n ends exactly at the
    // end of the array. A piece added to the loop must be added to this sum too, or the constant
    // evaluation writes out of bounds and the build stops.
    JoinedText<MATCH_FIRST.size() + precedence.size() + MATCH_EXAMPLES.size()> joined;
    std::size_t n = 0;
    for (std::string_view piece : {MATCH_FIRST, precedence, MATCH_EXAMPLES})
        for (char c : piece) joined.text[n++] = c;
    return joined;
}();

// The rows in ascending order of the key: help() searches them without
// building anything, HELP_TEXTS() copies them on its first call.
constexpr HelpRow HELP_ROWS[] = {
    {"--always-ok", "Always returns OK."},
    {"--brief",
     "Hide the rows that are within the thresholds and show only those in a WARN or CRIT state. Perfdata "
     "and alerting are unaffected: every item still emits performance data and still drives the overall "
     "check state, so this is safe to leave on."},
    {"--cache-expire", "The amount of time after which the cached data expires, in minutes."},
    {"--check-major", "Alert when a new major release is available."},
    {"--check-minor", "Alert when a new minor release is available."},
    {"--check-patch", "Alert when a new patch release is available."},
    {"--check-security", "Alert when a new security release is available."},
    {"--count", "Number of consecutive checks the threshold must be exceeded before alerting."},
    {"--critical", "CRIT threshold in percent."},
    {"--critical-count", "CRIT threshold for the number of matching items."},
    {"--critical-seconds", "CRIT threshold in seconds."},
    {"--critical-temperature", "CRIT threshold in degrees Celsius."},
    {"--critical-voltage", "CRIT threshold in volts."},
    {"--datetime", "The date and time to compare against, in ISO 8601 format."},
    {"--defaults-file", "Path to a file that holds the connection settings, such as host, port, user and password."},
    {"--defaults-group", "Group (section) of the defaults file to read the settings from."},
    {"--fail-severity", "State to report when the check itself fails. One of \"warn\" or \"crit\"."},
    {"--grace-security", "Number of days a pending security update may wait before it alerts."},
    {"--grace-updates", "Number of days a pending update may wait before it alerts."},
    {"--grace-wait", "Number of seconds to wait before alerting after a restart."},
    {"--host-address", "Address of the host ($host.address$)."},
    {"--host-displayname", "Display name of the host ($host.display_name$)."},
    {"--host-output", "Output of the last host check ($host.output$)."},
    {"--host-state", "State of the host ($host.state$)."},
    {"--hostname", "Name of the host ($host.name$)."},
    {"--icinga-callback",
     "Get the state of the host or service from the monitoring server's API instead of checking it "
     "locally."},
    {"--icinga-password", "Password of the API user of the monitoring server."},
    {"--icinga-service-name", "Name of the service on the monitoring server ($service.name$)."},
    {"--icinga-url", "Address of the monitoring server's API, for example https://monitoring.example:5665."},
    {"--icinga-username", "User name of the API user of the monitoring server."},
    {"--icingaweb2-url", "Address of the monitoring web interface, used for links in the message."},
    {"--ignore", "Ignore items that match this regular expression. Can be specified multiple times."},
    {"--ignore-pattern", "Ignore every line that contains this text. Can be specified multiple times."},
    {"--ignore-regex", "Ignore every line that matches this regular expression. Can be specified multiple times."},
    {"--insecure", "Allow insecure SSL connections, for example to a server with a self-signed certificate."},
    {"--ipv6", "Use IPv6."},
    {"--lengthy", "Extended reporting."},
    {"--link-down-severity", "State to report when a network link is down. One of \"warn\" or \"crit\"."},
    {"--lookback", "How far back in time to look, as a duration with a unit, for example 8h or 3d."},
    {"--mail-encryption", "Encryption of the connection to the mail server."},
    {"--mail-password", "Password for the mail server."},
    {"--mail-port", "Port of the mail server."},
    {"--mail-recipient", "Mail address of the recipient. Can be specified multiple times."},
    {"--mail-sender", "Mail address of the sender."},
    {"--mail-server", "Host name or address of the mail server."},
    {"--mail-user", "User name for the mail server."},
    {"--match", MATCH_ROW.view()},
    {"--no-checksum-data-severity", "State to report when no checksum data is available."},
    {"--no-insecure", "Verify the server's SSL certificate. This is the default behaviour."},
    {"--no-match-severity", "State to report when no item matches the filters."},
    {"--no-per-source", "Report one total over all sources instead of one item per source."},
    {"--no-perfdata",
     "Suppress the performance data section from the output. The status message and the exit code are "
     "unaffected, so alerting keeps working while trending data is dropped."},
    {"--no-proxy", "Do not use a proxy."},
    {"--no-vuln-data-severity", "State to report when no vulnerability data is available."},
    {"--notes", "Notes of the host or service ($service.notes$)."},
    {"--notes-url", "Notes address of the host or service ($service.notes_url$)."},
    {"--notification-author", "Author of the notification ($notification.author$)."},
    {"--notification-comment", "Comment of the notification ($notification.comment$)."},
    {"--notification-type", "Type of the notification ($notification.type$)."},
    {"--offset-eol", "Alert this many days before the end of life is reached."},
    {"--password", "Password for authentication."},
    {"--password-file",
     "Path to a file whose first line is the password. Safer than a password on the command line, which "
     "every user of the host can read in the process list."},
    {"--path", "Path of the file or directory to check."},
    {"--per-source", "Report one item per source."},
    {"--perfdata", "Performance data to add to the output, formatted according to the Nagios guidelines."},
    {"--port", "Port to connect to."},
    {"--proxy", "Address of the proxy to use, for example http://proxy.example:8080."},
    {"--rocketchat-mentions", "Users to mention in the chat message, separated by commas."},
    {"--rocketchat-url", "Address of the incoming webhook of the chat server."},
    {"--service-displayname", "Display name of the service ($service.display_name$)."},
    {"--service-output", "Output of the last service check ($service.output$)."},
    {"--service-state", "State of the service ($service.state$)."},
    {"--servicename", "Name of the service ($service.name$)."},
    {"--severity", "Lowest severity of the items to report."},
    {"--short", "Shorter output."},
    {"--stratum", "Highest stratum that the time source may have."},
    {"--test", SUPPRESS},
    {"--timeout", "Network timeout in seconds."},
    {"--unreachable-severity", "State to report when the host is unreachable. One of \"warn\" or \"crit\"."},
    {"--unscored-severity", "State to report for items that have no score."},
    {"--url", "Address to connect to."},
    {"--username", "User name for authentication."},
    {"--verbose",
     "Makes the check verbose during the operation. Useful for debugging and for seeing what is going on "
     "under the hood."},
    {"--warning", "WARN threshold in percent."},
    {"--warning-count", "WARN threshold for the number of matching items."},
    {"--warning-seconds", "WARN threshold in seconds."},
    {"--warning-temperature", "WARN threshold in degrees Celsius."},
    {"--warning-voltage", "WARN threshold in volts."},
};

// The binary search in help() misses rows when the order is broken, so a misplaced row stops the
// build. Keys compare character by character and "-" comes before the letters: "--host-state"
// stands before "--hostname".
static_assert(std::ranges::is_sorted(HELP_ROWS, {}, &HelpRow::key), "help rows out of key order");
// Looking at neighbours is enough, since sorting puts equal keys side by side. With a key given
// twice, help() would reach only the first of the two rows.
static_assert(std::ranges::adjacent_find(HELP_ROWS, {}, &HelpRow::key) == std::end(HELP_ROWS), "a key twice");

}  // namespace

// The table is a local static: it is built on the first call, even when several threads arrive at
// once, and the returned reference stays valid afterwards.
const OrderedMap<std::string, std::string>& HELP_TEXTS() {
    static const OrderedMap<std::string, std::string> table = [] {
        OrderedMap<std::string, std::string> rows;
        for (const HelpRow& row : HELP_ROWS) rows.insert_or_assign(std::string(row.key), std::string(row.text));
        return rows;
    }();
    return table;
}

// Takes the name with its hyphens, as in "--count"; an unknown name gives an empty string and no
// error. The row for "--test" gives SUPPRESS, which keeps an option out of the usage and the help.
std::string help(std::string_view param) {
    // The search returns the first key that is not less than param, which may be another key or
    // the end of the table. That is why the next line tests for the end before it compares the
    // key.
    const HelpRow* row = std::ranges::lower_bound(HELP_ROWS, param, {}, &HelpRow::key);
    return row != std::end(HELP_ROWS) && row->key == param ? std::string(row->text) : std::string();
}

// ---- help layout and epilog -----------------------------------------------

std::string epilog(std::string_view path, std::string_view section) {
    // The program's name by the Windows rules on every platform.
    std::string_view name = path::last_component(path, path::PathFlavour::Windows);
    // A drive letter still in front of the name is cut off, so that it does not become part of the
    // documentation address.
    name.remove_prefix(path::drive_len(name, path::Drive::Letter));
    static const char* const extensions[] = {".exe"};
    for (const char* ext : extensions) {
        std::string_view e(ext);
        // The length is tested first because substr() would otherwise start before the name. The
        // ending is compared in lower case, so "check.EXE" becomes "check" as well, and the break
        // makes sure that one ending at most is removed.
        if (name.size() >= e.size() && unicode::lower(name.substr(name.size() - e.size())) == e) {
            name.remove_suffix(e.size());
            break;
        }
    }
    return "Documentation: " + docs_url(section, name);
}

namespace {

// Runs of white space become one blank; both ends trimmed.
std::string collapse_space(std::string_view text) {
    return utf8::join(utf8::fields(text), " ");
}

// A letter here is a word character that is neither a decimal digit nor an underscore, so letters
// outside ASCII count too. hyphen_chunks() relies on this to leave numbers and identifiers whole.
bool is_letter(char32_t cp) { return unicode::is_word(cp) && unicode::decimal_value(cp) < 0 && cp != U'_'; }

// Splits a word into chunks after each hyphen that joins two words of
// letters ("check-" "plugins"): two letters before it, two after it.
std::vector<std::u32string> hyphen_chunks(const std::u32string& word) {
    std::vector<std::u32string> out;
    std::size_t start = 0;
    // The bounds keep word[i - 2] and word[i + 2] inside the word. They also mean that a hyphen
    // needs two characters on either side: "e-mail" stays whole, as its hyphen is at index 1.
    for (std::size_t i = 2; i + 2 < word.size(); ++i) {
        if (word[i] != U'-') continue;
        bool before = is_letter(word[i - 1]) && is_letter(word[i - 2]);
        bool after = is_letter(word[i + 1]) && is_letter(word[i + 2]);
        if (before && after) {
            out.push_back(word.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // The rest is added even when no hyphen matched, so the result has at least one chunk and the
    // chunks put together give the word again.
    out.push_back(word.substr(start));
    return out;
}

}  // namespace

// Lengths are counted in code points and not in bytes, which is why the words are converted to
// UTF-32. With width 10, "see check-plugins" becomes the chunks "see", " ", "check-" and
// "plugins"; the first three fill exactly 10 places, so the lines are "see check-" and "plugins".
// Empty or blank text gives no lines.
std::vector<std::string> BaseHelpFormatter::split_lines(std::string_view text, int width) const {
    // Greedy wrapping that may break after the hyphen of a compound word and,
    // as a last resort, inside a word that is longer than the line.
    std::vector<std::u32string> chunks;  // words (or their parts) and single blanks
    for (const std::string& w : utf8::fields(text)) {
        // A blank goes in only before a further word, so the list never ends with one. The step
        // over a blank at the start of a line therefore cannot run past the end of the list.
        if (!chunks.empty()) chunks.push_back(U" ");
        for (auto& c : hyphen_chunks(utf8::to_u32(w))) chunks.push_back(std::move(c));
    }
    // A width below 1 counts as 1. With a width of 0 no chunk would ever fit and the loop below
    // would not end.
    const std::size_t w = static_cast<std::size_t>(width < 1 ? 1 : width);
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < chunks.size()) {
        if (!lines.empty() && chunks[i] == U" ") ++i;  // no blank at the start of a line
        std::u32string line;
        while (i < chunks.size() && line.size() + chunks[i].size() <= w) line += chunks[i++];
        // Reached when the next chunk would not fit even on a line of its own. A chunk that is
        // merely too long for the rest of this line is left for the next round.
        if (i < chunks.size() && chunks[i].size() > w) {
            // A word longer than a line: as much of it as fits, cut after its
            // last hyphen within that space when there is one.
            std::u32string& c = chunks[i];
            // May be 0 when the line is already full. Then nothing is cut here, the line is
            // stored, and the next round starts with the whole width.
            std::size_t space_left = w - line.size();
            std::size_t end = space_left;
            std::size_t hyphen = space_left ? c.rfind(U'-', space_left - 1) : std::u32string::npos;
            // A hyphen counts only when something other than hyphens stands before it, so the
            // leading "--" of an option name is not torn off. With width 10, "ab-1234567890" is
            // cut after its hyphen into "ab-" and "1234567890".
            if (hyphen != std::u32string::npos && hyphen > 0 && c.find_first_not_of(U'-') < hyphen) end = hyphen + 1;
            line += c.substr(0, end);
            // The index i stays where it is: the shortened chunk is taken up again in the next
            // round. It cannot become empty, because it was longer than the width and at most the
            // width was removed.
            c.erase(0, end);
        }
        // Blanks are single chunks between words, so there is at most one to remove at the end of
        // a line.
        if (!line.empty() && line.back() == U' ') line.pop_back();
        if (!line.empty()) lines.push_back(utf8::from_u32(line));
    }
    return lines;
}

// Treats the text as one paragraph: its own line breaks are lost. Lines are joined without a line
// feed after the last one, and empty text gives an empty string without an indent.
std::string BaseHelpFormatter::fill_text(std::string_view text, int width, std::string_view indent) const {
    // The indent's length is cast to int so that the subtraction is signed. An indent wider than
    // the width gives a negative number, which split_lines() raises to 1; an unsigned result would
    // be a huge width.
    std::vector<std::string> lines = split_lines(collapse_space(text), width - static_cast<int>(utf8::length(indent)));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + std::string(indent) + lines[i];
    return out;
}

// Breaks lines only at white space, unlike the base formatter, so a long address stays in one
// piece even where it is wider than the line. With width 10 and no indent, "aaaa bbbb ccc" gives
// "aaaa bbbb" (9 places) and "ccc", since 9 + 1 + 3 is more than 10.
std::string HelpFormatter::fill_text(std::string_view text, int width, std::string_view indent) const {
    std::vector<std::string> words = utf8::fields(text);
    std::string out, line;
    std::size_t line_len = 0;
    const std::size_t indent_len = utf8::length(indent);
    // A negative width is treated as 0, which puts every word on a line of its own. The plain cast
    // would turn it into a huge width and no line would ever be broken.
    const std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
    auto flush = [&]() {
        if (!out.empty()) out.push_back('\n');
        out += std::string(indent) + line;
        line.clear();
        line_len = 0;
    };
    for (const std::string& word : words) {
        std::size_t wl = utf8::length(word);
        // The extra 1 is the blank that would go before the word. An empty line is never flushed,
        // so a word wider than the whole line is still accepted and no line without text appears.
        if (!line.empty() && indent_len + line_len + 1 + wl > w) flush();
        if (!line.empty()) {
            line.push_back(' ');
            ++line_len;
        }
        line += word;
        line_len += wl;
    }
    // The loop flushes only when a further word does not fit, so the last line is still waiting
    // here.
    if (!line.empty()) flush();
    return out;
}

// ---- option value types -------------------------------------------------

std::vector<std::string> csv(std::string_view arg) {
    // Empty fields are kept and the blanks around each field are dropped: "a, b,," gives "a", "b",
    // "" and "". An empty argument gives one empty string and not an empty list. There is no
    // quoting, so a field cannot contain a comma.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = arg.find(',', start);
        out.push_back(utf8::strip(arg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string Duration::repr() const { return "Duration(" + std::to_string(seconds_) + ", " + quoted_text(text_) + ")"; }

Duration duration(std::string_view arg) {
    // Compiled once, on the first call. The whole argument has to be one number with one unit:
    // "12h", ".5 h" and " 3d " match, while "12", "-3d" and "1h30m" do not. Case matters, as "m"
    // is minutes and "M" is months.
    static const Regex pattern = Regex::compile(R"(\s*(?:\d+(?:\.\d*)?|\.\d+)\s*[smhdDwWMY]\s*)");
    if (!pattern.fullmatch(arg)) {
        throw ArgumentTypeError(
            "invalid duration \"" + std::string(arg) +
            "\": expected a number followed by a unit, one of `s`, `m` (minutes), `h`, `d`, `W`, `M` (months) or "
            "`Y`, for example `12h`, `3d` or `2W`");
    }
    std::int64_t seconds = 0;
    try {
        seconds = human::human2seconds(arg);
    } catch (const OverflowError&) {
        // Passed on as an ArgumentTypeError because the parser shows the message of that type to
        // the user word for word; other errors only get a general "invalid value" line.
        throw ArgumentTypeError("invalid duration \"" + std::string(arg) + "\": the number is too large");
    }
    // The text as typed is kept next to the seconds, without the blanks around it, so that a
    // default can be shown as "3d" and not as a number of seconds.
    return Duration(seconds, utf8::strip(arg));
}

// "none" is accepted in any case and with blanks around it, and gives an empty optional. Other
// text goes to read_int(), whose errors reach the caller unchanged.
std::optional<std::int64_t> int_or_none(std::string_view arg) {
    if (unicode::lower(utf8::strip(arg)) == "none") return std::nullopt;
    return read_int(arg);
}

// Splits an argument such as "80%FREE" into number, unit and method, with the parameters as
// fallbacks for missing parts. With unit "%" and method "USED", "80%free" gives "80", "%", "FREE",
// and "10g" gives "10", "G", "USED". The number stays text, and unit and method come back in upper
// case.
NumberUnitMethod number_unit_method(std::string_view arg, std::string_view unit, std::string_view method) {
    std::string s = utf8::strip(arg);
    std::size_t i = 0;
    std::string number, unit_part, method_part;
    // Takes the leading run of digits and dots, one code point at a time, so that a digit of
    // several bytes is not cut apart. Invalid UTF-8 ends the number.
    while (i < s.size()) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid || !(unicode::is_digit(d.cp) || d.cp == U'.')) break;
        number.append(s, i, d.len);
        i += d.len;
    }
    if (i < s.size()) {
        utf8::Decoded d = utf8::decode(s, i);
        std::string up = unicode::upper(s.substr(i, d.len));
        // Only a known unit moves the index on. With any other character the unit stays empty and
        // the character becomes the start of the method, so "80USED" still finds its method.
        if (up == "%" || up == "K" || up == "M" || up == "G" || up == "T" || up == "P") {
            unit_part = s.substr(i, d.len);
            i += d.len;
        }
    }
    if (i < s.size()) method_part = unicode::upper(s.substr(i));
    // Without a number the rest of the argument is ignored as well: "%FREE" gives "0.0" with the
    // fallback unit and method, not with its own.
    if (number.empty()) return {"0.0", unicode::upper(unit), unicode::upper(method)};
    std::string u = unit_part.empty() ? std::string(unit) : unit_part;
    // Any other method text is replaced by the fallback without an error.
    std::string m = (method_part == "USED" || method_part == "FREE") ? method_part : std::string(method);
    return {number, unicode::upper(u), unicode::upper(m)};
}

// ---- secrets from files ----------------------------------------------------

std::string load_secret(const std::string& path, std::string_view param) {
    const std::string head = "Cannot read the file given in " + std::string(param) + ": ";
    // Read as bytes and checked here: the decoder's own message would show a
    // byte of the secret and where it stands.
    auto bytes = disk::read_file(path, {.binary = true});
    // The code below reads *bytes without a further test, so it depends on cu() ending the run
    // here.
    if (!bytes) base::cu(head + bytes.error());
    if (!utf8::is_valid(*bytes))
        base::cu(head + "Unknown error opening or reading " + path + ": the file is not valid UTF-8");
    // The first line ends at a line feed, a carriage return or both.
    std::string secret = bytes->substr(0, bytes->find_first_of("\r\n"));
    // The test is on the first line and not on the file, so a file that begins with a line break
    // is refused too. Blanks are not stripped: they belong to the secret.
    if (secret.empty()) base::cu("The file given in " + std::string(param) + " is empty.");
    return secret;
}

// ---- the option parser ---------------------------------------------------

namespace detail {

// These overloads give the text that stands for "%(default)s" in a help text. A string on its own
// is shown bare, while the strings of a list are quoted, so that an empty string or one with a
// comma can still be told apart.
std::string default_text_of(const std::string& v) { return v; }
std::string default_text_of(std::int64_t v) { return std::to_string(v); }
std::string default_text_of(int v) { return std::to_string(v); }
std::string default_text_of(double v) { return number_text(v); }
std::string default_text_of(bool v) { return number_text(v); }
std::string default_text_of(const Duration& v) { return v.text(); }
std::string default_text_of(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted_text(v[i]);
    return out + "]";
}

// choice_text() gives the plain form and choice_repr() the quoted one. The two differ for strings
// only; integers and lists look the same in both.
std::string choice_text(const std::string& v) { return v; }
std::string choice_text(std::int64_t v) { return std::to_string(v); }
std::string choice_repr(const std::string& v) { return quoted_text(v); }
std::string choice_repr(std::int64_t v) { return std::to_string(v); }
std::string choice_text(const std::vector<std::string>& v) { return default_text_of(v); }
std::string choice_repr(const std::vector<std::string>& v) { return default_text_of(v); }

std::int64_t convert_int(const std::string& text) { return read_int(text); }

}  // namespace detail

namespace {

// Shared by the parser, the usage and the option list, so that what the help shows as taking a
// value is also what consumes one.
bool takes_value(const detail::OptionDef& o) { return o.action == Action::Store || o.action == Action::Append; }

}  // namespace

ArgumentParser::ArgumentParser(std::string_view prog_path, std::string description, std::string epilog,
                               std::unique_ptr<BaseHelpFormatter> formatter)
    : prog_(path::last_component(prog_path, path::native_flavour())),
      description_(std::move(description)),
      epilog_(std::move(epilog)),
      formatter_(std::move(formatter)) {
    // Registered first, so it leads the usage and the option list. Its dest is set to lower-case
    // "help" by hand and it has no flag pointer; parse_known_args() recognises the help option by
    // these two together.
    detail::OptionDef& h = add({"-h", "--help"}, Action::StoreTrue);
    h.help = "show this help message and exit";
    h.dest = "help";
}

// Fills in the names and the action; the caller sets the rest through the returned reference and
// should be done with it before it adds another option, as growing the list may move the entries.
// For "-c" and "--critical-count" the dest is "CRITICAL_COUNT".
detail::OptionDef& ArgumentParser::add(std::vector<std::string> flags, Action action) {
    detail::OptionDef opt;
    opt.action = action;
    // dest: the first long option without its hyphens, upper-cased, "-" as "_".
    std::string dest;
    for (const std::string& f : flags)
        if (f.rfind("--", 0) == 0) {
            dest = f.substr(2);
            break;
        }
    // With short options only, the name comes from the first of them: "-v" gives "V".
    if (dest.empty() && !flags.empty()) dest = flags[0].substr(1);
    // Works on ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : dest) c = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    opt.dest = dest;
    opt.metavar = dest;
    // Comes after the name is worked out, because the move empties flags.
    opt.flags = std::move(flags);
    options_.push_back(std::move(opt));
    return options_.back();
}

// Keeps the address of field, so the variable has to outlive the parsing. It is set to false here
// because parsing only ever sets it to true.
void ArgumentParser::add_flag(std::vector<std::string> flags, bool& field, std::string help) {
    detail::OptionDef& opt = add(std::move(flags), Action::StoreTrue);
    opt.help = std::move(help);
    opt.flag = &field;
    field = false;
    opt.default_text = "False";
}

// The text may contain "%(prog)s", which is replaced when it is printed. The option acts as soon
// as it is met, before the check for required options.
void ArgumentParser::add_version(std::vector<std::string> flags, std::string version_text) {
    detail::OptionDef& opt = add(std::move(flags), Action::Version);
    opt.help = "show program's version number and exit";
    opt.version = std::move(version_text);
}

// COLUMNS counts only when it reads as a number from 1 to 9999; otherwise 80 is used. Two columns
// are left free, so the default gives 78 and COLUMNS=120 gives 118.
int ArgumentParser::width() const {
    int columns = 80;
    if (const char* c = std::getenv("COLUMNS")) {
        try {
            std::int64_t v = read_int(c);
            if (v > 0 && v < 10000) columns = static_cast<int>(v);
        } catch (const Error&) {
        }
    }
    return columns - 2;
}

// A plain percent sign is written "%%" in a help text: "above 80%%" is shown as "above 80%". The
// default is put in as the text that was stored when the option was registered.
std::string ArgumentParser::expand_help(const detail::OptionDef& opt) const {
    std::string text = opt.help;
    text = utf8::replace_all(text, "%(default)s", opt.default_text);
    text = utf8::replace_all(text, "%(prog)s", prog_);
    text = utf8::replace_all(text, "%%", "%");
    return text;
}

// Repeats the value's name after each string, as in "-w WARNING, --warning WARNING". When there
// are choices they take the place of the name, as in "{warn,crit}".
std::string ArgumentParser::invocation(const detail::OptionDef& opt) const {
    std::string metavar = opt.metavar;
    if (!opt.choice_texts.empty()) {
        metavar = "{" + utf8::join(opt.choice_texts, ",") + "}";
    }
    std::string out;
    for (std::size_t i = 0; i < opt.flags.size(); ++i) {
        if (i) out += ", ";
        out += opt.flags[i];
        if (takes_value(opt)) out += " " + metavar;
    }
    return out;
}

// Uses only the first string of the option to keep the usage short. Square brackets mark what may
// be left out: "[-w WARNING]", but "-w WARNING" for a required option.
std::string ArgumentParser::usage_part(const detail::OptionDef& opt) const {
    std::string part = opt.flags.front();
    if (takes_value(opt)) {
        std::string metavar = opt.metavar;
        if (!opt.choice_texts.empty()) {
            metavar = "{";
            for (std::size_t i = 0; i < opt.choice_texts.size(); ++i) metavar += (i ? "," : "") + opt.choice_texts[i];
            metavar += "}";
        }
        part += " " + metavar;
    }
    return opt.required ? part : "[" + part + "]";
}

std::string ArgumentParser::format_usage() const {
    const std::string prefix = "usage: ";
    const std::size_t text_width = static_cast<std::size_t>(width());
    std::vector<std::string> parts;
    for (const auto& o : options_)
        if (o.help != SUPPRESS) parts.push_back(usage_part(o));
    std::string usage = prog_;
    for (const auto& p : parts) usage += " " + p;
    // Everything fits on one line, so the wrapping below is skipped. The prefix is counted too, as
    // it stands on the same line.
    if (prefix.size() + utf8::length(usage) <= text_width) return prefix + usage + "\n";
    // Too long for one line: the parts are wrapped under the first one.
    auto get_lines = [&](const std::vector<std::string>& items, std::size_t indent_len, bool with_prefix) {
        std::vector<std::string> lines;
        std::vector<std::string> line;
        // One less than the starting column, because each part is counted with a blank before it
        // and the first on a line has none. With the prefix, "usage: " takes 7 places, so the
        // count starts at 6 and a program name of 5 letters brings it to 12.
        std::size_t line_len = (with_prefix ? prefix.size() : indent_len) - 1;
        const std::string indent(indent_len, ' ');
        auto join = [&]() {
            std::string text = indent;
            for (std::size_t i = 0; i < line.size(); ++i) text += (i ? " " : "") + line[i];
            return text;
        };
        for (const auto& part : items) {
            std::size_t pl = utf8::length(part);
            // A part is never broken: one wider than the line gets a line to itself, and the test
            // for an empty line prevents a blank line before it.
            if (line_len + 1 + pl > text_width && !line.empty()) {
                lines.push_back(join());
                line.clear();
                line_len = indent_len - 1;
            }
            line.push_back(part);
            line_len += pl + 1;
        }
        if (!line.empty()) lines.push_back(join());
        // The first line was built with the indent like the others. It is cut off again because
        // "usage: " and the program's name take up that space.
        if (with_prefix && !lines.empty()) lines[0] = lines[0].substr(indent_len);
        return lines;
    };
    std::vector<std::string> lines;
    const std::size_t prog_len = utf8::length(prog_);
    // The parts stand beside the program's name while prefix and name take up to three quarters of
    // the width. At 78 columns that allows a name of 51 characters, as 58 * 4 = 232 is within 234;
    // a longer one gets the first line alone and the parts follow, indented by 7.
    if ((prefix.size() + prog_len) * 4 <= text_width * 3) {
        std::vector<std::string> items{prog_};
        items.insert(items.end(), parts.begin(), parts.end());
        lines = get_lines(items, prefix.size() + prog_len + 1, true);
    } else {
        lines = get_lines(parts, prefix.size(), false);
        lines.insert(lines.begin(), prog_);
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n";
}

std::string ArgumentParser::format_help() const {
    const int w = width();
    std::string out = format_usage() + "\n";
    if (!description_.empty()) out += formatter_->fill_text(description_, w, "") + "\n\n";
    out += "options:\n";
    std::size_t max_len = 0;
    // A first pass over the visible options finds the widest entry, including its left margin of
    // 2, so that all help texts can start in one column.
    for (const auto& o : options_)
        if (o.help != SUPPRESS) max_len = std::max(max_len, utf8::length(invocation(o)) + 2);
    // The help column is at most 24, so one long option does not push all texts to the right. If
    // "-h, --help" with its 10 characters is the widest, max_len is 12, the help column 14 and
    // action_width 10: margin 2, entry 10, gap 2.
    const std::size_t help_position = std::min<std::size_t>(max_len + 2, 24);
    // Help text gets at least 11 columns, even if lines then run past the width of a narrow
    // terminal.
    const int help_width = std::max(w - static_cast<int>(help_position), 11);
    const std::size_t action_width = help_position - 4;
    for (const auto& o : options_) {
        if (o.help == SUPPRESS) continue;
        std::string inv = invocation(o);
        std::string help_text = expand_help(o);
        std::vector<std::string> lines = formatter_->split_lines(help_text, help_width);
        std::size_t inv_len = utf8::length(inv);
        // An option without help text is still listed; lines[0] below needs at least one line.
        if (lines.empty()) {
            out += "  " + inv + "\n";
            continue;
        }
        // An entry that leaves room for the gap has its help on the same line; a wider one stands
        // alone and its help starts on the next line, in the same column.
        if (inv_len <= action_width) {
            out += "  " + inv + std::string(action_width - inv_len + 2, ' ') + lines[0] + "\n";
        } else {
            out += "  " + inv + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
        }
        for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    }
    if (!epilog_.empty()) out += "\n" + formatter_->fill_text(epilog_, w, "") + "\n";
    return out;
}

// On standard output, the error first: a monitoring server shows the first
// line of a check's standard output as its status, and reads what follows a
// "|" as performance data, so a "|" of a value the message quotes shows as
// "!".
void ArgumentParser::error(const std::string& message) const {
    std::string text = prog_ + ": error: " + message + "\n" + format_usage();
    for (char& c : text)
        if (c == '|') c = '!';
    base::write_output(text);
    // Never returns. The parser depends on this: it goes on after its calls to error() as if the
    // faulty case could not occur, for instance when it reads the word after an option.
    throw base::RunEnd{base::STATE_UNKNOWN};
}

// Returns the words that belong to no option, in their order, and leaves it to the caller to
// accept or refuse them. Options take effect at once, so "--help" works although a required option
// is missing, but a faulty option before it is reported first.
std::vector<std::string> ArgumentParser::parse_known_args(const std::vector<std::string>& argv) {
    std::vector<std::string> extras;
    // Forgets what an earlier call has seen, so that the check for required options at the end is
    // about this argv alone.
    for (auto& o : options_) o.seen = false;
    // The exact pass has to finish first: with "--warning" and "--warning-count" registered,
    // "--warning" is a full name and not an ambiguous start, while "--warning-c" is completed to
    // "--warning-count". No match gives a null pointer, and the word is then handed back to the
    // caller.
    auto find_long = [&](const std::string& name) -> detail::OptionDef* {
        // Exact first, then a unique prefix.
        for (auto& o : options_)
            for (const auto& f : o.flags)
                if (f == name) return &o;
        std::vector<std::pair<detail::OptionDef*, std::string>> hits;
        for (auto& o : options_)
            for (const auto& f : o.flags)
                if (f.rfind("--", 0) == 0 && f.rfind(name, 0) == 0) hits.emplace_back(&o, f);
        if (hits.size() == 1) return hits[0].first;
        if (hits.size() > 1) {
            std::string list;
            for (std::size_t i = 0; i < hits.size(); ++i) list += (i ? ", " : "") + hits[i].second;
            error("ambiguous option: " + name + " could match " + list);
        }
        return nullptr;
    };
    auto find_short = [&](const std::string& flag) -> detail::OptionDef* {
        for (auto& o : options_)
            for (const auto& f : o.flags)
                if (f == flag) return &o;
        return nullptr;
    };
    // For Store and Append the value must be present, since it is read without a test; the loop
    // below fetches it before the call. For the other actions a value is an error, as in
    // "--brief=1".
    auto apply = [&](detail::OptionDef& o, const std::string& shown, const std::optional<std::string>& value) {
        o.seen = true;
        switch (o.action) {
            case Action::StoreTrue:
                if (value) error("argument " + shown + ": ignored explicit argument " + quoted_text(*value));
                // True only for the entry made by the constructor: options from add_flag() have a
                // flag pointer, which is needed for the assignment below.
                if (o.dest == "help" && !o.flag) {
                    base::write_output(format_help());
                    throw base::RunEnd{base::STATE_UNKNOWN};
                }
                *o.flag = true;
                return;
            case Action::Version:
                if (value) error("argument " + shown + ": ignored explicit argument " + quoted_text(*value));
                base::write_output(utf8::replace_all(o.version, "%(prog)s", prog_) + "\n");
                throw base::RunEnd{base::STATE_UNKNOWN};
            case Action::Store:
            case Action::Append:
                // An ArgumentTypeError carries a message meant for the user and is shown as it is.
                // Any other Error is replaced by a line with the type's name and the quoted value.
                try {
                    o.store(*value);
                } catch (const ArgumentTypeError& e) {
                    error("argument " + shown + ": " + e.message());
                } catch (const Error&) {
                    error("argument " + shown + ": invalid " + o.type_name + " value: " + quoted_text(*value));
                }
                return;
        }
    };
    std::string shown;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // The marker itself is dropped, and all words after it go to the extras, even those that
        // look like options.
        if (arg == "--") {
            for (std::size_t k = i + 1; k < argv.size(); ++k) extras.push_back(argv[k]);
            break;
        }
        // An empty word and a lone "-" are ordinary words and not options. This also makes sure
        // that the two-character prefixes taken below exist.
        if (arg.size() < 2 || arg[0] != '-') {
            extras.push_back(arg);
            continue;
        }
        detail::OptionDef* opt = nullptr;
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {
            // Splits at the first "=" only, so "--match=a=b" has the value "a=b". "--match=" has
            // an empty value, which still counts as given, so the next word is not consumed.
            std::size_t eq = arg.find('=');
            std::string name = arg.substr(0, eq);
            if (eq != std::string::npos) value = arg.substr(eq + 1);
            opt = find_long(name);
        } else {
            std::string flag = arg.substr(0, 2);
            opt = find_short(flag);
            if (opt && arg.size() > 2) {
                // "-w10" or "-w=10" for a value option.
                std::string rest = arg.substr(2);
                if (takes_value(*opt)) {
                    value = rest.front() == '=' ? rest.substr(1) : rest;
                } else {
                    // Short flags cannot be joined: when "-v" takes no value, "-vx" is not read as
                    // "-v -x" but goes to the extras whole.
                    opt = nullptr;
                }
            }
        }
        if (!opt) {
            extras.push_back(arg);
            continue;
        }
        // Errors name the option by all its strings: "argument -w/--warning: …".
        shown.clear();
        for (std::size_t k = 0; k < opt->flags.size(); ++k) shown += (k ? "/" : "") + opt->flags[k];
        if (takes_value(*opt) && !value) {
            // The next word is the value, even when it begins with "-".
            if (i + 1 >= argv.size()) error("argument " + shown + ": expected one argument");
            // The index moves on with the value, so that word is not looked at again as an option.
            value = argv[++i];
        }
        apply(*opt, shown, value);
    }
    std::vector<std::string> missing;
    // Runs after the whole command line is read, as a required option may stand anywhere. All
    // missing ones are gathered, so that the user sees them in one message.
    for (const auto& o : options_) {
        if (o.required && !o.seen) {
            std::string names;
            for (std::size_t k = 0; k < o.flags.size(); ++k) names += (k ? "/" : "") + o.flags[k];
            missing.push_back(names);
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
        error("the following arguments are required: " + list);
    }
    return extras;
}

void init() {}

}  // namespace lib::args
