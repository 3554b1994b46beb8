// The library's value of any kind, its ordered mapping, and the ways a value
// is written as text: number text, quoted form, display form, text form and
// general format; integer and floating-point conversion; number reading.
//
// lib::Value is used only where an operation really takes values of several
// kinds (table cells, perfdata fields, messages that quote a value); typed
// interfaces use typed parameters.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors.h"

namespace lib {

// A success-or-message pair: the value, or the message of the failure.
template <class T>
using Result = std::expected<T, std::string>;
using Unexpected = std::unexpected<std::string>;

inline Unexpected fail(std::string message) { return Unexpected(std::move(message)); }

struct NoneType {
    friend bool operator==(NoneType, NoneType) { return true; }
};
inline constexpr NoneType None{};

// A byte string: distinct from text so that overloads on the two are unambiguous.
struct Bytes {
    std::string data;
    Bytes() = default;
    explicit Bytes(std::string d) : data(std::move(d)) {}
    explicit Bytes(std::string_view d) : data(d) {}
    Bytes(const char* p, std::size_t n) : data(p, n) {}
    std::size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }
    friend bool operator==(const Bytes&, const Bytes&) = default;
    friend auto operator<=>(const Bytes&, const Bytes&) = default;
};

// A mapping that keeps the order in which keys were first inserted.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using container = std::vector<value_type>;
    using iterator = typename container::iterator;
    using const_iterator = typename container::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        items_.reserve(init.size());
        for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    template <class Q>
    const V* find(const Q& key) const {
        for (const auto& kv : items_)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
    template <class Q>
    V* find(const Q& key) {
        for (auto& kv : items_)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
    template <class Q>
    bool contains(const Q& key) const { return find(key) != nullptr; }

    // Raises a key error for a missing key.
    template <class Q>
    const V& at(const Q& key) const {
        if (const V* v = find(key)) return *v;
        throw KeyError(std::string(key));
    }

    V& operator[](const K& key) {
        if (V* v = find(key)) return *v;
        items_.emplace_back(key, V{});
        return items_.back().second;
    }

    void insert_or_assign(const K& key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return;
        }
        items_.emplace_back(key, std::move(value));
    }

    template <class Q>
    bool erase(const Q& key) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == key) {
                items_.erase(it);
                return true;
            }
        }
        return false;
    }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& kv : a.items_) {
            const V* v = b.find(kv.first);
            if (!v || !(*v == kv.second)) return false;
        }
        return true;
    }

private:
    container items_;
};

struct Value;
using List = std::vector<Value>;
// A fixed-size sequence (pair, triple): written with "(" and ")".
struct Tuple {
    std::vector<Value> items;
    friend bool operator==(const Tuple&, const Tuple&);
};
using Dict = OrderedMap<std::string, Value>;

struct Value {
    using Storage = std::variant<NoneType, bool, std::int64_t, double, std::string, Bytes, List, Tuple, Dict>;
    Storage v;

    Value() : v(NoneType{}) {}
    Value(NoneType) : v(NoneType{}) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(long i) : v(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v(static_cast<std::int64_t>(i)) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Bytes b) : v(std::move(b)) {}
    Value(List l) : v(std::move(l)) {}
    Value(Tuple t) : v(std::move(t)) {}
    Value(Dict d) : v(std::move(d)) {}

    bool is_none() const { return std::holds_alternative<NoneType>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_float() const { return std::holds_alternative<double>(v); }
    // A boolean counts as a number wherever arithmetic or a numeric test takes it.
    bool is_number() const { return is_bool() || is_int() || is_float(); }
    bool is_text() const { return std::holds_alternative<std::string>(v); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(v); }
    bool is_list() const { return std::holds_alternative<List>(v); }
    bool is_tuple() const { return std::holds_alternative<Tuple>(v); }
    bool is_dict() const { return std::holds_alternative<Dict>(v); }

    bool as_bool() const { return std::get<bool>(v); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v); }
    double as_float() const { return std::get<double>(v); }
    const std::string& as_text() const { return std::get<std::string>(v); }
    const Bytes& as_bytes() const { return std::get<Bytes>(v); }
    const List& as_list() const { return std::get<List>(v); }
    const Tuple& as_tuple() const { return std::get<Tuple>(v); }
    const Dict& as_dict() const { return std::get<Dict>(v); }

    // The kind name as an error message shows it ("str", "int", "NoneType", ...).
    const char* type_name() const;

    friend bool operator==(const Value& a, const Value& b);
};

// The order of two numbers (integers, floating-point numbers and booleans
// with each other), exact also for integers beyond 2^53 that no double
// holds; unordered when one is NaN. Both must be numbers (is_number()).
std::partial_ordering compare_numbers(const Value& a, const Value& b);

// Number text: integers in plain decimal; doubles in the shortest form that
// reads back as the same double, always with a point or an exponent ("1.0",
// "1e+16", "1.5e-05"), "inf", "-inf", "nan"; "True"/"False"; "None".
std::string number_text(std::int64_t i);
std::string number_text(double d);
std::string number_text(bool b);

// General format: 6 significant digits, trailing zeros removed, exponent form
// below 1e-4 and from 1e6 ("%g": "0.5", "1e+06", "inf").
std::string general_format(double d);

// Quoted form of a text: single quotes (double quotes when it holds a single
// quote and no double quote), backslash escapes for the quote, the backslash
// and control characters.
std::string quoted_text(std::string_view s);
// Quoted form of any value: a text or byte string quoted, a number as its
// number text, a container as its display form.
std::string quoted_form(const Value& v);
// Display form of a container ("[1, 'a']", "(1,)", "{'k': 'v'}"); for other
// values the same as quoted_form.
std::string display_form(const Value& v);
// Text form: a text unchanged, a number/boolean/none its number text, a
// container its display form, a byte string its quoted form.
std::string text_form(const Value& v);

// Number reading: optional white space, sign, decimal digits of any script
// with single underscores between digits, an optional point and exponent, or
// inf/infinity/nan in any case. Raises ValueError; out of range reads as an
// infinity.
double read_float(std::string_view text);
// Reads a decimal integer (optional white space and sign, digits of any
// script, single underscores between digits). Raises ValueError, or
// OverflowError beyond 64 bits.
std::int64_t read_int(std::string_view text);

// Integer conversion: an integer unchanged, a boolean 0/1, a double truncated
// (an infinity raises OverflowError, NaN ValueError), a text or byte string
// read as a decimal integer; every other kind raises TypeError.
std::int64_t to_int(const Value& v);
// Floating-point conversion: integers and booleans to the nearest double, a
// double unchanged, a text or byte string by number reading; every other
// kind raises TypeError.
double to_float(const Value& v);

// A double that truncates to an integer that fits 64 bits, else nothing.
bool double_fits_int64(double d);

}  // namespace lib
