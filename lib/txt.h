// Text functions: secret masking, conversion between text and bytes, text
// utilities and regular-expression helpers.
#pragma once

#include <string>
#include <string_view>

#include "lib/value.h"

namespace lib::txt {

inline constexpr const char* VERSION = "2026092101";
inline constexpr const char* AUTHOR = "Vornhalt GmbH";

// The masking patterns, applied in this order.
inline constexpr const char* SENSITIVE_URL_PATTERN = R"re((?i)([a-z][a-z0-9+.-]*://[^\s:/@]*:)[^\s@/]+(@))re";
inline constexpr const char* SENSITIVE_FIELDS_PATTERN =
    R"re((?i)(\b(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)\b\s*=\s*|sshpass\s+-p\s*)[^\s&]+)re";
inline constexpr const char* SENSITIVE_JSON_PATTERN =
    R"re((?i)("(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)"\s*:\s*")[^"]*("))re";
inline constexpr const char* SENSITIVE_MAPPING_PATTERN =
    R"re((?i)('(?:password|pass|token|key|secret|api[_-]?key|access[_-]?token|http[_-]?auth)'\s*:\s*')[^']*('))re";
inline constexpr const char* SENSITIVE_AUTH_PATTERN =
    R"re((?i)(Authorization:\s*(?:Bearer|Basic|Digest|Token)\s+)\S+)re";
inline constexpr const char* SENSITIVE_ARGV_PATTERN =
    R"re((?i)((?:[\'"]sshpass[\'"]\s*,\s*[\'"]-p[\'"]|[\'"]--(?:password|pass|token|secret|api[_-]?key|access[_-]?token|http[_-]?auth)[\'"])\s*,\s*[\'"])[^\'"]*([\'"]))re";

inline constexpr const char* DEFAULT_REPLACEMENT = "******";

// Masks secrets in a text: field values, URL passwords, JSON and mapping
// entries, Authorization credentials, argument-list items. Never raises.
std::string sanitize_sensitive_data(std::string_view msg, std::string_view replacement = DEFAULT_REPLACEMENT);
inline std::string sanitize_sensitive_data(const std::string& msg, std::string_view replacement = DEFAULT_REPLACEMENT) {
    return sanitize_sensitive_data(std::string_view(msg), replacement);
}
inline std::string sanitize_sensitive_data(const char* msg, std::string_view replacement = DEFAULT_REPLACEMENT) {
    return sanitize_sensitive_data(std::string_view(msg), replacement);
}
// Any value: a text is masked, every other value comes back unchanged. A
// replacement that is not a text is used as its text form.
Value sanitize_sensitive_data(const Value& msg, const Value& replacement = Value(DEFAULT_REPLACEMENT));

void init();

}  // namespace lib::txt
