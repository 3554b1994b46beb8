// The skip signal of lib::vhtest in GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "lib/vhtest.h"

namespace testsupport {

// Runs a test's body; a lib::vhtest::SkipTest raised anywhere inside it
// (require_container_runtime, the container operations) ends the test as
// skipped with the reason as its message. Call it as the whole body:
//   TEST(Suite, Name) { testsupport::run_skippable([&] { ... }); }
template <class Body>
void run_skippable(Body&& body) {
    try {
        body();
    } catch (const lib::vhtest::SkipTest& skip) {
        GTEST_SKIP() << skip.reason();
    }
}

}  // namespace testsupport
