// Unicode character properties that the text functions need: decimal digits
// of every script, the wider digit class, word characters, printable
// characters and case mapping. The tables are generated from the Unicode
// Character Database by scripts/gen_text_tables.py (lib/unicode_tables.inc):
// sorted range tables searched by bisection, in read-only data, so that
// nothing is built when a program starts.
//
// White space and line breaks are in lib/utf8.h (is_space, is_line_break).
#pragma once

#include <string>
#include <string_view>

namespace lib::unicode {

// The value 0..9 of a decimal digit (general category Nd) of any script, or -1.
int decimal_value(char32_t cp);

// A character whose numeric type is Decimal or Digit: the decimal digits of
// every script and digit characters such as superscript two.
bool is_digit(char32_t cp);

// Letters, numbers and "_" (the word characters of regular expressions).
bool is_word(char32_t cp);

// Printable in a quoted form: not a control, format, surrogate, private-use
// or unassigned character, and no separator other than the blank.
bool is_printable(char32_t cp);

// The Cased and Case_Ignorable properties.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

// Simple (one-to-one) case mappings of one code point.
char32_t to_lower(char32_t cp);
char32_t to_upper(char32_t cp);

// Full case mappings of a whole UTF-8 text: one character may become
// several ("\u00df" upper-cases to "SS"), and a capital sigma at the end of a
// word lower-cases to the final sigma. Bytes that are no UTF-8 and lone
// surrogates stay as they are.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

}  // namespace lib::unicode
