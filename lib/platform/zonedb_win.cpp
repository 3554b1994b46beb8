// Windows side of the zone-database seam: there is no IANA zone database,
// so no zone is found and every lookup falls back to UTC.
#include "lib/platform/zonedb.h"

namespace lib::platform {

std::optional<std::string> read_zone_file(std::string_view) { return std::nullopt; }

}  // namespace lib::platform
