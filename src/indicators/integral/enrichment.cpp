// Integral follow-up of C2 and C3: statuses, actions and points.
#include "indicators/integral/enrichment.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// The shape integral_status_payload expects: it matches "pratica" to a status and copies "acao"
// beside it.
ordered_json action(const std::string& key, const std::string& text) { return {{"pratica", key}, {"acao", text}}; }

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Compares day counts. The same day is neither before nor after but does satisfy not_before, and
// the deadlines below rely on that difference.
bool before(Date a, Date b) { return sys_days(a) < sys_days(b); }
bool not_before(Date a, Date b) { return !before(a, b); }
bool after(Date a, Date b) { return before(b, a); }

// The team type as text exactly ("76", or the number 76).
bool exempt_team(const ordered_json& row) {
  auto it = row.find("tipo_equipe");
  return it != row.end() && common::to_text(*it) == "76";
}

// For columns that must be there: a missing one throws, while a null is returned and left to the
// date conversion. The reference points into row, which has to outlive it.
const ordered_json& field(const ordered_json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) throw std::invalid_argument(std::string("Campo ausente: ") + name);
  return *it;
}

// Same day number six calendar months later (clamped to the month's length).
Date six_months_after(Date birth) {
  // Months are counted from zero so that division gives the year carry. Born 31 August 2023: 8 - 1
  // + 6 = 13, so one year on and month 13 % 12 + 1 = 2, and the day is clamped to 29 February
  // 2024.
  const int month_six = static_cast<int>(static_cast<unsigned>(birth.month())) - 1 + 6;
  const year y{static_cast<int>(birth.year()) + month_six / 12};
  const month m{static_cast<unsigned>(month_six % 12 + 1)};
  const unsigned last = static_cast<unsigned>(year_month_day_last(y, month_day_last(m)).day());
  return Date(y, m, day(std::min(static_cast<unsigned>(birth.day()), last)));
}

void add_totals(ordered_json& row, const StatusPayload& p, int points) {
  row["status_praticas"] = p.status_praticas;
  row["acoes_sugeridas"] = p.acoes_sugeridas;
  row["total_alcancadas"] = p.achieved;
  row["total_ainda_possiveis"] = p.possible;
  row["total_prazo_perdido"] = p.lost;
  // Points double as the percentage because the weights of both reports add up to 100.
  row["pontos"] = points;
  row["percentual"] = points;
}

}  // namespace

// Joins each practice with its status and action, in the order of the practices list, and counts
// the outcomes. Each practice needs an entry in statuses, or at() throws. An action for a practice
// outside the list is ignored.
StatusPayload integral_status_payload(const IntegralPractices& practices,
                                      const std::map<std::string, std::string>& statuses,
                                      const ordered_json& actions) {
  std::map<std::string, ordered_json> by_key;
  for (const auto& a : actions) {
    if (!a.is_object() || !a.contains("pratica")) throw std::invalid_argument("Ação sem prática.");
    // When two actions name the same practice the last one wins.
    by_key[common::to_text(a["pratica"])] = a;
  }
  StatusPayload out;
  for (const auto& [key, label] : practices) {
    const std::string& status = statuses.at(key);
    auto found = by_key.find(key);
    // A practice without an action still gets a status entry, with a null "acao", but is left out
    // of the suggested actions.
    const ordered_json act = found != by_key.end() ? found->second : ordered_json{{"pratica", key}, {"acao", nullptr}};
    const ordered_json text = act.value("acao", ordered_json());
    out.status_praticas[key] = {{"label", label}, {"status", status}, {"acao", text}};
    if (text.is_string() && !text.get<std::string>().empty()) out.acoes_sugeridas.push_back(act);
    // Six statuses fold into three totals: exempt counts as achieved, not yet applicable as
    // possible, and lack of time as lost. A status outside these six would be in no total.
    if (status == STATUS_ACHIEVED || status == STATUS_EXEMPT) ++out.achieved;
    else if (status == STATUS_POSSIBLE || status == STATUS_NOT_APPLICABLE) ++out.possible;
    else if (status == STATUS_LOST || status == STATUS_NO_TIME) ++out.lost;
  }
  return out;
}

