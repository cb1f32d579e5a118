/*
 * Restricts queries and JSON payloads to the team INEs allowed for the current request, and keeps
 * teams of the "esfr_40" profile, or those a registered provider names, out of certain reports.
 * normalize_team_scope_payload yields a list in the form set_team_scope stores; the SQL helpers
 * and apply_team_scope_to_payload read it back from the request state. An empty scope means no
 * restriction. The SQL helpers append their array to params before numbering the placeholder, so
 * their text is valid only with that same params list.
 */
#include "indicators/engine/team_scope.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/user_error.hpp"
#include "db/arrays.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "platform/json.hpp"
#include "platform/ascii.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

using ascii::trim;

// Text form of a scope element or team value; null/false/0/"" count as "".
std::string value_text(const ordered_json& v) {
  if (!json::truthy(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return "True";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return json::float_text(v.get<double>());
  return json::dumps(v);
}

// Guards g_provider, which is shared by all requests, unlike the scope held in the request state.
std::mutex g_provider_lock;
RiversideInes g_provider;

ordered_json walk(const ordered_json& value, const TeamSet& allowed, bool list_element);

ordered_json walk_record(const ordered_json& rec, const TeamSet& allowed) {
  ordered_json out = ordered_json::object();
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    const std::string& key = it.key();
    // This object is keyed by INE, so the filter tests its keys; walk would look for an INE field
    // inside the values and let plain ones through.
    if (key == "nu_ine_no_equipe" && it->is_object()) {
      ordered_json kept = ordered_json::object();
      for (auto e = it->begin(); e != it->end(); ++e)
        if (allowed.count(e.key())) kept[e.key()] = e.value();
      out[key] = kept;
    } else if (TEAM_SCOPE_CONTEXT_LIST_KEYS().count(key)) {
      // Context lists are copied whole, including entries of teams outside the scope.
      out[key] = *it;
    } else {
      out[key] = walk(*it, allowed, false);
    }
  }
  return out;
}

// A refused object is dropped from an array but becomes {} under a key, so the key itself
// survives. With scope {"1"}, {"t":{"ine":"2"},"l":[{"ine":"1"},{"ine":"2"}]} becomes
// {"t":{},"l":[{"ine":"1"}]}.
ordered_json walk(const ordered_json& value, const TeamSet& allowed, bool list_element) {
  (void)list_element;
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& el : value) {
      if (el.is_object() && !row_allowed_by_team(el, allowed)) continue;
      out.push_back(walk(el, allowed, true));
    }
    return out;
  }
  if (value.is_object()) {
    if (!row_allowed_by_team(value, allowed)) return ordered_json::object();
    return walk_record(value, allowed);
  }
  return value;
}

}  // namespace

const TeamSet& TEAM_SCOPE_CONTEXT_LIST_KEYS() {
  static const TeamSet v = {"equipes_referencia", "esb_referencias"};
  return v;
}

const TeamSet& ESFR_EXCLUDED_REPORTS() {
  // Built once, on the first call: the three fixed reports plus each care-line report.
  static const TeamSet v = [] {
    TeamSet s = {"c1_mais_acesso", "c2_cuidado_infantil", "c3_gestacao_puerperio"};
    for (const auto& k : LINHA_CUIDADO_REPORTS()) s.insert(k);
    return s;
  }();
  return v;
}

