/*
 * Pins down the results of lib::time with a replaceable clock and a TZ variable that the fixture
 * restores after each test. The groups follow the way a value takes: reading the clock, expanding
 * date macros, converting epoch seconds to local text, loading time zones, formatting, parsing by
 * layout or as ISO 8601, and turning texts back into epoch seconds or differences. Values without
 * a zone are naive and compare by their wall-clock fields. Many expected values depend on the
 * system's zone files and on real changes of offset, above all those of Europe/Berlin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/platform/zonedb.h"
#include "lib/time.h"

namespace t = lib::time;
using t::DateTime;
using t::TimeZone;

namespace {

// Sets TZ (and the clock, when given) for one test and restores both.
class TimeTest : public ::testing::Test {
protected:
    // The value is copied, because the pointer from getenv may no longer hold once setenv has
    // changed the variable. The optional keeps an unset TZ apart from an empty one, which means
    // something else to the C library.
    void SetUp() override {
        if (const char* old = std::getenv("TZ")) old_tz_ = old;
    }
    // An empty function takes the test clock away again. The final tzset makes the C library drop
    // the zone it had cached for the test, so that later tests start with the original one.
    void TearDown() override {
        t::detail::set_clock_for_testing({});
        if (old_tz_)
            ::setenv("TZ", old_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Changes the environment only. A test that calls localtime_r itself has to call tzset as
    // well, since that function need not look at TZ again.
    static void set_tz(const char* tz) { ::setenv("TZ", tz, 1); }
    static void set_clock(double epoch) {
        // The value is captured by copy, since the function is kept and called after this one has
        // returned.
        t::detail::set_clock_for_testing([epoch] { return epoch; });
    }

private:
    std::optional<std::string> old_tz_;
};

// Leaving out tz gives a naive value; the time fields default to midnight.
DateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0,
            std::optional<TimeZone> tz = std::nullopt) {
    return DateTime{y, mo, d, h, mi, s, us, std::move(tz)};
}

// Epoch seconds of a UTC wall-clock reading.
double utc_epoch(int y, int mo, int d, int h, int mi, int s) {
    return t::detail::to_epoch(dt(y, mo, d, h, mi, s, 0, TimeZone::utc()));
}

// ---- the clock ----

TEST_F(TimeTest, NowForms) {
    set_tz("Europe/Berlin");
    set_clock(1586422786.1521912);  // 2020-04-09 08:59:46.152191 UTC
    EXPECT_EQ(t::now(), 1586422786);
    EXPECT_EQ(std::get<std::int64_t>(t::now("")), 1586422786);
    EXPECT_EQ(std::get<std::int64_t>(t::now("epoch")), 1586422786);
    EXPECT_EQ(std::get<std::int64_t>(t::now("Float")), 1586422786);  // no case folding
    EXPECT_EQ(std::get<std::int64_t>(t::now(std::nullopt)), 1586422786);
    EXPECT_DOUBLE_EQ(std::get<double>(t::now("float")), 1586422786.1521912);
    EXPECT_EQ(std::get<std::string>(t::now("iso")), "2020-04-09 10:59:46");
    EXPECT_EQ(std::get<DateTime>(t::now("datetime")), dt(2020, 4, 9, 10, 59, 46, 152191));
    EXPECT_EQ(std::get<DateTime>(t::now("utc")), dt(2020, 4, 9, 8, 59, 46, 152191));

    // Truncation toward zero, also before 1970.
    set_clock(-1.5);
    EXPECT_EQ(t::now(), -1);
}

// The three readings are taken in this order, so they must not decrease. The five seconds leave
// room for a slow machine.
TEST_F(TimeTest, NowReadsTheSystemClock) {
    std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t n = t::now();
    double f = t::now_float();
    EXPECT_GE(n, before);
    EXPECT_LE(n, before + 5);
    EXPECT_GE(f, static_cast<double>(n));
}

// ---- macros ----

TEST_F(TimeTest, MacroExpansion) {
    set_tz("Europe/Berlin");
    set_clock(utc_epoch(2026, 4, 22, 12, 5, 9));  // 14:05:09 local (CEST)
    struct Case {
        const char* text;
        const char* format;
        const char* expected;
    };
    // In the row "{%%H}h" the layout first writes "{%H}h" for {today}, and the hour is filled in
    // afterwards, giving "14h". The date macros therefore have to be replaced before the single
    // codes.
    const Case cases[] = {
        {"app-{today}.log", "", "app-2026-04-22.log"},
        {"C:\\logs\\{%Y}{%m}{%d}.log", "", "C:\\logs\\20260422.log"},
        {"{today}", "%Y%m%d", "20260422"},
        {"{yesterday}", "%d.%m.%Y", "21.04.2026"},
        {"{yesterday}", "", "2026-04-21"},
        {"{%Y}|{%y}|{%m}|{%d}|{%H}|{%M}|{%S}", "", "2026|26|04|22|14|05|09"},
        {"{today} and {today}", "", "2026-04-22 and 2026-04-22"},
        {"{Today} {%A} {now} {%%} {%Y", "", "{Today} {%A} {now} {%%} {%Y"},
        // A date layout that writes a macro gets it expanded too.
        {"{today}", "{%%H}h", "14h"},
        {"no macros", "", "no macros"},
    };
    for (const Case& c : cases) EXPECT_EQ(t::macro2timestr(c.text, c.format), c.expected) << c.text;
}

// Yesterday is the previous calendar date, whatever the time of day: half past midnight on 1 March
// 2024 gives 29 February, and 23:00 on 1 March 2023 gives 28 February.
TEST_F(TimeTest, YesterdayCrossesMonthAndYear) {
    set_tz("UTC");
    set_clock(utc_epoch(2024, 3, 1, 0, 30, 0));
    EXPECT_EQ(t::macro2timestr("{yesterday}"), "2024-02-29");
    set_clock(utc_epoch(2023, 3, 1, 23, 0, 0));
    EXPECT_EQ(t::macro2timestr("{yesterday}"), "2023-02-28");
    set_clock(utc_epoch(2026, 1, 1, 8, 0, 0));
    EXPECT_EQ(t::macro2timestr("{yesterday} {today}"), "2025-12-31 2026-01-01");
}

TEST_F(TimeTest, MacroRefusesAnUnknownCode) {
    set_clock(0);
    // Even where "{today}" does not occur: the layout itself is wrong.
    EXPECT_THROW(t::macro2timestr("x", "%Q"), lib::ValueError);
    // Flags between the percent sign and the letter are refused, and so is a percent sign at the
    // end with no code after it.
    EXPECT_THROW(t::macro2timestr("{today}", "%-d"), lib::ValueError);
    EXPECT_THROW(t::macro2timestr("{today}", "%Y%"), lib::ValueError);
}

// ---- local texts ----

TEST_F(TimeTest, Epoch2Iso) {
    set_tz("Europe/Berlin");  // two hours ahead of UTC in May
    EXPECT_EQ(t::epoch2iso(1620459129), "2021-05-08 09:32:09");
    EXPECT_EQ(t::epoch2iso("1620459129"), "2021-05-08 09:32:09");
    EXPECT_EQ(t::epoch2iso(" 1.620459129e9 "), "2021-05-08 09:32:09");
    EXPECT_EQ(t::epoch2iso(1620459129.999), "2021-05-08 09:32:09");  // the fraction is dropped
    EXPECT_EQ(t::epoch2iso(lib::Value(1620459129)), "2021-05-08 09:32:09");
    // A boolean counts as 0 or 1, so true is one second after the epoch, at 01:00:01 in Berlin.
    EXPECT_EQ(t::epoch2iso(lib::Value(true)), "1970-01-01 01:00:01");
    // Rounding down gives -1, which is 23:59:59 UTC and 00:59:59 in Berlin. Cutting off the
    // fraction would give 01:00:00.
    EXPECT_EQ(t::epoch2iso(-0.5), "1970-01-01 00:59:59");  // floor, not truncation
    EXPECT_EQ(t::epoch2iso("abc"), "");
    EXPECT_EQ(t::epoch2iso("nan"), "");
    EXPECT_EQ(t::epoch2iso(lib::Value()), "");
    EXPECT_EQ(t::epoch2iso(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(t::epoch2iso(lib::Value(lib::List{lib::Value(1)})), "");
    EXPECT_THROW(t::epoch2iso("inf"), lib::OverflowError);
    EXPECT_THROW(t::epoch2iso(-INFINITY), lib::OverflowError);
    EXPECT_THROW(t::epoch2iso(1e20), lib::OverflowError);
    // The first term is the start of the year 10000 in UTC. The extra day keeps the instant out of
    // range in any local zone.
    EXPECT_THROW(t::epoch2iso(253402300800.0 + 86400), lib::OverflowError);  // past the year 9999
}

// The date must be the local one. The same instant is 00:32 at UTC-7 and 21:32 at UTC+14, which
// are the edges of the Saturday. The name "Etc/GMT+7" means seven hours behind UTC, as the sign in
// these names is reversed.
TEST_F(TimeTest, WeekdayInEveryZone) {
    // 2021-05-08 07:32:09 UTC is a Saturday from UTC-7 to UTC+14.
    for (const char* tz :
         {"Etc/GMT+7", "America/Los_Angeles", "UTC", "Europe/Berlin", "Asia/Tokyo", "Pacific/Kiritimati"}) {
        set_tz(tz);
        EXPECT_EQ(t::get_weekday(1620459129), "sat") << tz;
    }
    set_tz("UTC");
    EXPECT_EQ(t::get_weekday(0), "thu");
    // Half a second before the epoch still belongs to Wednesday, so the fraction must be rounded
    // down here too.
    EXPECT_EQ(t::get_weekday(-0.5), "wed");
    EXPECT_THROW(t::get_weekday(NAN), lib::ValueError);
    EXPECT_THROW(t::get_weekday(INFINITY), lib::OverflowError);
}

// The offset is the one in force at the clock's instant, so Berlin gives +0200 in July and +0100
// in January. St. John's shows that the sign belongs to hours and minutes together: -0230 is two
// and a half hours behind. The last case is a POSIX rule instead of a zone name.
TEST_F(TimeTest, UtcOffset) {
    set_clock(utc_epoch(2026, 7, 1, 12, 0, 0));
    const std::pair<const char*, const char*> cases[] = {
        {"UTC", "+0000"},          {"Europe/Berlin", "+0200"},    {"America/New_York", "-0400"},
        {"Asia/Kolkata", "+0530"}, {"America/St_Johns", "-0230"}, {"CET-1CEST,M3.5.0,M10.5.0/3", "+0200"},
    };
    for (const auto& [tz, expected] : cases) {
        set_tz(tz);
        EXPECT_EQ(t::utc_offset(), expected) << tz;
    }
    set_clock(utc_epoch(2026, 1, 15, 12, 0, 0));
    set_tz("Europe/Berlin");
    EXPECT_EQ(t::utc_offset(), "+0100");
}

// ---- zones ----

TEST_F(TimeTest, GetTimezone) {
    TimeZone berlin = t::get_timezone("Europe/Berlin");
    ASSERT_FALSE(berlin.is_fixed());
    EXPECT_EQ(berlin.key(), "Europe/Berlin");
    EXPECT_EQ(berlin.at_instant(static_cast<std::int64_t>(utc_epoch(2026, 7, 1, 0, 0, 0))).offset, 7200);
    EXPECT_EQ(berlin.at_instant(static_cast<std::int64_t>(utc_epoch(2026, 1, 1, 0, 0, 0))).abbrev, "CET");
    // Far beyond the last listed change, the zone's rule still holds.
    EXPECT_EQ(berlin.at_instant(static_cast<std::int64_t>(utc_epoch(2090, 7, 1, 0, 0, 0))).offset, 7200);

    // The names fail for different reasons: unknown zone, wrong case, empty, a path out of the
    // zone directory, an absolute path, a trailing slash, and files in that directory that hold no
    // zone data.
    for (const char* bad : {"Invalid/Zone", "europe/berlin", "", "../zoneinfo/UTC", "/etc/passwd", "zone.tab",
                            "Europe/Berlin/", "tzdata.zi"}) {
        TimeZone z = t::get_timezone(bad);
        EXPECT_EQ(z.key(), "Etc/UTC") << bad;
        EXPECT_EQ(z.at_instant(0).offset, 0);
    }
    // The length 15 includes the NUL and the x. Cut at the NUL, the name would be a valid zone.
    EXPECT_EQ(t::get_timezone(std::string_view("Europe/Berlin\0x", 15)).key(), "Etc/UTC");
}

// The zone rules, the footer rules after the last listed change above all,
// agree with the C library's reading of the same zone files.
TEST_F(TimeTest, ZonesAgreeWithTheSystemsLocalTime) {
    // These zones have unusual rules, such as a change of half an hour on Lord Howe or an offset
    // of 45 minutes on Chatham, where an error in reading the rule would show.
    for (const char* key :
         {"Europe/Berlin", "America/Nuuk", "Australia/Lord_Howe", "America/Santiago", "Asia/Jerusalem",
          "Africa/Casablanca", "Pacific/Chatham", "America/Sao_Paulo", "Asia/Kolkata"}) {
        TimeZone zone = t::get_timezone(key);
        // Without this check a failed load would go on with Etc/UTC and be reported as many wrong
        // offsets.
        ASSERT_EQ(zone.key(), key);
        set_tz(key);
        ::tzset();
        int mismatches = 0;
        // A step of three days plus 3607 seconds moves the time of day by about an hour with each
        // sample, so samples fall on all hours instead of one fixed time. The range makes about
        // 12,000 samples for a zone.
        for (std::int64_t at = 946684800; at < 4133980800; at += 3 * 86400 + 3607) {  // 2000-2100
            std::time_t tt = static_cast<std::time_t>(at);
            std::tm tm{};
            ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
            lib::time::ZoneState state = zone.at_instant(at);
            if (state.offset != tm.tm_gmtoff || state.abbrev != tm.tm_zone) {
                // Prints the first three mismatches and goes on counting, so a wrong rule does not
                // flood the output.
                if (++mismatches < 4)
                    ADD_FAILURE() << key << " at " << at << ": " << state.offset << " " << state.abbrev << " vs "
                                  << tm.tm_gmtoff << " " << tm.tm_zone;
            }
        }
        EXPECT_EQ(mismatches, 0) << key;
    }
}

// Damaged zone data is refused, never read past its end.
TEST_F(TimeTest, DamagedZoneFiles) {
    auto data = lib::platform::read_zone_file("Europe/Berlin");
    ASSERT_TRUE(data);
    ASSERT_TRUE(t::detail::zone_from_tzif("Europe/Berlin", *data));
    // The full length is left out, so even a file that lacks only its last newline has to be
    // refused.
    for (std::size_t n = 0; n < data->size(); ++n)
        EXPECT_FALSE(t::detail::zone_from_tzif("x", std::string_view(*data).substr(0, n))) << n;
    // Every single byte changed to 0xff: refused or read, never a crash.
    for (std::size_t i = 0; i < data->size(); ++i) {
        std::string bad = *data;
        bad[i] = '\xff';
        // A changed byte can still give a readable zone, for example in a stored time. Such a zone
        // is also used once, since bad indexes or rules may show only during a lookup.
        if (auto zone = t::detail::zone_from_tzif("x", bad)) (void)zone->at_wall_clock(1620459129);
    }
    // In order: no rule for the end of summer time, no rules at all, an abbreviation under three
    // letters, a month 13, an unclosed bracket, and a change at hour 168, where 167 is the highest
    // allowed.
    const char* footers[] = {
        "CET-1CEST,M3.5.0", "CET-1CEST", "CE-1", "CET-1CEST,M13.5.0,M10.5.0/3", "<+03", "CET-1CEST,M3.5.0/168,M10.5.0"};
    std::string_view berlin(*data);
    // The file ends with a newline, the rule text and another newline. Starting the search one
    // character before the last finds the newline in front of the rule, and the part up to there
    // is kept.
    std::size_t footer = berlin.rfind('\n', berlin.size() - 2);
    for (const char* f : footers) {
        std::string bad = std::string(berlin.substr(0, footer + 1)) + f + "\n";
        EXPECT_FALSE(t::detail::zone_from_tzif("x", bad)) << f;
    }
    // Leap-second data counts another time scale.
    EXPECT_EQ(t::get_timezone("right/Europe/Berlin").key(), "Etc/UTC");
    // A key is a relative path of plain names. Empty segments, dots as segments, spaces and
    // backslashes are refused before a file is looked for.
    EXPECT_TRUE(t::detail::is_zone_key("America/Argentina/Buenos_Aires"));
    EXPECT_TRUE(t::detail::is_zone_key("Etc/GMT+5"));
    for (const char* key : {"", "/etc/localtime", "../x", "a/../b", "a//b", "./UTC", "UTC/", "a b", "Europe\\Berlin"})
        EXPECT_FALSE(t::detail::is_zone_key(key)) << key;
}

// Replaces the reader of zone files by one that finds nothing. The requested key is tried first,
// then Etc/UTC, and when both fail the result is the built-in fixed UTC, so a usable zone comes
// back even on a system without zone data.
TEST_F(TimeTest, GetTimezoneWithoutZoneData) {
    // Static, so that the lambda can reach it without a capture. It outlives the test, hence the
    // clear for repeated runs.
    static std::vector<std::string> asked;
    asked.clear();
    TimeZone z = t::detail::get_timezone("Europe/Berlin", [](std::string_view key) {
        asked.emplace_back(key);
        return std::optional<std::string>();
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"Europe/Berlin", "Etc/UTC"}));
    EXPECT_TRUE(z.is_fixed());
    EXPECT_EQ(z, TimeZone::utc());
    EXPECT_EQ(z.name(), "UTC");
}

// Fixed zones are named after their offset, and it must stay under a full day in both directions.
// A fixed offset of zero equals utc() but not the loaded Etc/UTC, so equality looks at the kind of
// zone and not just at the offset.
TEST_F(TimeTest, FixedZones) {
    EXPECT_EQ(TimeZone::fixed(7200).name(), "UTC+02:00");
    EXPECT_EQ(TimeZone::fixed(-(5 * 3600 + 30 * 60)).name(), "UTC-05:30");
    EXPECT_EQ(TimeZone::fixed(0), TimeZone::utc());
    EXPECT_NE(TimeZone::fixed(0), t::get_timezone("Etc/UTC"));
    EXPECT_THROW(TimeZone::fixed(86400), lib::ValueError);
    EXPECT_THROW(TimeZone::fixed(-86400), lib::ValueError);
    // Both kinds of zone must refuse the extreme values, as adding an offset to them would
    // overflow the 64-bit integer.
    for (const TimeZone& z : {TimeZone::utc(), t::get_timezone("Europe/Berlin")}) {
        EXPECT_THROW(z.at_instant(INT64_MAX), lib::OverflowError);
        EXPECT_THROW(z.at_wall_clock(INT64_MIN), lib::OverflowError);
    }
}

// ---- formatting ----

TEST_F(TimeTest, FormatCodes) {
    // 8 May is day 128 of 2021: 120 days from January to April plus 8. The 45 microseconds show
    // that %f pads on the left, to 000045.
    DateTime d = dt(2021, 5, 8, 21, 2, 3, 45);  // a Saturday
    struct Case {
        const char* layout;
        const char* expected;
    };
    const Case cases[] = {
        {"%a %A %b %B %h", "Sat Saturday May May May"},
        {"%c", "Sat May  8 21:02:03 2021"},
        {"%C %y %Y %G %g", "20 21 2021 2021 21"},
        {"%d %e %j %m", "08  8 128 05"},
        {"%D|%x|%F", "05/08/21|05/08/21|2021-05-08"},
        {"%H %I %M %S %p %f", "21 09 02 03 PM 000045"},
        {"%r|%R|%T|%X", "09:02:03 PM|21:02|21:02:03|21:02:03"},
        {"%u %w %U %W %V", "6 6 18 18 18"},
        {"%n%t%%", "\n\t%"},
        {"[%z][%Z]", "[][]"},  // a naive value has no zone
        {"100%% literal", "100% literal"},
    };
    for (const Case& c : cases) EXPECT_EQ(t::format(d, c.layout), c.expected) << c.layout;

    EXPECT_EQ(t::format(dt(1, 1, 1), "%Y-%m-%d"), "0001-01-01");
    // A Sunday on which the week counts disagree. Weeks from Sunday have begun (01), weeks from
    // Monday have not (00), and by ISO rules the day belongs to week 53 of 2020.
    EXPECT_EQ(t::format(dt(2021, 1, 3), "%u %w %U %W %V %G"), "7 0 01 00 53 2020");
    // The twelve-hour clock has no hour 0: midnight is 12 AM and noon is 12 PM.
    EXPECT_EQ(t::format(dt(2021, 1, 1, 0, 0), "%I %p"), "12 AM");
    EXPECT_EQ(t::format(dt(2021, 1, 1, 12, 0), "%I %p"), "12 PM");

    EXPECT_EQ(t::format(dt(2021, 5, 8, 9, 0, 0, 0, TimeZone::fixed(7200)), "%z %Z"), "+0200 UTC+02:00");
    // -12600 seconds are three and a half hours. Sign and size are split before dividing; rounding
    // the negative number down would give -04 hours and 30 minutes.
    EXPECT_EQ(t::format(dt(2021, 5, 8, 9, 0, 0, 0, TimeZone::fixed(-12600)), "%z"), "-0330");
    EXPECT_EQ(t::format(dt(2021, 5, 8, 9, 0, 0, 0, TimeZone::utc()), "%z %Z"), "+0000 UTC");
    TimeZone berlin = t::get_timezone("Europe/Berlin");
    EXPECT_EQ(t::format(dt(2021, 5, 8, 9, 0, 0, 0, berlin), "%z %Z"), "+0200 CEST");
    EXPECT_EQ(t::format(dt(2021, 12, 8, 9, 0, 0, 0, berlin), "%z %Z"), "+0100 CET");
    // Seconds are written only when the offset has any: 3208 seconds are 53 minutes and 28
    // seconds.
    EXPECT_EQ(t::format(dt(1880, 1, 1, 0, 0, 0, 0, berlin), "%z"), "+005328");  // local mean time

    for (const char* bad : {"%Q", "%-d", "%Ey", "%", "abc%", "%\xc3\xa4", "%s"})
        EXPECT_THROW(t::format(d, bad), lib::ValueError) << bad;
    // A DateTime can hold a date that does not exist, so formatting has to check the fields even
    // when the layout asks for the year alone.
    EXPECT_THROW(t::format(dt(2021, 2, 29), "%Y"), lib::ValueError);  // not a date
}

// ---- reading by layout ----

TEST_F(TimeTest, ReadByLayout) {
    struct Case {
        const char* text;
        const char* pattern;
        DateTime expected;
    };
    // Two-digit years from 69 on belong to the 1900s and lower ones to the 2000s, unless %C
    // supplies the century. 12 AM becomes hour 0 and 12 PM stays 12. The fraction ".5" is filled
    // up on the right, to 500000 microseconds.
    const Case cases[] = {
        {"2021-05-08 09:32:09", "%Y-%m-%d %H:%M:%S", dt(2021, 5, 8, 9, 32, 9)},
        {"2021-5-8 9:3:9", "%Y-%m-%d %H:%M:%S", dt(2021, 5, 8, 9, 3, 9)},
        {"20210508093209", "%Y%m%d%H%M%S", dt(2021, 5, 8, 9, 32, 9)},
        {"08.05.21", "%d.%m.%y", dt(2021, 5, 8)},
        {"08.05.69", "%d.%m.%y", dt(1969, 5, 8)},
        {"20 21", "%C %y", dt(2021, 1, 1)},
        {"09:32", "%H:%M", dt(1900, 1, 1, 9, 32)},
        {"Sat May  8 09:32:09 2021", "%c", dt(2021, 5, 8, 9, 32, 9)},
        {"saturday, 8 MAY 2021", "%A, %d %B %Y", dt(2021, 5, 8)},
        {"12:15:00 AM", "%I:%M:%S %p", dt(1900, 1, 1, 0, 15)},
        {"12:15:00 pm", "%r", dt(1900, 1, 1, 12, 15)},
        {"07 PM", "%I %p", dt(1900, 1, 1, 19)},
        {"2024 366", "%Y %j", dt(2024, 12, 31)},
        {"2021-05-08 09:32:09.5", "%F %T.%f", dt(2021, 5, 8, 9, 32, 9, 500000)},
        {"2021-05-08  \t09:32:09", "%Y-%m-%d %H:%M:%S", dt(2021, 5, 8, 9, 32, 9)},
        {"100% 2021", "100%% %Y", dt(2021, 1, 1)},
        {"(2021)", "(%Y)", dt(2021, 1, 1)},
        {"2021-05-08T09:32:09+0200", "%Y-%m-%dT%H:%M:%S%z", dt(2021, 5, 8, 9, 32, 9, 0, TimeZone::fixed(7200))},
        {"2021-05-08 -05:30", "%Y-%m-%d %z", dt(2021, 5, 8, 0, 0, 0, 0, TimeZone::fixed(-19800))},
        {"2021-05-08 Z", "%Y-%m-%d %z", dt(2021, 5, 8, 0, 0, 0, 0, TimeZone::utc())},
    };
    for (const Case& c : cases) EXPECT_EQ(t::timestr2datetime(c.text, {.pattern = c.pattern}), c.expected) << c.text;
}

TEST_F(TimeTest, ReadByLayoutRefuses) {
    struct Case {
        const char* text;
        const char* pattern;
    };
    // A text must match the layout from its first to its last character and give a real date: day
    // 366 fails in 2021, and an offset of 24 hours is out of range.
    const Case cases[] = {
        {" 2021-05-08 09:32:09", "%Y-%m-%d %H:%M:%S"},  // no trimming
        {"2021-05-08 09:32:09 ", "%Y-%m-%d %H:%M:%S"},  // nothing left over
        {"2021-05-08 09:32", "%Y-%m-%d %H:%M:%S"},
        {"2021-13-08 09:32:09", "%Y-%m-%d %H:%M:%S"},
        {"2021-02-29 09:32:09", "%Y-%m-%d %H:%M:%S"},
        {"2021-04-31", "%Y-%m-%d"},
        {"2021-05-08 24:00:00", "%Y-%m-%d %H:%M:%S"},
        {"2021-05-08 09:60:00", "%Y-%m-%d %H:%M:%S"},
        {"2021-05-08 09:32:60", "%Y-%m-%d %H:%M:%S"},
        {"0000-01-01", "%Y-%m-%d"},
        {"21-05-08", "%Y-%m-%d"},
        {"2021 366", "%Y %j"},
        {"2021-05-08 +2400", "%Y-%m-%d %z"},
        {"2021-05-08 +02:0", "%Y-%m-%d %z"},
        {"2021-05-08 +02:0000", "%Y-%m-%d %z"},  // colons used inconsistently
        {"2021-05-08", "%Y-%m-%d %Q"},           // an unknown code
        {"2021-05-08", "%Y-%m-%d%"},
        {"8 Augu\xc5\xbft 2021", "%d %B %Y"},      // a caseless match of a non-ASCII letter
        {"2021\xef\xbc\x90\xef\xbc\x95", "%Y%m"},  // full-width digits are not read
        {"T", "t"},                                // literals are exact
        {"", "%Y"},
    };
    for (const Case& c : cases)
        EXPECT_THROW(t::timestr2datetime(c.text, {.pattern = c.pattern}), lib::ValueError)
            << c.text << " / " << c.pattern;

    // Two mistakes give different messages: text left over after a full match, and text that does
    // not fit at all. Both calls use the default layout, which the second message quotes.
    try {
        t::timestr2datetime("2021-05-08 09:32:09x");
        FAIL();
    } catch (const lib::ValueError& e) {
        EXPECT_STREQ(e.what(), "unconverted data remains: x");
    }
    try {
        t::timestr2datetime("08.05.2021");
        FAIL();
    } catch (const lib::ValueError& e) {
        EXPECT_STREQ(e.what(), "time data '08.05.2021' does not match format '%Y-%m-%d %H:%M:%S'");
    }
}

// When reading by layout, a given tzinfo wins over an offset in the text. The fields are not
// converted, so 09:32:09 +0200 becomes 09:32:09 UTC, which is another instant.
TEST_F(TimeTest, LayoutZoneIsReplacedByTzinfo) {
    TimeZone utc = TimeZone::utc();
    EXPECT_EQ(t::timestr2datetime("2021-05-08 09:32:09", {.tzinfo = utc}), dt(2021, 5, 8, 9, 32, 9, 0, utc));
    // The offset read from the text is lost, the wall-clock fields stay.
    EXPECT_EQ(t::timestr2datetime("2021-05-08 09:32:09 +0200", {.pattern = "%Y-%m-%d %H:%M:%S %z", .tzinfo = utc}),
              dt(2021, 5, 8, 9, 32, 9, 0, utc));
}

// ---- the ISO road ----

TEST_F(TimeTest, IsoNormalisations) {
    using t::detail::normalize_iso8601_fraction;
    using t::detail::normalize_iso8601_offset;
    EXPECT_EQ(normalize_iso8601_fraction("10:00:00.076976146+02:00"), "10:00:00.076976+02:00");
    EXPECT_EQ(normalize_iso8601_fraction("10:00:00.07"), "10:00:00.070000");
    EXPECT_EQ(normalize_iso8601_fraction("10:00:00.5.12"), "10:00:00.500000.12");  // only the first
    EXPECT_EQ(normalize_iso8601_fraction("10:00:00"), "10:00:00");
    EXPECT_EQ(normalize_iso8601_offset("10:00:00+0200"), "10:00:00+02:00");
    EXPECT_EQ(normalize_iso8601_offset("10:00:00-0530"), "10:00:00-05:30");
    EXPECT_EQ(normalize_iso8601_offset("10:00:00+02:00"), "10:00:00+02:00");
    EXPECT_EQ(normalize_iso8601_offset("10:00:00Z"), "10:00:00Z");
    EXPECT_EQ(normalize_iso8601_offset("10:00:00"), "10:00:00");
}

// Blanks around the text are trimmed here, unlike when reading by layout. Nine digits of fraction
// are cut to 76976 microseconds, and a text without an offset gives a naive value.
TEST_F(TimeTest, ReadIso) {
    TimeZone utc = TimeZone::utc();
    TimeZone plus2 = TimeZone::fixed(7200);
    struct Case {
        const char* text;
        DateTime expected;
    };
    const Case cases[] = {
        {"2026-08-28T17:16:18+0200", dt(2026, 8, 28, 17, 16, 18, 0, plus2)},
        {"2026-08-28T17:16:18+02:00", dt(2026, 8, 28, 17, 16, 18, 0, plus2)},
        {"2026-08-28 17:16:18-05:30", dt(2026, 8, 28, 17, 16, 18, 0, TimeZone::fixed(-19800))},
        {"2025-03-01T12:00:00Z", dt(2025, 3, 1, 12, 0, 0, 0, utc)},
        {"2025-03-01T12:00:00+00:00", dt(2025, 3, 1, 12, 0, 0, 0, utc)},
        {"2024-01-01T10:00:00.5Z", dt(2024, 1, 1, 10, 0, 0, 500000, utc)},
        {"2024-01-01T10:00:00.076976146", dt(2024, 1, 1, 10, 0, 0, 76976)},
        {"2024-01-01T10:00:00.07", dt(2024, 1, 1, 10, 0, 0, 70000)},
        {"  2024-01-01T10:00:00Z \n", dt(2024, 1, 1, 10, 0, 0, 0, utc)},
        {"2024-01-01T10:00", dt(2024, 1, 1, 10, 0)},
        {"2024-01-01", dt(2024, 1, 1)},
        {"2024-02-29T23:59:59", dt(2024, 2, 29, 23, 59, 59)},
    };
    for (const Case& c : cases) EXPECT_EQ(t::timestr2datetime(c.text, {.pattern = t::ISO8601}), c.expected) << c.text;

    // tzinfo only for a value without an offset of its own.
    EXPECT_EQ(t::timestr2datetime("2024-01-01", {.pattern = t::ISO8601, .tzinfo = plus2}),
              dt(2024, 1, 1, 0, 0, 0, 0, plus2));
    // The opposite of reading by layout: the offset in the text stays, and tzinfo is ignored.
    EXPECT_EQ(t::timestr2datetime("2024-01-01T10:00:00Z", {.pattern = t::ISO8601, .tzinfo = plus2}),
              dt(2024, 1, 1, 10, 0, 0, 0, utc));
}

// Only the extended form is read. Week and ordinal style dates, dates without dashes, a lower-case
// t or z, an hour without minutes, an offset without minutes and an offset behind a bare date are
// all refused, as are hour 24 and second 60.
TEST_F(TimeTest, ReadIsoRefuses) {
    for (const char* text : {"2024-015",
                             "2024-01",
                             "20240101",
                             "2024-01-01T",
                             "2024-01-01T10",
                             "2024-01-01t10:00",
                             "2024-01-01T10:00:00+02",
                             "2024-01-01T10:00:00+02:00:00",
                             "2024-01-01T10:00:00+24:00",
                             "2024-01-01T10:00:00+02:60",
                             "2024-01-01Z",
                             "2024-13-01",
                             "2023-02-29",
                             "2024-01-01T24:00:00",
                             "2024-01-01T10:00:60",
                             "0000-01-01",
                             "2024-01-01T10:00:00.",
                             "2024-01-01T10:00:00z",
                             "2024-01-01T10:00:00.\xd9\xa1",
                             "",
                             "   "})
        EXPECT_THROW(t::timestr2datetime(text, {.pattern = t::ISO8601}), lib::ValueError) << text;
}

// ---- epoch seconds and differences ----

TEST_F(TimeTest, Timestr2Epoch) {
    set_tz("Europe/Berlin");
    EXPECT_EQ(t::timestr2epoch("2026-08-28T17:16:18+0200", {.pattern = t::ISO8601}), 1787930178.0);
    EXPECT_EQ(t::timestr2epoch("2025-03-01 12:00:00", {.tzinfo = TimeZone::utc()}), 1740830400.0);
    EXPECT_EQ(t::timestr2epoch("2025-03-01 12:00:00"), 1740826800.0);  // local: one hour ahead
    EXPECT_EQ(t::timestr2epoch("2024-01-01T10:00:00.5Z", {.pattern = t::ISO8601}), 1704103200.5);
    EXPECT_EQ(t::timestr2epoch("2025-03-01 12:00:00", {.tzinfo = t::get_timezone("America/New_York")}), 1740848400.0);

    // An instant with its own zone reads the same in every local zone and
    // with every tzinfo.
    for (const char* tz : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/Los_Angeles"}) {
        set_tz(tz);
        EXPECT_EQ(t::timestr2epoch("2025-03-01T12:00:00Z", {.pattern = t::ISO8601}), 1740830400.0) << tz;
        EXPECT_EQ(t::timestr2epoch("2025-03-01T12:00:00Z", {.pattern = t::ISO8601, .tzinfo = TimeZone::fixed(3600)}),
                  1740830400.0)
            << tz;
    }
}

// Local time and an explicitly given zone take different ways to the offset and must agree, also
// where a wall-clock time occurs twice or not at all.
TEST_F(TimeTest, Timestr2EpochAcrossChangesOfOffset) {
    // Berlin: 2021-03-28 02:00 -> 03:00 skipped, 2021-10-31 03:00 -> 02:00 repeated.
    set_tz("Europe/Berlin");
    TimeZone berlin = t::get_timezone("Europe/Berlin");
    struct Case {
        const char* text;
        double expected;
    };
    // The skipped 02:30 is read with the winter offset of one hour and gives 01:30 UTC, the same
    // instant as 03:30 in summer time. The repeated 02:30 takes the summer offset of two hours and
    // gives 00:30 UTC.
    const Case cases[] = {
        {"2021-03-28 01:30:00", utc_epoch(2021, 3, 28, 0, 30, 0)},
        {"2021-03-28 02:30:00", utc_epoch(2021, 3, 28, 1, 30, 0)},  // skipped: the offset before
        {"2021-03-28 03:30:00", utc_epoch(2021, 3, 28, 1, 30, 0)},
        {"2021-10-31 02:30:00", utc_epoch(2021, 10, 31, 0, 30, 0)},  // repeated: the earlier
        {"2021-10-31 03:30:00", utc_epoch(2021, 10, 31, 2, 30, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t::timestr2epoch(c.text), c.expected) << "local " << c.text;
        EXPECT_EQ(t::timestr2epoch(c.text, {.tzinfo = berlin}), c.expected) << "zone " << c.text;
    }
}

// The result is never negative, so the order of the arguments does not matter. Each text has its
// own layout, and values with a zone are compared as instants: 12:00 at +02:00 is 10:00 UTC, which
// leaves 0.5 seconds.
TEST_F(TimeTest, Timestrdiff) {
    EXPECT_EQ(t::timestrdiff("2021-05-08 09:32:09", "2021-05-08 09:30:00"), 129.0);
    EXPECT_EQ(t::timestrdiff("2021-05-08 09:30:00", "2021-05-08 09:32:09"), 129.0);
    EXPECT_EQ(t::timestrdiff("2021-05-08 09:32:09", "08.05.2021 09:30", {.pattern2 = "%d.%m.%Y %H:%M"}), 129.0);
    EXPECT_EQ(t::timestrdiff("2024-01-01T10:00:00.5Z", "2024-01-01T12:00:00+02:00",
                             {.pattern1 = t::ISO8601, .pattern2 = t::ISO8601}),
              0.5);
    // Naive values differ by their wall clocks, across a change of offset too.
    EXPECT_EQ(t::timestrdiff("2021-03-28 04:00:00", "2021-03-28 01:00:00"), 10800.0);
    // The widest span of the calendar, 3652059 days less one second, still fits a double exactly.
    EXPECT_EQ(t::timestrdiff("9999-12-31 23:59:59", "0001-01-01 00:00:00"), 315537897599.0);
    // A value with a zone and one without have no common time scale, so this is a type error and
    // not a guess.
    EXPECT_THROW(
        t::timestrdiff("2024-01-01T10:00:00Z", "2024-01-01T10:00:00", {.pattern1 = t::ISO8601, .pattern2 = t::ISO8601}),
        lib::TypeError);
    EXPECT_THROW(t::timestrdiff("2021-05-08", "2021-05-08 09:30:00"), lib::ValueError);
}

// Moves the calendar date and keeps the time of day. Steps outside the years 1 to 9999 throw
// instead of wrapping around.
TEST_F(TimeTest, AddDays) {
    EXPECT_EQ(t::add_days(dt(2024, 3, 1, 10, 5), -1), dt(2024, 2, 29, 10, 5));
    EXPECT_EQ(t::add_days(dt(2024, 12, 31), 1), dt(2025, 1, 1));
    EXPECT_THROW(t::add_days(dt(1, 1, 1), -1), lib::OverflowError);
    EXPECT_THROW(t::add_days(dt(9999, 12, 31), 1), lib::OverflowError);
}

}  // namespace
