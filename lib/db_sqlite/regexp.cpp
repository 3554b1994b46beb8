// lib.db_sqlite: the REGEXP function and its pattern cache.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/db_sqlite.h"
#include "lib/db_sqlite/internal.h"
#include "lib/txt.h"

namespace lib::db_sqlite {

namespace {

using detail::assign_value;

}  // namespace

namespace detail {

// Text stays as it is, bytes are decoded, and numbers go through number_text. regexp and
// forget_sensors both compare in this form, so an integer and a text that spells it the same way
// count as equal.
std::string sql_text_form(const Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_bytes()) return txt::to_text(v.as_bytes(), {.errors = "strict_or_latin1"});
    if (v.is_int()) return number_text(v.as_int());
    if (v.is_float()) return number_text(v.as_float());
    return text_form(v);
}

namespace {

// `lru` owns the patterns and `index` points into it by list iterator. Moving a node or adding
// others leaves list iterators valid, so only eviction has to touch both containers.
struct PatternCache {
    static constexpr std::size_t kCapacity = 128;
    std::list<std::pair<std::string, Regex>> lru;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, Regex>>::iterator> index;
    // Counts successful compilations, not cached entries; a pattern that was evicted and is
    // compiled again counts twice.
    std::uint64_t compiled = 0;
};

PatternCache& pattern_cache() {
    static PatternCache cache;
    return cache;
}

}  // namespace

Regex compile_regex(std::string_view expr) {
    PatternCache& c = pattern_cache();
    std::string key(expr);
    if (auto it = c.index.find(key); it != c.index.end()) {
        // The splice relinks the node without copying it, so `it->second` is still valid for the
        // return below.
        c.lru.splice(c.lru.begin(), c.lru, it->second);
        return it->second->second;
    }
    Regex re = Regex::compile(expr);  // raises; a failed pattern is not stored
    ++c.compiled;
    c.lru.emplace_front(key, re);
    c.index.insert_or_assign(std::move(key), c.lru.begin());
    if (c.lru.size() > PatternCache::kCapacity) {
        // The key is read from the last list node, so the index entry has to go before pop_back
        // destroys it. The 129th pattern pushes out the one unused for longest.
        c.index.erase(c.lru.back().first);
        c.lru.pop_back();
    }
    return re;
}

std::uint64_t compile_count() { return pattern_cache().compiled; }

}  // namespace detail

// A NULL on either side gives no answer, which regexp_function passes on as SQL NULL. The pattern
// may match anywhere in the subject unless it is anchored itself.
std::optional<bool> regexp(const Value& expr, const Value& item) {
    if (expr.is_none() || item.is_none()) return std::nullopt;
    std::string pattern = detail::sql_text_form(expr);
    std::string subject = detail::sql_text_form(item);
    return detail::compile_regex(pattern).search(subject).has_value();
}

namespace {

Value value_of(sqlite3_value* v) {
    Value out;
    assign_value(v, out);
    return out;
}

}  // namespace

namespace detail {

void regexp_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // No exception may cross into the C library; nothing in here can end the
    // run, so every failure becomes the function's error.
    try {
        if (argc != 2) throw ValueError("REGEXP takes two arguments");
        // SQLite turns `X REGEXP Y` into regexp(Y, X), so the pattern arrives first and the
        // column's value second.
        std::optional<bool> r = regexp(value_of(argv[0]), value_of(argv[1]));
        if (!r)
            sqlite3_result_null(ctx);
        else
            sqlite3_result_int(ctx, *r ? 1 : 0);
    } catch (const std::bad_alloc&) {
        // Kept apart from the catch-all so that SQLite reports running out of memory as such, not
        // as a plain function error.
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "user-defined function raised exception", -1);
    }
}

}  // namespace detail

}  // namespace lib::db_sqlite
