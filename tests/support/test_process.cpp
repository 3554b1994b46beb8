// Every test executable is a test process: the mark is set while the
// executable starts, before the test framework runs its first test and
// before anything uses lib::vhtest. (Setting a flag cannot fail; nothing
// else happens here.) test_support is an object library, so this unit is
// part of every test executable without being referenced.
#include "lib/vhtest.h"

namespace {
const bool marked = (lib::vhtest::mark_test_framework_loaded(true), true);
}  // namespace
