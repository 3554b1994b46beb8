// Which system this build is for: the one place that asks, as a constant,
// so that code outside the seams can choose without #ifdef.
#pragma once

namespace lib::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace lib::platform
