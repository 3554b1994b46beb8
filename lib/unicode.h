// Unicode character properties that the text functions need: decimal digits
// of every script, the wider digit class, word characters, printable
// characters and simple case mapping.
#pragma once

#include <string>
#include <string_view>

namespace lib::unicode {

// The value 0..9 of a decimal digit (general category Nd) of any script, or -1.
int decimal_value(char32_t cp);

// A character that Unicode classes as a digit (numeric type decimal or digit,
// e.g. superscripts), decimal digits included.
bool is_digit(char32_t cp);

// Letters, digits and "_" (the word characters of regular expressions).
bool is_word(char32_t cp);

// Printable in a quoted form: not a control, format, surrogate, private-use
// or unassigned character, and no separator other than the blank.
bool is_printable(char32_t cp);

char32_t to_lower(char32_t cp);
char32_t to_upper(char32_t cp);

// Case mappings of a whole UTF-8 text.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace lib::unicode
