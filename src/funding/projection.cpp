/*
 * Prices a snapshot's teams: indicator scores become concepts, concepts become money through the
 * value table, and the sums go to teams, groups and totals. `project` does this in two passes,
 * first from the concepts alone, then replacing the paid and optimum figures with those of the
 * monthly projection when one is available. With `refresh_caches` off it answers with an empty
 * projection and a reason instead of waiting for stale caches. The public functions wrap `project`
 * in the request memo, and the trend runs it once per kept quadrimestre of the history.
 */
#include "funding/projection.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "funding/exclusions.hpp"
#include "funding/freshness.hpp"
#include "funding/money.hpp"
#include "funding/periods.hpp"
#include "funding/projection_blocks.hpp"
#include "funding/read_memo.hpp"
#include "funding/reference_values.hpp"
#include "funding/scoped_payload.hpp"
#include "funding/team_profiles.hpp"
#include "funding/value_tables.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "platform/json.hpp"
#include "platform/json_reserve.hpp"
#include "teams/team_types.hpp"

namespace quorvel::funding {

namespace {

std::string text(const Json& v) { return json::is_missing(v) ? std::string() : common::to_text(v); }
double as_float(const Json& v) { return json::is_missing(v) ? 0.0 : finance_number(v).value_or(0.0); }
// Gives a reference to a shared null value when `obj` is no object or lacks the key, so calls can
// be nested without checks and the result still refers to something that stays alive.
const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  const auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}
// A boolean counts as itself; for other types mere presence is enough, so the content of a number
// or text is not tested beyond `is_missing`.
bool flag(const Json& obj, const char* key) {
  const Json v = member(obj, key);
  return v.is_boolean() ? v.get<bool>() : !json::is_missing(v);
}
bool in(std::string_view needle, const auto& list) {
  return std::find(list.begin(), list.end(), needle) != list.end();
}
// A null result marks an ordinary group; `project` branches on it to choose how the Component III
// maximum is built.
const GrupoEspecial* especial(const std::string& group) {
  for (const auto& g : GRUPOS_ESPECIAIS)
    if (g.group == group) return &g;
  return nullptr;
}

// Running sums of one team group. `gap` adds up the teams' own gaps, each floored at zero, so one
// team's surplus does not hide another's shortfall: paid 1200 and 800 against optimum 1000 each
// gives a group gap of 200, not 0.
struct Bucket {
  std::string group;
  double paid = 0, optimum = 0, gap = 0;
  int teams = 0;
};

// The first line is reset and summed again from the monthly figures in step 6; the minimum and
// maximum fields come from the concept pass alone and keep those values.
struct Totals {
  double paid = 0, optimum = 0, paid_ii = 0, paid_iii = 0, optimum_ii = 0, optimum_iii = 0;
  double projected_min = 0, projected_max = 0, optimum_min = 0, optimum_max = 0;
};

// Lowest and highest value of `concept` over the candidate profiles.
std::pair<double, double> range_over(const Json& tabela, const std::vector<std::string>& candidates,
                                     const std::string& conceito) {
  // `first` lets the first candidate set both ends, so `lo` does not stay at its initial 0. An
  // empty candidate list gives {0, 0}, and a candidate absent from the table counts as 0 and pulls
  // the low end down.
  bool first = true;
  double lo = 0, hi = 0;
  for (const auto& key : candidates) {
    const double v = as_float(member(member(tabela, key.c_str()), conceito.c_str()));
    if (first || v < lo) lo = v;
    if (first || v > hi) hi = v;
    first = false;
  }
  return {lo, hi};
}

std::string team_name(const Json& team) {
  std::string name = text(member(team, "no_equipe"));
  if (name.empty()) name = text(member(team, "nu_ine"));
  return name.empty() ? "Equipe sem identificação" : name;
}
}  // namespace

