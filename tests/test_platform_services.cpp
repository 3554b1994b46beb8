/*
 * Loads the service manager where Windows services are missing: loading itself succeeds, but the
 * manager is not live, lists no services and throws NoSuchServiceError for a status or start type
 * query.
 */
#include <gtest/gtest.h>

#include "lib/platform/services.h"

namespace {

TEST(ServiceSeam, WithoutWindowsServicesItLoadsAndEnumeratesNothing) {
    auto loaded = lib::platform::load_service_manager();
    ASSERT_TRUE(loaded) << loaded.error();
    lib::platform::ServiceManager& mgr = **loaded;
    EXPECT_FALSE(mgr.live());
    EXPECT_EQ(mgr.unavailable_reason(), "There is no Windows service manager on this platform.");
    EXPECT_TRUE(mgr.enumerate().empty());
    EXPECT_THROW(mgr.status("EventLog"), lib::platform::NoSuchServiceError);
    EXPECT_THROW(mgr.start_type("EventLog"), lib::platform::NoSuchServiceError);
}

}  // namespace
