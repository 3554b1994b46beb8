// The SMB client seam's names for a location and its wildcard match, built
// into both the POSIX and the Windows library.
#include <string>
#include <string_view>

#include "lib/platform/smbclient.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::platform::smbclient {

namespace {

// A name as comparable units: the upper-case code point, or the raw byte
// (above the code-point range) where the text is not valid UTF-8.
std::u32string fold(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::decode(s, i);
        if (d.cp == utf8::kInvalid)
            out.push_back(0x110000u + static_cast<unsigned char>(s[i]));
        else
            out.push_back(unicode::to_upper(d.cp));
        i += d.len;
    }
    return out;
}

void percent_encode(std::string& out, std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : segment) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

}  // namespace

std::string smb_url(const Location& loc) {
    std::string url = "smb://";
    percent_encode(url, loc.server);
    url += '/';
    percent_encode(url, loc.share);
    for (const auto& seg : loc.path) {
        url += '/';
        percent_encode(url, seg);
    }
    return url;
}

std::string unc_path(const Location& loc) {
    std::string p = "\\\\" + loc.server + "\\" + loc.share;
    for (const auto& seg : loc.path) p += "\\" + seg;
    return p;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    const std::u32string p = fold(pattern);
    const std::u32string n = fold(name);
    std::size_t pi = 0, ni = 0;
    std::size_t star = std::u32string::npos, resume = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (star != std::u32string::npos) {
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace lib::platform::smbclient