namespace {

// `given_monthly` may be null, in which case the monthly projection is obtained here. A null
// `enquadramentos_in` means the choices are loaded from the base, while an empty object counts as
// given and is used as it stands.
Json project(const Json& snapshot, const Json& enquadramentos_in, bool refresh_caches, const Json* given_monthly) {
  // Step 1. Scope and exclusion.
  Json narrowed;
  // `narrowed` is declared outside the call because `payload` is a reference that may lie inside
  // it; it has to live as long as `payload` and the team references taken from it.
  const Json& payload = _finance_scoped_view(member(snapshot, "payload"), member(snapshot, "allowed_ines"), narrowed);
  // The teams are held by reference into `payload`, which outlives them.
  std::vector<std::reference_wrapper<const Json>> all_teams, teams, excluded_teams;
  const Json& equipes = member(payload, "equipes");
  if (equipes.is_array())
    for (const auto& t : equipes)
      if (t.is_object()) all_teams.push_back(t);
  const auto excluded = _finance_snapshot_excluded_ines(snapshot);
  // Each team goes to exactly one list, in payload order. The INE is stripped for this test only;
  // the later match with the monthly rows uses the text as stored.
  for (const Json& t : all_teams)
    (in(common::strip(text(member(t, "nu_ine"))), excluded) ? excluded_teams : teams).push_back(t);
  const std::string base = common::strip(text(member(snapshot, "base")));
  // What the monthly projection reads of the snapshot (the history stays out).
  const auto calculation_snapshot = [&] {
    Json out = Json::object();
    // Eight is the seven keys copied below plus `excluded_ines`; raise it when a key is added.
    json::reserve_members(out, 8);  // the payload is copied once, not again as the record grows
    for (const char* key : {"payload", "allowed_ines", "base", "period", "co_ibge", "geral_refresh_pending",
                            "regra_versao_geral"})
      if (snapshot.is_object() && snapshot.contains(key)) out[key] = snapshot[key];
    out["excluded_ines"] = excluded;
    return out;
  };

  // The client's choices and answers are shared by every projection of the request and read in place.
  static const auto no_record = std::make_shared<const Json>(Json::object());
  // Owns the loaded choices while `enquadramentos_at` points into them, so it must stay in scope
  // until the end of the function.
  std::shared_ptr<const Json> enquadramentos_read;
  const Json* enquadramentos_at = &enquadramentos_in;
  const auto load_enquadramentos = [&] {
    // Makes repeated calls harmless: step 2 may already have loaded the choices before step 4 asks
    // again.
    if (!enquadramentos_at->is_null()) return;
    enquadramentos_read = base.empty() ? no_record
                                       : memo_shared("enquadramentos:" + base, [&] { return finance_enquadramentos(base); });
    enquadramentos_at = enquadramentos_read.get();
  };
  const auto load_perfis = [&] {
    return base.empty() ? no_record : memo_shared("respostas:" + base, [&] { return teams::carregar_respostas(base); });
  };

  // Step 2. Excluded rows.
  Json excluded_rows = Json::array();
  // Done before the early answers, since the answer for a client whose teams are all excluded
  // still lists these rows.
  if (!excluded_teams.empty()) {
    load_enquadramentos();
    Json list = Json::array();
    for (const Json& t : excluded_teams) list.push_back(t);
    excluded_rows = _finance_excluded_rows(list, payload, *enquadramentos_at, *load_perfis());
  }

  // Step 3. Early answers.
  if (!all_teams.empty() && teams.empty()) {
    // Having every team excluded is a valid result and not a missing cache, so it is reported as
    // available, in both modes and before any cache is checked.
    Json out = _empty_finance_projection("");
    out["available"] = true;
    out["excluded_rows"] = excluded_rows;
    return out;
  }
  // Quick mode does not compute on stale data: it asks for the preparation and returns at once.
  // The flag is tested first, so the pending check is skipped when the snapshot already carries
  // the answer.
  if (!refresh_caches && (flag(snapshot, "geral_refresh_pending") || _finance_cache_refresh_pending(snapshot))) {
    _request_finance_cache_prepare(text(member(snapshot, "base")), text(member(snapshot, "period")));
    return _empty_finance_projection("cache_geral_desatualizado");
  }
  // Only a payload without any team gets here, because the all-excluded case has returned above.
  // In full mode the same payload goes on and yields empty lists and zero totals.
  if (!refresh_caches && teams.empty()) return _empty_finance_projection("sem cache geral");

  // Step 4. Settings.
  load_enquadramentos();
  const Json& enquadramentos = *enquadramentos_at;
  const auto perfis_read = load_perfis();
  const Json& perfis_operador = *perfis_read;
  // The shared pointer is kept in a local so that `tabela` stays valid whatever happens to the
  // memo entry.
  const auto tabela_read = memo_shared("valores:" + base + ":", [&] { return finance_values_for(base); });
  const Json& tabela = *tabela_read;

  // Step 5. Concept pass.
  std::map<std::string, double> reference_otimo_por_ine;
  std::vector<Bucket> buckets;
  Json concept_counts = {{"otimo", 0}, {"bom", 0}, {"suficiente", 0}, {"regular", 0}};
  Totals tot;
  std::vector<Json> rows;
  // Runs parallel to `rows`: entry i is the group of row i. Step 6 depends on this, so `rows` must
  // not be reordered before it is done.
  std::vector<std::string> row_group;
  static const Json no_indicators = Json::object();
  for (const Json& t : teams) {
    const Json& indicadores = member(t, "indicadores").is_object() ? t["indicadores"] : no_indicators;
    const std::string group = finance_team_group(t);
    const std::vector<std::string> candidates = finance_team_profiles(t, group);
    // Two profiles are kept apart: `configured` follows from the choices and answers, `applied`
    // also takes the payload into account. Money is priced with `applied`; `configured` only feeds
    // the profile members of the row.
    const Json configured = finance_team_profile(t, group, enquadramentos, perfis_operador);
    const Json applied = finance_applied_team_profile(t, group, payload, enquadramentos, perfis_operador);
    // `applied` is const, so reading "key" with brackets requires the member to exist; a missing
    // one is not replaced by null.
    const std::string applied_key = text(applied["key"]);
    const Json reference = member(tabela, applied_key.c_str());
    // Value of a concept for the applied profile; a profile or concept absent from the table is
    // worth 0.
    const auto ref = [&](const std::string& c) { return as_float(member(reference, c.c_str())); };
    const std::string ine = text(member(t, "nu_ine"));
    const bool grupo_ii = in(group, GRUPOS_COM_COMPONENTE_II);
    // Remembered for step 6, where it is the Component II optimum of one month. Profiles that do
    // not pay this component get 0.
    reference_otimo_por_ine[ine] = finance_pays_component_ii(applied_key, group) ? ref("otimo") : 0.0;

    // Component II.
    std::string concept_ii;
    double score_ii = 0, max_ii = 0, ii_min = 0, ii_max = 0, paid_ii = 0, optimum_ii = 0;
    const Json cad = member(indicadores, "cad_acomp");
    if (cad.is_object() && !cad.empty() && grupo_ii) {
      score_ii = as_float(member(cad, "nota"));
      max_ii = as_float(member(cad, "nota_max"));
      // A missing or zero maximum is read as a scale of 10. The variable itself is changed, so the
      // row also reports 10.
      if (max_ii == 0) max_ii = 10;
      concept_ii = finance_concept(score_ii, 2, max_ii);
      // The range spans the profiles the team could have, at the concept it reached, whereas
      // `paid_ii` below uses the applied profile alone.
      std::tie(ii_min, ii_max) = range_over(tabela, candidates, concept_ii);
      const auto [o_lo, o_hi] = range_over(tabela, candidates, "otimo");
      tot.projected_min += ii_min;
      tot.projected_max += ii_max;
      tot.optimum_min += o_lo;
      tot.optimum_max += o_hi;
      paid_ii = ref(concept_ii);
      optimum_ii = ref("otimo");
    }

    // Component III.
    const std::vector<std::string> keys = _component_iii_keys(indicadores, group);
    const GrupoEspecial* esp = especial(group);
    std::vector<std::string> group_keys;
    if (esp)
      for (const auto k : esp->reports) group_keys.emplace_back(k);
    const bool sem_peso = esp && !indicators::pesos_definidos(group_keys);
    // In the groups that require a modality, Component III has no value until the operator has
    // confirmed it, even if a profile has been applied.
    const bool sem_modalidade =
        in(group, GRUPOS_QUE_EXIGEM_MODALIDADE) && !flag(applied, "confirmado_pelo_operador");
    // Either reason removes the money but not the score: score and maximum are still worked out
    // and shown, with a status explaining the missing value.
    const bool sem_valor = sem_peso || sem_modalidade;
    bool peso_adotado_em_uso = false;
    // One adopted weight among the group's reports is enough to mark the whole result.
    if (esp && !sem_peso)
      for (const auto& k : group_keys)
        if (indicators::peso_adotado(k)) {
          peso_adotado_em_uso = true;
          break;
        }
    double score_iii = 0, max_iii = 0;
    for (const auto& k : keys) score_iii += as_float(member(member(indicadores, k.c_str()), "nota"));
    // A special group is measured against the weights of all its reports, including those the team
    // has no data for; other groups only against the indicators present. With weights 4, 3 and 3
    // and a single indicator scoring 3, the special group has 3 of 10.
    if (esp) {
      for (const auto& k : group_keys) max_iii += indicators::peso_de(k).value_or(0.0);
    } else {
      for (const auto& k : keys) max_iii += as_float(member(member(indicadores, k.c_str()), "nota_max"));
    }
    // A zero maximum is replaced by 10 for the concept only; the row still shows `max_iii` as
    // summed.
    const std::string concept_iii = finance_concept(score_iii, 3, max_iii == 0 ? 10 : max_iii);
    double iii_min = 0, iii_max = 0, paid_iii = 0, optimum_iii = 0;
    const bool valued_iii = !keys.empty() && !sem_valor;
    if (valued_iii) {
      std::tie(iii_min, iii_max) = range_over(tabela, candidates, concept_iii);
      const auto [o_lo, o_hi] = range_over(tabela, candidates, "otimo");
      // A team paid for both components adds its range twice, once here and once under Component
      // II, as it does with the optimum value.
      tot.projected_min += iii_min;
      tot.projected_max += iii_max;
      tot.optimum_min += o_lo;
      tot.optimum_max += o_hi;
      paid_iii = ref(concept_iii);
      optimum_iii = ref("otimo");
      // Counts Component III concepts that carry a value. The concept must be one of the four keys
      // set up in `concept_counts`: an unknown one would be inserted as null, and reading that as
      // an int throws.
      concept_counts[concept_iii] = concept_counts[concept_iii].get<int>() + 1;
    }

    const double paid = paid_ii + paid_iii;
    const double optimum_value = optimum_ii + optimum_iii;
    const double gap = std::max(0.0, optimum_value - paid);
    tot.paid += paid;
    tot.optimum += optimum_value;
    tot.paid_ii += paid_ii;
    tot.paid_iii += paid_iii;
    tot.optimum_ii += optimum_ii;
    tot.optimum_iii += optimum_iii;
    // Groups are created on first sight. The iterator is taken anew after `push_back`, which may
    // move the vector's storage.
    auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.group == group; });
    if (bucket == buckets.end()) {
      buckets.push_back({group});
      bucket = std::prev(buckets.end());
    }
    bucket->paid += paid;
    bucket->optimum += optimum_value;
    bucket->gap += gap;
    bucket->teams += 1;

