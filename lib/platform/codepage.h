// The Windows OEM code page: what console programs on Windows write.
// On Windows the system's OEM code page is used; elsewhere code page 850, so
// that the same code path runs and is tested everywhere.
#pragma once

#include <string>
#include <string_view>

namespace lib::platform {

// Decodes bytes in the OEM code page; a byte without a character becomes
// U+FFFD.
std::string decode_oem(std::string_view bytes);

}  // namespace lib::platform
