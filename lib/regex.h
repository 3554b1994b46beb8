// A small wrapper around PCRE2 (8-bit, UTF and UCP always on, invalid UTF-8
// in subjects tolerated). Patterns are compiled without JIT: a check starts on
// every run and compiles few patterns.
//
// Tolerating invalid UTF-8 makes the engine check the UTF-8 of the rest of
// the subject on every call, so a loop of calls over a long subject would
// cost time in proportion to the square of its length. find_all and sub
// check a long subject once instead and, when it is valid, match it with a
// second form of the pattern that takes the subject as checked (compiled on
// that first need); the results are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/value.h"

namespace lib {

class RegexMatch {
public:
    static constexpr std::size_t npos = std::string_view::npos;
    bool matched(std::size_t group) const { return group < spans_.size() && spans_[group].first != npos; }
    std::string_view group(std::size_t g = 0) const {
        if (!matched(g)) return {};
        return subject_.substr(spans_[g].first, spans_[g].second - spans_[g].first);
    }
    std::size_t start(std::size_t g = 0) const { return matched(g) ? spans_[g].first : npos; }
    std::size_t end(std::size_t g = 0) const { return matched(g) ? spans_[g].second : npos; }
    std::size_t groups() const { return spans_.empty() ? 0 : spans_.size() - 1; }

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
public:
    // Options for compile(): PCRE2 compile options (for example
    // PCRE2_CASELESS, PCRE2_DOTALL); UTF, UCP and MATCH_INVALID_UTF are
    // always added.
    static Regex compile(std::string_view pattern, std::uint32_t options = 0);  // raises ValueError

    // The compile options that callers name, with their PCRE2 values.
    static constexpr std::uint32_t kCaseless = 0x00000008u;   // PCRE2_CASELESS
    static constexpr std::uint32_t kMultiline = 0x00000400u;  // PCRE2_MULTILINE
    static constexpr std::uint32_t kDotAll = 0x00000020u;     // PCRE2_DOTALL
    static constexpr std::uint32_t kExtended = 0x00000080u;   // PCRE2_EXTENDED

    static Result<Regex> try_compile(std::string_view pattern, std::uint32_t options = 0);

    Regex() = default;
    bool valid() const { return code_ != nullptr; }
    const std::string& pattern() const;

    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    std::optional<RegexMatch> match(std::string_view subject) const;      // anchored at the start
    std::optional<RegexMatch> fullmatch(std::string_view subject) const;  // the whole subject
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replaces every non-overlapping match; "\N" and "\g<N>" in replacement
    // are group references.
    std::string sub(std::string_view replacement, std::string_view subject) const;

private:
    struct Code;
    Code& code() const;  // raises ValueError when not compiled
    std::optional<RegexMatch> run(std::string_view subject, std::size_t start, std::uint32_t options) const;
    // One call of the engine: `compiled` is a pcre2_code, `match_data` its
    // pcre2_match_data.
    static std::optional<RegexMatch> run_with(const void* compiled, void* match_data, std::string_view subject,
                                              std::size_t start, std::uint32_t options);
    std::shared_ptr<Code> code_;
};

}  // namespace lib
