/*
 * Projects, month by month, what each team that is not excluded is paid and the most it could be
 * paid, and totals both for the period. Two public entries lead to one computation, whose answer
 * is shared through the request memo when that is active and refreshing is allowed. The
 * computation narrows the snapshot to its teams, reads the settings, turns the monthly reports
 * into classes and grades, and prices these with the value table of the month. Classes, special
 * results and Component II grades all add to one set of months, which must be complete before the
 * first team is priced. Quick mode (refresh_caches false) answers with a reason instead of figures
 * when something it needs is not ready.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "funding/engine_port.hpp"
#include "funding/exclusions.hpp"
#include "funding/freshness.hpp"
#include "funding/money.hpp"
#include "funding/monthly_reports.hpp"
#include "funding/projection.hpp"
#include "funding/read_memo.hpp"
#include "funding/reference_values.hpp"
#include "funding/scoped_payload.hpp"
#include "funding/suspensions.hpp"
#include "funding/team_profiles.hpp"
#include "funding/value_tables.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/overall/report_classifier.hpp"
#include "indicators/scores/cad_acomp_score.hpp"
#include "indicators/scores/classification.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "platform/json.hpp"
#include "platform/json_reserve.hpp"
#include "teams/team_types.hpp"

namespace quorvel::funding {

namespace {

std::string text(const Json& v) { return json::is_missing(v) ? std::string() : common::to_text(v); }
std::string trimmed(const Json& v) { return common::strip(text(v)); }
std::string member_text(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? trimmed(obj[key]) : std::string();
}
// Missing and unreadable values both count as zero, so a caller that must tell "no value" from 0
// has to check before calling.
double as_float(const Json& v) { return json::is_missing(v) ? 0.0 : finance_number(v).value_or(0.0); }

// Carries fewer members than a full answer: there is no optimum, gap or percentage, so readers
// must look at "available" first.
Json unavailable(const std::string& reason) {
  return {{"available", false}, {"months", Json::array()}, {"rows", Json::array()}, {"paid_total", 0.0},
          {"reason", reason}};
}

bool in(std::string_view needle, const auto& list) {
  return std::find(list.begin(), list.end(), needle) != list.end();
}

// Gives a pointer into the constant table, not a copy, and null for an ordinary group. Callers use
// the null as the test for "not special".
const GrupoEspecial* especial(const std::string& group) {
  for (const auto& g : GRUPOS_ESPECIAIS)
    if (g.group == group) return &g;
  return nullptr;
}

// A stored false is false, while any other value counts as true unless json::is_missing says it is
// missing.
bool truthy(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  const Json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  return !json::is_missing(v);
}

std::string without_dashes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

// The team's suspension of a competência, whether stored as YYYY-MM or
// YYYYMM; when both forms exist the larger percentage applies.
Json suspension_of(const Json& suspensoes, const std::string& ine, const std::string& competencia) {
  // Null means no suspension, which the caller prices as 0 percent. A team whose entry is not an
  // object is treated the same way.
  if (!suspensoes.is_object() || !suspensoes.contains(ine) || !suspensoes[ine].is_object()) return nullptr;
  // Both sides lose their dashes before comparing, so "2026-05" and "202605" meet as "202605".
  const std::string month = without_dashes(competencia);
  Json best = nullptr;
  for (const auto& [stored, record] : suspensoes[ine].items()) {
    if (without_dashes(common::strip(stored)) != month || !record.is_object()) continue;
    // The comparison is strict, so of two records with equal percentages the one met first stays,
    // with its code and reason.
    if (best.is_null() || as_float(record.value("percentual", Json())) > as_float(best.value("percentual", Json())))
      best = record;
  }
  return best;
}

}  // namespace

// Rounds to `places` decimals and never returns a negative zero: -0.004 at two places prints as
// "-0.00", reads back as -0.0 and leaves as 0.0.
double round_places(double value, int places) {
  // A whole number (within the range doubles hold exactly) is its own rounding.
  if (places >= 0 && std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) return value == 0.0 ? 0.0 : value;
  char buf[64];
  // The limits keep the text within the buffer: below 1e15 there are at most 16 digits before the
  // point after rounding, plus a sign, the point and 20 decimals. Other values take the printf
  // path below.
  if (places >= 0 && places <= 20 && std::fabs(value) < 1e15) {
    // The same exact decimal text printf writes (rounded from the exact value,
    // ties to even), written and read back without the C library's formatting.
    const auto w = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
    double out = 0.0;
    if (w.ec == std::errc() && std::from_chars(buf, w.ptr, out).ec == std::errc()) return out == 0.0 ? 0.0 : out;
  }
  std::snprintf(buf, sizeof buf, "%.*f", places, value);  // glibc rounds the exact value, ties to even
  const double out = std::strtod(buf, nullptr);
  return out == 0.0 ? 0.0 : out;
}

// "2026-05" becomes "05/2026". A text of another shape, "202605" for one, is shown as stored.
std::string _month_label(const Json& competencia) {
  const std::string t = text(competencia);
  if (t.size() == 7 && t[4] == '-') return t.substr(5, 2) + "/" + t.substr(0, 4);
  return t;
}

namespace {
// Declared ahead because both public entries below call it and its body comes after them.
Json monthly_projection(const Json& snapshot, const Json& enquadramentos_in, bool refresh_caches);
}  // namespace

std::shared_ptr<const Json> finance_monthly_projection_shared(const Json& snapshot, const Json& enquadramentos,
                                                              bool refresh_caches) {
  // Only answers that have no side effect of their own are shared (the
  // quick mode may ask for a preparation).
  if (!memo_active() || !refresh_caches)
    return std::make_shared<const Json>(monthly_projection(snapshot, enquadramentos, refresh_caches));
  // The key joins the snapshot and the choices, the two inputs that change the answer.
  // refresh_caches is left out because it is always true at this point.
  return memo_shared("mensal:" + snapshot_key(snapshot) + "|" + choices_key(snapshot, enquadramentos),
                     [&] { return monthly_projection(snapshot, enquadramentos, refresh_caches); });
}

// Gives the caller a copy of its own. Without the memo it calls the computation directly, which
// spares copying a result nobody else holds.
Json finance_monthly_projection(const Json& snapshot, const Json& enquadramentos, bool refresh_caches) {
  if (!memo_active() || !refresh_caches) return monthly_projection(snapshot, enquadramentos, refresh_caches);
  return *finance_monthly_projection_shared(snapshot, enquadramentos, refresh_caches);
}

namespace {

// Numbered steps run from the snapshot to the final record. Each early return answers in the same
// call with either a reason or, when every team is excluded, zeros.
Json monthly_projection(const Json& snapshot, const Json& enquadramentos_in, bool refresh_caches) {
  // 1. Teams.
  static const Json none;
  // `none` is static so that these references have a null value to bind to when the snapshot lacks
  // the member.
  const Json& raw_payload = snapshot.is_object() && snapshot.contains("payload") ? snapshot["payload"] : none;
  const Json& allowed = snapshot.is_object() && snapshot.contains("allowed_ines") ? snapshot["allowed_ines"] : none;
  // Declared here rather than in an inner block because `payload` may refer to it until the end of
  // the function.
  Json narrowed;
  const Json& payload = _finance_scoped_view(raw_payload, allowed, narrowed);
  // The teams are held by reference into `payload`, which outlives them.
  std::vector<std::reference_wrapper<const Json>> all_teams, teams;
  if (payload.contains("equipes") && payload["equipes"].is_array())
    for (const auto& t : payload["equipes"])
      if (t.is_object()) all_teams.push_back(t);
  // all_teams keeps the excluded teams too, so that a panel whose teams are all excluded can be
  // told from a panel with no teams. The first is a valid answer of zeros and the second goes on
  // to the checks below.
  const auto excluded = _finance_snapshot_excluded_ines(snapshot);
  for (const Json& t : all_teams)
    if (!in(member_text(t, "nu_ine"), excluded)) teams.push_back(t);
  const std::string period = text(snapshot.value("period", Json()));
  if (!all_teams.empty() && teams.empty())
    return {{"available", true}, {"period", period},       {"months", Json::array()}, {"rows", Json::array()},
            {"paid_total", 0.0}, {"optimum_total", 0.0},   {"gap_total", 0.0},        {"achieved_pct", 0.0},
            {"reason", ""}};

  // 2. Quick-mode checks.
  const std::string base = text(snapshot.value("base", Json()));
  // Quick mode does not wait for stale data: it asks for a preparation and returns a reason. An
  // empty team list ends only this mode here; with refreshing allowed the steps go on.
  if (!refresh_caches) {
    if (truthy(snapshot, "geral_refresh_pending") || _finance_cache_refresh_pending(snapshot)) {
      _request_finance_cache_prepare(base, period);
      return unavailable("cache_geral_desatualizado");
    }
    if (teams.empty()) return unavailable("sem cache geral");
  }

  // 3. Client settings.
  // Inputs shared by every projection of the request are read in place.
  const auto shared = [](const std::string& key, const auto& read) { return memo_shared(key, read); };
  // One empty object stands in for records that are not read, so the code below can dereference
  // without a null check.
  static const auto no_record = std::make_shared<const Json>(Json::object());
  const auto enquadramentos_read =
      !enquadramentos_in.is_null() || base.empty()
          ? no_record
          : shared("enquadramentos:" + base, [&] { return finance_enquadramentos(base); });
  // Choices passed by the caller win over the stored ones, which are read only when the caller
  // passed null and the base is known. The shared pointers above must stay in scope while these
  // references are used.
  const Json& enquadramentos = !enquadramentos_in.is_null() ? enquadramentos_in : *enquadramentos_read;
  const auto perfis_read =
      base.empty() ? no_record : shared("respostas:" + base, [&] { return teams::carregar_respostas(base); });
  const Json& perfis_operador = *perfis_read;
  const Json co_ibge = snapshot.value("co_ibge", Json());
  // The key includes co_ibge because the read depends on it as well as on the base.
  const auto componente_i_read =
      shared("componente_i:" + base + ":" + text(co_ibge), [&] { return finance_componente_i(base, co_ibge); });
  const Json& componente_i = *componente_i_read;
  const auto suspensoes_read = shared("suspensoes:" + base, [&] { return finance_suspensoes(base); });
  const Json& suspensoes = *suspensoes_read;

  // 4. Monthly summaries.
  std::set<std::string> needed;
  // Collects the indicators of every remaining team. The set is ordered, so the same indicators
  // give the same needed_key whatever the order of the teams.
  for (const Json& t : teams)
    if (t.contains("indicadores") && t["indicadores"].is_object())
      for (const auto& [k, _] : t["indicadores"].items()) needed.insert(k);
  std::string needed_key;
  for (const auto& k : needed) needed_key += k + ",";
  // The "1:" or "0:" in the key keeps the two modes apart: a quick read may leave out reports that
  // a refreshing read would rebuild.
  const auto stored_reports =
      shared("resumos:" + base + ":" + period + ":" + (refresh_caches ? "1:" : "0:") + needed_key,
             [&] { return _monthly_reports(base, period, needed, refresh_caches); });
  // One missing report is enough to give up, since pricing without it would show a lower score as
  // if it were the team's result.
  if (!refresh_caches)
    for (const auto& k : needed)
      if (!stored_reports->contains(k)) return unavailable("cache_mensal_pendente");
  // The stored reports cover the whole municipality, so their rows are cut down here to the teams
  // that passed the scope and the exclusions.
  std::set<std::string> active;
  for (const Json& t : teams) active.insert(member_text(t, "nu_ine"));
  // The rows of the active teams, report by report in stored order.
  Json reports = Json::object();
  json::reserve_members(reports, stored_reports->size());
  for (const auto& [report, rows] : stored_reports->items()) {
    Json kept = Json::array();
    for (const auto& r : rows)
      if (active.count(member_text(r, "nu_ine"))) kept.push_back(r);
    // The list is put in place even when no row was kept. The check below therefore stops only
    // when no report was stored, not when the teams have no rows.
    reports[report] = std::move(kept);
  }
  if (reports.empty()) return unavailable("sem cache mensal");

  // 5. Engine.
  try {
    // Called only to learn whether the rules load; the result is not used. Failing here gives one
    // clear reason before any class is computed.
    _orvalis();
  } catch (const std::exception&) {
    return unavailable("regras de pontuação indisponíveis");
  }

  // 6. Monthly classes from the summaries.
  std::map<std::string, std::map<std::string, Json>> classificacao;  // INE -> competência -> {report: class}
  // Filled by steps 6, 7 and 8. As an ordered set it drops repeated months and, for YYYY-MM texts,
  // lists them from oldest to newest.
  std::set<std::string> competencias;
  // The rows move into their groups: past this step only the Component II rows are read.
  for (auto& [report, rows] : reports.items()) {
    // This report is skipped because the loop moves rows out of their lists, and step 8 still has
    // to read these.
    if (report == CAD_ACOMP) continue;
    // Groups in order of first appearance, found through an index by (INE, competência).
    std::vector<std::pair<std::pair<std::string, std::string>, Json>> groups;
    // Maps a team and month to its position in `groups`. A report may have several rows for the
    // same pair, and the classifier needs them together.
    std::map<std::pair<std::string, std::string>, std::size_t> group_of;
    for (auto& r : rows) {
      const std::string ine = member_text(r, "nu_ine");
      const std::string comp = member_text(r, "competencia");
      if (ine.empty() || comp.empty()) continue;
      competencias.insert(comp);
      // The size before the insertion is the position the new group is about to take: with two
      // groups present, a new pair is recorded at 2 and pushed there. A known pair keeps its old
      // position and nothing is pushed.
      const auto [at, added] = group_of.try_emplace({ine, comp}, groups.size());
      if (added) groups.push_back({{ine, comp}, Json::array()});
      // The row is empty after the move, so ine and comp had to be read from it first.
      groups[at->second].second.push_back(std::move(r));
    }
    for (const auto& [key, linhas] : groups)
      classificacao[key.first][key.second][report] = indicators::classificacao_da_equipe_no_mes(report, linhas);
  }

  // 7. NT 12/2026 monthly results of the special teams.
  for (const Json& t : teams) {
    // For these teams the valid months listed in the indicator's own details replace the classes
    // that step 6 took from the summaries.
    if (!especial(finance_team_group(t)) || !t.contains("indicadores") || !t["indicadores"].is_object()) continue;
    const std::string ine = member_text(t, "nu_ine");
    for (const auto& [key, summary] : t["indicadores"].items()) {
      if (!summary.is_object()) continue;
      const Json detalhes = summary.contains("detalhes") && summary["detalhes"].is_object() ? summary["detalhes"]
                                                                                             : Json::object();
      // Only a summary that names this criterion and has a monthly list is used; otherwise the
      // classes of step 6 stand.
      if (text(detalhes.value("criterio_quadrimestre", Json())) != "media_resultados_mensais_validos_nt12_2026" ||
          !detalhes.contains("mensal") || !detalhes["mensal"].is_array())
        continue;
      // The classes of step 6 are removed for this indicator in every month first. Without this, a
      // month with no valid result would keep its old class and still earn points.
      if (classificacao.count(ine))
        for (auto& [comp, classes] : classificacao[ine]) classes.erase(key);
      for (const auto& month : detalhes["mensal"]) {
        if (!month.is_object()) continue;
        const std::string comp = member_text(month, "competencia");
        if (comp.empty() || !month.contains("percentual") || month["percentual"].is_null()) continue;
        // A month with a zero or unreadable denominator has no valid result, so it gets no class
        // and does not add its month to the set.
        if (as_float(month.value("denominador", Json())) <= 0) continue;
        competencias.insert(comp);
        // R1 is classified by its own rule and the other indicators share the standard one.
        classificacao[ine][comp][key] = key == R1 ? indicators::classificar_acesso(month["percentual"])
                                                  : indicators::classificar_padrao(month["percentual"]);
      }
    }
  }

  // 8. Component II grades.
  std::map<std::string, std::map<std::string, double>> nota_ii;
  if (reports.contains(CAD_ACOMP))
    for (const auto& row : reports[CAD_ACOMP]) {
      const std::string ine = member_text(row, "nu_ine");
      if (ine.empty()) continue;
      // A row whose score cannot be computed is skipped, and the other teams are still graded.
      Json details;
      try {
        details = indicators::_score_cad_details(row);
      } catch (const std::exception&) {
        continue;
      }
      const Json raw = row.contains("mensal") && row["mensal"].is_array() ? row["mensal"] : Json::array();
      const Json computed =
          details.is_object() && details.contains("mensal") && details["mensal"].is_array() ? details["mensal"]
                                                                                             : Json::array();
      // The month is taken from the stored list and the grade from the computed one, paired by
      // position. If the lengths differ, the extra entries of the longer list are ignored.
      for (std::size_t i = 0; i < std::min(raw.size(), computed.size()); ++i) {
        if (!raw[i].is_object() || !computed[i].is_object()) continue;
        const std::string comp = member_text(raw[i], "competencia");
        if (comp.empty()) continue;
        competencias.insert(comp);
        // A later row for the same team and month replaces the earlier grade.
        nota_ii[ine][comp] = as_float(computed[i].value("nota", Json()));
      }
    }

  // 9. Months.
  const std::vector<std::string> meses(competencias.begin(), competencias.end());
  if (meses.empty()) return unavailable("sem competência fechada");

  std::map<std::string, std::shared_ptr<const Json>> tabela_por_competencia;
  // Reads the value table of a month when it is first needed and keeps it for the other teams. The
  // map holds the shared pointer, so the returned reference stays valid for the whole computation.
  const auto tabela_do_mes = [&](const std::string& comp) -> const Json& {
    auto it = tabela_por_competencia.find(comp);
    if (it == tabela_por_competencia.end()) it = tabela_por_competencia
               .emplace(comp, shared("valores:" + base + ":" + comp, [&] { return finance_values_for(base, comp); }))
               .first;
    return *it->second;
  };

  // These two feed the totals at the end: 4500 paid out of a ceiling of 9000 gives a gap of 4500
  // and achieved_pct 50.0. With no ceiling the percentage is 0.0 instead of a division by zero.
  double paid_sum = 0.0, ceiling_sum = 0.0;
  std::vector<Json> rows;
  for (const Json& t : teams) {
    // 11. The team.
    static const Json no_indicators = Json::object();
    const Json& indicadores =
        t.contains("indicadores") && t["indicadores"].is_object() ? t["indicadores"] : no_indicators;
    const std::string ine = member_text(t, "nu_ine");
    const std::string group = finance_team_group(t);
    const Json profile = finance_applied_team_profile(t, group, payload, enquadramentos, perfis_operador);
    const std::string profile_key = text(profile["key"]);
    // Depends on the profile and the group, not on the month. A month also needs a grade before
    // Component II is paid.
    const bool paga_ii = finance_pays_component_ii(profile_key, group);
    const bool sem_modalidade =
        in(group, GRUPOS_QUE_EXIGEM_MODALIDADE) && !truthy(profile, "confirmado_pelo_operador");
    const GrupoEspecial* esp = especial(group);
    // Report and weight pairs that can score for Component III. A special team takes the reports
    // of its table, present in the panel or not. Other teams take the reports of their group that
    // the panel has, weighted by "nota_max". A group without a list has no weights and so no
    // Component III.
    std::vector<std::pair<std::string, double>> pesos;
    if (esp) {
      for (const auto key : esp->reports)
        pesos.emplace_back(std::string(key), indicators::peso_de(key).value_or(0.0));
    } else if (const auto* keys = component_iii_reports(group)) {
      for (const auto& key : *keys)
        if (indicadores.contains(key) && indicadores[key].is_object())
          pesos.emplace_back(key, as_float(indicadores[key].value("nota_max", Json())));
    }
    // The highest score within reach, used as the scale of the concept. Zero means that there is
    // nothing to score.
    double max_iii = 0.0;
    for (const auto& [_, w] : pesos) max_iii += w;
    // Indicators of eapp teams whose details carry the full-score mark. They count as "Ótimo" in
    // months without a class.
    std::set<std::string> integrais;
    if (group == "eapp")
      for (const auto& [key, summary] : indicadores.items())
        if (summary.is_object() && summary.contains("detalhes") && summary["detalhes"].is_object() &&
            !json::is_missing(summary["detalhes"], "pontuacao_integral_nt12"))
          integrais.insert(key);

    // 12. Months of the team.
    const int decimals_iii = esp ? 3 : 2;
    double team_paid = 0.0, team_optimum = 0.0, team_gap = 0.0;
    Json months = Json::array();
    for (const auto& comp : meses) {
      // Both counts are checked before the brackets, which would otherwise insert empty entries in
      // the maps.
      const Json do_mes = classificacao.count(ine) && classificacao[ine].count(comp) ? classificacao[ine][comp]
                                                                                     : Json::object();
      double points = 0.0;
      // Each class gives a factor that multiplies the weight: a factor of 0.75 on a weight of 2
      // would add 1.5 points. A report without a class adds nothing, yet its weight stays in
      // max_iii.
      for (const auto& [key, weight] : pesos) {
        std::string name = do_mes.contains(key) ? text(do_mes[key]) : std::string();
        // A class found for the month always wins; the full score only fills a gap.
        if (name.empty() && integrais.count(key)) name = "Ótimo";
        if (name.empty()) continue;
        points += indicators::pontuacao_por_classificacao(name) * weight;
      }
      // Tells a month with no Component III from one that scored zero. An object left empty by
      // step 7 counts as having no class.
      const bool tem_iii = (!do_mes.empty() || !integrais.empty()) && max_iii > 0 && !sem_modalidade;
      const std::string concept_iii = tem_iii ? finance_concept(points, 3, max_iii) : std::string();
      const bool has_grade = nota_ii.count(ine) && nota_ii[ine].count(comp);
      const bool tem_ii = paga_ii && has_grade;
      const double grade = has_grade ? nota_ii[ine][comp] : 0.0;
      const std::string concept_ii = tem_ii ? finance_concept(grade, 2, 10) : std::string();
      const Json& tabela = tabela_do_mes(comp);
      // A profile absent from the month's table gets an empty object, so all its amounts read as
      // 0.0.
      const Json reference = tabela.contains(profile_key) ? tabela[profile_key] : Json::object();
      const auto at = [&](const std::string& c) { return as_float(reference.value(c, Json())); };
      // An empty concept means that the component does not apply. It pays zero without looking in
      // the table.
      const double paid_ii = concept_ii.empty() ? 0.0 : at(concept_ii);
      const double paid_iii = concept_iii.empty() ? 0.0 : at(concept_iii);
      double paid_i = 0.0;
      if (!sem_modalidade && componente_i.contains("valores") && componente_i["valores"].contains(profile_key))
        paid_i = as_float(componente_i["valores"][profile_key].value("valor", Json()));
      const double gross = paid_i + paid_ii + paid_iii;
      double ceiling = paid_i;
      if (tem_ii) ceiling += at("otimo");
      if (tem_iii) ceiling += at("otimo");
      const Json suspension = suspension_of(suspensoes, ine, comp);
      const double pct = suspension.is_null() ? 0.0 : as_float(suspension.value("percentual", Json()));
      // A gross of 6000 with 25 percent suspended gives a cut of 1500 and a net of 4500. The cut
      // is rounded before it is subtracted, so the cut shown and the net add up to the gross in
      // cents.
      const double cut = pct != 0.0 ? round_places(gross * pct / 100.0, 2) : 0.0;
      const double net = round_places(gross - cut, 2);
      // The team's sums take figures already rounded to the cent, so its totals match the months
      // shown. ceiling_sum takes the ceiling before rounding.
      team_paid += net;
      team_optimum += round_places(ceiling, 2);
      team_gap += round_places(ceiling, 2) - round_places(net, 2);
      ceiling_sum += ceiling;
      // Spreads the suspension over the three components in proportion. Each is rounded on its
      // own, so their sum can differ from "paid" by a cent: three parts of 0.25 at 50 percent show
      // 0.12 each, 0.36 together, while the net is 0.75 - 0.38 = 0.37.
      const double keep = 1 - pct / 100.0;
      // A null score means that the component does not apply this month, while 0 is a real result.
      // The concepts use the empty text for the same purpose.
      months.push_back(json::record({{"competencia", comp},
                        {"label", _month_label(comp)},
                        {"concept_ii", concept_ii},
                        {"concept_iii", concept_iii},
                        {"score_ii", tem_ii ? Json(round_places(grade, 2)) : Json(nullptr)},
                        {"score_iii", tem_iii ? Json(round_places(points, decimals_iii)) : Json(nullptr)},
                        {"max_iii", round_places(max_iii, 2)},
                        {"suspensao_codigo", suspension.is_null() ? "" : text(suspension.value("codigo", Json()))},
                        {"suspensao_pct", pct},
                        {"suspensao_valor", cut},
                        {"suspensao_motivo", suspension.is_null() ? "" : text(suspension.value("motivo", Json()))},
                        {"sem_vigencia", finance_perfil_sem_vigencia(profile_key, comp)},
                        {"paid_i", round_places(paid_i * keep, 2)},
                        {"paid_ii", round_places(paid_ii * keep, 2)},
                        {"paid_iii", round_places(paid_iii * keep, 2)},
                        {"paid", round_places(net, 2)},
                        {"optimum", round_places(ceiling, 2)}}));
    }
    // 13. The team row.
    paid_sum += team_paid;
    std::string name = text(t.value("no_equipe", Json()));
    // The months start as null and are moved in afterwards, which avoids copying the whole list
    // through the initializer.
    rows.push_back(json::record({{"team", name.empty() ? "Equipe" : name},
                    {"ine", ine},
                    {"group", group},
                    {"profile", profile["label"]},
                    {"profile_key", profile_key},
                    {"ordem", finance_modalidade_rank(profile_key)},
                    {"months", nullptr},
                    {"paid_total", round_places(team_paid, 2)},
                    {"optimum_total", round_places(team_optimum, 2)},
                    {"gap_total", round_places(team_gap, 2)}}));
    rows.back()["months"] = std::move(months);  // in place once the record is whole
  }
  // 14. Order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return finance_ordenacao_equipe(a) < finance_ordenacao_equipe(b); });

  // 15. Result.
  Json month_list = Json::array();
  // Every row has its months in this same order and number, since both come from `meses`. A column
  // of the list therefore matches the same position in each row.
  for (const auto& comp : meses) month_list.push_back({{"competencia", comp}, {"label", _month_label(comp)}});
  Json row_list = Json::array();
  for (auto& r : rows) row_list.push_back(std::move(r));
  // The lists are put in place once the record has all its members.
  Json out = json::record({{"available", true},
              {"component_i", nullptr},
              {"period", period},
              {"months", nullptr},
              {"rows", nullptr},
              {"paid_total", round_places(paid_sum, 2)},
              {"optimum_total", round_places(ceiling_sum, 2)},
              {"gap_total", round_places(ceiling_sum - paid_sum, 2)},
              {"achieved_pct", ceiling_sum != 0.0 ? round_places(paid_sum / ceiling_sum * 100, 1) : 0.0}});
  // Copied, not moved: the record is shared with other readers of the request.
  out["component_i"] = componente_i;
  out["months"] = std::move(month_list);
  out["rows"] = std::move(row_list);
  return out;
}

}  // namespace

}  // namespace quorvel::funding
