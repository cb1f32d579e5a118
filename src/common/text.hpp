// Small text helpers shared by the web modules: the text form of a stored
// value and its literal record notation, Unicode trimming, case folding and character cuts, page keys and the
// reading of stored grant flags.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::common {

// The text form of a value: null gives "", a text itself, a boolean "True" or
// "False", an integer its decimal form, a float its shortest round-trip form
// ("1.0"), arrays and objects their JSON text.
std::string to_text(const nlohmann::ordered_json& value);

// The text form of a number: an integer its decimal digits, a fraction the
// shortest decimal that reads back as the same value, always with a point or
// an exponent ("4.0", "4.5", "1e+20").
std::string number_text(const nlohmann::ordered_json& value);
// The literal record notation of a value: null gives None, a boolean True or
// False, a number its number_text, a text stands between single quotes
// (double quotes when it holds a single quote and no double quote) with
// backslashes, the quote, line breaks, tabs and other control characters
// (C1 ones too, "\x85") escaped, and so are the line and paragraph
// separators ("\u2028"); a list "[a, b]" and a record "{'key': value}",
// their items in order, each written the same way.
std::string literal_text(const nlohmann::ordered_json& value);

// Text without the Unicode white space at both ends.
std::string strip(std::string_view value);
// Appends a code point in UTF-8 (nothing for a surrogate or one past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);
// The bytes of the white space (any Unicode space) that opens `text`.
std::size_t leading_space(std::string_view text);

// Unicode case folding (for comparisons that ignore letter case).
std::string casefold(std::string_view value);

// The first `limit` characters (code points, not bytes) of `value`.
std::string cut(std::string_view value, std::size_t limit);
// The number of characters (code points, not bytes) of `value`.
std::size_t length(std::string_view value);
// Upper case as text, not as bytes ("José" gives "JOSÉ").
std::string upper(std::string_view value);

// A whole number: an integer, a float (cut towards zero), a boolean (0 or
// 1) or a text holding an optionally signed run of ASCII digits (blanks
// around it allowed); nothing for anything else or out of range.
std::optional<long long> whole_number(const nlohmann::ordered_json& value);
// whole_number with a value past the 64-bit range held at the nearest bound
// (an integer text of any length, a large unsigned or float); nothing for
// anything that holds no whole number.
std::optional<long long> saturated_whole_number(const nlohmann::ordered_json& value);
// Whether `text` holds an optionally signed run of ASCII digits (blanks
// around it allowed) of any length: a whole number, even one too large for
// whole_number.
bool integer_text(std::string_view text);

// The ASCII digits of `text` when it holds one or more Unicode decimal
// digits (0 to 9 and the decimal digits of other scripts: full-width,
// Arabic-Indic, ...) and nothing else; nothing otherwise.
std::optional<std::string> decimal_digits(std::string_view text);

// Unicode white space as the pattern class \s knows it.
bool is_space(char32_t c);

// The page key of a page name: canonical decomposition with non-spacing marks
// dropped, runs of blanks, slashes, backslashes, hyphens and dashes turned into
// one underscore, any other character that is no letter, number or underscore
// turned into an underscore, underscore runs collapsed and trimmed. Letter case
// is kept. Null, false, 0 and "" give "".
std::string page_key(const nlohmann::ordered_json& value);
std::string page_key(std::string_view value);
inline std::string page_key(const std::string& value) { return page_key(std::string_view(value)); }
inline std::string page_key(const char* value) { return page_key(std::string_view(value ? value : "")); }

// A stored grant flag: true exactly for true, the number 1, "1", "true",
// "TRUE", "on" and the empty text.
bool bool_access(const nlohmann::ordered_json& value);

}  // namespace quorvel::common
