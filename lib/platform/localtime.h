// The local-time seam: epoch seconds as calendar time of the time zone the
// process runs in. That zone is a platform setting (TZ, else the system's
// zone); a TZ changed while the process runs counts from the next call on.
#pragma once

#include <cstdint>
#include <expected>

namespace lib::platform {

struct LocalTime {
    std::int64_t year;
    int month;                // 1-12
    int day;                  // 1-31
    int hour;                 // 0-23
    int minute;               // 0-59
    int second;               // 0-60 (a leap second where the zone data counts them)
    std::int64_t utc_offset;  // seconds east of UTC in force at that instant
};

// The local calendar time of epoch seconds `t`, or the error number of the
// platform's conversion when it refuses `t` (out of its range).
std::expected<LocalTime, int> local_time(std::int64_t t);

// The first and the last epoch second that local_time() takes (Windows: the
// C runtime's range, 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC); it
// refuses every time outside them.
struct LocalTimeRange {
    std::int64_t first;
    std::int64_t last;
};
LocalTimeRange local_time_range();

}  // namespace lib::platform
