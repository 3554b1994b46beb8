// Windows side of the local-time seam: the C runtime's 64-bit local time
// after _tzset (TZ when set, else the system's zone). The runtime refuses
// times before 1970 and after the year 3000 (UTC) with EINVAL.
#include <cerrno>
#include <chrono>
#include <ctime>

#include "lib/platform/localtime.h"

namespace lib::platform {

namespace {

// The runtime's _MAX__TIME64_T: 3000-12-31 23:59:59 UTC.
constexpr std::int64_t kLastTime = 32535215999;

}  // namespace

std::expected<LocalTime, int> local_time(std::int64_t t) {
    if (t < 0 || t > kLastTime) return std::unexpected(EINVAL);
    _tzset();
    __time64_t tt = static_cast<__time64_t>(t);
    std::tm tm{};
    errno_t err = _localtime64_s(&tm, &tt);
    if (err != 0) return std::unexpected(static_cast<int>(err));
    // The runtime's tm has no offset field: the calendar fields read as UTC,
    // less the instant, are the offset in force (also where those fields lie
    // outside the runtime's range, 1969-12-31 west of UTC or 3001-01-01 east
    // of it).
    using namespace std::chrono;
    const std::int64_t wall =
        sys_days(year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday).time_since_epoch().count() * 86400 +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return LocalTime{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, wall - t};
}

LocalTimeRange local_time_range() { return {0, kLastTime}; }

}  // namespace lib::platform
