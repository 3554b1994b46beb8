/*
 * Runs PCRE2 patterns over UTF-8 text and returns matches as offsets into the caller's subject.
 * try_compile builds a Code that copies of a Regex share; search, match and fullmatch make one
 * engine call on its tolerant form through run and run_with. find_all loops over run_with with one
 * set of match data, moving to the checked form for long valid subjects, and sub builds its output
 * from what find_all returns. Matches hold a view of the subject, so its bytes must outlive them.
 */
#include "lib/regex.h"

// Must come before pcre2.h, which uses the width to map names such as pcre2_compile to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>

#include "lib/utf8.h"

namespace lib {

// The header spells these values out and so needs no pcre2.h; a mismatch with the library's own
// values stops the build here.
static_assert(Regex::kCaseless == PCRE2_CASELESS && Regex::kMultiline == PCRE2_MULTILINE &&
              Regex::kDotAll == PCRE2_DOTALL && Regex::kExtended == PCRE2_EXTENDED);

namespace {

std::string pcre_error_text(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "unknown error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

constexpr std::uint32_t kAlways = PCRE2_UTF | PCRE2_UCP;

// From this length on, find_all checks the subject once (see regex.h).
constexpr std::size_t kCheckOnceFrom = 1024;

// The match data of one or more calls.
struct MatchData {
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md;
    explicit MatchData(const pcre2_code* code)
        : md(pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free) {
        if (!md) throw std::bad_alloc();
    }
};

}  // namespace

// The compiled pattern, and the form for subjects known to be valid UTF-8.
struct Regex::Code {
    std::string pattern;
    std::uint32_t options = 0;
    pcre2_code* tolerant = nullptr;  // with PCRE2_MATCH_INVALID_UTF
    std::once_flag once;
    pcre2_code* checked = nullptr;  // without it; nullptr until needed (or when it does not compile)

    Code() = default;
    // A copy would free the same two pcre2_code pointers a second time; copies of a Regex share
    // one Code through a shared_ptr instead.
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() {
        pcre2_code_free(tolerant);
        pcre2_code_free(checked);
    }

    // The form that matches a valid subject under PCRE2_NO_UTF_CHECK, or
    // nullptr; compiled once, also when several threads ask at once.
    const pcre2_code* for_valid() {
        // A failed compile also counts as done: checked stays null, later calls do not try again,
        // and find_all keeps to the tolerant form.
        std::call_once(once, [this] {
            int err = 0;
            PCRE2_SIZE offset = 0;
            checked = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options | kAlways,
                                    &err, &offset, nullptr);
        });
        return checked;
    }
};

Result<Regex> Regex::try_compile(std::string_view pattern, std::uint32_t options) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options | kAlways | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) return fail(pcre_error_text(err) + " at position " + std::to_string(offset));
    Regex r;
    r.code_ = std::make_shared<Code>();
    r.code_->tolerant = code;
    r.code_->pattern = std::string(pattern);
    r.code_->options = options;
    return r;
}

Regex Regex::compile(std::string_view pattern, std::uint32_t options) {
    auto r = try_compile(pattern, options);
    if (!r) throw ValueError(r.error());
    return std::move(*r);
}

const std::string& Regex::pattern() const {
    static const std::string none;
    return code_ ? code_->pattern : none;
}

// Copies the engine's offsets into a RegexMatch, so the same match_data can serve the next call.
std::optional<RegexMatch> Regex::run_with(const void* compiled, void* match_data, std::string_view subject,
                                          std::size_t start, std::uint32_t options) {
    const auto* code = static_cast<const pcre2_code*>(compiled);
    auto* md = static_cast<pcre2_match_data*>(match_data);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                         nullptr);
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::nullopt;
    // Other negative codes are engine failures, such as an exceeded match limit, and must not pass
    // for a missing match.
    if (rc < 0) throw ValueError("regular expression match failed: " + pcre_error_text(rc));
    std::uint32_t count = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    RegexMatch m;
    m.subject_ = subject;
    // One entry per group of the pattern, also for those that took no part. rc is one more than
    // the highest group that was set: (a)|(b) on "a" gives rc 2, so groups 0 and 1 get {0, 1} and
    // group 2 stays npos.
    m.spans_.resize(groups + 1, {RegexMatch::npos, RegexMatch::npos});
    for (std::uint32_t g = 0; g <= groups && g < count; ++g) {
        if (g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
    }
    return m;
}

