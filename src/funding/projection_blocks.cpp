/*
 * Builds the JSON records and short texts a funding projection is put together from, and keeps no
 * state between calls. The rows of excluded teams take the longest path: each team is resolved to
 * a group, then to a configured and an applied profile, and its name, unit and modality options
 * are worked out by the other helpers here. Their amounts are written as zeros, and the rows are
 * sorted only once they are complete. Missing or unusable members are mostly turned into empty
 * text or false, but an unreadable bound of a money range throws.
 */
#include "funding/projection_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/text.hpp"
#include "funding/exclusions.hpp"
#include "funding/money.hpp"
#include "funding/team_profiles.hpp"
#include "funding/value_tables.hpp"
#include "platform/json.hpp"

namespace quorvel::funding {

namespace {

// The pointer leads into the GRUPOS_ESPECIAIS table, so nobody frees it. Null tells
// _component_iii_keys to choose the keys by their first letter instead.
const GrupoEspecial* grupo_especial(const std::string& group) {
  for (const auto& g : GRUPOS_ESPECIAIS)
    if (g.group == group) return &g;
  return nullptr;
}

// True only for a JSON true: a missing member, null, the number 1 or the text "true" all count as
// false. The contains test must come first, because operator[] on a const record requires the key
// to exist.
bool flag(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

// The member as text, or "" when it is missing, null, empty or zero.
std::string filled(const Json& row, const char* key) {
  if (!row.is_object() || json::is_missing(row, key)) return "";
  const Json& v = row[key];
  // The type test guards the read, since get<double>() throws on a string. A numeric 0 counts as
  // not filled, so a team whose nu_ine is 0 falls through to the next choice of name.
  if (v.is_number() && v.get<double>() == 0) return "";
  return common::to_text(v);
}

// Throws instead of falling back to zero, so that a bad bound cannot be printed as if it were an
// amount.
double bound(const Json& value) {
  if (const auto n = finance_number(value)) return *n;
  throw std::invalid_argument("valor inválido para a faixa");
}

}  // namespace

std::string group_label(const std::string& group) {
  for (const auto& [key, label] : GROUP_LABELS)
    if (key == group) return std::string(label);
  return group;
}

// A special group returns its keys in the order of its own report list, keeping those the
// indicators contain. Other groups return them in the order of the indicators object. Indicators
// that are not an object give an empty list.
std::vector<std::string> _component_iii_keys(const Json& indicators, const std::string& group) {
  std::vector<std::string> out;
  if (!indicators.is_object()) return out;
  if (const auto* especial = grupo_especial(group)) {
    for (const auto key : especial->reports)
      if (indicators.contains(std::string(key))) out.emplace_back(key);
    return out;
  }
  // Any group other than "esb" and "emulti", an unknown one included, gets the letter c. cad_acomp
  // shares that letter and has to be excluded by name: from c1, b2 and cad_acomp, "esb" gets b2
  // and a group on the letter c gets c1.
  const char letter = group == "esb" ? 'b' : group == "emulti" ? 'm' : 'c';
  for (const auto& [key, _] : indicators.items())
    if (!key.empty() && key[0] == letter && key != "cad_acomp") out.push_back(key);
  return out;
}

// Only the two cache reasons set cache_refresh_pending; with any other reason it is false. The
// amounts are written as 0.0 so that they stay floating-point in the JSON, while team_count is an
// integer.
Json _empty_finance_projection(const std::string& reason) {
  Json out = {{"available", false},
              {"reason", reason},
              {"rows", Json::array()},
              {"groups", Json::array()},
              {"cache_refresh_pending", reason == "cache_geral_desatualizado" || reason == "cache_mensal_pendente"},
              {"concept_counts", {{"otimo", 0}, {"bom", 0}, {"suficiente", 0}, {"regular", 0}}}};
  for (const char* key : {"paid_total", "optimum_total", "gap_total", "paid_ii_total", "paid_iii_total",
                          "optimum_ii_total", "optimum_iii_total", "achieved_pct", "projected_min", "projected_max",
                          "optimum_min", "optimum_max", "exposure_min", "exposure_max"})
    out[key] = 0.0;
  out["team_count"] = 0;
  out["excluded_rows"] = Json::array();
  return out;
}

Json _finance_profile_options(const Json& configured) {
  Json out = Json::array();
  if (configured.is_object() && configured.contains("options") && configured["options"].is_array())
    for (const auto& key : configured["options"]) {
      // Entries that are not text, or that finance_profile does not know, are dropped without an
      // error.
      const auto* profile = key.is_string() ? finance_profile(key.get<std::string>()) : nullptr;
      if (profile) out.push_back({{"key", profile->key}, {"label", profile->label}});
    }
  // Added outside the condition, so the list has at least this option even when the configured
  // profile is not an object or brings no options.
  out.push_back({{"key", FINANCE_NAO_CALCULAR}, {"label", "Não calcular"}});
  return out;
}

std::string _finance_team_unit(const Json& team) {
  for (const char* key : {"no_unidade", "no_estabelecimento", "no_unidade_saude"}) {
    std::string unit = filled(team, key);
    if (!unit.empty()) return unit;
  }
  return "";
}

// Every team passed in comes out marked as excluded; nothing here checks the operator's choice, so
// the caller has to pass the excluded teams and no others.
Json _finance_excluded_rows(const Json& teams, const Json& payload, const Json& enquadramentos,
                            const Json& perfis_operador) {
  std::vector<Json> rows;
  for (const auto& team : teams) {
    const std::string group = finance_team_group(team);
    // Two profiles are needed: the applied one, which also depends on the payload, fills the
    // visible profile members, while the configured one survives in
    // profile_previous_configured_key and in the options. The row's own configured key is always
    // the "Não calcular" one.
    const Json configured = finance_team_profile(team, group, enquadramentos, perfis_operador);
    const Json applied = finance_applied_team_profile(team, group, payload, enquadramentos, perfis_operador);
    std::string name = filled(team, "no_equipe");
    if (name.empty()) name = filled(team, "nu_ine");
    if (name.empty()) name = "Equipe sem identificação";
    const std::string unidade = _finance_team_unit(team);
    Json row = {{"team", name},
                {"ine", filled(team, "nu_ine")},
                {"unidade", unidade},
                {"profile", applied["label"]},
                {"profile_key", applied["key"]},
                {"profile_applied_key", applied["key"]},
                {"profile_configured_key", FINANCE_NAO_CALCULAR},
                {"profile_configured_label", "Não calcular"},
                {"profile_pending_load", false},
                {"profile_exact", flag(applied, "exact")},
                {"profile_manual", flag(applied, "manual")},
                {"profile_confirmation", flag(configured, "confirmation")},
                {"profile_pending_modality", flag(applied, "pending_modality")},
                {"profile_previous_configured_key", configured["key"]},
                {"profile_options", _finance_profile_options(configured)},
                {"financing_excluded", true},
                {"group", group},
                {"group_label", group_label(group)},
                {"component_ii", ""},
                {"component_iii", ""},
                {"component_iii_status", "nao_calcular"},
                {"component_iii_motivo", "Equipe fora do cálculo financeiro por escolha do operador."},
                {"monthly_source", "nao_calcular"},
                {"months", Json::array()},
                {"months_count", 0}};
    for (const char* key : {"component_ii_score", "component_ii_max", "component_iii_score", "component_iii_max",
                            "indicator_count", "paid_month_rate", "paid_i", "paid_ii", "paid_iii", "paid_total",
                            "optimum_i", "optimum_ii", "optimum_iii", "optimum_total", "gap_total", "achieved_pct"})
      row[key] = 0;
    rows.push_back(std::move(row));
  }
  // The order key is computed from the finished row, so sorting has to follow the filling. The
  // stable sort keeps teams with equal keys in the order they arrived.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return finance_ordenacao_equipe(a) < finance_ordenacao_equipe(b); });
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

std::string finance_range(const Json& minimum, const Json& maximum) {
  // Both bounds are read before anything is formatted, so an unreadable maximum throws too. They
  // are not swapped: a minimum above the maximum is printed first, as given.
  const double low = bound(minimum);
  const double high = bound(maximum);
  // Bounds of 100.000 and 100.004 give one amount; 100.00 and 100.01 differ by more than 0.005 and
  // give both.
  if (std::fabs(low - high) < 0.005) return finance_money(minimum);
  return finance_money(minimum) + " \u2013 " + finance_money(maximum);
}

}  // namespace quorvel::funding
