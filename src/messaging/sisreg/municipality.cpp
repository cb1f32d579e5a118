/*
 * Decides whether a record belongs to a client by gathering candidate codes from the whole nested
 * record and comparing them with the client's digits. The walk hands the nearest field name down
 * to each plain value, and only values under a marked name yield a code. Both public tests share
 * one comparison, in which a single equal candidate is enough.
 */
#include "messaging/sisreg/municipality.hpp"

#include <cctype>

#include "messaging/runtime/values.hpp"

namespace quorvel::messaging::sisreg {

namespace {

using json = nlohmann::ordered_json;

std::string key_text(const std::string& k) {
  std::string s = _safe(json(k));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool marks_municipality(const std::string& key) {
  return key.find("ibge") != std::string::npos || key.find("cod_municipio") != std::string::npos ||
         key.find("codigo_municipio") != std::string::npos || key.find("co_municipio") != std::string::npos ||
         key == "codigo_central_solicitante";
}

// An empty client code matches nothing. A six-digit candidate is compared with the client's first
// six digits, so 123456 matches 1234567.
bool matches(const std::string& client, const json& source) {
  if (client.empty()) return false;
  for (const auto& c : _sisreg_ibge_candidates(source)) {
    if (c == client) return true;
    if (c.size() == 6 && client.size() >= 6 && c == client.substr(0, 6)) return true;
  }
  return false;
}

}  // namespace

std::set<std::string> _sisreg_ibge_candidates(const json& value, const std::string& parent_key) {
  std::set<std::string> out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto sub = _sisreg_ibge_candidates(it.value(), key_text(it.key()));
      out.insert(sub.begin(), sub.end());
    }
    return out;
  }
  // List items are judged by the list's own field name, whereas an object's members are judged by
  // theirs.
  if (value.is_array()) {
    for (const auto& v : value) {
      auto sub = _sisreg_ibge_candidates(v, parent_key);
      out.insert(sub.begin(), sub.end());
    }
    return out;
  }
  const std::string key = key_text(parent_key);
  if (!marks_municipality(key)) return out;
  const std::string digits = _only_digits(value);
  // Longer digit runs count by their last seven, so 001234567 gives 1234567; a run of six is taken
  // only under codigo_central_solicitante.
  if (digits.size() >= 7) {
    out.insert(digits.substr(digits.size() - 7));
  } else if (digits.size() == 6 && key == "codigo_central_solicitante") {
    out.insert(digits);
  }
  return out;
}

bool _sisreg_hit_matches_municipality(const json& client, const json& source) {
  return matches(_only_digits(client.is_object() && client.contains("co_ibge") ? client["co_ibge"] : json()), source);
}

bool _sisreg_hit_matches_municipality(const Integration& integration, const json& source) {
  return matches(_only_digits(json(integration.co_ibge)), source);
}

}  // namespace quorvel::messaging::sisreg
