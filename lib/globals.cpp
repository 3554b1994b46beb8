#include "lib/globals.h"

namespace lib::globals {

// The constants are compile-time values; nothing is left to set up.
void init() {}

}  // namespace lib::globals
