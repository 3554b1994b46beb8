// lib.disk: path abbreviation.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/disk.h"
#include "lib/txt.h"
#include "lib/utf8.h"

namespace lib::disk {

std::string shorten_path(const std::string& path, const ShortenPathOptions& opts) {
    if (path.empty() || path.find('/') == std::string::npos) return path;
    if (opts.max_len && static_cast<std::int64_t>(utf8::length(path)) <= *opts.max_len) return path;
    std::size_t last = path.rfind('/');
    std::string_view head(path.data(), last);
    std::string result;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = head.find('/', i);
        std::string_view part = head.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (!part.empty()) result += utf8::substr(part, 0, 1);
        if (j == std::string_view::npos) break;
        result += '/';
        i = j + 1;
    }
    result += '/';
    result.append(path, last + 1);
    if (opts.max_len && opts.truncate) result = txt::shorten(result, *opts.max_len);
    return result;
}

}  // namespace lib::disk
