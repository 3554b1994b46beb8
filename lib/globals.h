// The four check states.
#pragma once

namespace lib::globals {

inline constexpr const char* VERSION = "2026082501";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

inline constexpr int STATE_OK = 0;
inline constexpr int STATE_WARN = 1;
inline constexpr int STATE_CRIT = 2;
// UNKNOWN holds the highest number, so taking the numeric maximum of several states ranks it above
// CRIT.
inline constexpr int STATE_UNKNOWN = 3;

void init();

}  // namespace lib::globals
