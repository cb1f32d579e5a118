// The one JSON text writer for places where the exact bytes matter, and the
// truthiness rule shared by every module.
//
// `dumps` writes a value the way the reference serializer of the system does:
// object entries in the record's order, the given separators, non-ASCII
// characters written as themselves (only '"', '\\' and control characters are
// escaped), floats in their shortest round-trip form ("1.0", "0.1", "1e+16",
// "1e-05"), NaN and infinities as NaN, Infinity and -Infinity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::json {

using ordered_json = nlohmann::ordered_json;

// One line of JSON text. dumps(j) gives {"a": 1, "b": [1, 2]};
// dumps(j, ",", ":") gives the compact {"a":1,"b":[1,2]}.
// Invalid UTF-8 inside a string is written as U+FFFD.
std::string dumps(const ordered_json& value, std::string_view item_sep = ", ", std::string_view key_sep = ": ");

// Indented JSON text: each entry on its own line, `indent` blanks per level,
// "," after an entry and ": " between a key and its value; empty arrays and
// objects stay "[]" and "{}". No line end after the last brace.
std::string dumps_indented(const ordered_json& value, int indent = 2);

// A float in its shortest round-trip text ("1.0", "1e+16", "NaN").
std::string float_text(double value);

// Nesting deeper than this many arrays and objects counts as unparsable
// wherever request text is read as JSON.
inline constexpr std::size_t MAX_PARSE_DEPTH = 64;

// `text` parsed as JSON, or none when it is not valid JSON or nests deeper
// than `max_depth` (checked before parsing, so no input can exhaust the stack).
std::optional<ordered_json> parse_bounded(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH);
// Whether the arrays and objects of `text` nest at most `max_depth` deep
// (brackets inside strings do not count).
bool depth_within(std::string_view text, std::size_t max_depth);

// Truthiness: null (and a discarded value), false, 0, 0.0, "", [] and {} are
// false; everything else is true.
bool truthy(const ordered_json& value);
// A value that counts as missing (the opposite of truthy).
bool is_missing(const ordered_json& value);
// `object` lacks `key`, or holds a value that counts as missing there.
// A non-object counts as lacking every key.
bool is_missing(const ordered_json& object, std::string_view key);

}  // namespace quorvel::json