// Unlike field, a missing or null column counts as 0, so a misspelled column name shows up as an
// unmet practice and not as an error. Fractions are cut, 2.9 to 2, and text that is no whole
// number throws.
long long integral_count(const ordered_json& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return 0;
  const ordered_json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) {
    const std::string text = common::strip(v.get<std::string>());
    if (text.empty()) return 0;
    if (auto n = common::whole_number(ordered_json(text))) return *n;
    throw std::invalid_argument("Contagem inválida em " + column + ": '" + text + "'");
  }
  throw std::invalid_argument("Contagem inválida em " + column);
}

// Judges the five C2 practices as of the cutoff, not of today. Counts give the met flags, flags
// and deadlines give the statuses, and statuses give the actions and totals. Inputs are read from
// raw; results are added to its copy.
ordered_json c2_integral_enrich(const ordered_json& raw, Date cutoff) {
  ordered_json row = raw;
  const Date birth = integral_as_date(field(raw, "dt_nascimento"));
  const Date second_birthday = integral_as_date(field(raw, "dt_dois_anos"));
  const long long c_a = integral_count(raw, "count_c2_fai_a");
  const long long c_b = integral_count(raw, "count_c2_fai_b");
  // Records from the four sources add up towards the same target of nine, so 4 + 3 + 2 + 0 meets
  // it.
  const long long c_c = integral_count(raw, "count_c2_fai_c") + integral_count(raw, "count_c2_fp_c") +
                        integral_count(raw, "count_c2_fac_c") + integral_count(raw, "count_c2_fvdt_c");
  const long long d_30 = integral_count(raw, "count_c2_fvdt_30d_d");
  const long long d_6m = integral_count(raw, "count_c2_fvdt_6m_d");
  const long long penta = integral_count(raw, "count_c2_fv_penta_e");
  const long long polio = integral_count(raw, "count_c2_fv_polio_e");
  const long long scr = integral_count(raw, "count_c2_fv_scr_scrv_e");
  const long long pneumo = integral_count(raw, "count_c2_fv_pneumo_e");
  const bool exempt_d = exempt_team(raw);

  // An exempt team has practice d met without any visit, and so earns its points too.
  std::map<std::string, bool> ok = {{"a", c_a >= 1},
                                    {"b", c_b >= 9},
                                    {"c", c_c >= 9},
                                    {"d", exempt_d || (d_30 >= 1 && d_6m >= 1)},
                                    {"e", penta >= 3 && polio >= 3 && scr >= 2 && pneumo >= 2}};
  // The deadline day itself still counts. Born 1 January 2024, the limit is 31 January, and the
  // practice is lost only from a cutoff of 1 February.
  const Date deadline_a = add_days(birth, 30);
  const Date deadline_d6 = six_months_after(birth);
  auto missing = [](long long target, long long current) { return std::max<long long>(0, target - current); };
  // Missing doses need 30 days between them and the first can be given at once, so n doses need 30
  // * (n - 1) days. No Penta dose gives 3 missing and 60 days. A complete vaccine gives -30, which
  // the zero floor removes.
  const long long minimum_days =
      std::max({0LL, 30 * (missing(3, penta) - 1), 30 * (missing(3, polio) - 1), 30 * (missing(2, pneumo) - 1)});
  const bool vaccine_has_time = days_between(cutoff, second_birthday) >= minimum_days;
  // Here the day itself is already too late, unlike the 30-day and six-month limits.
  const bool two_years_over = not_before(cutoff, second_birthday);

  std::map<std::string, std::string> st;
  // In each status a met practice is settled first, so a later cutoff cannot turn it into a lost
  // one.
  st["a"] = ok["a"] ? STATUS_ACHIEVED : after(cutoff, deadline_a) ? STATUS_LOST : STATUS_POSSIBLE;
  st["b"] = ok["b"] ? STATUS_ACHIEVED : two_years_over ? STATUS_LOST : STATUS_POSSIBLE;
  st["c"] = ok["c"] ? STATUS_ACHIEVED : two_years_over ? STATUS_LOST : STATUS_POSSIBLE;
  // Exemption is tested first because ok["d"] is also true for exempt teams. Otherwise one missed
  // window is enough to lose the practice, even while the other is open: no visit in the first 30
  // days loses it on day 31.
  if (exempt_d) st["d"] = STATUS_EXEMPT;
  else if (ok["d"]) st["d"] = STATUS_ACHIEVED;
  else if ((d_30 < 1 && after(cutoff, deadline_a)) || (d_6m < 1 && after(cutoff, deadline_d6))) st["d"] = STATUS_LOST;
  else st["d"] = STATUS_POSSIBLE;
  // The birthday test must precede the interval test: on the birthday itself, with no interval
  // needed, 0 >= 0 would still read as possible.
  st["e"] = ok["e"] ? STATUS_ACHIEVED : two_years_over ? STATUS_LOST : vaccine_has_time ? STATUS_POSSIBLE : STATUS_NO_TIME;

  ordered_json actions = ordered_json::array();
  if (st["a"] == STATUS_POSSIBLE)
    actions.push_back(action("a", "Agendar consulta médica/enfermagem até " + br_date(deadline_a) + "."));
  else if (st["a"] == STATUS_LOST)
    actions.push_back(action("a", "Registrar a perda da janela de 30 dias e garantir seguimento clínico imediato."));
  if (!ok["b"])
    actions.push_back(action("b", "Programar " + std::to_string(missing(9, c_b)) + " consulta(s) até " +
                                      br_date(second_birthday) + "."));
  // Tests the flag and not the status, so the missing number is still named once the practice is
  // lost: 6 of 9 gives 3.
  if (!ok["c"])
    actions.push_back(action("c", "Realizar " + std::to_string(missing(9, c_c)) + " registro(s) conjunto(s) de peso e altura."));
  if (st["d"] == STATUS_POSSIBLE) {
    // Cannot stay empty: with both visits made the practice would be achieved, not possible.
    std::vector<std::string> visits;
    if (d_30 < 1) visits.push_back("visita até 30 dias");
    if (d_6m < 1) visits.push_back("visita entre 31 dias e 6 meses");
    actions.push_back(action("d", "Agendar " + join(visits, " e ") + "."));
  } else if (st["d"] == STATUS_LOST) {
    actions.push_back(action("d", "A janela de uma ou mais visitas obrigatórias foi perdida; manter visitas de seguimento."));
  }
  if (!ok["e"]) {
    std::vector<std::string> pending;
    // The targets repeat those of ok["e"] and have to change with them. Penta 1 and Pneumo 1, with
    // the others complete, give "Penta: 2, Pneumo: 1".
    for (const auto& [label, current, target] : std::vector<std::tuple<std::string, long long, long long>>{
             {"Penta", penta, 3}, {"Pólio", polio, 3}, {"SCR/SCRV", scr, 2}, {"Pneumo", pneumo, 2}})
      if (current < target) pending.push_back(label + ": " + std::to_string(target - current));
    const std::string prefix = st["e"] == STATUS_NO_TIME
                                   ? "Não há intervalo mínimo suficiente até os 2 anos; registrar busca ativa e atualizar"
                                   : "Atualizar";
    actions.push_back(action("e", prefix + " esquema vacinal pendente (" + join(pending, ", ") + ")."));
  }
  const StatusPayload payload = integral_status_payload(C2_PRACTICES(), st, actions);
  // Five practices at 20 points each; three met give 60.
  int points = 0;
  for (const auto& [key, met] : ok) points += met ? 20 : 0;

  // The row belongs to the quadrimester of the second birthday, whatever the cutoff is.
  row["quadrimestre_vinculo"] = quadrimestre_of(second_birthday);
  for (const auto& [key, met] : ok) row["pratica_" + key + "_ok"] = met;
  // Kept beside the met flag so that an exemption can be told apart from visits really made.
  row["pratica_d_dispensada"] = exempt_d;
  for (const auto& [key, status] : st) row["status_" + key] = status;
  add_totals(row, payload, points);
  return row;
}

