// The clock, time macros, local-time texts, time zones and the reading of
// time texts.
//
// Date-time values are DateTime: calendar and wall-clock fields with
// microseconds and an optional zone. Without a zone ("naive") the value is a
// plain wall-clock reading; each operation says whether it is local time or
// UTC. With a zone ("aware") it names one instant.
//
// Local time is the time zone the process runs in: on POSIX systems TZ
// (honoured on every call, also when changed at run time), else the system's
// zone; on Windows the C runtime's, which refuses times before 1970
// (OSError). IANA zones are the compiled zone files of the system's zone
// database (Debian's tzdata), read by get_timezone() only; nothing is read at
// start-up. A Windows build has no zone database: every zone is fixed UTC.
//
// The clock is the system clock. Tests replace it with
// detail::set_clock_for_testing(); production code never does.
//
// Layouts for formatting and reading are our own code, the same on every
// platform; the codes are listed at format() and timestr2datetime(). An
// unknown code raises ValueError.
//
// Note: this namespace hides ::time for unqualified calls inside lib.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/value.h"

namespace lib::time {

inline constexpr const char* VERSION = "2026082901";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// The offset from UTC of a zone and its abbreviation at one moment.
struct ZoneState {
    std::int64_t offset;  // seconds east of UTC
    std::string abbrev;   // "CEST", "+0530", "UTC+02:00"
};

namespace detail {
struct ZoneData;  // the rules of one IANA zone
}

// A time zone value: a zone of the IANA database, known by its key, whose
// offset follows the database's rules for each instant, or a fixed offset
// from UTC. A default-constructed TimeZone is the fixed UTC zone.
class TimeZone {
public:
    TimeZone() = default;
    // The fixed UTC zone (offset 0).
    static TimeZone utc() { return TimeZone(); }
    // A fixed offset in seconds east of UTC; raises ValueError unless it lies
    // strictly between -24 and +24 hours.
    static TimeZone fixed(std::int64_t offset_seconds);

    bool is_fixed() const { return !zone_; }
    // The IANA key ("Etc/UTC"); "" for a fixed offset.
    std::string key() const;
    // The key of an IANA zone; "UTC" or "UTC+02:00" for a fixed offset.
    std::string name() const;

    // Offset and abbreviation at an instant (epoch seconds).
    ZoneState at_instant(std::int64_t epoch_seconds) const;
    // The same at a wall-clock reading of this zone (seconds since
    // 1970-01-01 00:00:00 of that wall clock): a reading that a change of
    // offset repeats takes the earlier instant, one that it skips is read
    // with the offset before the change.
    ZoneState at_wall_clock(std::int64_t local_seconds) const;

    // Two IANA zones are equal by key, two fixed zones by offset.
    friend bool operator==(const TimeZone& a, const TimeZone& b);

private:
    friend struct detail::ZoneData;
    std::shared_ptr<const detail::ZoneData> zone_;
    std::int64_t offset_ = 0;
};

// A date-time value. The fields are those of a valid date and time; year
// 1-9999, microsecond 0-999999. Equality is field by field, zone included
// (a naive value never equals an aware one).
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<TimeZone> tz;  // none: a naive wall-clock reading

