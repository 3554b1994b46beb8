/*
 * Converts between epoch seconds, calendar date-times and texts, and finds the offset of a time
 * zone at an instant or at a wall-clock reading. The conversions meet in 64-bit counts of seconds
 * since 1970: wall_seconds and from_wall_seconds translate between these and calendar fields, and
 * resolve_wall finds the instant of a reading, for the platform's local time as well as for loaded
 * zones. Zone data is parsed once into a constant ZoneData held by pointer. Texts are read through
 * a regular expression built from the layout, or through a separate ISO 8601 parser. The
 * replaceable test clock is the one piece of state that changes between calls.
 */
#include "lib/time.h"

#include <date/date.h>
#include <date/iso_week.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/errors.h"
#include "lib/platform/localtime.h"
#include "lib/platform/zonedb.h"
#include "lib/regex.h"
#include "lib/utf8.h"

namespace lib::time {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t MICROS_PER_SECOND = 1000000;
// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t MIN_EPOCH = -62135596800;
constexpr std::int64_t MAX_EPOCH = 253402300799;

// Index 0 is Sunday, the numbering that c_encoding() of date::weekday gives.
constexpr std::array<const char*, 7> WEEKDAY_ABBR = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> WEEKDAY_FULL = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> MONTH_ABBR = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// name_index reads by this table as well, taking the first three letters as the short name, so a
// change here alters both what is written and what is accepted.
constexpr std::array<const char*, 12> MONTH_FULL = {"January",   "February", "March",    "April",
                                                    "May",       "June",     "July",     "August",
                                                    "September", "October",  "November", "December"};

// ---- calendar ----

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table unchecked and has to be 1 to 12; callers that hold unchecked fields test the
// month earlier in the same condition.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a valid date.
std::int64_t days_from_civil(int y, int m, int d) {
    date::sys_days sd =
        date::year_month_day{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
    return sd.time_since_epoch().count();
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// The date of a day count; only for counts within a few years of 1-9999.
Civil civil_from_days(std::int64_t days) {
    date::year_month_day ymd{date::sys_days{date::days{days}}};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Rounds toward the past, where plain division rounds toward zero: floor_div(-1, 86400) is -1, not
// 0. Instants before 1970 need this to land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void check_fields(const DateTime& dt) {
    // The month test has to stand before the call of days_in_month. A second of 60 is refused, so
    // a leap second cannot be expressed in a DateTime.
    if (dt.year < 1 || dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 ||
        dt.day > days_in_month(dt.year, dt.month) || dt.hour < 0 || dt.hour > 23 || dt.minute < 0 || dt.minute > 59 ||
        dt.second < 0 || dt.second > 59 || dt.microsecond < 0 || dt.microsecond > 999999)
        throw ValueError("invalid date-time value " + std::to_string(dt.year) + "-" + std::to_string(dt.month) + "-" +
                         std::to_string(dt.day) + " " + std::to_string(dt.hour) + ":" + std::to_string(dt.minute) +
                         ":" + std::to_string(dt.second) + "." + std::to_string(dt.microsecond));
}

// The wall-clock reading as seconds since 1970-01-01 00:00:00 of the same
// wall clock (microseconds left out).
std::int64_t wall_seconds(const DateTime& dt) {
    return days_from_civil(dt.year, dt.month, dt.day) * SECONDS_PER_DAY + dt.hour * 3600 + dt.minute * 60 + dt.second;
}

// The floor division keeps rest within 0 to 86399 for negative input too. For s = -1, days is -1
// and rest is 86399, which gives 1969-12-31 23:59:59.
DateTime from_wall_seconds(std::int64_t s, int microsecond) {
    std::int64_t days = floor_div(s, SECONDS_PER_DAY);
    std::int64_t rest = s - days * SECONDS_PER_DAY;
    Civil c = civil_from_days(days);
    // split_epoch lets through two days on either side of the years 1 to 9999; what still falls
    // outside after the offset is applied stops here.
    if (c.year < 1 || c.year > 9999) throw OverflowError("year " + std::to_string(c.year) + " is out of range");
    DateTime dt;
    dt.year = static_cast<int>(c.year);
    dt.month = c.month;
    dt.day = c.day;
    dt.hour = static_cast<int>(rest / 3600);
    dt.minute = static_cast<int>(rest % 3600 / 60);
    dt.second = static_cast<int>(rest % 60);
    dt.microsecond = microsecond;
    return dt;
}

// ---- clock and local time ----

std::function<double()>& test_clock() {
    // Empty unless a test has set it, and an empty function makes read_clock use the system clock.
    // No lock guards it, so set it while no other thread reads the time.
    static std::function<double()> clock;
    return clock;
}

double read_clock() {
    if (auto& clock = test_clock()) return clock();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

[[noreturn]] void out_of_range() { throw OverflowError("timestamp out of range for platform time_t"); }

// Whole seconds toward the past and, when wanted, the microseconds of the
// fraction (rounded half to even).
struct Split {
    std::int64_t seconds;
    int microsecond;
};

Split split_epoch(double t, bool with_microseconds) {
    // Tested first so that NaN gives a ValueError; the negated range test below would catch it
    // too, but as an overflow.
    if (std::isnan(t)) throw ValueError("Invalid value NaN (not a number)");
    // A margin of two days keeps every zone's offset inside the year check.
    if (!(t >= static_cast<double>(MIN_EPOCH - 2 * SECONDS_PER_DAY) &&
          t < static_cast<double>(MAX_EPOCH + 2 * SECONDS_PER_DAY)))
        out_of_range();
    // floor and not truncation, so the fraction is never negative: -0.25 becomes second -1 with
    // 750000 microseconds.
    double whole = std::floor(t);
    Split s{static_cast<std::int64_t>(whole), 0};
    if (with_microseconds) {
        double us = std::nearbyint((t - whole) * 1e6);
        // Rounding can fill up a whole second: the fraction of 1.9999999 is 999999.9 microseconds
        // and rounds to 1000000, so the result is second 2 with 0 microseconds. Without the carry,
        // microsecond would leave its range.
        if (us >= 1e6) {
            ++s.seconds;
            us = 0;
        }
        s.microsecond = static_cast<int>(us);
    }
    return s;
}

platform::LocalTime local_time_or_throw(std::int64_t t) {
    auto lt = platform::local_time(t);
    if (!lt) {
        // An instant the platform cannot express gives the same OverflowError as this module's own
        // range test; other failures keep their error number.
        if (lt.error() == EOVERFLOW) out_of_range();
        throw OSError(lt.error());
    }
    return *lt;
}

// Local wall-clock seconds of an instant.
std::int64_t local_wall(std::int64_t t) {
    platform::LocalTime lt = local_time_or_throw(t);
    // The years 0 and 10000 pass, because resolve_wall also looks at instants around a reading
    // near the ends. from_wall_seconds applies the strict range.
    if (lt.year < 0 || lt.year > 10000) out_of_range();
    // A leap second reported as 60 is held at 59, so the reading stays within its minute.
    return days_from_civil(static_cast<int>(lt.year), lt.month, lt.day) * SECONDS_PER_DAY + lt.hour * 3600 +
           lt.minute * 60 + std::min(lt.second, 59);
}

DateTime local_datetime(std::int64_t t, int microsecond) { return from_wall_seconds(local_wall(t), microsecond); }

// Local wall-clock seconds of an instant for the look-ups that resolving a
// reading makes around it (up to a day before it): an instant beyond the
// range of the platform's local-time conversion is read with the offset in
// force at the nearer end of that range, so that a reading near an end (on
// Windows 1970-01-01, or the last day of the year 3000) still resolves.
std::int64_t local_wall_near(std::int64_t t) {
    const platform::LocalTimeRange range = platform::local_time_range();
    const std::int64_t in_range = std::clamp(t, range.first, range.last);
    // The distance to the end of the range is added unchanged. With a range that starts at 0 and t
    // = -3600, this is the reading at 0 less 3600 seconds, so the offset at 0 is applied.
    return local_wall(in_range) + (t - in_range);
}

// The instant of a wall-clock reading, given `wall_of(u)`, the wall-clock
// seconds of instant u. A reading that a change of offset repeats gives the
// earlier instant; one that it skips is read with the offset in force before
// the change. (Offsets change at most once within a day.) `witness` is an
// instant at which the offset used (wall - instant) is in force.
struct Resolved {
    std::int64_t instant;
    std::int64_t witness;
};

template <class WallOf>
Resolved resolve_wall(std::int64_t wall, const WallOf& wall_of) {
    // First guess: the offset in force at the instant numbered `wall`, as if the reading were UTC.
    // It can be wrong when a change of offset lies between that instant and the true one, which
    // the check through u1 brings out.
    std::int64_t a = wall_of(wall) - wall;
    std::int64_t u1 = wall - a;
    std::int64_t t1 = wall_of(u1);
    std::int64_t b;
    if (t1 == wall) {
        // Is there an earlier instant with the same reading?
        std::int64_t u0 = u1 - SECONDS_PER_DAY;
        // Take an offset that falls from 7200 to 3600 at instant 100000, and wall = 105000. Then a
        // is 3600 and u1 is 101400, which fits; a day earlier the offset is 7200, so u2 is 97800.
        // That fits as well and is returned as the earlier one.
        b = wall_of(u0) - u0;
        if (a == b) return {u1, u1};
    } else {
        b = t1 - u1;
    }
    std::int64_t u2 = wall - b;
    if (wall_of(u2) == wall) return {u2, u2};
    // The day before had another offset, but the reading does not occur under it, so u1 is the
    // single answer.
    if (t1 == wall) return {u1, u1};
    // Skipped: the smaller offset is the one before the change. Offset a is
    // in force at the instant `wall`, offset b at u1.
    return a <= b ? Resolved{wall - a, wall} : Resolved{wall - b, u1};
}

// The instant of a local wall-clock reading; the platform's error for one
// that lies beyond the range of its local-time conversion.
std::int64_t local_instant(std::int64_t wall) {
    const std::int64_t t = resolve_wall(wall, local_wall_near).instant;
    const platform::LocalTimeRange range = platform::local_time_range();
    // Called for its exception: an instant the platform cannot convert throws here. If the
    // conversion does succeed, t stands.
    if (t < range.first || t > range.last) local_wall(t);
    return t;
}

// ---- formatting ----

void append_num(std::string& out, std::int64_t v, int width, char pad = '0') {
    // The sign does not count toward the width: -5 with width 2 gives "-05". The width is a
    // minimum, and longer numbers are not cut.
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back(pad);
    out += digits;
}

// "+HHMM", or "+HHMMSS" when the offset has seconds; `colon` puts ":"
// between the parts.
std::string offset_text(std::int64_t offset, bool colon) {
    std::string out(1, offset < 0 ? '-' : '+');
    // Split up from the absolute value, so the parts carry no sign of their own: -12600 gives 3
    // hours and 30 minutes, hence "-0330" or "-03:30".
    std::int64_t a = offset < 0 ? -offset : offset;
    append_num(out, a / 3600, 2);
    if (colon) out.push_back(':');
    append_num(out, a % 3600 / 60, 2);
    if (a % 60 != 0) {
        if (colon) out.push_back(':');
        append_num(out, a % 60, 2);
    }
    return out;
}

// The code point after "%" at position i, as text (for messages).
std::string code_at(std::string_view layout, std::size_t i) {
    auto d = utf8::decode(layout, i);
    return std::string(layout.substr(i, d.len));
}

// `i` is the position of the code in `layout`.
[[noreturn]] void bad_directive(std::string_view layout, std::size_t i) {
    throw ValueError("'" + code_at(layout, i) + "' is a bad directive in format " + quoted_text(layout));
}

[[noreturn]] void stray_percent(std::string_view layout) {
    throw ValueError("stray % in format " + quoted_text(layout));
}

// Holds what format() works out once for all codes of a layout. wday, yday and days must belong to
// dt, which is held by reference and has to outlive this object. An empty zone stands for a naive
// date-time, for which "%z" and "%Z" write nothing.
struct Formatter {
    const DateTime& dt;
    int wday;  // 0 = Sunday
    int yday;  // 0-based
    std::int64_t days;
    std::optional<ZoneState> zone;
    std::string zone_name;

    // Works byte by byte: "%" cannot occur inside a multi-byte UTF-8 character, so other text
    // passes through whole. The composite codes call it again with fixed layouts.
    void put(std::string& out, std::string_view layout) const {
        for (std::size_t i = 0; i < layout.size(); ++i) {
            char c = layout[i];
            if (c != '%') {
                out.push_back(c);
                continue;
            }
            if (++i >= layout.size()) stray_percent(layout);
            if (!code(out, layout[i])) bad_directive(layout, i);
        }
    }

    // Gives false for an unknown code, having written nothing; put then raises the error, since it
    // knows the layout and the position.
    bool code(std::string& out, char c) const {
        switch (c) {
            case 'a':
                out += WEEKDAY_ABBR[wday];
                break;
            case 'A':
                out += WEEKDAY_FULL[wday];
                break;
            case 'b':
            case 'h':
                out += MONTH_ABBR[dt.month - 1];
                break;
            case 'B':
                out += MONTH_FULL[dt.month - 1];
                break;
            case 'c':
                put(out, "%a %b %e %H:%M:%S %Y");
                break;
            case 'C':
                append_num(out, dt.year / 100, 2);
                break;
            case 'd':
                append_num(out, dt.day, 2);
                break;
            case 'D':
            case 'x':
                put(out, "%m/%d/%y");
                break;
            case 'e':
                append_num(out, dt.day, 2, ' ');
                break;
            case 'f':
                append_num(out, dt.microsecond, 6);
                break;
            case 'F':
                put(out, "%Y-%m-%d");
                break;
            case 'g':
            case 'G':
            case 'V': {
                // The ISO year can differ from the calendar year around New Year: 2021-01-01 lies
                // in week 53 of 2020, so "%G" gives 2020, "%g" 20 and "%V" 53.
                iso_week::year_weeknum_weekday iw{date::sys_days{date::days{days}}};
                if (c == 'V')
                    append_num(out, static_cast<unsigned>(iw.weeknum()), 2);
                else if (c == 'G')
                    append_num(out, static_cast<int>(iw.year()), 4);
                else
                    append_num(out, (static_cast<int>(iw.year()) % 100 + 100) % 100, 2);
                break;
            }
            case 'H':
                append_num(out, dt.hour, 2);
                break;
            case 'I':
                // Hours 0 and 12 are both written as 12; 13 becomes "01".
                append_num(out, dt.hour % 12 == 0 ? 12 : dt.hour % 12, 2);
                break;
            case 'j':
                append_num(out, yday + 1, 3);
                break;
            case 'm':
                append_num(out, dt.month, 2);
                break;
            case 'M':
                append_num(out, dt.minute, 2);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'p':
                out += dt.hour < 12 ? "AM" : "PM";
                break;
            case 'r':
                put(out, "%I:%M:%S %p");
                break;
            case 'R':
                put(out, "%H:%M");
                break;
            case 'S':
                append_num(out, dt.second, 2);
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'T':
            case 'X':
                put(out, "%H:%M:%S");
                break;
            case 'u':
                append_num(out, wday == 0 ? 7 : wday, 1);
                break;
            case 'U':
                // Weeks start on Sunday, and days before the first Sunday are week 0. If January 1
                // is a Monday, (0 + 7 - 1) / 7 is 0, and the first Sunday, with yday 6, gives 13 /
                // 7 = 1.
                append_num(out, (yday + 7 - wday) / 7, 2);
                break;
            case 'w':
                append_num(out, wday, 1);
                break;
            case 'W':
                // The same count with weeks that start on Monday: (wday + 6) % 7 renumbers the
                // days so that Monday is 0 and Sunday 6.
                append_num(out, (yday + 7 - (wday + 6) % 7) / 7, 2);
                break;
            case 'y':
                append_num(out, dt.year % 100, 2);
                break;
            case 'Y':
                append_num(out, dt.year, 4);
                break;
            case 'z':
                if (zone) out += offset_text(zone->offset, false);
                break;
            case 'Z':
                if (zone) out += zone_name;
                break;
            case '%':
                out.push_back('%');
                break;
            default:
                return false;
        }
        return true;
    }
};

// ---- module patterns ----

const Regex& macro_component() {
    static const Regex re = Regex::compile(R"(\{%([YymdHMS])\})");
    return re;
}

const Regex& iso8601_fraction_regex() {
    static const Regex re = Regex::compile(R"(\.(\d+))");
    return re;
}

const Regex& iso8601_offset_regex() {
    // Needs a sign and four digits at the very end, so neither "+02:00" nor the "-01" that ends a
    // plain date matches.
    static const Regex re = Regex::compile(R"(([+-])(\d{2})(\d{2})$)");
    return re;
}

// ---- reading by layout ----

// The regular expression for one reading code (one capturing group), or
// null for a code the reader does not know.
const char* code_pattern(char c) {
    // Inner groups have to be non-capturing: parse_layout pairs group g + 1 with codes[g], and one
    // extra group would shift the fields after it. The longer alternatives stand first, so that
    // "12" is tried before "1".
    switch (c) {
        case 'Y':
            return "([0-9]{4})";
        case 'y':
        case 'C':
            return "([0-9]{2})";
        case 'm':
            return "(1[0-2]|0[1-9]|[1-9])";
        case 'd':
        case 'e':
            // The last alternative takes the blank that "%e" writes before a one-digit day, as in
            // " 5".
            return "(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9])";
        case 'H':
            return "(2[0-3]|[01][0-9]|[0-9])";
        case 'I':
            return "(1[0-2]|0[1-9]|[1-9])";
        case 'M':
        case 'S':
            return "([0-5][0-9]|[0-9])";
        case 'j':
            // 366 is accepted for any year here; parse_layout compares it with the length of the
            // actual year.
            return "(36[0-6]|3[0-5][0-9]|[12][0-9][0-9]|0[1-9][0-9]|00[1-9]|[1-9][0-9]|0[1-9]|[1-9])";
        case 'f':
            return "([0-9]{1,6})";
        case 'p':
            return "((?i:am|pm))";
        case 'a':
        case 'A':
            return "((?i:monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun))";
        case 'b':
        case 'B':
        case 'h':
            return "((?i:january|february|march|april|may|june|july|august|september|october|november|december|"
                   "jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec))";
        case 'w':
            return "([0-6])";
        case 'u':
            return "([1-7])";
        case 'z':
            // Takes "+0200", "+02:00", "+020030", "+02:00:30" and "Z". Minutes are required, and
            // colons stand between all parts or none. Hours up to 99 pass here and are limited in
            // read_offset.
            return "([+-][0-9]{2}(?::[0-5][0-9](?::[0-5][0-9])?|[0-5][0-9](?:[0-5][0-9])?)|Z)";
        default:
            return nullptr;
    }
}

// The C-locale layouts of the composite codes.
const char* composite_layout(char c) {
    switch (c) {
        case 'c':
            return "%a %b %e %H:%M:%S %Y";
        case 'D':
        case 'x':
            return "%m/%d/%y";
        case 'F':
            return "%Y-%m-%d";
        case 'r':
            return "%I:%M:%S %p";
        case 'R':
            return "%H:%M";
        case 'T':
        case 'X':
            return "%H:%M:%S";
        default:
            return nullptr;
    }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct LayoutRegex {
    std::string pattern;
    std::string codes;  // the code of each capturing group, in order
};

// Appends to out, so that a composite code can add its parts in place. `whole` stays the caller's
// layout throughout and serves the message about a stray "%".
void build_layout(std::string_view layout, std::string_view whole, LayoutRegex& out) {
    for (std::size_t i = 0; i < layout.size(); ++i) {
        char c = layout[i];
        if (c == '%') {
            if (++i >= layout.size()) stray_percent(whole);
            char k = layout[i];
            if (k == '%') {
                out.pattern += "%";
            } else if (k == 'n' || k == 't') {
                // Adjoining blanks share one "\s+". Without the test, "%n" followed by a space
                // would demand at least two blank characters in the text.
                if (!out.pattern.ends_with("\\s+")) out.pattern += "\\s+";
            } else if (const char* sub = composite_layout(k)) {
                build_layout(sub, whole, out);
            } else if (const char* p = code_pattern(k)) {
                out.pattern += p;
                out.codes.push_back(k);
            } else {
                bad_directive(layout, i);  // only the caller's layout can hold one
            }
        } else if (is_ascii_space(c)) {
            while (i + 1 < layout.size() && is_ascii_space(layout[i + 1])) ++i;
            if (!out.pattern.ends_with("\\s+")) out.pattern += "\\s+";
        } else {
            auto b = static_cast<unsigned char>(c);
            // Escaping makes punctuation such as "." stand for itself. Letters and digits must
            // stay bare, since a backslash can give them a meaning, as in "\d"; bytes from 0x80
            // stay bare to keep multi-byte characters whole.
            if (b < 0x80 && !std::isalnum(b)) out.pattern.push_back('\\');
            out.pattern.push_back(c);
        }
    }
}

// Does no checking: the patterns have already limited the input to digits, six at most, so the int
// cannot overflow.
int read_digits(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Gives a 0-based index: "SEP" and "september" both give 8, to which parse_layout adds 1 for the
// month.
int name_index(std::string_view text, const std::array<const char*, 12>& full, std::size_t count) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        for (const char* p = full[i]; *p; ++p) name.push_back(static_cast<char>(std::tolower(*p)));
        if (lower == name || lower == name.substr(0, 3)) return static_cast<int>(i);
    }
    // The caseless match also takes a few non-ASCII letters ("\u017F" for "s").
    throw ValueError("unknown name " + quoted_text(text));
}

std::int64_t read_offset(std::string_view z) {
    if (z == "Z") return 0;
    std::string digits;
    for (char c : z.substr(1))
        if (c != ':') digits.push_back(c);
    std::int64_t h = read_digits(digits.substr(0, 2));
    std::int64_t m = read_digits(digits.substr(2, 2));
    std::int64_t s = digits.size() > 4 ? read_digits(digits.substr(4, 2)) : 0;
    // Needed because the pattern lets any two digits through as hours.
    if (h >= 24) throw ValueError("UTC offset must be below 24 hours: " + quoted_text(z));
    // The sign is applied to the sum, so minutes and seconds count in the same direction as the
    // hours: "-03:30" gives -12600.
    std::int64_t total = h * 3600 + m * 60 + s;
    return z[0] == '-' ? -total : total;
}

DateTime parse_layout(std::string_view timestr, std::string_view pattern) {
    LayoutRegex lr;
    build_layout(pattern, pattern, lr);
    Regex re = Regex::compile(lr.pattern);
    auto m = re.fullmatch(timestr);
    if (!m) {
        // Tells two failures apart. If the layout fits the start of the text, the rest is named:
        // "2024-05-01x" with "%Y-%m-%d" reports that "x" remains. Otherwise the text does not fit
        // the layout at all.
        auto prefix = re.match(timestr);
        if (prefix && prefix->end() < timestr.size())
            throw ValueError("unconverted data remains: " + std::string(timestr.substr(prefix->end())));
        throw ValueError("time data " + quoted_text(timestr) + " does not match format " + quoted_text(pattern));
    }

    // Fields that the layout does not mention keep these values, so "10:30" read with "%H:%M" is
    // 1900-01-01 10:30:00.
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
    // Collected first and combined after the loop, because their meaning depends on each other and
    // the codes can stand in any order. When a code is repeated, the last one counts.
    std::optional<int> full_year, two_digit_year, century, hour12, yday;
    bool pm = false;
    std::optional<std::int64_t> offset;
    for (std::size_t g = 0; g < lr.codes.size(); ++g) {
        std::string_view v = m->group(g + 1);
        switch (lr.codes[g]) {
            case 'Y':
                full_year = read_digits(v);
                break;
            case 'y':
                two_digit_year = read_digits(v);
                break;
            case 'C':
                century = read_digits(v);
                break;
            case 'm':
                month = read_digits(v);
                break;
            case 'd':
            case 'e':
                day = read_digits(v.front() == ' ' ? v.substr(1) : v);
                break;
            case 'H':
                hour = read_digits(v);
                break;
            case 'I':
                hour12 = read_digits(v);
                break;
            case 'M':
                minute = read_digits(v);
                break;
            case 'S':
                second = read_digits(v);
                break;
            case 'j':
                yday = read_digits(v);
                break;
            case 'f': {
                std::string six(v);
                // The digits are a decimal fraction and are filled up on the right: "5" becomes
                // "500000", half a second.
                six.resize(6, '0');
                micro = read_digits(six);
                break;
            }
            case 'p':
                pm = v.front() == 'p' || v.front() == 'P';
                break;
            case 'b':
            case 'B':
            case 'h':
                month = name_index(v, MONTH_FULL, 12) + 1;
                break;
            case 'z':
                offset = read_offset(v);
                break;
            default:
                break;  // weekdays are read, not checked
        }
    }
    // "%Y" outranks the other year codes. "%y" alone puts 68 in 2068 and 69 in 1969; with a "%C"
    // of 19, "05" is 1905. "%C" alone gives the first year of its hundred, so 20 is 2000.
    if (full_year)
        year = *full_year;
    else if (two_digit_year)
        year = century ? *century * 100 + *two_digit_year : (*two_digit_year < 69 ? 2000 : 1900) + *two_digit_year;
    else if (century)
        year = *century * 100;
    // "%Y" accepts "0000" and "%C" accepts "00", but the calendar used here starts at year 1.
    if (year < 1) throw ValueError("year " + std::to_string(year) + " is out of range");
    // 12 AM becomes 0 and 12 PM stays 12; without "%p" the hour counts as AM. "%I" replaces an
    // hour from "%H", whichever comes first in the layout.
    if (hour12) hour = *hour12 % 12 + (pm ? 12 : 0);
    // A day of the year replaces month and day, and needs the final year for the leap day. Day 60
    // leaves 29 after January: February 29 in 2024, but March 1 in 2023. The length test also
    // keeps month from passing 12 in the loop.
    if (yday) {
        int length = is_leap(year) ? 366 : 365;
        if (*yday > length)
            throw ValueError("day of year " + std::to_string(*yday) + " is out of range for " + std::to_string(year));
        month = 1;
        int left = *yday;
        while (left > days_in_month(year, month)) left -= days_in_month(year, month++);
        day = left;
    }
    // The patterns accept 31 for any month, so the real length is tested here, once year and month
    // are settled.
    if (day > days_in_month(year, month)) throw ValueError("day is out of range for month");

    DateTime dt{year, month, day, hour, minute, second, micro, std::nullopt};
    if (offset) dt.tz = TimeZone::fixed(*offset);
    return dt;
}

// ---- reading ISO 8601 ----

DateTime parse_iso_grammar(std::string_view s, std::string_view original) {
    std::size_t i = 0;
    // Once false it stays false, and the readers below then consume nothing. A run of fields can
    // therefore be read without a test after each and checked once at its end.
    bool ok = true;
    auto digits = [&](std::size_t n) {
        int v = 0;
        if (!ok || i + n > s.size()) {
            ok = false;
            return 0;
        }
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    };
    // For optional parts: a missing character is no error by itself. expect() makes it one.
    auto literal = [&](char c) {
        if (ok && i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    auto expect = [&](char c) {
        if (!literal(c)) ok = false;
    };
    auto invalid = [&]() { return ValueError("Invalid isoformat string: " + quoted_text(original)); };

    DateTime dt;
    dt.year = digits(4);
    expect('-');
    dt.month = digits(2);
    expect('-');
    dt.day = digits(2);
    if (!ok) throw invalid();
    if (i < s.size()) {
        if (!literal('T') && !literal(' ')) throw invalid();
        dt.hour = digits(2);
        expect(':');
        dt.minute = digits(2);
        if (literal(':')) {
            dt.second = digits(2);
            // Takes exactly six digits; normalize_iso8601_fraction has already brought the
            // fraction to that length.
            if (literal('.')) dt.microsecond = digits(6);
        }
        if (ok && i < s.size()) {
            char sign = s[i++];
            if (sign != '+' && sign != '-') throw invalid();
            int oh = digits(2);
            expect(':');
            int om = digits(2);
            // The offset has to be the last thing in the text.
            if (!ok || i != s.size()) throw invalid();
            if (oh >= 24 || om >= 60) throw ValueError("UTC offset out of range in " + quoted_text(original));
            std::int64_t offset = oh * 3600 + om * 60;
            dt.tz = TimeZone::fixed(sign == '-' ? -offset : offset);
        }
        if (!ok || i != s.size()) throw invalid();
    }
    // No upper limit for the year and no test for negative fields is needed, as digits(4) gives at
    // most 9999 and no reader accepts a sign inside a number.
    if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        throw ValueError("date or time out of range in " + quoted_text(original));
    return dt;
}

// Microseconds since 1970-01-01 00:00:00 UTC of an aware value, or of the
// wall clock of a naive one.
std::int64_t instant_micros(const DateTime& dt) {
    std::int64_t wall = wall_seconds(dt);
    // A naive value is taken with offset 0. The result can therefore be compared with that of
    // another naive value, but not with an aware one; timestrdiff refuses such a mix.
    std::int64_t offset = dt.tz ? dt.tz->at_wall_clock(wall).offset : 0;
    return (wall - offset) * MICROS_PER_SECOND + dt.microsecond;
}

}  // namespace

// ---- IANA zones ----

namespace {

// A rule of a POSIX TZ text, the form a zone file's footer gives the rules
// after its last listed change: "Jn" (day 1-365, February 29 never
// counted), "n" (day 0-365) or "Mm.w.d" (weekday d of week w of month m),
// with the wall-clock time of the change.
struct PosixRule {
    // 'M' for month, week and weekday, 'J' for the count without February 29, 'N' for the plain
    // day number. rule_day uses just the fields of its kind.
    char kind = 'M';
    int month = 0, week = 0, wday = 0, day = 0;
    // 02:00, which holds when the rule names no time.
    std::int64_t time = 7200;
};

struct PosixTz {
    std::string std_abbrev, dst_abbrev;
    std::int64_t std_offset = 0, dst_offset = 0;  // east of UTC
    bool has_dst = false;
    PosixRule start, end;
};

// A cursor over the TZ text. A reader that fails gives nullopt and can leave the cursor in the
// middle of its item, so the caller has to give up on the whole text, as parse_posix_tz does.
class PosixReader {
public:
    explicit PosixReader(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

    // A bare name is made of letters alone and so ends by itself at the offset, as in "CET-1". A
    // name with digits or signs needs angle brackets, as in "<+03>-3". Both need at least three
    // characters.
    std::optional<std::string> name() {
        std::string out;
        if (take('<')) {
            while (i_ < s_.size() && s_[i_] != '>') {
                char c = s_[i_++];
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return std::nullopt;
                out.push_back(c);
            }
            if (!take('>')) return std::nullopt;
        } else {
            while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) out.push_back(s_[i_++]);
        }
        if (out.size() < 3) return std::nullopt;
        return out;
    }

    std::optional<int> number(int max_digits, int max) {
        if (!digit()) return std::nullopt;
        int v = 0;
        // Stops after max_digits and leaves a further digit unread, on which the caller's next
        // step then fails. The limit also keeps v small.
        for (int n = 0; n < max_digits && digit(); ++n) v = v * 10 + (s_[i_++] - '0');
        if (v > max) return std::nullopt;
        return v;
    }

    // [+-]h[h[h]][:mm[:ss]], hours up to max_hours.
    std::optional<std::int64_t> time(int max_hours) {
        bool negative = take('-');
        if (!negative) take('+');
        auto h = number(3, max_hours);
        if (!h) return std::nullopt;
        std::int64_t t = *h * 3600;
        if (take(':')) {
            auto m = number(2, 59);
            if (!m) return std::nullopt;
            t += *m * 60;
            if (take(':')) {
                auto sec = number(2, 59);
                if (!sec) return std::nullopt;
                t += *sec;
            }
        }
        // The sign covers the whole time: "-1:30" is -5400 seconds.
        return negative ? -t : t;
    }

    std::optional<PosixRule> rule() {
        PosixRule r;
        if (take('J')) {
            auto d = number(3, 365);
            if (!d || *d < 1) return std::nullopt;
            r.kind = 'J';
            r.day = *d;
        } else if (take('M')) {
            auto m = number(2, 12);
            if (!m || *m < 1 || !take('.')) return std::nullopt;
            auto w = number(1, 5);
            if (!w || *w < 1 || !take('.')) return std::nullopt;
            auto d = number(1, 6);
            if (!d) return std::nullopt;
            r.month = *m;
            r.week = *w;
            r.wday = *d;
        } else {
            auto d = number(3, 365);
            if (!d) return std::nullopt;
            r.kind = 'N';
            r.day = *d;
        }
        if (take('/')) {
            // Up to 167 hours either way, so a change can fall several days before or after the
            // day that the rule names.
            auto t = time(167);
            if (!t) return std::nullopt;
            r.time = *t;
        }
        return r;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a start
// at the default time of 02:00 and an end at 03:00. Anything malformed or left over gives nullopt
// for the whole text.
std::optional<PosixTz> parse_posix_tz(std::string_view s) {
    PosixReader r(s);
    PosixTz tz;
    auto std_name = r.name();
    if (!std_name) return std::nullopt;
    auto std_off = r.time(24);
    if (!std_off) return std::nullopt;
    tz.std_abbrev = *std_name;
    tz.std_offset = -*std_off;  // POSIX counts west of UTC
    if (r.done()) return tz;
    auto dst_name = r.name();
    if (!dst_name) return std::nullopt;
    tz.dst_abbrev = *dst_name;
    // Without an offset of its own, daylight time is one hour ahead of standard time.
    tz.dst_offset = tz.std_offset + 3600;
    if (!r.peek(',')) {
        auto dst_off = r.time(24);
        if (!dst_off) return std::nullopt;
        tz.dst_offset = -*dst_off;
    }
    // A zone file's footer always names its rules.
    if (!r.take(',')) return std::nullopt;
    auto start = r.rule();
    if (!start || !r.take(',')) return std::nullopt;
    auto end = r.rule();
    if (!end || !r.done()) return std::nullopt;
    tz.has_dst = true;
    tz.start = *start;
    tz.end = *end;
    return tz;
}

// Days since 1970-01-01 of the day a rule names in year y.
std::int64_t rule_day(const PosixRule& r, int y) {
    std::int64_t jan1 = days_from_civil(y, 1, 1);
    // J60 is March 1 in every year, so from there on a leap year needs one more day.
    if (r.kind == 'J') return jan1 + r.day - 1 + (is_leap(y) && r.day >= 60 ? 1 : 0);
    // Counts from 0 and includes February 29: day 59 is February 29 in a leap year and March 1
    // otherwise.
    if (r.kind == 'N') return jan1 + r.day;
    std::int64_t first = days_from_civil(y, r.month, 1);
    int first_wday = static_cast<int>(date::weekday{date::sys_days{date::days{first}}}.c_encoding());
    // The first such weekday of the month, then whole weeks. For M10.5.0 in 2024, October 1 is a
    // Tuesday (2), so the first Sunday is October 6; four weeks on is November 3, which the loop
    // takes back to October 27.
    std::int64_t d = first + (r.wday - first_wday + 7) % 7 + (r.week - 1) * 7;
    while (d - first >= days_in_month(y, r.month)) d -= 7;  // week 5: the last one
    return d;
}

ZoneState posix_at(const PosixTz& tz, std::int64_t t) {
    if (!tz.has_dst) return {tz.std_offset, tz.std_abbrev};
    // The year is taken by standard time and can be off by one near New Year. The loop below
    // covers neighbouring years, so this does no harm, and a change from the year before is at
    // hand when t lies early in the year.
    int y = static_cast<int>(civil_from_days(floor_div(t + tz.std_offset, SECONDS_PER_DAY)).year);
    // The changes of the years around t, in order; at the same instant an
    // end sorts before a start (all-year daylight saving time).
    struct Change {
        std::int64_t at;
        bool dst;
    };
    std::vector<Change> changes;
    for (int year = y - 2; year <= y + 1; ++year) {
        // Each time is read on the clock in force before the change: the end in daylight time, the
        // start in standard time. For the CET rules, an end at 03:00 less 7200 and a start at
        // 02:00 less 3600 both fall at 01:00 UTC.
        changes.push_back({rule_day(tz.end, year) * SECONDS_PER_DAY + tz.end.time - tz.dst_offset, false});
        changes.push_back({rule_day(tz.start, year) * SECONDS_PER_DAY + tz.start.time - tz.std_offset, true});
    }
    // The sort has to be stable: ends are pushed before starts, and at an equal instant the start
    // must come last so that daylight time stays on.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    bool dst = false;
    // The last change at or before t decides, so a change takes effect at its own instant.
    for (const Change& c : changes)
        if (c.at <= t) dst = c.dst;
    return dst ? ZoneState{tz.dst_offset, tz.dst_abbrev} : ZoneState{tz.std_offset, tz.std_abbrev};
}

// Big-endian reading of a zone file.
class TzifReader {
public:
    // unsigned_be and bytes advance without checking what is left; the caller has to ask has()
    // first, for one item or for a whole block.
    explicit TzifReader(std::string_view d) : d_(d) {}
    // Compared with the bytes left instead of adding n to pos_, a sum that could overflow for a
    // huge n.
    bool has(std::uint64_t n) const { return n <= d_.size() - pos_; }
    std::uint64_t unsigned_be(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = v << 8 | static_cast<unsigned char>(d_[pos_ + k]);
        pos_ += n;
        return v;
    }
    std::int64_t signed_be(std::size_t n) {
        std::uint64_t v = unsigned_be(n);
        // For n = 4, 0xFFFFFFFF has its top bit set and the upper 32 bits are filled with ones,
        // giving -1. With n = 8 there is nothing to fill, and a shift by 64 would be undefined.
        if (n < 8 && (v >> (8 * n - 1)) != 0) v |= ~std::uint64_t{0} << (8 * n);  // sign extension
        return static_cast<std::int64_t>(v);
    }
    std::string_view bytes(std::size_t n) {
        std::string_view out = d_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::size_t pos() const { return pos_; }

private:
    std::string_view d_;
    std::size_t pos_ = 0;
};

struct TzifCounts {
    std::uint64_t isut, isstd, leap, time, type, chars;
    // The bytes of one data block. With 2 changes, 2 types, 8 name characters and 4-byte times
    // this is 8 + 2 + 12 + 8 = 30. The counts come from 32-bit fields, so the 64-bit sum cannot
    // overflow.
    std::uint64_t block_size(std::uint64_t time_size) const {
        return time * time_size + time + type * 6 + chars + leap * (time_size + 4) + isstd + isut;
    }
};

std::optional<std::pair<char, TzifCounts>> tzif_header(TzifReader& r) {
    // The header is 44 bytes: 4 of magic, 1 of version, 15 that are skipped and six counts of 4
    // each. This one test covers the reads below.
    if (!r.has(44)) return std::nullopt;
    if (r.bytes(4) != "TZif") return std::nullopt;
    char version = r.bytes(1)[0];
    if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
    r.bytes(15);
    TzifCounts c{};
    // The order in which the counts stand in the header, which is not the order of the data they
    // describe.
    c.isut = r.unsigned_be(4);
    c.isstd = r.unsigned_be(4);
    c.leap = r.unsigned_be(4);
    c.time = r.unsigned_be(4);
    c.type = r.unsigned_be(4);
    c.chars = r.unsigned_be(4);
    return std::pair{version, c};
}

}  // namespace

namespace detail {

// A loaded zone, complete before it is shared and constant from then on. zone_from_tzif makes sure
// that times is strictly ascending, that type_of has one entry per change and that each entry is a
// valid index into a non-empty types. The look-ups below rely on this and check nothing.
struct ZoneData {
    struct Type {
        std::int64_t offset;
        std::string abbrev;
    };
    std::string key;
    std::vector<std::int64_t> times;  // the changes, ascending
    std::vector<std::uint8_t> type_of;
    std::vector<Type> types;
    std::optional<PosixTz> footer;  // the rules after the last change

    ZoneState at_instant(std::int64_t t) const {
        // From the last listed change on, the footer's rules decide. Without a footer the type of
        // that last change goes on, and a zone with no changes at all has its first type.
        if (times.empty() || t >= times.back()) {
            if (footer) return posix_at(*footer, t);
            if (times.empty()) return state(0);
        }
        // Before the first change the first type holds.
        if (t < times.front()) return state(0);
        // upper_bound finds the first change after t, and the one before it is in force. With
        // changes at 100 and 200, t = 100 gives position 1 and so change 0. The test above
        // excludes position 0, where the subtraction would wrap around.
        auto k = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin()) - 1;
        return state(type_of[k]);
    }

    ZoneState state(std::size_t type) const { return {types[type].offset, types[type].abbrev}; }

    static TimeZone make(std::shared_ptr<const ZoneData> zone) {
        TimeZone tz;
        tz.zone_ = std::move(zone);
        return tz;
    }
};

// Checks everything while reading: any inconsistency gives nullopt and no half-filled zone gets
// out, whereupon get_timezone goes on to its fallback.
std::optional<TimeZone> zone_from_tzif(std::string key, std::string_view data) {
    TzifReader r(data);
    auto header = tzif_header(r);
    if (!header) return std::nullopt;
    auto [version, c] = *header;
    std::uint64_t time_size = 4;
    if (version != '\0') {
        // Skip the 32-bit data for the 64-bit data after it.
        if (!r.has(c.block_size(4))) return std::nullopt;
        r.bytes(static_cast<std::size_t>(c.block_size(4)));
        // The 64-bit part brings a header of its own, whose counts replace the first ones. The
        // time size changes with it, as all sizes below depend on both.
        header = tzif_header(r);
        if (!header || header->first != version) return std::nullopt;
        c = header->second;
        time_size = 8;
    }
    // Leap-second data counts a different time scale: not taken.
    if (c.leap != 0 || c.type == 0 || c.type > 256 || c.chars == 0 || (c.isstd != 0 && c.isstd != c.type) ||
        (c.isut != 0 && c.isut != c.type) || c.time > data.size() || c.chars > data.size() ||
        !r.has(c.block_size(time_size)))
        return std::nullopt;

    // The size test above has shown the whole block to be present, so the reads up to the end of
    // the block need no test of their own.
    auto zone = std::make_shared<ZoneData>();
    zone->key = std::move(key);
    for (std::uint64_t k = 0; k < c.time; ++k) {
        std::int64_t t = r.signed_be(static_cast<std::size_t>(time_size));
        // The binary search in at_instant needs strictly ascending times, so an equal or falling
        // one rejects the file.
        if (!zone->times.empty() && t <= zone->times.back()) return std::nullopt;
        zone->times.push_back(t);
    }
    for (std::uint64_t k = 0; k < c.time; ++k) {
        auto type = r.unsigned_be(1);
        if (type >= c.type) return std::nullopt;
        // The index is below c.type, which is at most 256, so it fits in a byte.
        zone->type_of.push_back(static_cast<std::uint8_t>(type));
    }
    // Kept with the position of the name for now, because the name characters stand after all the
    // type records.
    std::vector<std::pair<std::int64_t, std::uint64_t>> types;
    for (std::uint64_t k = 0; k < c.type; ++k) {
        std::int64_t offset = r.signed_be(4);
        std::uint64_t isdst = r.unsigned_be(1);
        std::uint64_t abbrev = r.unsigned_be(1);
        // Offsets from -24:59:59 to +25:59:59 are accepted. The name position is tested here so
        // that the search below starts inside the characters.
        if (offset < -89999 || offset > 93599 || isdst > 1 || abbrev >= c.chars) return std::nullopt;
        types.emplace_back(offset, abbrev);
    }
    std::string_view chars = r.bytes(static_cast<std::size_t>(c.chars));
    for (auto [offset, index] : types) {
        // A name runs from its position to the next NUL and can be the tail of a longer one: in
        // "LMT\0CEST\0", position 5 gives "EST". A name without its NUL rejects the file.
        std::size_t end = chars.find('\0', static_cast<std::size_t>(index));
        if (end == std::string_view::npos) return std::nullopt;
        zone->types.push_back({offset, std::string(chars.substr(static_cast<std::size_t>(index), end - index))});
    }
    // The flags are not used, but have to be passed over so that the position is at the footer.
    r.bytes(static_cast<std::size_t>(c.isstd + c.isut));

    if (version != '\0') {
        // The footer: "\n" TZ text "\n".
        std::string_view rest = data.substr(r.pos());
        if (rest.empty() || rest[0] != '\n') return std::nullopt;
        std::size_t end = rest.find('\n', 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view text = rest.substr(1, end - 1);
        for (char ch : text)
            if (ch < 0x20 || ch > 0x7e) return std::nullopt;
        // An empty footer text is valid and leaves footer unset, so the last type goes on. A text
        // that cannot be parsed rejects the whole zone.
        if (!text.empty()) {
            zone->footer = parse_posix_tz(text);
            if (!zone->footer) return std::nullopt;
        }
    }
    return ZoneData::make(std::move(zone));
}

// The key is handed to the zone file reader, so nothing that could climb or restart a path gets
// through: "../x", "/x", "a//b" and "a/" are refused, "Europe/Berlin" passes.
bool is_zone_key(std::string_view key) {
    if (key.empty() || key.size() > 255) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = key.find('/', start);
        std::string_view part =
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char ch : part)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '+' && ch != '.')
                return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

TimeZone get_timezone(std::string_view tz_name, ZoneFileReader read) {
    // An unknown, malformed or unreadable zone raises no error but falls back to Etc/UTC, and to
    // the built-in UTC if that cannot be loaded either. A caller can tell by key(), which is then
    // "Etc/UTC" or empty.
    for (std::string_view key : {tz_name, std::string_view("Etc/UTC")}) {
        if (!is_zone_key(key)) continue;
        if (auto data = read(key))
            if (auto zone = zone_from_tzif(std::string(key), *data)) return *zone;
    }
    return TimeZone::utc();
}

}  // namespace detail

TimeZone get_timezone(std::string_view tz_name) { return detail::get_timezone(tz_name, &platform::read_zone_file); }

// ---- TimeZone ----

TimeZone TimeZone::fixed(std::int64_t offset_seconds) {
    if (offset_seconds <= -SECONDS_PER_DAY || offset_seconds >= SECONDS_PER_DAY)
        throw ValueError("UTC offset must lie strictly between -24 and +24 hours, not " +
                         std::to_string(offset_seconds) + " seconds");
    TimeZone tz;
    tz.offset_ = offset_seconds;
    return tz;
}

// Empty for a fixed offset, which has no zone data.
std::string TimeZone::key() const { return zone_ ? zone_->key : std::string(); }

// A loaded zone gives its key; a fixed offset gives "UTC" for 0 and, for example, "UTC+01:00" for
// 3600.
std::string TimeZone::name() const {
    if (zone_) return zone_->key;
    if (offset_ == 0) return "UTC";
    return "UTC" + offset_text(offset_, true);
}

namespace {

// Instants and readings far outside the years 1-9999 are refused before any
// arithmetic on them can overflow.
void check_zone_time(std::int64_t seconds) {
    // The same two-day margin as in split_epoch, wide enough for readings whose offset carries
    // them past either end of the range.
    if (seconds < MIN_EPOCH - 2 * SECONDS_PER_DAY || seconds > MAX_EPOCH + 2 * SECONDS_PER_DAY) out_of_range();
}

}  // namespace

ZoneState TimeZone::at_instant(std::int64_t epoch_seconds) const {
    check_zone_time(epoch_seconds);
    if (zone_) return zone_->at_instant(epoch_seconds);
    return {offset_, name()};
}

ZoneState TimeZone::at_wall_clock(std::int64_t local_seconds) const {
    check_zone_time(local_seconds);
    if (!zone_) return {offset_, name()};
    const detail::ZoneData& z = *zone_;
    // Asks the zone data directly instead of TimeZone::at_instant, whose range check could refuse
    // the instants around the reading that resolve_wall looks at.
    Resolved r = resolve_wall(local_seconds, [&z](std::int64_t t) { return t + z.at_instant(t).offset; });
    // Asked at the witness, not at the resolved instant. Let the offset rise from 3600 to 7200 at
    // 100000: the skipped reading 105000 resolves to 101400, where 7200 already holds, while the
    // witness 97800 gives the 3600 that was used. Callers subtract this offset from the reading
    // and need that one.
    return z.at_instant(r.witness);
}

// Zones are equal by key, without a look at their data. A fixed offset never equals a loaded zone,
// so the built-in UTC and a loaded "Etc/UTC" differ.
bool operator==(const TimeZone& a, const TimeZone& b) {
    if (a.is_fixed() != b.is_fixed()) return false;
    if (a.is_fixed()) return a.offset_ == b.offset_;
    return a.zone_->key == b.zone_->key;
}

// ---- DateTime ----

DateTime add_days(const DateTime& dt, int days) {
    check_fields(dt);
    std::int64_t d = days_from_civil(dt.year, dt.month, dt.day) + days;
    Civil c = civil_from_days(d);
    if (c.year < 1 || c.year > 9999) throw OverflowError("date value out of range");
    // Only the date moves: time of day and zone are copied. Across a change of offset, one day is
    // therefore not always 24 hours.
    DateTime out = dt;
    out.year = static_cast<int>(c.year);
    out.month = c.month;
    out.day = c.day;
    return out;
}

std::string format(const DateTime& dt, std::string_view layout) {
    check_fields(dt);
    std::int64_t days = days_from_civil(dt.year, dt.month, dt.day);
    Formatter f{dt,
                static_cast<int>(date::weekday{date::sys_days{date::days{days}}}.c_encoding()),
                static_cast<int>(days - days_from_civil(dt.year, 1, 1)),
                days,
                std::nullopt,
                {}};
    if (dt.tz) {
        // Taken at the wall-clock reading, so "%z" and "%Z" follow daylight time. "%Z" writes the
        // abbreviation in force for a loaded zone, and the name, such as "UTC+01:00", for a fixed
        // offset.
        f.zone = dt.tz->at_wall_clock(wall_seconds(dt));
        f.zone_name = dt.tz->is_fixed() ? dt.tz->name() : f.zone->abbrev;
    }
    std::string out;
    f.put(out, layout);
    return out;
}

// ---- clock ----

std::int64_t now() {
    double t = read_clock();
    // Tested before the cast, because converting a double beyond the integer's range is undefined.
    if (!std::isfinite(t) || !double_fits_int64(t)) out_of_range();
    // Cuts toward zero, unlike split_epoch: -0.5 gives 0 here and second -1 there.
    return static_cast<std::int64_t>(std::trunc(t));
}

double now_float() { return read_clock(); }

DateTime now_datetime() {
    Split s = split_epoch(read_clock(), true);
    return local_datetime(s.seconds, s.microsecond);
}

DateTime now_utc() {
    Split s = split_epoch(read_clock(), true);
    return from_wall_seconds(s.seconds, s.microsecond);
}

std::string now_iso() { return format(now_datetime(), "%Y-%m-%d %H:%M:%S"); }

NowValue now(std::optional<std::string_view> as_type) {
    // An empty optional equals none of these names, so no argument leads to the whole seconds at
    // the end. So does a name not listed here, without an error.
    if (as_type == "datetime") return now_datetime();
    if (as_type == "utc") return now_utc();
    if (as_type == "iso") return now_iso();
    if (as_type == "float") return now_float();
    return now();
}

// ---- macros and local texts ----

std::string macro2timestr(std::string_view s, std::string_view format) {
    std::string_view layout = format.empty() ? std::string_view("%Y-%m-%d") : format;
    // The clock is read once, so that all placeholders of a text describe the same moment, even if
    // midnight passes meanwhile.
    DateTime base = now_datetime();
    // The namespace has to be named, because the parameter `format` hides the function.
    std::string today = time::format(base, layout);
    std::string yesterday = time::format(add_days(base, -1), layout);

    std::string text(s);
    text = utf8::replace_all(text, "{today}", today);
    text = utf8::replace_all(text, "{yesterday}", yesterday);

    std::string out;
    std::size_t pos = 0;
    // Copies the text between the matches and writes one component for each: in May 2024,
    // "log-{%Y}{%m}.txt" becomes "log-202405.txt". The scan runs over the text after the two
    // replacements above.
    for (const RegexMatch& m : macro_component().find_all(text)) {
        out.append(text, pos, m.start() - pos);
        out += time::format(base, std::string("%") + std::string(m.group(1)));
        pos = m.end();
    }
    out.append(text, pos);
    return out;
}

std::string epoch2iso(double timestamp) {
    // NaN gives the empty text, but an infinite or far too large value goes on to split_epoch and
    // throws OverflowError.
    if (std::isnan(timestamp)) return "";
    Split s = split_epoch(timestamp, false);
    return format(local_datetime(s.seconds, 0), "%Y-%m-%d %H:%M:%S");
}

std::string epoch2iso(std::string_view timestamp) {
    double t;
    // Only a text that is no number gives the empty result; the conversion stays outside the try
    // block, so its range errors still reach the caller.
    try {
        t = read_float(timestamp);
    } catch (const ValueError&) {
        return "";
    }
    return epoch2iso(t);
}

std::string epoch2iso(const char* timestamp) { return timestamp ? epoch2iso(std::string_view(timestamp)) : ""; }

std::string epoch2iso(const Value& timestamp) {
    if (timestamp.is_bool()) return epoch2iso(timestamp.as_bool() ? 1.0 : 0.0);
    if (timestamp.is_int()) return epoch2iso(static_cast<double>(timestamp.as_int()));
    if (timestamp.is_float()) return epoch2iso(timestamp.as_float());
    if (timestamp.is_text()) return epoch2iso(std::string_view(timestamp.as_text()));
    // A value of any other kind gives the empty text instead of an error.
    return "";
}

std::string get_weekday(double epoch) {
    static constexpr std::array<const char*, 7> names = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    Split s = split_epoch(epoch, false);
    // The weekday is that of the local date, so near midnight it can differ from the weekday in
    // UTC.
    DateTime dt = local_datetime(s.seconds, 0);
    auto wd = date::weekday{date::sys_days{date::days{days_from_civil(dt.year, dt.month, dt.day)}}};
    return names[wd.c_encoding()];
}

std::string utc_offset() {
    Split s = split_epoch(read_clock(), false);
    // The offset in force at this moment, so the result changes with daylight time.
    std::int64_t offset = local_time_or_throw(s.seconds).utc_offset;
    // Hours and minutes only, as "%z" of the C library writes them.
    std::int64_t a = offset < 0 ? -offset : offset;
    // An offset of -12630 seconds gives "-0330"; offset_text would append the seconds.
    std::string out(1, offset < 0 ? '-' : '+');
    append_num(out, a / 3600, 2);
    append_num(out, a % 3600 / 60, 2);
    return out;
}

// ---- reading time texts ----

namespace detail {

std::string normalize_iso8601_fraction(std::string_view timestr) {
    auto m = iso8601_fraction_regex().search(timestr);
    if (!m) return std::string(timestr);
    // Cut to six digits, not rounded, and filled up with zeros if shorter: ".123456789" becomes
    // ".123456" and ".5" becomes ".500000". What follows the digits, such as an offset, is kept.
    std::string digits = utf8::substr(m->group(1), 0, 6);
    for (std::size_t n = utf8::length(digits); n < 6; ++n) digits.push_back('0');
    std::string out(timestr.substr(0, m->start(1)));
    out += digits;
    out += timestr.substr(m->end(1));
    return out;
}

std::string normalize_iso8601_offset(std::string_view timestr) {
    auto m = iso8601_offset_regex().search(timestr);
    if (!m) return std::string(timestr);
    // Group 2 is the hours, so the colon goes in right after them: "+0200" becomes "+02:00", the
    // one form that parse_iso_grammar reads.
    std::string out(timestr.substr(0, m->end(2)));
    out += ':';
    out += timestr.substr(m->end(2));
    return out;
}

DateTime parse(std::string_view timestr, std::string_view pattern, const std::optional<TimeZone>& tzinfo) {
    if (pattern != ISO8601) {
        DateTime dt = parse_layout(timestr, pattern);
        // With a layout, tzinfo replaces even an offset read by "%z"; the fields are kept and not
        // converted. The ISO branch below does it the other way round.
        if (tzinfo) dt.tz = tzinfo;
        return dt;
    }
    std::string text = utf8::strip(timestr);
    // The grammar knows numeric offsets alone, so a final "Z" is rewritten as one.
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    text = normalize_iso8601_offset(normalize_iso8601_fraction(text));
    // Parses the normalised text, but hands over the original one so that messages quote what the
    // caller passed.
    DateTime dt = parse_iso_grammar(text, timestr);
    // Only fills a gap: an offset in the text outranks tzinfo.
    if (!dt.tz && tzinfo) dt.tz = tzinfo;
    return dt;
}

double to_epoch(const DateTime& dt) {
    check_fields(dt);
    std::int64_t wall = wall_seconds(dt);
    // A naive value is read as the platform's local time, whereas instant_micros takes it without
    // any zone.
    std::int64_t seconds = dt.tz ? wall - dt.tz->at_wall_clock(wall).offset : local_instant(wall);
    return static_cast<double>(seconds) + dt.microsecond / 1e6;
}

// An empty function brings back the system clock.
void set_clock_for_testing(std::function<double()> clock) { test_clock() = std::move(clock); }

}  // namespace detail

DateTime timestr2datetime(std::string_view timestr, const ParseOptions& options) {
    return detail::parse(timestr, options.pattern, options.tzinfo);
}

double timestr2epoch(std::string_view timestr, const ParseOptions& options) {
    return detail::to_epoch(detail::parse(timestr, options.pattern, options.tzinfo));
}

double timestrdiff(std::string_view timestr1, std::string_view timestr2, const DiffOptions& options) {
    // No tzinfo is passed on, so whether a value is aware depends on its text and pattern alone.
    DateTime a = timestr2datetime(timestr1, {.pattern = options.pattern1});
    DateTime b = timestr2datetime(timestr2, {.pattern = options.pattern2});
    if (a.aware() != b.aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
    // Subtracted as integers, since epoch seconds held as doubles would lose digits. For two naive
    // values this is the difference of the clock readings, without regard to changes of offset
    // between them.
    std::int64_t diff = instant_micros(a) - instant_micros(b);
    // The sign is dropped, so the order of the two texts does not matter.
    if (diff < 0) diff = -diff;
    // Whole seconds and the rest are converted separately: 1500000 microseconds give 1 + 0.5.
    return static_cast<double>(diff / MICROS_PER_SECOND) +
           static_cast<double>(diff % MICROS_PER_SECOND) / static_cast<double>(MICROS_PER_SECOND);
}

void init() {}

}  // namespace lib::time
