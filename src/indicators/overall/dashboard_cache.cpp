#include "indicators/overall/dashboard_cache.hpp"

#include "common/text.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/publication/team_roster.hpp"
#include "indicators/scores/classification.hpp"
#include "indicators/scores/overall_cache.hpp"
#include "indicators/team_catalogue/team_report.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

bool reusable(const ordered_json& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("regra_versao");
  return it != payload.end() && it->is_number() && it->get<double>() == GERAL_REGRA_VERSAO;
}

// A stored payload's indicators with the labels in force: a row built
// before a label's text changed shows the current words all the same.
void with_current_labels(ordered_json& payload) {
  auto it = payload.find("indicadores");
  if (it == payload.end() || !it->is_array()) return;
  for (auto& item : *it) {
    if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) continue;
    for (const auto& ind : GERAL_INDICADORES()) {
      if (ind.key != item["key"].get_ref<const std::string&>()) continue;
      if (item.contains("label")) item["label"] = ind.label;
      if (item.contains("full_label")) item["full_label"] = ind.full_label;
    }
  }
}

std::string ine_text(const ordered_json& team) {
  if (!team.is_object()) return "";
  auto it = team.find("nu_ine");
  if (it == team.end() || it->is_null()) return "";
  return common::strip(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

ordered_json _geral_restrito(const ordered_json& stored, const std::vector<std::string>& allowed) {
  const TeamSet permitidas(allowed.begin(), allowed.end());
  ordered_json out = stored;
  ordered_json equipes = ordered_json::array();
  if (auto it = stored.find("equipes"); it != stored.end() && it->is_array())
    for (const auto& e : *it)
      if (permitidas.count(ine_text(e))) equipes.push_back(e);
  out["equipes"] = std::move(equipes);
  ordered_json indicadores = ordered_json::array();
  if (auto it = stored.find("indicadores"); it != stored.end() && it->is_array())
    for (auto item : *it) {
      if (item.is_object()) item["detalhes"] = ordered_json::object();
      indicadores.push_back(std::move(item));
    }
  out["indicadores"] = std::move(indicadores);
  // The applied profiles and framings of other teams are not the user's either.
  for (const char* mapa : {"perfis_aplicados", "enquadramentos_aplicados"}) {
    auto it = stored.find(mapa);
    if (it == stored.end() || !it->is_object()) continue;
    ordered_json proprio = ordered_json::object();
    for (const auto& [ine, v] : it->items())
      if (permitidas.count(common::strip(ine))) proprio[ine] = v;
    out[mapa] = std::move(proprio);
  }
  return out;
}

namespace {

// A row's updated_at as a timestamp prints: date, blank, time (microseconds
// only when not zero) and the UTC offset.
ordered_json updated_at_text(const ordered_json& v) {
  if (!v.is_string()) return v;
  std::string s = iso_timestamp(v.get<std::string>());
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

}  // namespace

ordered_json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                const GeralBuilder& rebuild, bool force_rebuild,
                                                const ordered_json& populacao_ibge) {
  const ordered_json assinatura = orvalis_geral_cache_signature(cur, base, quad, populacao_ibge);
  const auto row = get_orvalis_geral_cache(cur, base, quad);
  const auto allowed = current_allowed_equipes();
  if (row && !force_rebuild) {
    ordered_json payload = (*row)["payload"];
    if (payload.is_string()) payload = quorvel::json::parse_or_throw(payload.get<std::string>());
    // The row stands only for the update controls it was built from: a report
    // loaded, truncated or reloaded since changes the signature and the
    // payload is built again.
    if (reusable(payload) && orvalis_geral_cache_signature_matches((*row)["assinatura"], assinatura)) {
      with_current_labels(payload);
      const ordered_json base_payload = allowed.empty() ? payload : _geral_restrito(payload, allowed);
      ordered_json out = completar_geral(base_payload, rol_equipes_publicadas(cur, base, quad),
                                         geral_indicadores_config(),
                                         [](const ordered_json& nota, const ordered_json& maximo) {
                                           return classificar_score_final(nota, maximo);
                                         });
      out["cache_geral"] = {{"hit", true}, {"updated_at", updated_at_text((*row)["updated_at"])}};
      return out;
    }
  }
  // The stored payload is built under the suspensions' lock: a suspension
  // written meanwhile waits and then marks this payload stale.
  if (allowed.empty()) lock_orvalis_geral_cache(cur, base);
  ordered_json payload = rebuild(cur, base, quad, populacao_ibge);
  if (allowed.empty()) upsert_orvalis_geral_cache(cur, base, quad, payload, assinatura);
  payload["cache_geral"] = {{"hit", false}};
  return payload;
}

}  // namespace quorvel::indicators