    bool aware() const { return tz.has_value(); }
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The value `days` days later (earlier for a negative count): the calendar
// date moves, the wall-clock time and zone stay. Raises OverflowError
// outside the years 1-9999.
DateTime add_days(const DateTime& dt, int days);

// Formats a value by a strftime layout. Codes (C locale): %a %A %b %B %c %C
// %d %D %e %f (microseconds, six digits) %F %g %G %h %H %I %j %m %M %n %p %r
// %R %S %t %T %u %U %V %w %W %x %X %y %Y (always four digits) %z %Z %%.
// %z is "+HHMM" ("+HHMMSS" when the offset has seconds) and %Z the zone's
// abbreviation ("UTC", "UTC+02:00" for a fixed offset); both are empty for a
// naive value. Any other code, flags such as "%-d" and a lone "%" at the end
// raise ValueError.
std::string format(const DateTime& dt, std::string_view layout);

// The current time in the form `as_type` names (compared exactly):
//   "datetime" naive local wall-clock time with microseconds  (DateTime)
//   "utc"      naive UTC time with microseconds                (DateTime)
//   "iso"      local time as "%Y-%m-%d %H:%M:%S"               (std::string)
//   "float"    epoch seconds with sub-second resolution        (double)
//   anything else and none: whole epoch seconds, the fraction cut off
//                                                              (std::int64_t)
// The clock is read once per call.
using NowValue = std::variant<std::int64_t, double, std::string, DateTime>;
NowValue now(std::optional<std::string_view> as_type);
// The default form: whole epoch seconds of the current time.
std::int64_t now();
// The typed forms of now(as_type).
DateTime now_datetime();
DateTime now_utc();
std::string now_iso();
double now_float();

// Expands time macros in `s` from one clock reading of local time:
// "{today}" in the date layout `format` ("" for "%Y-%m-%d"), "{yesterday}"
// the day before in that layout, then "{%Y}" "{%y}" "{%m}" "{%d}" "{%H}"
// "{%M}" "{%S}" each by its code; other brace tokens stay. Raises ValueError
// for an unknown code in `format`.
std::string macro2timestr(std::string_view s, std::string_view format = "");

// Epoch seconds as local "YYYY-MM-DD HH:MM:SS" (the fraction dropped toward
// the past). The Value form takes a number (a boolean as 0 or 1) or a number
// text, and gives "" for anything else, a text that is not a number and NaN.
// An infinity or a time beyond the years 1-9999 raises OverflowError; a time
// the platform's local-time conversion refuses raises OSError.
std::string epoch2iso(double timestamp);
std::string epoch2iso(std::string_view timestamp);
std::string epoch2iso(const char* timestamp);
std::string epoch2iso(const Value& timestamp);

// "mon" ... "sun": the weekday of the local date of `epoch`. Raises
// ValueError for NaN, else as epoch2iso().
std::string get_weekday(double epoch);

// The local UTC offset in force now: "+HHMM" or "-HHMM".
std::string utc_offset();

// The IANA zone `tz_name` from the system's zone database; for an unknown or
// malformed name (or without zone data) the zone "Etc/UTC", and when that
// cannot be had either the fixed UTC zone. Never fails. Each call reads the
// zone's file; nothing is read before the first call.
TimeZone get_timezone(std::string_view tz_name);

// The layout word that selects the ISO 8601 reading.
inline constexpr std::string_view ISO8601 = "iso8601";

struct ParseOptions {
    // A strptime layout, or ISO8601.
    std::string_view pattern = "%Y-%m-%d %H:%M:%S";
    // The zone for the value. Layout road: replaces whatever zone the value
    // had (a read offset is lost), wall-clock fields unchanged. ISO road:
    // given only to a value without an offset of its own.
    std::optional<TimeZone> tzinfo = std::nullopt;
};

// Reads a time text into a date-time value.
//
// Layout road: `timestr` (unchanged, not trimmed) must match the layout in
// full. Codes: %Y (four digits) %y (two digits: 69-99 the 1900s, 00-68 the
// 2000s) %C (century, with %y or alone) %m %d %e %H %I %M %S (one or two
// digits) %j (day of the year, one to three digits) %f (one to six digits of
// a fraction of a second) %p (AM/PM) %a %A %b %B %h (English names, any
// case) %w %u (weekday numbers) %z (+HHMM, +HH:MM, with optional seconds, or
// Z) %c %D %F %r %R %T %x %X (their C-locale layouts) %n %t %%. A weekday is
// read but not checked against the date. White space in the layout matches
// one or more white-space characters; every other character itself. Fields
// that the layout does not read are those of 1900-01-01 00:00:00.000000; a
// value has a zone only through %z (or tzinfo).
//
// ISO road (pattern ISO8601): white space around the text is ignored; a
// final "Z" means "+00:00"; a fraction of a second keeps its first six
// digits; an offset "+HHMM" reads as "+HH:MM". Then the text must be
// "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM", ":SS",
// ".ffffff" and an offset "+HH:MM"/"-HH:MM" (below 24 hours).
//
// Raises ValueError when the text does not match, a field is out of range,
// the date does not exist, or the layout has an unknown code.
DateTime timestr2datetime(std::string_view timestr, const ParseOptions& options = {});

// The same reading as epoch seconds with microseconds. A value without a
// zone counts as local time: a wall-clock reading that a change of offset
// repeats gives the earlier instant, one that it skips is read with the
// offset before the change. Raises as timestr2datetime(), and OverflowError
// or OSError when the local-time conversion refuses the value.
double timestr2epoch(std::string_view timestr, const ParseOptions& options = {});

struct DiffOptions {
    std::string_view pattern1 = "%Y-%m-%d %H:%M:%S";
    std::string_view pattern2 = "%Y-%m-%d %H:%M:%S";
};

// The absolute difference in seconds (microseconds included) between
// `timestr1` read with pattern1 and `timestr2` read with pattern2. Two naive
// values differ by their wall-clock readings, two aware ones by their
// instants; one of each raises TypeError. Raises as timestr2datetime().
double timestrdiff(std::string_view timestr1, std::string_view timestr2, const DiffOptions& options = {});

void init();

namespace detail {

// The shared reading step of timestr2datetime() and timestr2epoch().
DateTime parse(std::string_view timestr, std::string_view pattern, const std::optional<TimeZone>& tzinfo);
// The two text rewrites of the ISO road.
std::string normalize_iso8601_fraction(std::string_view timestr);
std::string normalize_iso8601_offset(std::string_view timestr);

// The epoch seconds of a value: an aware one by its zone, a naive one as
// local time.
double to_epoch(const DateTime& dt);

// get_timezone() with another reader of zone files (tests: no zone data).
using ZoneFileReader = std::optional<std::string> (*)(std::string_view key);
TimeZone get_timezone(std::string_view tz_name, ZoneFileReader read);
// The zone `key` from the bytes of a compiled zone file (TZif, version 1 to
// 4, without leap-second records), or nothing when the data is not one.
std::optional<TimeZone> zone_from_tzif(std::string key, std::string_view data);
// Whether `key` can name a zone file: a relative name of letters, digits
// and "_+-.", no empty, "." or ".." component.
bool is_zone_key(std::string_view key);

// For tests only: replaces the clock by `clock` (epoch seconds); an empty
// function restores the system clock. Production code never calls this.
void set_clock_for_testing(std::function<double()> clock);

}  // namespace detail

}  // namespace lib::time
