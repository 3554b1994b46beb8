// The zone-database seam: the compiled zone files (TZif) of the system's
// IANA time-zone database. On POSIX systems they live in the first of
// /usr/share/zoneinfo, /usr/lib/zoneinfo, /usr/share/lib/zoneinfo and
// /etc/zoneinfo that holds the key; a Windows build has no zone database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::platform {

// The bytes of the zone file for `key` ("Europe/Berlin"), or nothing when
// there is no such regular file or it cannot be read. The caller has checked
// that the key is a relative name without "." or ".." components.
std::optional<std::string> read_zone_file(std::string_view key);

}  // namespace lib::platform
