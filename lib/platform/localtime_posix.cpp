// POSIX side of the local-time seam: localtime_r after tzset, so that the
// current value of TZ is honoured on every call.
#include <cerrno>
#include <ctime>
#include <limits>

#include "lib/platform/localtime.h"

namespace lib::platform {

std::expected<LocalTime, int> local_time(std::int64_t t) {
    if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max())
        return std::unexpected(EOVERFLOW);
    ::tzset();
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    errno = 0;
    if (::localtime_r(&tt, &tm) == nullptr) return std::unexpected(errno != 0 ? errno : EOVERFLOW);
    return LocalTime{
        static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<std::int64_t>(tm.tm_gmtoff)};
}

LocalTimeRange local_time_range() {
    return {std::numeric_limits<std::time_t>::min(), std::numeric_limits<std::time_t>::max()};
}

}  // namespace lib::platform