    std::string status, motivo;
    // The order sets the precedence: undefined weights hide an unconfirmed modality, and both hide
    // the note on adopted weights. A team without Component III indicators gets no status.
    if (!keys.empty() && sem_peso) {
      status = "pesos_nao_publicados";
      motivo = indicators::MOTIVO_SEM_PESO;
    } else if (!keys.empty() && sem_modalidade) {
      status = "modalidade_nao_confirmada";
      motivo = MOTIVO_SEM_MODALIDADE;
    } else if (!keys.empty() && peso_adotado_em_uso) {
      status = "pesos_adotados";
      motivo = indicators::MOTIVO_PESO_ADOTADO;
    }
    // While the modality is pending, the row shows an empty configured key. `profile_pending_load`
    // still compares the real key, and is also true when the operator has confirmed a profile but
    // the applied one is pending.
    const bool configured_pending = flag(configured, "pending_modality");
    // The figures placed here are the concept-based values, marked "conceito". Step 6 overwrites
    // the money members of rows that have a monthly counterpart and changes the mark to "mensal".
    rows.push_back(json::record({{"team", team_name(t)},
                    {"ine", ine},
                    {"unidade", _finance_team_unit(t)},
                    {"profile", applied["label"]},
                    {"profile_key", applied_key},
                    {"profile_applied_key", applied_key},
                    {"profile_configured_key", configured_pending ? "" : text(configured["key"])},
                    {"profile_configured_label", member(configured, "label")},
                    {"profile_pending_load", text(configured["key"]) != applied_key ||
                                                 (flag(configured, "confirmado_pelo_operador") &&
                                                  flag(applied, "pending_modality"))},
                    {"profile_exact", flag(applied, "exact")},
                    {"profile_manual", flag(applied, "manual")},
                    {"profile_confirmation", flag(configured, "confirmation")},
                    {"profile_pending_modality", flag(applied, "pending_modality")},
                    {"profile_options", _finance_profile_options(configured)},
                    {"financing_excluded", false},
                    {"group", group},
                    {"group_label", group_label(group)},
                    {"component_ii", concept_ii},
                    {"component_ii_score", round_places(score_ii, 2)},
                    {"component_ii_max", round_places(max_ii, 2)},
                    {"component_iii", valued_iii ? concept_iii : ""},
                    {"component_iii_score", round_places(score_iii, esp ? 3 : 2)},
                    {"component_iii_max", round_places(max_iii, 2)},
                    {"component_iii_status", status},
                    {"component_iii_motivo", motivo},
                    {"indicator_count", keys.size()},
                    {"paid_ii", paid_ii},
                    {"paid_iii", paid_iii},
                    {"paid_total", paid},
                    {"optimum_ii", optimum_ii},
                    {"optimum_iii", optimum_iii},
                    {"optimum_total", optimum_value},
                    {"gap_total", gap},
                    {"achieved_pct", optimum_value != 0 ? round_places(paid / optimum_value * 100, 1) : 0.0},
                    {"paid_month_rate", paid},
                    {"optimum_month_rate", optimum_value},
                    {"monthly_source", "conceito"},
                    {"component_ii_min", ii_min},
                    {"component_ii_max_value", ii_max},
                    {"component_iii_min", iii_min},
                    {"component_iii_max_value", iii_max},
                    {"value_min", ii_min + iii_min},
                    {"value_max", ii_max + iii_max}}));
    row_group.push_back(group);
  }

  // Step 6. Reconciliation with the monthly projection.
  // Read in place: the given projection, or the one of the request.
  std::shared_ptr<const Json> monthly_read;
  // Without a base nothing monthly can be looked up, so a fixed unavailable record is used, even
  // when the caller supplied a projection.
  if (base.empty())
    monthly_read = std::make_shared<const Json>(Json{{"available", false}, {"months", Json::array()},
                                                     {"rows", Json::array()}, {"paid_total", 0.0}, {"reason", "sem base"}});
  else if (!given_monthly)
    monthly_read = finance_monthly_projection_shared(calculation_snapshot(), enquadramentos, refresh_caches);
  // `monthly_read` stays null only when a projection was given, so `given_monthly` is not null
  // where it is dereferenced.
  const Json& monthly = monthly_read ? *monthly_read : *given_monthly;
  const bool monthly_ok = flag(monthly, "available");
  // Quick mode gives up without monthly figures, and turns an empty reason or "sem cache mensal"
  // into "cache_mensal_pendente". Full mode carries on with the concept-based figures.
  if (!refresh_caches && !monthly_ok) {
    std::string reason = text(member(monthly, "reason"));
    if (reason.empty() || reason == "sem cache mensal") reason = "cache_mensal_pendente";
    return _empty_finance_projection(reason);
  }
  if (monthly_ok) {
    // The monthly rows by INE (the last one of an INE), read in place.
    std::map<std::string, const Json*> por_ine;
    if (member(monthly, "rows").is_array())
      for (const auto& r : monthly["rows"]) por_ine[text(member(r, "ine"))] = &r;
    // In quick mode one team without a monthly row voids the whole answer, so that totals do not
    // mix monthly and concept-based money.
    if (!refresh_caches)
      for (const auto& r : rows)
        if (!por_ine.count(text(r["ine"]))) {
          _request_finance_cache_prepare(base, text(member(snapshot, "period")));
          return _empty_finance_projection("cache_mensal_pendente");
        }
    // Cleared because the loop below adds every row again; without this the concept-based sums
    // would be counted on top. Team counts, concept counts and ranges are left alone.
    tot.paid = tot.optimum = tot.paid_ii = tot.paid_iii = tot.optimum_ii = tot.optimum_iii = 0;
    for (auto& b : buckets) b.paid = b.optimum = b.gap = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Json& row = rows[i];
      const std::string ine = text(row["ine"]);
      const auto found = por_ine.find(ine);
      // A team without a monthly row, possible here only in full mode, keeps its concept-based
      // figures and still enters the totals below.
      if (found != por_ine.end() && !json::is_missing(*found->second)) {
        const Json& apurado = *found->second;
        Json meses = member(apurado, "months").is_array() ? apurado["months"] : Json::array();
        json::reserve_members(row, 6);
        const double teto_ii = reference_otimo_por_ine.count(ine) ? reference_otimo_por_ine[ine] : 0.0;
        double pi = 0, pii = 0, piii = 0, oii = 0;
        for (const auto& m : meses) {
          pi += as_float(member(m, "paid_i"));
          pii += as_float(member(m, "paid_ii"));
          piii += as_float(member(m, "paid_iii"));
          // The Component II optimum counts only months with a concept: at 2000 a month, three
          // months of which two have one give 4000.
          if (!text(member(m, "concept_ii")).empty()) oii += teto_ii;
        }
        const double paid_total = round_places(as_float(member(apurado, "paid_total")), 2);
        const double optimum_total = round_places(as_float(member(apurado, "optimum_total")), 2);
        row["paid_i"] = round_places(pi, 2);
        row["paid_ii"] = round_places(pii, 2);
        row["paid_iii"] = round_places(piii, 2);
        row["paid_total"] = paid_total;
        row["optimum_total"] = optimum_total;
        row["optimum_i"] = row["paid_i"];
        row["optimum_ii"] = round_places(oii, 2);
        // Component III takes what the other two leave of the optimum: 10000 less 3000 and 4000
        // gives 3000. It is floored at zero, and needs both members above to be set first.
        row["optimum_iii"] = round_places(
            std::max(0.0, optimum_total - row["optimum_i"].get<double>() - row["optimum_ii"].get<double>()), 2);
        row["gap_total"] = round_places(std::max(0.0, optimum_total - paid_total), 2);
        row["achieved_pct"] = optimum_total != 0 ? round_places(paid_total / optimum_total * 100, 1) : 0.0;
        const std::size_t months_count = meses.size();
        row["months"] = std::move(meses);
        row["months_count"] = months_count;
        row["monthly_source"] = "mensal";
      }
      // Read back from the row after the overwrite, so the totals are sums of the rounded amounts
      // shown.
      tot.paid += as_float(row["paid_total"]);
      tot.optimum += as_float(row["optimum_total"]);
      tot.paid_ii += as_float(row["paid_ii"]);
      tot.paid_iii += as_float(row["paid_iii"]);
      tot.optimum_ii += as_float(row["optimum_ii"]);
      tot.optimum_iii += as_float(row["optimum_iii"]);
      // The search cannot fail, since step 5 created a bucket for the group of each row; that is
      // why the iterator is dereferenced unchecked.
      auto& b = *std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& x) { return x.group == row_group[i]; });
      b.paid += as_float(row["paid_total"]);
      b.optimum += as_float(row["optimum_total"]);
      b.gap += as_float(row["gap_total"]);
    }
  }

  // Step 7. Order and groups.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return finance_ordenacao_equipe(a) < finance_ordenacao_equipe(b); });
  // Highest paid group first, ties in order of first appearance. Sorting `rows` above ends their
  // pairing with `row_group`, which is not used from here on.
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.paid > b.paid; });
  Json groups = Json::array();
  for (const auto& b : buckets)
    groups.push_back(json::record({{"group", b.group}, {"label", group_label(b.group)}, {"paid", b.paid},
                                   {"optimum", b.optimum}, {"gap", b.gap}, {"teams", b.teams}}));

  // Step 8. Result.
  Json row_list = Json::array();
  for (auto& r : rows) row_list.push_back(std::move(r));
  // Taken before the list is moved into the record. There, the exposures pair opposite ends: an
  // optimum of 1000 to 1500 against a projection of 600 to 900 gives 100 as the minimum and 900 as
  // the maximum.
  const std::size_t team_count = row_list.size();
  // The lists are put in place once the record has all its members (a
  // record growing member by member copies what it already holds).
  Json out = json::record({{"rows", nullptr},
              {"excluded_rows", nullptr},
              {"groups", nullptr},
              {"concept_counts", concept_counts},
              {"paid_total", tot.paid},
              {"optimum_total", tot.optimum},
              {"gap_total", std::max(0.0, tot.optimum - tot.paid)},
              {"paid_ii_total", tot.paid_ii},
              {"paid_iii_total", tot.paid_iii},
              {"optimum_ii_total", tot.optimum_ii},
              {"optimum_iii_total", tot.optimum_iii},
              {"achieved_pct", tot.optimum != 0 ? round_places(tot.paid / tot.optimum * 100, 1) : 0.0},
              {"team_count", team_count},
              {"projected_min", tot.projected_min},
              {"projected_max", tot.projected_max},
              {"optimum_min", tot.optimum_min},
              {"optimum_max", tot.optimum_max},
              {"exposure_min", std::max(0.0, tot.optimum_min - tot.projected_max)},
              {"exposure_max", std::max(0.0, tot.optimum_max - tot.projected_min)}});
  out["rows"] = std::move(row_list);
  out["excluded_rows"] = std::move(excluded_rows);
  out["groups"] = std::move(groups);
  // Only quick mode adds these two members, to tell a full answer from its empty ones; in full
  // mode the record built here has neither.
  if (!refresh_caches) {
    json::reserve_members(out, 2);
    out["available"] = true;
    out["reason"] = "";
  }
  return out;
}

}  // namespace

