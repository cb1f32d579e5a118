/*
 * Builds the sorted team list of one quadrimestre by merging, per INE, published team rows with
 * the profiles in use. The rows come from the profile state, or from the cached overall payload
 * when that state lists no teams. Profiles then overwrite the profile fields and add the teams the
 * rows lack, and the request's allowed teams filter the result last.
 */
#include "indicators/publication/team_roster.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "platform/json.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

const char* ROSTER_FIELDS[] = {"nu_ine",      "no_equipe", "nu_cnes",         "no_unidade_saude", "tipo_equipe",
                               "familia",     "perfil",    "perfil_aplicado", "perfil_confirmado"};

std::string text_of(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

ordered_json list_of(const ordered_json& holder, const char* key) {
  if (!holder.is_object()) return ordered_json::array();
  auto it = holder.find(key);
  return it != holder.end() && it->is_array() ? *it : ordered_json::array();
}

// Null, missing and other falsy values all sort as empty text.
std::string sort_text(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() || !json::truthy(*it) ? "" : text_of(*it);
}

}  // namespace

ordered_json rol_equipes_publicadas(db::Cursor& cur, const std::string& base, const std::string& quad,
                                    const std::optional<ordered_json>& estado,
                                    const std::optional<ordered_json>& perfis) {
  const ordered_json& context = request_state().perfis_carga;
  // A given estado wins over the state held by the request; the snapshot is read only when both
  // are absent.
  const ordered_json state = estado ? *estado : (!context.is_null() ? context : ler_snapshot_perfis(cur, base, quad));
  // An em_carga object counts only while the request itself holds a load state, even if the caller
  // passed estado.
  const bool in_load = !context.is_null() && state.is_object() && state.contains("em_carga") &&
                       state["em_carga"].is_object();
  const ordered_json profiles = perfis ? *perfis : perfis_em_uso(cur, base, quad);
  const ordered_json published = list_of(state, in_load ? "equipes_em_carga" : "equipes_aplicadas");
  ordered_json previous = ordered_json::array();
  // The cached payload is a fallback, so its teams never mix with published ones.
  if (published.empty()) {
    auto row = get_orvalis_geral_cache(cur, base, quad);
    ordered_json payload = row ? (*row)["payload"] : ordered_json();
    if (payload.is_string()) payload = quorvel::json::parse_or_throw(payload.get<std::string>());
    previous = list_of(payload, "equipes");
  }
  ordered_json entries = ordered_json::object();  // INE -> entry, in insertion order
  for (const ordered_json* source : {static_cast<const ordered_json*>(&previous), &published})
    for (const auto& item : *source) {
      if (!item.is_object()) continue;
      // Rows without an INE are dropped. A later row for the same INE replaces the contents but
      // keeps the first one's position.
      const std::string key = common::strip(text_of(item.value("nu_ine", ordered_json())));
      if (key.empty()) continue;
      ordered_json entry = ordered_json::object();
      for (const char* f : ROSTER_FIELDS) entry[f] = item.value(f, ordered_json());
      entries[key] = entry;
    }
  if (profiles.is_object())
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      // A team known only by its profile still gets a row, with a placeholder name.
      if (!entries.contains(it.key())) entries[it.key()] = {{"nu_ine", it.key()}, {"no_equipe", EQUIPE_SEM_NOME}};
      ordered_json& entry = entries[it.key()];
      const std::string profile = text_of(*it);
      entry["perfil"] = *it;
      entry["perfil_aplicado"] = *it;
      // This profile has its family fixed here, ahead of the general mapping.
      entry["familia"] = profile == teams::PERFIL_ESFR_40 ? std::string("esfr") : teams::familia_do_perfil(*it);
    }
  // An empty set means no restriction, not that every team is refused.
  std::set<std::string> allowed;
  for (const auto& ine : current_allowed_equipes()) allowed.insert(ine);
  ordered_json out = ordered_json::array();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (allowed.empty() || allowed.count(it.key())) out.push_back(*it);
  // Ties between equal names are settled by INE; teams without a name come first.
  std::stable_sort(out.begin(), out.end(), [](const ordered_json& a, const ordered_json& b) {
    return std::make_pair(sort_text(a, "no_equipe"), sort_text(a, "nu_ine")) <
           std::make_pair(sort_text(b, "no_equipe"), sort_text(b, "nu_ine"));
  });
  return out;
}

}  // namespace quorvel::indicators