Regex::Code& Regex::code() const {
    if (!code_) throw ValueError("regular expression not compiled");
    return *code_;
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options) const {
    const pcre2_code* code = this->code().tolerant;
    // Fresh match data per call keeps const calls on one Regex from sharing writable state.
    MatchData md(code);
    return run_with(code, md.md.get(), subject, start, options);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    return run(subject, start, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, PCRE2_ANCHORED); }

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
    // The engine itself enforces the end anchor and backtracks to meet it: a|ab on "ab" tries a,
    // is not at the end, and then takes ab.
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    Code& c = code();
    const pcre2_code* code = c.tolerant;
    std::uint32_t checked = 0;
    if (subject.size() >= kCheckOnceFrom && utf8::is_valid(subject)) {
        if (const pcre2_code* v = c.for_valid()) {
            code = v;
            // PCRE2_NO_UTF_CHECK is undefined behaviour on invalid UTF-8, so it is set only after
            // is_valid has passed, together with the form compiled without
            // PCRE2_MATCH_INVALID_UTF.
            checked = PCRE2_NO_UTF_CHECK;
        }
    }
    MatchData md(code);
    auto run = [&](std::size_t start, std::uint32_t options) {
        return run_with(code, md.md.get(), subject, start, options | checked);
    };
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    bool last_empty = false;
    // The end of the subject is a valid position too, as an empty match can sit there: a* on
    // "baac" gives "" at 0, "aa" at 1, "" at 3 and "" at 4.
    while (pos <= subject.size()) {
        std::optional<RegexMatch> m;
        if (last_empty) {
            // After an empty match, first try a non-empty match at the same
            // place, then move on by one character.
            m = run(pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
            if (!m) {
                if (pos >= subject.size()) break;
                // Steps over a whole character, not one byte: under PCRE2_NO_UTF_CHECK a start
                // offset inside a character would be undefined.
                pos += utf8::decode(subject, pos).len;
                last_empty = false;
                continue;
            }
        } else {
            m = run(pos, 0);
            if (!m) break;
        }
        last_empty = m->start() == m->end();
        pos = m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

// Expands the replacement anew for each match, so a bad group reference in it raises ValueError
// only when the subject has a match.
std::string Regex::sub(std::string_view replacement, std::string_view subject) const {
    std::string out;
    std::size_t last = 0;
    for (const RegexMatch& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            if (c == '\\' && i + 1 < replacement.size()) {
                char n = replacement[i + 1];
                if (n >= '0' && n <= '9') {
                    std::size_t g = static_cast<std::size_t>(n - '0');
                    ++i;
                    // A second digit is taken only if that group exists: \12 is group 12 in a
                    // pattern with 12 groups, but group 1 followed by a literal 2 in one with 3.
                    if (i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9' &&
                        g * 10 + static_cast<std::size_t>(replacement[i + 1] - '0') <= m.groups()) {
                        g = g * 10 + static_cast<std::size_t>(replacement[i + 1] - '0');
                        ++i;
                    }
                    if (g > m.groups()) throw ValueError("invalid group reference " + std::to_string(g));
                    out.append(m.group(g));
                    continue;
                }
                if (n == 'g' && i + 2 < replacement.size() && replacement[i + 2] == '<') {
                    std::size_t close = replacement.find('>', i + 3);
                    if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
                    std::string_view num = replacement.substr(i + 3, close - i - 3);
                    std::size_t g = 0;
                    if (num.empty()) throw ValueError("missing group name");
                    for (char d : num) {
                        if (d < '0' || d > '9') throw ValueError("bad character in group name");
                        g = g * 10 + static_cast<std::size_t>(d - '0');
                        // Checking at every digit stops a long number before g can overflow.
                        if (g > m.groups()) throw ValueError("invalid group reference " + std::string(num));
                    }
                    out.append(m.group(g));
                    i = close;
                    continue;
                }
                switch (n) {
                    case 'n': out.push_back('\n'); ++i; continue;
                    case 't': out.push_back('\t'); ++i; continue;
                    case 'r': out.push_back('\r'); ++i; continue;
                    case '\\': out.push_back('\\'); ++i; continue;
                    // An unknown escape keeps its backslash: it is appended below, and the
                    // character after it follows on the next round.
                    default: break;
                }
            }
            out.push_back(c);
        }
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace lib
