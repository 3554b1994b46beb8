#include "lib/txt.h"

#include <array>

#include "lib/regex.h"

namespace lib::txt {

namespace {

struct MaskPattern {
    Regex regex;
    bool has_tail;  // group 2 stays behind the replacement
};

// Characters that every match of the pattern with the same number must
// contain (all of them). A text without them cannot match, so the patterns
// are only compiled and run for texts that might hold a secret.
constexpr const char* kRequired[6] = {":/", "", "\":", "':", ":", ","};

bool may_match(std::string_view text, int index) {
    if (index == 1) {
        // "name=value" or "sshpass -p value".
        return text.find_first_of("=-") != std::string_view::npos;
    }
    for (const char* c = kRequired[index]; *c; ++c)
        if (text.find(*c) == std::string_view::npos) return false;
    return true;
}

const std::array<MaskPattern, 6>& mask_patterns() {
    static const std::array<MaskPattern, 6> patterns{{
        {Regex::compile(SENSITIVE_URL_PATTERN), true},
        {Regex::compile(SENSITIVE_FIELDS_PATTERN), false},
        {Regex::compile(SENSITIVE_JSON_PATTERN), true},
        {Regex::compile(SENSITIVE_MAPPING_PATTERN), true},
        {Regex::compile(SENSITIVE_AUTH_PATTERN), false},
        {Regex::compile(SENSITIVE_ARGV_PATTERN), true},
    }};
    return patterns;
}

void mask_all(std::string& text, std::string_view replacement) {
    bool any = false;
    for (int i = 0; i < 6; ++i) any = any || may_match(text, i);
    if (!any) return;
    const auto& patterns = mask_patterns();
    for (int i = 0; i < 6; ++i) {
        if (!may_match(text, i)) continue;
        const MaskPattern& p = patterns[static_cast<std::size_t>(i)];
        std::vector<RegexMatch> matches = p.regex.find_all(text);
        if (matches.empty()) continue;
        // Our own substitution loop: the replacement is inserted literally.
        std::string out;
        out.reserve(text.size());
        std::size_t last = 0;
        for (const RegexMatch& m : matches) {
            out.append(text, last, m.start() - last);
            out.append(m.group(1));
            out.append(replacement);
            if (p.has_tail) out.append(m.group(2));
            last = m.end();
        }
        out.append(text, last, std::string::npos);
        text = std::move(out);
    }
}

}  // namespace

std::string sanitize_sensitive_data(std::string_view msg, std::string_view replacement) {
    std::string text(msg);
    try {
        mask_all(text, replacement);
    } catch (const std::exception&) {
        // The engine gave up on this text: show nothing of it rather than a secret.
        return std::string(replacement);
    }
    return text;
}

Value sanitize_sensitive_data(const Value& msg, const Value& replacement) {
    if (!msg.is_text()) return msg;
    return Value(sanitize_sensitive_data(msg.as_text(), text_form(replacement)));
}

void init() {}

}  // namespace lib::txt
