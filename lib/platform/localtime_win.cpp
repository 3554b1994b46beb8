// Windows side of the local-time seam: the C runtime's 64-bit local time
// after _tzset (TZ when set, else the system's zone). The runtime refuses
// times before 1970 and after the year 3000 with EINVAL.
#include <cerrno>
#include <ctime>

#include "lib/platform/localtime.h"

namespace lib::platform {

std::expected<LocalTime, int> local_time(std::int64_t t) {
    _tzset();
    __time64_t tt = static_cast<__time64_t>(t);
    std::tm tm{};
    errno_t err = _localtime64_s(&tm, &tt);
    if (err != 0) return std::unexpected(static_cast<int>(err));
    // The runtime's tm has no offset field: read the calendar fields back as
    // UTC, the difference is the offset in force.
    std::tm copy = tm;
    __time64_t as_utc = _mkgmtime64(&copy);
    if (as_utc == -1) return std::unexpected(EINVAL);
    return LocalTime{
        static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<std::int64_t>(as_utc - tt)};
}

}  // namespace lib::platform
