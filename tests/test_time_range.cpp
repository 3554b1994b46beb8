// Local readings at the ends of the platform's local-time range, on both
// platforms (in the Windows build under Wine): a reading resolves whenever
// its instant lies inside the range of the platform's local-time conversion
// (Windows: 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC), also when the
// look-ups around it fall outside; only a reading beyond it fails.
#include <gtest/gtest.h>

#include <string>

#include "lib/errors.h"
#include "lib/platform/environ.h"
#include "lib/platform/localtime.h"
#include "lib/time.h"
#include "tests/support/env_var.h"

namespace {

TEST(LocalTimeRange, ReadingsAtTheEnds) {
    struct Case {
        const char* tz;  // POSIX form, which the Windows C runtime reads too
        const char* text;
        std::int64_t instant;
    };
    const Case cases[] = {
        {"UTC0", "1970-01-01 00:00:00", 0},
        {"UTC0", "1970-01-01 12:00:00", 43200},
        {"UTC0", "1970-01-02 00:00:00", 86400},
        {"EST5", "1970-01-01 00:00:00", 18000},
        {"EST5", "1969-12-31 19:00:00", 0},
        {"CET-1", "1970-01-01 01:00:00", 0},
        {"CET-1", "1970-01-01 12:00:00", 39600},
        {"UTC0", "3000-12-31 23:59:59", 32535215999},
        {"UTC0", "3000-12-31 00:00:00", 32535129600},
        {"CET-1", "3000-12-31 23:59:59", 32535212399},
        {"CET-1", "3001-01-01 00:59:59", 32535215999},
        {"EST5", "3000-12-31 18:59:59", 32535215999},
        // Beyond the Windows range: an error there, the instant elsewhere.
        {"UTC0", "1969-12-31 23:59:59", -1},
        {"CET-1", "1970-01-01 00:30:00", -1800},
        {"EST5", "3000-12-31 19:00:00", 32535216000},
        {"UTC0", "3001-01-01 00:00:00", 32535216000},
    };
    const lib::platform::LocalTimeRange range = lib::platform::local_time_range();
    const testsupport::SavedEnv zone({"TZ"});
    for (const Case& c : cases) {
        lib::platform::set_env("TZ", c.tz);
        const std::string what = std::string(c.tz) + " " + c.text;
        if (c.instant < range.first || c.instant > range.last) {
            EXPECT_THROW(lib::time::timestr2epoch(c.text), lib::OSError) << what;
        } else {
            EXPECT_EQ(lib::time::timestr2epoch(c.text), static_cast<double>(c.instant)) << what;
        }
    }
}

}  // namespace
