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
#include <functional>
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

// The one parser of JSON text from outside the process (request bodies, form
// fields holding JSON, stored JSON read back, answers of other services).
// Nesting deeper than MAX_PARSE_DEPTH arrays and objects, or a text longer
// than MAX_PARSE_BYTES (the largest body any route admits: the 64 MiB of rows
// a production file is regenerated from), counts as unparsable. Both are
// checked before parsing, so no input can exhaust the stack or the memory of
// whatever walks the parsed value. The value is built in time linear in the
// text, a record of any number of members included (a name given twice keeps
// its first place and its last value, as the library's own parser gives it).
inline constexpr std::size_t MAX_PARSE_DEPTH = 64;
inline constexpr std::size_t MAX_PARSE_BYTES = std::size_t{64} << 20;

// On the thread of a request (http::RequestMemory), the memory of the value
// parsed from a large text is counted in the request's account before it is
// built, so that what all requests build from their bodies stays within the
// server's body budget: http::MemoryRefusal (503, or 413 for a value larger
// than the whole budget) when it has no room.
//
// `text` parsed as JSON, or none when it is not valid JSON or breaks a limit.
std::optional<ordered_json> parse_bounded(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH,
                                          std::size_t max_bytes = MAX_PARSE_BYTES);
// The same for callers that handle a failure as an exception:
// nlohmann::json::parse_error (the library's own text for invalid JSON).
ordered_json parse_or_throw(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH,
                            std::size_t max_bytes = MAX_PARSE_BYTES);
// parse_or_throw for a caller that counted the value's memory itself
// (json::parsed_memory_bytes): nothing is counted here.
ordered_json parse_counted_or_throw(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH,
                                    std::size_t max_bytes = MAX_PARSE_BYTES);
// The same giving a discarded value (is_discarded()) on failure.
ordered_json parse_or_discarded(std::string_view text, std::size_t max_depth = MAX_PARSE_DEPTH,
                                std::size_t max_bytes = MAX_PARSE_BYTES);
// parse_or_discarded building only the members `keep` takes: a member of a
// record that `level` records hold (0 for the outermost) is built when
// keep(level, name) is true, and records inside it are sifted the same way;
// a refused member is read past and nothing of it is built. Lists keep every
// element. What a caller reads from a few paths of a large text before it
// builds the whole value.
using MemberFilter = std::function<bool(std::size_t level, std::string_view name)>;
ordered_json parse_members_or_discarded(std::string_view text, const MemberFilter& keep,
                                        std::size_t max_depth = MAX_PARSE_DEPTH, std::size_t max_bytes = MAX_PARSE_BYTES);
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
// The member `key` of `object` where it is, not copied; null when `object`
// is no record or lacks it.
const ordered_json& member(const ordered_json& object, std::string_view key);

}  // namespace quorvel::json