namespace {

// The projection of the request shared in place (see finance_projection).
std::shared_ptr<const Json> projection_shared(const Json& snapshot, const Json& enquadramentos) {
  // Without an active memo each call computes afresh. The key covers snapshot and choices but not
  // the mode, so only full-mode results may be stored under it.
  if (!memo_active()) return std::make_shared<const Json>(project(snapshot, enquadramentos, true, nullptr));
  return memo_shared("projecao:" + snapshot_key(snapshot) + "|" + choices_key(snapshot, enquadramentos),
                     [&] { return project(snapshot, enquadramentos, true, nullptr); });
}

}  // namespace

// Quick-mode calls bypass the memo, so a "pending" answer is not kept for later calls of the
// request. The shared result is copied on return.
Json finance_projection(const Json& snapshot, const Json& enquadramentos, bool refresh_caches) {
  if (!memo_active() || !refresh_caches) return project(snapshot, enquadramentos, refresh_caches, nullptr);
  return *projection_shared(snapshot, enquadramentos);
}

Json finance_projection_with_monthly(const Json& snapshot, const Json& monthly, const Json& enquadramentos,
                                     bool refresh_caches) {
  if (!memo_active() || !refresh_caches) return project(snapshot, enquadramentos, refresh_caches, &monthly);
  // The key is the one `projection_shared` uses and does not cover `monthly`. The caller must
  // therefore pass the monthly projection that belongs to this same snapshot and these choices.
  return memo("projecao:" + snapshot_key(snapshot) + "|" + choices_key(snapshot, enquadramentos),
              [&] { return project(snapshot, enquadramentos, refresh_caches, &monthly); });
}