// Judges the eleven C3 practices as of the cutoff, in the same sequence as C2. Some windows also
// have an opening day, so a practice can be not yet applicable. The three dates read first are
// required.
ordered_json c3_integral_enrich(const ordered_json& raw, Date cutoff) {
  ordered_json row = raw;
  const Date dum = integral_as_date(field(raw, "dt_dum"));
  const Date pregnancy_end = integral_as_date(field(raw, "dt_parto"));
  const Date postpartum_end = integral_as_date(field(raw, "dt_fim_puerperio"));
  std::optional<Date> first;
  auto fc = raw.find("dt_primeira_consulta");
  // A missing, null or empty first consultation is a normal case and leaves practice a unmet.
  if (fc != raw.end() && !fc->is_null() && !(fc->is_string() && fc->get<std::string>().empty()))
    first = integral_as_date(*fc);
  // Counted from dt_dum: 84 days are 12 weeks, 91 are 13, 140 are 20 and 196 are 28. From 1
  // January 2024 they fall on 25 March, 1 April, 20 May and 15 July.
  const Date deadline_a = add_days(dum, 84), deadline_g = add_days(dum, 91);
  const Date opens_f = add_days(dum, 140), opens_h = add_days(dum, 196);
  const bool exempt_ej = exempt_team(raw);

  auto sum = [&](std::initializer_list<const char*> cols) {
    long long s = 0;
    for (const char* c : cols) s += integral_count(raw, c);
    return s;
  };
  const long long count_b = sum({"count_c3_fai_b"});
  const long long count_c = sum({"count_c3_fai_c", "count_c3_fp_c"});
  const long long count_d = sum({"count_c3_fai_d", "count_c3_fp_d", "count_c3_fac_d", "count_c3_fvdt_d"});
  const long long count_e = sum({"count_c3_fvdt_e"});
  const long long count_f = sum({"count_c3_fv_dtpa_f"});
  // Each exam keeps its own count and name: every one is needed, so two HIV tests do not make up
  // for a missing HCV, and the names go into the action text.
  const std::vector<std::pair<std::string, long long>> g_parts = {
      {"sífilis", sum({"count_c3_g_sifilis_1t"})}, {"HIV", sum({"count_c3_g_hiv_1t"})},
      {"HBV", sum({"count_c3_g_hbv_1t"})}, {"HCV", sum({"count_c3_g_hcv_1t"})}};
  const std::vector<std::pair<std::string, long long>> h_parts = {{"sífilis", sum({"count_c3_h_sifilis_3t"})},
                                                                  {"HIV", sum({"count_c3_h_hiv_3t"})}};
  const long long count_i = sum({"count_c3_fai_i"});
  const long long count_j = sum({"count_c3_fvdt_j"});
  const long long count_k = sum({"count_c3_fao_k", "count_c3_fp_k", "count_c3_fac_k"});
  auto all_done = [](const std::vector<std::pair<std::string, long long>>& parts) {
    return std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.second >= 1; });
  };
  auto missing_names = [](const std::vector<std::pair<std::string, long long>>& parts) {
    std::vector<std::string> out;
    for (const auto& [name, n] : parts)
      if (n < 1) out.push_back(name);
    return out;
  };

  // A first consultation on day 84 itself still meets practice a. Exemption meets both e and j.
  std::map<std::string, bool> ok = {
      {"a", first && !after(*first, deadline_a)}, {"b", count_b >= 7}, {"c", count_c >= 7},
      {"d", count_d >= 7}, {"e", exempt_ej || count_e >= 3}, {"f", count_f >= 1},
      {"g", all_done(g_parts)}, {"h", all_done(h_parts)}, {"i", count_i >= 1},
      {"j", exempt_ej || count_j >= 1}, {"k", count_k >= 1}};
  // Closes on the end day itself. The flags are looked up with operator[], so a key not in ok
  // would be added as false and later written to the row as a practice of its own.
  auto until_end = [&](const std::string& key) -> std::string {
    if (ok[key]) return std::string(STATUS_ACHIEVED);
    return std::string(not_before(cutoff, pregnancy_end) ? STATUS_LOST : STATUS_POSSIBLE);
  };
  // The closing test comes before the opening one, so a window that closed before it opened is
  // lost. With dt_dum on 1 January 2024, an end on 1 May and a cutoff of 5 May, practice f is lost
  // although it would open only on 20 May.
  auto opening = [&](const std::string& key, Date closes, Date opens, bool closes_on_day) -> std::string {
    if (ok[key]) return std::string(STATUS_ACHIEVED);
    if (closes_on_day ? not_before(cutoff, closes) : after(cutoff, closes)) return std::string(STATUS_LOST);
    if (before(cutoff, opens)) return std::string(STATUS_NOT_APPLICABLE);
    return std::string(STATUS_POSSIBLE);
  };
  std::map<std::string, std::string> st;
  st["a"] = ok["a"] ? STATUS_ACHIEVED : after(cutoff, deadline_a) ? STATUS_LOST : STATUS_POSSIBLE;
  for (const char* k : {"b", "c", "d", "k"}) st[k] = until_end(k);
  st["e"] = exempt_ej ? std::string(STATUS_EXEMPT) : until_end("e");
  st["f"] = opening("f", pregnancy_end, opens_f, true);
  st["g"] = ok["g"] ? STATUS_ACHIEVED : after(cutoff, deadline_g) ? STATUS_LOST : STATUS_POSSIBLE;
  st["h"] = opening("h", pregnancy_end, opens_h, true);
  // Practices i and j open on the day the pregnancy ends: before it they are not applicable, and
  // from it until the day before the puerperium ends they are possible.
  st["i"] = opening("i", postpartum_end, pregnancy_end, true);
  st["j"] = exempt_ej ? std::string(STATUS_EXEMPT) : opening("j", postpartum_end, pregnancy_end, true);

  ordered_json actions = ordered_json::array();
  if (st["a"] == STATUS_POSSIBLE)
    actions.push_back(action("a", "Agendar primeira consulta até " + br_date(deadline_a) + "."));
  else if (st["a"] == STATUS_LOST)
    actions.push_back(action("a", "A janela de 12 semanas foi perdida; iniciar ou manter pré-natal sem demora."));
  // The targets repeat those of the met flags and have to change with them. Five consultations of
  // 7 ask for 2 more. An exempt e is not possible but exempt, so it gets no action.
  for (const auto& [key, current, target, label] : std::vector<std::tuple<std::string, long long, long long, std::string>>{
           {"b", count_b, 7, "consulta(s) de pré-natal"},
           {"c", count_c, 7, "registro(s) de pressão arterial"},
           {"d", count_d, 7, "registro(s) de peso e altura"},
           {"e", count_e, 3, "visita(s) domiciliar(es) durante a gestação"}}) {
    if (st[key] == STATUS_POSSIBLE)
      actions.push_back(action(key, "Programar " + std::to_string(std::max<long long>(0, target - current)) + " " + label +
                                        " até " + br_date(pregnancy_end) + "."));
  }
  // Includes practices whose window has not opened, so that they are planned ahead of time.
  auto planned = [&](const std::string& key) { return st[key] == STATUS_POSSIBLE || st[key] == STATUS_NOT_APPLICABLE; };
  if (planned("f"))
    actions.push_back(action("f", "Planejar dTpa a partir de " + br_date(opens_f) + " e antes do fim da gestação."));
  // Goes by the flag, so missing exams are listed even after the window is lost; for h below,
  // before it opens as well.
  if (!ok["g"])
    actions.push_back(action("g", "Realizar/avaliar exames do 1º trimestre: " + join(missing_names(g_parts), ", ") + "."));
  if (!ok["h"])
    actions.push_back(action("h", "Realizar/avaliar exames do 3º trimestre: " + join(missing_names(h_parts), ", ") + "."));
  if (planned("i")) actions.push_back(action("i", "Planejar consulta puerperal até " + br_date(postpartum_end) + "."));
  if (planned("j")) actions.push_back(action("j", "Planejar visita puerperal até " + br_date(postpartum_end) + "."));
  if (st["k"] == STATUS_POSSIBLE)
    actions.push_back(action("k", "Agendar atendimento/atividade de saúde bucal durante a gestação."));

  const StatusPayload payload = integral_status_payload(C3_PRACTICES(), st, actions);
  int points = 0;
  // Practice a weighs 10 and the other ten 9 each, 100 in all; a and three others give 37.
  for (const auto& [key, met] : ok) points += met ? (key == "a" ? 10 : 9) : 0;

  // The row belongs to the quadrimester in which the puerperium ends, not the one of the cutoff.
  row["quadrimestre_vinculo"] = quadrimestre_of(postpartum_end);
  for (const auto& [key, met] : ok) row["pratica_" + key + "_ok"] = met;
  row["pratica_e_dispensada"] = exempt_ej;
  row["pratica_j_dispensada"] = exempt_ej;
  for (const auto& [key, status] : st) row["status_" + key] = status;
  add_totals(row, payload, points);
  return row;
}

}  // namespace quorvel::indicators
