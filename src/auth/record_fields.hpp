// Reading the fields of records that may lack them: login rows, the session
// payload, the request context and menu entries. Shared by the
// authentication modules; a missing field reads as null, a missing list as
// an empty list.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

// A null value that outlives every caller.
inline const nlohmann::ordered_json& null_json() {
  static const nlohmann::ordered_json n;
  return n;
}

// The value under `key`, or null when the record lacks it (or is no object).
inline const nlohmann::ordered_json& field_of(const nlohmann::ordered_json& record, std::string_view key) {
  if (!record.is_object()) return null_json();
  const auto it = record.find(key);
  return it == record.end() ? null_json() : *it;
}

// The text form of the value under `key` ("" when it is missing or null).
inline std::string text_of(const nlohmann::ordered_json& record, std::string_view key) {
  return common::to_text(field_of(record, key));
}

// The array under `key`, or an empty array when it is missing or no array.
inline const nlohmann::ordered_json& list_of(const nlohmann::ordered_json& record, std::string_view key) {
  static const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  const nlohmann::ordered_json& v = field_of(record, key);
  return v.is_array() ? v : empty;
}

// `value` unless it counts as empty, else `fallback`.
inline nlohmann::ordered_json either(const nlohmann::ordered_json& value, const nlohmann::ordered_json& fallback) {
  return json::truthy(value) ? value : fallback;
}

// `s` without its leading underscores (a client base read from a record may
// come with the underscore of its table suffix).
inline std::string lstrip_underscores(std::string s) {
  const size_t first = s.find_first_not_of('_');
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace quorvel::auth
