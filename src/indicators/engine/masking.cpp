/*
 * Masks identifiers in JSON values, working on copies and handing the input back when the switch
 * is off. A payload is first narrowed to the team scope, if asked, then walked recursively; each
 * object found has its listed fields masked by the row rule, which relies on the text rule. An
 * explicit `enabled` overrides the process's switch, and the rvalue overload skips the whole path
 * when neither step would change anything.
 */
#include "indicators/engine/masking.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "indicators/engine/team_scope.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

bool on(std::optional<bool> enabled) { return enabled ? *enabled : VIDEO_MASK_IDENTIFIERS(); }

// Byte offsets of the UTF-8 code points of `s`.
size_t code_points(const std::string& s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "João" gives 4 though it
  // takes 5 bytes.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_code_points(const std::string& s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte of the next character, so a multi-byte character is never
      // split.
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

ordered_json mask_text(const ordered_json& value) {
  if (value.is_null() || value.is_number() || value.is_boolean()) return value;
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& el : value) out.push_back(mask_text(el));
    return out;
  }
  // An object is masked as its JSON text, so the result is a string.
  std::string text = value.is_string() ? value.get<std::string>() : json::dumps(value);
  if (text.empty()) return value;
  size_t len = code_points(text);
  size_t rest = len > static_cast<size_t>(VIDEO_MASK_VISIBLE) ? len - VIDEO_MASK_VISIBLE : 0;
  // At least four stars follow the visible part: 11 characters give 4 plus 7 stars, while 6 give 4
  // plus 4, longer than the original.
  size_t stars = std::max<size_t>(VIDEO_MASK_SUFFIX_MIN, rest);
  return first_code_points(text, VIDEO_MASK_VISIBLE) + std::string(stars, '*');
}

ordered_json mask_row(const ordered_json& row) {
  ordered_json copy = row;
  for (const char* key : MASKED_CITIZEN_FIELDS) {
    auto it = copy.find(key);
    if (it != copy.end()) *it = mask_text(*it);
  }
  // Presence of the keys decides, not their values: a null `nu_cpf_cidadao` still keeps the
  // fallback fields from being masked.
  if (copy.contains("no_cidadao") && !copy.contains("nu_cpf_cidadao") && !copy.contains("nu_cns_cidadao")) {
    for (const char* key : MASKED_FALLBACK_FIELDS) {
      auto it = copy.find(key);
      if (it != copy.end()) *it = mask_text(*it);
    }
  }
  return copy;
}

ordered_json mask_walk(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& el : value) out.push_back(mask_walk(el));
    return out;
  }
  if (!value.is_object()) return value;
  ordered_json out = mask_row(value);
  // Scalars outside the listed fields pass unchanged; only containers are descended into.
  for (auto it = out.begin(); it != out.end(); ++it)
    if (it->is_object() || it->is_array()) *it = mask_walk(*it);
  return out;
}

}  // namespace

bool video_mask_enabled_from(const char* value) {
  std::string v = value ? value : "0";
  auto b = v.find_first_not_of(" \t\r\n\f\v");
  auto e = v.find_last_not_of(" \t\r\n\f\v");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // Anything but these five words turns masking on; unset counts as "0", and " OFF " is off after
  // trimming and lower-casing.
  return !(v == "0" || v == "false" || v == "nao" || v == "no" || v == "off");
}

bool VIDEO_MASK_IDENTIFIERS() {
  static const bool value = video_mask_enabled_from(std::getenv("QUORVEL_VIDEO_MASK_IDENTIFIERS"));
  return value;
}

ordered_json mask_sensitive_text(const ordered_json& value, std::optional<bool> enabled) {
  if (!on(enabled)) return value;
  return mask_text(value);
}

ordered_json mask_patient_row(const ordered_json& row, std::optional<bool> enabled) {
  if (!on(enabled) || !row.is_object()) return row;
  return mask_row(row);
}

ordered_json mask_patient_payload(const ordered_json& payload, bool apply_scope, std::optional<bool> enabled) {
  if (!on(enabled)) return apply_scope ? apply_team_scope_to_payload(payload) : payload;
  // The scope is applied first, so it sees the rows before their text is masked.
  return mask_walk(apply_scope ? apply_team_scope_to_payload(payload) : payload);
}

bool patient_payload_unchanged(bool apply_scope, std::optional<bool> enabled) {
  // Must stay in step with mask_patient_payload: a step added there but not here would be skipped
  // by the rvalue overload.
  return !on(enabled) && (!apply_scope || current_allowed_equipes().empty());
}

ordered_json mask_patient_payload(ordered_json&& payload, bool apply_scope, std::optional<bool> enabled) {
  if (!patient_payload_unchanged(apply_scope, enabled))
    return mask_patient_payload(static_cast<const ordered_json&>(payload), apply_scope, enabled);
  return std::move(payload);
}

}  // namespace quorvel::indicators
