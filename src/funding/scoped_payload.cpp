/*
 * Narrows a payload by building a new record, so members not copied here by name drop out. A list
 * that is neither null nor an array allows no team. The view variant avoids the copy when nothing
 * narrows the payload.
 */
#include "funding/scoped_payload.hpp"

#include <set>
#include <string>

#include "common/text.hpp"

namespace quorvel::funding {

namespace {

std::string trimmed(std::string s) {
  const char* blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

Json entries_allowed(const Json& record, const std::set<std::string>& allowed) {
  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    if (allowed.count(key) != 0) out[key] = value;
  }
  return out;
}

}  // namespace

const Json& _finance_scoped_view(const Json& payload, const Json& allowed_ines, Json& holder) {
  if (allowed_ines.is_null() && payload.is_object()) return payload;
  holder = _finance_scoped_payload(payload, allowed_ines);
  // The result may refer to `holder` or to `payload`, so both must outlive its use.
  return holder;
}

Json _finance_scoped_payload(const Json& payload, const Json& allowed_ines) {
  const Json record = payload.is_object() ? payload : Json::object();
  if (allowed_ines.is_null()) return record;
  std::set<std::string> allowed;
  if (allowed_ines.is_array()) {
    for (const auto& ine : allowed_ines) allowed.insert(common::to_text(ine));
  }
  Json equipes = Json::array();
  const auto teams = record.find("equipes");
  if (teams != record.end() && teams->is_array()) {
    for (const auto& team : *teams) {
      if (!team.is_object()) continue;
      const auto ine = team.find("nu_ine");
      // A team without nu_ine gets an empty code, kept only if the list itself holds an empty
      // text.
      const std::string code = ine == team.end() ? "" : trimmed(common::to_text(*ine));
      if (allowed.count(code) != 0) equipes.push_back(team);
    }
  }
  Json out = Json::object();
  out["equipes"] = std::move(equipes);
  for (const char* member : {"perfis_aplicados", "enquadramentos_aplicados"}) {
    const auto it = record.find(member);
    // Keys are compared untrimmed here, unlike the teams' codes: " 123" does not match "123".
    if (it != record.end() && it->is_object()) out[member] = entries_allowed(*it, allowed);
  }
  return out;
}

}  // namespace quorvel::funding