std::vector<std::string> normalize_team_scope_payload(const ordered_json& input_data) {
  if (!input_data.is_object()) throw common::InvalidValue("Parâmetros inválidos");
  ordered_json value = ordered_json::array();
  // The first alias with a truthy value wins; an empty list or string under one name falls through
  // to the next.
  for (const char* key : {"equipes_permitidas", "allowed_equipes", "allowedTeams"}) {
    auto it = input_data.find(key);
    if (it != input_data.end() && json::truthy(*it)) {
      value = *it;
      break;
    }
  }
  if (value.is_object()) {
    ordered_json inner = ordered_json::array();
    for (const char* key : {"ines", "equipes", "values"}) {
      auto it = value.find(key);
      if (it != value.end() && json::truthy(*it)) {
        inner = *it;
        break;
      }
    }
    value = inner;
  }
  // "12, 34,,12" splits into "12", "34", "" and "12"; the loop below drops the blank and the
  // repeat, leaving 12 and 34 in first-seen order.
  if (value.is_string()) {
    ordered_json pieces = ordered_json::array();
    const std::string text = value.get<std::string>();
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      pieces.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    value = pieces;
  }
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& el : value) {
    std::string t = trim(value_text(el));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

void set_team_scope(std::vector<std::string> scope) { mutable_request_state().team_scope_allowed = std::move(scope); }

std::vector<std::string> current_allowed_equipes() { return request_state().team_scope_allowed; }

std::string pg_text_array(const std::vector<std::string>& values) { return db::text_array_literal(values); }

// With two parameters already bound the array becomes the third and the condition reads column =
// ANY($3::TEXT[]). The column goes into the SQL as written, so pass a fixed name. Rows where it is
// NULL do not match.
void add_allowed_equipes_filter(std::vector<std::string>& wh, db::Params& params, const std::string& column) {
  auto scope = current_allowed_equipes();
  if (scope.empty()) return;
  params.emplace_back(pg_text_array(scope));
  wh.push_back(column + " = ANY($" + std::to_string(params.size()) + "::TEXT[])");
}

// Same condition as add_allowed_equipes_filter, but as text with a leading AND, so it must follow
// an existing condition.
std::string allowed_equipes_sql_filter(db::Params& params, const std::string& column) {
  auto scope = current_allowed_equipes();
  if (scope.empty()) return "";
  params.emplace_back(pg_text_array(scope));
  return " AND " + column + " = ANY($" + std::to_string(params.size()) + "::TEXT[])";
}

ordered_json allowed_equipes_named_params() {
  auto scope = current_allowed_equipes();
  ordered_json out = ordered_json::object();
  if (!scope.empty()) out["allowed_equipes"] = scope;
  return out;
}

// Objects without an INE key, such as totals, pass. "ine" is read only when "nu_ine" is absent,
// not when it is null; a null INE becomes "" and is refused unless the set holds "".
bool row_allowed_by_team(const ordered_json& row, const TeamSet& allowed) {
  if (!row.is_object()) return true;
  auto it = row.find("nu_ine");
  if (it == row.end()) it = row.find("ine");
  if (it == row.end()) return true;
  const ordered_json& v = *it;
  std::string text = (v.is_null() || (v.is_boolean() && !v.get<bool>())) ? "" : trim(value_text(v));
  // value_text turns a numeric 0 into "", so it is restored here and matches a scope that lists
  // "0".
  if (v.is_number() && !json::truthy(v)) text = "0";
  return allowed.count(text) > 0;
}

ordered_json apply_team_scope_to_payload(const ordered_json& payload) {
  auto scope = current_allowed_equipes();
  if (scope.empty()) return payload;
  TeamSet allowed(scope.begin(), scope.end());
  return walk(payload, allowed, false);
}

void set_riverside_ines_provider(RiversideInes provider) {
  std::lock_guard lock(g_provider_lock);
  g_provider = std::move(provider);
}

std::vector<std::string> riverside_ines(db::Cursor& cur, const std::string& base, const std::string& quad) {
  RiversideInes provider;
  {
    // The provider is copied under the lock and called after its release, so a slow query does not
    // block other requests and a provider may itself call set_riverside_ines_provider.
    std::lock_guard lock(g_provider_lock);
    provider = g_provider;
  }
  auto list = provider ? provider(cur, base, quad) : ines_do_perfil(cur, base, "esfr_40", quad);
  std::sort(list.begin(), list.end());
  return list;
}

std::string excluir_esfr_filtro(db::Cursor& cur, const std::string& base, db::Params& params,
                                const std::string& quad) {
  auto list = riverside_ines(cur, base, quad);
  if (list.empty()) return "";
  params.emplace_back(pg_text_array(list));
  return " AND NOT (nu_ine = ANY($" + std::to_string(params.size()) + "::TEXT[]))";
}

void excluir_esfr_nominal(db::Cursor& cur, const std::string& base, const std::string& report,
                          std::vector<std::string>& wh, db::Params& params, const std::string& quad) {
  // Tested first, so other reports are spared the team lookup.
  if (!ESFR_EXCLUDED_REPORTS().count(report)) return;
  auto list = riverside_ines(cur, base, quad);
  if (list.empty()) return;
  params.emplace_back(pg_text_array(list));
  // For a NULL nu_ine, NOT (nu_ine = ANY(...)) is NULL and WHERE would discard the row; the IS
  // NULL test keeps people without a team in the list.
  wh.push_back("(nu_ine IS NULL OR NOT (nu_ine = ANY($" + std::to_string(params.size()) + "::TEXT[])))");
}

}  // namespace quorvel::indicators