// Gives up to four points, oldest first, one per quadrimestre. Each is a full-mode projection of a
// stored payload under the current exclusions, choices and allowed teams.
Json finance_trend(const Json& snapshot) {
  // The history rows are read in place: the snapshot outlives the points.
  static const Json no_history = Json::array();
  const Json& history = member(snapshot, "history").is_array() ? snapshot["history"] : no_history;
  const std::string base = text(member(snapshot, "base"));
  const Json enquadramentos =
      base.empty() ? Json::object() : memo("enquadramentos:" + base, [&] { return finance_enquadramentos(base); });
  const auto excluded = _finance_snapshot_excluded_ines(snapshot);

  // `order` records the first appearance of each quadrimestre and `kept` its chosen row, so the
  // result does not depend on the map's text order, which would put "Q1.2025" before "Q3.2024".
  std::vector<std::string> order;
  std::map<std::string, const Json*> kept;
  for (const auto& row : history) {
    if (!row.is_object()) continue;
    const std::string key = text(member(row, "quadrimestre"));
    const auto it = kept.find(key);
    if (it == kept.end()) {
      order.push_back(key);
      kept[key] = &row;
    } else if (text(member(row, "updated_at")) > text(member(*it->second, "updated_at"))) {
      it->second = &row;
    }
  }
  std::vector<const Json*> rows;
  for (const auto& k : order) rows.push_back(kept[k]);
  // Sorted by first month: "Q3.2024" becomes "202409" and precedes "Q1.2025" at "202501".
  // Unreadable codes sort last and so count among the newest in the cut below.
  std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) {
    return quad_ordem(member(*a, "quadrimestre")) < quad_ordem(member(*b, "quadrimestre"));
  });
  // Drops the oldest from the front; six quadrimestres lose the first two.
  if (rows.size() > 4) rows.erase(rows.begin(), rows.end() - 4);

  Json points = Json::array();
  for (const Json* at : rows) {
    const Json& row = *at;
    const Json& row_payload = member(row, "payload");
    // Filled into its room: the payload is placed once, not copied as the record grows.
    Json point_snapshot = Json::object();
    // Exactly the six members set below.
    json::reserve_members(point_snapshot, 6);
    point_snapshot["payload"] = row_payload.is_object()
                                    ? _finance_scoped_payload(row_payload, member(snapshot, "allowed_ines"))
                                    : Json::object();
    point_snapshot["base"] = base;
    // The row's own quadrimestre, not that of the snapshot, so the monthly figures are looked up
    // for the period of the point.
    point_snapshot["period"] = text(member(row, "quadrimestre"));
    point_snapshot["co_ibge"] = text(member(snapshot, "co_ibge"));
    point_snapshot["allowed_ines"] = member(snapshot, "allowed_ines");
    point_snapshot["excluded_ines"] = excluded;
    const auto projection_read = projection_shared(point_snapshot, enquadramentos);
    const Json& projection = *projection_read;
    Json point = {{"quadrimestre", text(member(row, "quadrimestre"))}, {"updated_at", member(row, "updated_at")}};
    // A figure the projection lacks becomes null, so all points have the same keys.
    for (const char* key : {"paid_total", "optimum_total", "gap_total", "achieved_pct", "projected_min",
                            "projected_max", "optimum_min", "optimum_max", "exposure_min", "exposure_max"})
      point[key] = member(projection, key);
    point["team_count"] = member(projection, "rows").is_array() ? projection["rows"].size() : 0;
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace quorvel::funding
