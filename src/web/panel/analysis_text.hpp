// The pure steps of the indicator analysis: cleaning what the browser sends
// (values and indicator items) and reading what the language model answers
// (its text, the JSON object inside it, and the fixed report record). None
// of them touches a database, the network or shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using json = nlohmann::ordered_json;

// Whether a value is empty or false as JSON reads it: null, false, 0, empty
// text, list or record.
bool json_falsy(const json& value);
// A value as trimmed text of at most `limit` characters; null, false, 0,
// empty text, list or record give "".
std::string _ov360_clean_scalar(const json& value, std::size_t limit = 180);
// A value as a decimal number; 0.0 for anything that does not convert.
double _ov360_clean_number(const json& value);
// One dashboard indicator reduced to its seven fields; {} for a non-record.
json _ov360_clean_indicator(const json& item);
// The answer text of a responses-endpoint reply (possibly empty).
std::string _ov360_extract_groq_text(const json& data);
// The JSON object written in a model's text, or nothing.
std::optional<json> _ov360_extract_json_payload(const std::string& text);
// A copy of a list; an empty list for anything else.
json _ov360_array_list(const json& value);
// The six-key analysis report, or nothing when `report` holds none of them.
std::optional<json> _ov360_normalize_report(const json& report);

}  // namespace quorvel::web
