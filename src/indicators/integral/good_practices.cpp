// Integral follow-up of the riverside, prison and street-team practices.
#include "indicators/integral/good_practices.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/iso_date.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/integral/enrichment.hpp"
#include "indicators/integral/schema.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

ordered_json acao(const std::string& key, const std::string& text) { return {{"pratica", key}, {"acao", text}}; }
// Callers pass a target minus what was done, which can go below zero when another condition keeps
// the practice open: with 8 visits against a target of 6 the text shows 0, not -2.
std::string n(long long value) { return std::to_string(std::max(0LL, value)); }
bool lt(Date a, Date b) { return sys_days(a) < sys_days(b); }
bool ge(Date a, Date b) { return !lt(a, b); }
bool gt(Date a, Date b) { return lt(b, a); }

// Turns an absent date into an exception, so the evaluators can work on plain dates; para_a_linha
// turns this exception into a null result.
Date required_date(const ordered_json& value) {
  auto d = como_data(value);
  if (!d) throw std::invalid_argument("Data obrigatória ausente.");
  return *d;
}

// Missing, null and empty text all count as absent. A zero or false counts as present.
bool present(const ordered_json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// Returns a copy, and null when the key is missing, so a const row can be read without first
// checking that the key exists.
ordered_json field_or_null(const ordered_json& record, const std::string& name) {
  auto it = record.find(name);
  return it == record.end() ? ordered_json() : *it;
}

// Missing, null and {} all become an empty object, while any other non-object, such as a text or
// an array, throws. The result is a copy that the caller may edit without touching the row.
ordered_json details_of(const ordered_json& row) {
  auto it = row.find("detalhes");
  if (it == row.end() || it->is_null() || (it->is_object() && it->empty())) return ordered_json::object();
  if (!it->is_object()) throw std::runtime_error("Detalhes da linha não são um registro.");
  return *it;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Points of the prison and street-team pregnancy practices (special-team catalogue).
const std::map<std::string, std::array<int, 5>>& pregnancy_points() {
  // Positions 0 to 4 are practices a to e, and linha_da_coorte indexes them by letter. Each row
  // adds up to 100 (40+20+15+15+10 and 30+20+20+20+10), which lets the points double as a
  // percentage.
  static const std::map<std::string, std::array<int, 5>> v = {{"p2_gestacao", {40, 20, 15, 15, 10}},
                                                              {"cr2_gestacao", {30, 20, 20, 20, 10}}};
  return v;
}

// March 2025 gives "03/2025" as a label and "2025-03" otherwise; the second form sorts by time
// when compared as text.
std::string ym(Date d, bool label) {
  char buf[16];
  const unsigned m = static_cast<unsigned>(d.month());
  const int y = static_cast<int>(d.year());
  if (label) std::snprintf(buf, sizeof buf, "%02u/%04d", m, y);
  else std::snprintf(buf, sizeof buf, "%04d-%02u", y, m);
  return buf;
}

}  // namespace

// The two name arrays are parallel: the entry at position i of one belongs to position i of the
// other, so they must be reordered or extended together.
std::optional<std::string> relatorio_independente(const std::string& integral_report) {
  for (std::size_t i = 0; i < SPECIAL_INTEGRAL_REPORTS.size(); ++i)
    if (integral_report == SPECIAL_INTEGRAL_REPORTS[i]) return std::string(RELATORIOS_COM_INTEGRAL[i]);
  return std::nullopt;
}

std::optional<Date> como_data(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = common::to_text(value);
  if (text.empty()) return std::nullopt;
  // Ten characters hold a full YYYY-MM-DD and drop any time after it. For the basic form some of
  // the time may remain: "20250301T0800" becomes "20250301T0" here and is then shortened to
  // "20250301" below.
  text = text.substr(0, 10);
  // The unsigned char parameter matters: std::isdigit is undefined for negative values, which
  // bytes of accented text can have where char is signed.
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  // The basic form YYYYMMDD may be followed by a time.
  if (text.size() > 8 && std::all_of(text.begin(), text.begin() + 8, digit) && !digit(text[8])) text.resize(8);
  if (auto day = common::read_iso_date(text)) return *day;
  throw common::InvalidValue("Data invalida: " + text);
}

// Counts months from year 0 with January as 0, then splits the total again. 31 August 2024 plus 6
// months is 2024*12 + 7 + 6 = 24301, that is year 2025 and remainder 1, so February, and the day
// is cut to 28.
Date mais_meses(Date day, int months) {
  const long long total = static_cast<long long>(static_cast<int>(day.year())) * 12 +
                          (static_cast<unsigned>(day.month()) - 1) + months;
  long long y = total / 12, m = total % 12;
  // Division in C++ rounds towards zero, so a negative total leaves a negative remainder; this
  // moves it back into 0..11 and takes the year down by one.
  if (m < 0) m += 12, --y;
  const year yy{static_cast<int>(y)};
  const month mm{static_cast<unsigned>(m + 1)};
  const unsigned last = static_cast<unsigned>(year_month_day_last(yy, month_day_last(mm)).day());
  // Without the minimum, a day such as 31 would form an invalid date in a shorter month.
  return Date(yy, mm, std::chrono::day(std::min(static_cast<unsigned>(day.day()), last)));
}

// A period that is still running is judged as of today, not its end: an end of 2025-03-31 seen on
// 2025-03-10 gives 2025-03-10. Once the end has passed, the end is used, so the result no longer
// moves from day to day.
Date corte_da_competencia(const ordered_json& competencia_fim, std::optional<Date> hoje) {
  const auto fim = como_data(competencia_fim);
  const Date today = hoje ? *hoje : today_local();
  if (!fim) return today;
  return lt(*fim, today) ? *fim : today;
}

// The states must hold every letter of the catalogue, and the actions must be objects with both
// keys; otherwise std::out_of_range is thrown. The output follows the catalogue's order for the
// statuses and the caller's order for the actions.
ordered_json fechar_integral(const IntegralPractices& praticas, const std::map<std::string, std::string>& estados,
                             const ordered_json& acoes, Date corte) {
  std::map<std::string, ordered_json> texts;
  for (const auto& a : acoes) {
    if (!a.contains("pratica") || !a.contains("acao")) throw std::out_of_range("Ação incompleta.");
    // If a practice has several actions, the last text is the one shown in its status entry, while
    // the list built further down keeps each of them.
    texts[common::to_text(a["pratica"])] = a["acao"];
  }
  ordered_json status = ordered_json::object();
  int achieved = 0, possible = 0, lost = 0;
  for (const auto& [letter, label] : praticas) {
    const std::string& s = estados.at(letter);
    auto t = texts.find(letter);
    status[letter] = {{"label", label}, {"status", s}, {"acao", t == texts.end() ? ordered_json() : t->second}};
    // Six statuses fold into three totals: exempt counts as achieved, not applicable as still
    // possible, and no time left as lost. A status outside these six would be counted in none, and
    // the totals would then fall short of the number of practices.
    if (s == STATUS_ACHIEVED || s == STATUS_EXEMPT) ++achieved;
    else if (s == STATUS_POSSIBLE || s == STATUS_NOT_APPLICABLE) ++possible;
    else if (s == STATUS_LOST || s == STATUS_NO_TIME) ++lost;
  }
  // Null and empty texts are left out of this list, though the practice still appears among the
  // statuses above.
  ordered_json listed = ordered_json::array();
  for (const auto& a : acoes) {
    const ordered_json& text = a["acao"];
    if (text.is_null() || (text.is_string() && text.get<std::string>().empty())) continue;
    listed.push_back({{"pratica", a["pratica"]}, {"acao", text}});
  }
  return {{"data_corte", iso_date(corte)},     {"status_praticas", status},    {"acoes_sugeridas", listed},
          {"total_alcancadas", achieved}, {"total_ainda_possiveis", possible}, {"total_prazo_perdido", lost}};
}

ordered_json integral_r2(const R2Inputs& in) {
  const Date nasc = required_date(in.nascimento);
  const Date fim = required_date(in.dois_anos);
  const Date dia = in.corte;
  const Date prazo_30d = add_days(nasc, 30);
  const Date prazo_6m = mais_meses(nasc, 6);
  // The period is closed on the end date itself, so the last day on which a practice is still open
  // is the day before.
  const bool encerrada = ge(dia, fim);
  // Each entry holds the vaccine, the doses still missing and whether the 30-day gap between doses
  // counts for it. Extra doses are clamped to 0 missing.
  const std::vector<std::tuple<std::string, long long, bool>> falta_vacina = {
      {"Penta", std::max(0LL, 3 - in.penta), true},
      {"Pólio", std::max(0LL, 3 - in.polio), true},
      {"SCR/SCRV", std::max(0LL, 2 - in.scr), false},
      {"Pneumo", std::max(0LL, 2 - in.pneumo), true}};
  // The vaccines are taken as running side by side, so the longest need counts, not the sum.
  // Missing k doses needs k-1 gaps of 30 days: 3 missing Penta doses need 60 days, 2 missing
  // Pneumo doses need 30, and the result is 60.
  long long dias_minimos = 0;
  for (const auto& [name, missing, spaced] : falta_vacina)
    if (spaced) dias_minimos = std::max(dias_minimos, 30 * std::max(0LL, missing - 1));
  // Having exactly the needed number of days is still enough; with 60 needed and 45 left it is
  // not.
  const bool tem_tempo = days_between(dia, fim) >= dias_minimos;
  // The deadline day itself still counts as open. For a birth on 2025-01-10 the first deadline is
  // 2025-02-09, so a missing first visit is lost from 2025-02-10 on.
  const bool visita_perdida = (in.visitas_30d < 1 && gt(dia, prazo_30d)) || (in.visitas_6m < 1 && gt(dia, prazo_6m));
  std::map<std::string, std::string> st;
  // The flag is tested first, so a practice once met stays achieved after the period closes. A
  // missing flag throws std::out_of_range through at().
  for (const char* k : {"a", "b"}) st[k] = in.ok.at(k) ? STATUS_ACHIEVED : encerrada ? STATUS_LOST : STATUS_POSSIBLE;
  // A missed mandatory window loses this practice before the period ends, even if the total of six
  // visits could still be reached.
  st["c"] = in.ok.at("c") ? STATUS_ACHIEVED : (encerrada || visita_perdida) ? STATUS_LOST : STATUS_POSSIBLE;
  // The order of the tests matters: a closed period gives lost, and only an open one can give no
  // time left.
  st["d"] = in.ok.at("d") ? STATUS_ACHIEVED : encerrada ? STATUS_LOST : tem_tempo ? STATUS_POSSIBLE : STATUS_NO_TIME;

  ordered_json acoes = ordered_json::array();
  if (st["a"] == STATUS_POSSIBLE)
    acoes.push_back(acao("a", "Programar " + n(6 - in.consultas) + " consulta(s) de médica(o) ou enfermeira(o) até " +
                                  br_date(fim) + "."));
  if (st["b"] == STATUS_POSSIBLE)
    acoes.push_back(acao("b", "Realizar " + n(6 - in.peso_altura) + " registro(s) conjunto(s) de peso e altura até " +
                                  br_date(fim) + "."));
  if (st["c"] == STATUS_POSSIBLE) {
    std::vector<std::string> falta;
    // Only windows without a visit are named. Since the status is still possible here, their
    // deadlines have not passed.
    if (in.visitas_30d < 1) falta.push_back("visita até " + br_date(prazo_30d));
    if (in.visitas_6m < 1) falta.push_back("visita entre 31 dias e " + br_date(prazo_6m));
    const std::string windows = falta.empty() ? "" : join(falta, " e ") + "; ";
    acoes.push_back(acao("c", "Agendar " + windows + "completar " + n(6 - in.visitas_total) +
                                  " visita(s) no total até " + br_date(fim) + "."));
  } else if (st["c"] == STATUS_LOST) {
    acoes.push_back(acao("c", "A janela de uma ou mais visitas obrigatórias foi perdida; manter as visitas de seguimento."));
  }
  // Having no time left still yields an action, with its own wording, so the pending doses are
  // listed in both cases.
  if (st["d"] == STATUS_POSSIBLE || st["d"] == STATUS_NO_TIME) {
    std::vector<std::string> pendentes;
    for (const auto& [name, missing, spaced] : falta_vacina)
      if (missing > 0) pendentes.push_back(name + ": " + std::to_string(missing));
    const std::string prefixo = st["d"] == STATUS_NO_TIME
                                    ? "Não há intervalo mínimo suficiente até os 2 anos; registrar busca ativa e atualizar"
                                    : "Atualizar";
    acoes.push_back(acao("d", prefixo + " esquema vacinal pendente (" + join(pendentes, ", ") + ")."));
  }
  return fechar_integral(R2_PRATICAS(), st, acoes, dia);
}

// The end of the pregnancy is estimated here from its start alone, unlike integral_r3, which takes
// the delivery date as given.
ordered_json integral_gestacao(const GestacaoInputs& in) {
  const Date ini = required_date(in.inicio);
  const Date dia = in.corte;
  const Date fim = add_days(ini, DIAS_GESTACAO);
  const bool encerrada = ge(dia, fim);
  // The limits are offsets in days from the start. For a start on 2025-01-01 they are 2025-05-21
  // for the dTpa, 2025-04-09 for the end of the first trimester and 2025-07-16 for the end of the
  // second.
  const Date abre_dtpa = add_days(ini, 140), fim_t1 = add_days(ini, 98), fim_t2 = add_days(ini, 196);
  const auto [t1, t2, t3] = in.consultas_por_trimestre;
  // A trimester that ended without a visit cannot be made up, so the practice is lost at once. The
  // third needs no test of its own, because it ends with the pregnancy and the closed period
  // covers it.
  const bool trimestre_perdido = (ge(dia, fim_t1) && t1 == 0) || (ge(dia, fim_t2) && t2 == 0);
  std::map<std::string, std::string> st;
  st["a"] = in.ok.at("a") ? STATUS_ACHIEVED : (encerrada || trimestre_perdido) ? STATUS_LOST : STATUS_POSSIBLE;
  for (const char* k : {"b", "d", "e"}) st[k] = in.ok.at(k) ? STATUS_ACHIEVED : encerrada ? STATUS_LOST : STATUS_POSSIBLE;
  // The achieved test comes before the opening date, so a practice flagged as met is never shown
  // as not applicable.
  st["c"] = in.ok.at("c") ? STATUS_ACHIEVED
            : encerrada   ? STATUS_LOST
            : lt(dia, abre_dtpa) ? STATUS_NOT_APPLICABLE
                                 : STATUS_POSSIBLE;
  ordered_json acoes = ordered_json::array();
  if (st["a"] == STATUS_POSSIBLE) {
    std::vector<std::string> faltam;
    if (t1 == 0 && lt(dia, fim_t1)) faltam.push_back("1º");
    if (t2 == 0 && lt(dia, fim_t2)) faltam.push_back("2º");
    if (t3 == 0 && lt(dia, fim)) faltam.push_back("3º");
    // The text names the trimesters that lack a visit, for example "Garantir consulta no 2º e no
    // 3º trimestre". If none lacks one, it falls back to the number of visits missing from three.
    const std::string abertura = faltam.empty() ? "Completar " + n(3 - in.consultas) + " consulta(s)"
                                                : "Garantir consulta no " + join(faltam, " e no ") + " trimestre";
    acoes.push_back(acao("a", abertura + " até " + br_date(fim) + "."));
  }
  if (st["b"] == STATUS_POSSIBLE)
    acoes.push_back(acao("b", "Realizar/avaliar os testes que faltam (" + std::to_string(in.testes_feitos) +
                                  " de 4 feitos: sífilis, HIV, hepatite B e C) até " + br_date(fim) + "."));
  // The action is also given before the opening date, so that the dose can be planned ahead.
  if (st["c"] == STATUS_POSSIBLE || st["c"] == STATUS_NOT_APPLICABLE)
    acoes.push_back(acao("c", "Planejar dTpa a partir de " + br_date(abre_dtpa) + " e antes do fim da gestação (" +
                                  br_date(fim) + ")."));
  if (st["d"] == STATUS_POSSIBLE)
    acoes.push_back(acao("d", "Registrar " + n(3 - in.afericoes_pa) + " aferição(ões) de pressão arterial até " +
                                  br_date(fim) + "."));
  if (st["e"] == STATUS_POSSIBLE)
    acoes.push_back(acao("e", "Agendar atividade de saúde bucal (dentista ou técnica(o)) até " + br_date(fim) + "."));
  return fechar_integral(GESTACAO_PRATICAS(), st, acoes, dia);
}

ordered_json integral_r3(const R3Inputs& in) {
  const Date inicio = required_date(in.dum);
  const Date fim_gest = required_date(in.parto);
  const Date dia = in.corte;
  const auto given_end = como_data(in.fim_puerperio);
  // A recorded end of the puerperium wins over the calculated one. Without it, a delivery on
  // 2025-06-01 gives 2025-07-13, 42 days later.
  const Date fim_puer = given_end ? *given_end : add_days(fim_gest, DIAS_PUERPERIO);
  const Date prazo_1t = add_days(inicio, 91), abre_3t = add_days(inicio, 196);
  // Shared rule of the practices that can be met up to the delivery: achieved if flagged, lost
  // from the delivery date on, possible before it.
  auto ate_o_fim = [&](const char* k) -> std::string {
    if (in.ok.at(k)) return std::string(STATUS_ACHIEVED);
    return std::string(ge(dia, fim_gest) ? STATUS_LOST : STATUS_POSSIBLE);
  };
  std::map<std::string, std::string> st;
  for (const char* k : {"a", "b", "c", "d", "i"}) st[k] = ate_o_fim(k);
  // Has its own, earlier deadline: day 91 is still open and day 92 is lost, however far off the
  // delivery is.
  st["e"] = in.ok.at("e") ? STATUS_ACHIEVED : gt(dia, prazo_1t) ? STATUS_LOST : STATUS_POSSIBLE;
  st["f"] = in.ok.at("f") ? STATUS_ACHIEVED
            : ge(dia, fim_gest) ? STATUS_LOST
            : lt(dia, abre_3t)  ? STATUS_NOT_APPLICABLE
                                : STATUS_POSSIBLE;
  // These two open only at the delivery: not applicable before it, possible from that day, and
  // lost from the end of the puerperium.
  for (const char* k : {"g", "h"})
    st[k] = in.ok.at(k) ? STATUS_ACHIEVED
            : ge(dia, fim_puer) ? STATUS_LOST
            : lt(dia, fim_gest) ? STATUS_NOT_APPLICABLE
                                : STATUS_POSSIBLE;
  ordered_json acoes = ordered_json::array();
  // The three practices share the target of 5 and the delivery date as deadline, so one loop
  // writes their texts from the current count and the unit.
  for (const auto& [k, atual, rotulo] : std::vector<std::tuple<std::string, long long, std::string>>{
           {"a", in.consultas, "consulta(s) de médica(o) ou enfermeira(o)"},
           {"b", in.afericoes_pa, "aferição(ões) de pressão arterial"},
           {"c", in.peso_altura, "registro(s) de peso e altura"}})
    if (st[k] == STATUS_POSSIBLE)
      acoes.push_back(acao(k, "Programar " + n(5 - atual) + " " + rotulo + " até " + br_date(fim_gest) + "."));
  // The practice can stay open on the interval alone: 4 visits within 20 days give 0 visits to
  // complete, and the text then shows the current 20 days against the 30 required.
  if (st["d"] == STATUS_POSSIBLE)
    acoes.push_back(acao("d", "Completar " + n(3 - in.visitas) +
                                  " visita(s) de ACS/TACS, com pelo menos 30 dias entre a primeira e a última (hoje " +
                                  std::to_string(in.intervalo_visitas) + "), até " + br_date(fim_gest) + "."));
  if (st["e"] == STATUS_POSSIBLE)
    acoes.push_back(acao("e", "Realizar/avaliar os testes do 1º trimestre (" + std::to_string(in.testes_1t) +
                                  " de 4 feitos) até " + br_date(prazo_1t) + "."));
  // Practices with an opening date get their action already while they are not applicable, as
  // advance planning.
  auto planned = [&](const char* k) { return st[k] == STATUS_POSSIBLE || st[k] == STATUS_NOT_APPLICABLE; };
  if (planned("f"))
    acoes.push_back(acao("f", "Realizar/avaliar sífilis e HIV do 3º trimestre (" + std::to_string(in.testes_3t) +
                                  " de 2 feitos) a partir de " + br_date(abre_3t) + "."));
  if (planned("g")) acoes.push_back(acao("g", "Planejar consulta no puerpério até " + br_date(fim_puer) + "."));
  if (planned("h")) acoes.push_back(acao("h", "Planejar visita domiciliar no puerpério até " + br_date(fim_puer) + "."));
  if (st["i"] == STATUS_POSSIBLE)
    acoes.push_back(acao("i", "Agendar atendimento ou atividade de saúde bucal na gestação até " + br_date(fim_gest) + "."));
  return fechar_integral(R3_PRATICAS(), st, acoes, dia);
}

// An unknown report gives null before the row is even looked at. For a known one, a row or details
// of the wrong type, or an unreadable competencia_fim, throws to the caller, because those steps
// stand before the try block.
ordered_json para_a_linha(const std::string& chave, const ordered_json& linha, std::optional<Date> hoje) {
  if (std::find(RELATORIOS_COM_INTEGRAL.begin(), RELATORIOS_COM_INTEGRAL.end(), chave) == RELATORIOS_COM_INTEGRAL.end())
    return nullptr;
  if (!linha.is_object()) throw std::runtime_error("Linha não é um registro.");
  const ordered_json detalhes = details_of(linha);
  const Date corte = corte_da_competencia(field_or_null(linha, "competencia_fim"), hoje);
  PracticeFlags ok;
  // Every letter from a to i gets an entry, whichever practices the report has, so the at()
  // lookups in the evaluators find their flags.
  for (char c = 'a'; c <= 'i'; ++c) {
    const std::string k(1, c);
    ok[k] = json::truthy(field_or_null(linha, "pratica_" + k + "_ok"));
  }
  try {
    if (chave == "r2_cuidado_infantil") {
      // The presence check must come first: operator[] on a const JSON object is undefined for a
      // missing key. The birth date sits on the row itself, the second-birthday date in the
      // details.
      if (!present(linha, "dt_nascimento") || !present(detalhes, "dt_dois_anos")) return nullptr;
      R2Inputs in;
      in.nascimento = linha["dt_nascimento"];
      in.dois_anos = detalhes["dt_dois_anos"];
      in.corte = corte;
      in.consultas = integral_count(linha, "count_a");
      in.peso_altura = integral_count(linha, "count_b");
      in.visitas_total = integral_count(linha, "count_c");
      in.visitas_30d = integral_count(detalhes, "visitas_ate_30d");
      in.visitas_6m = integral_count(detalhes, "visitas_31d_a_6m");
      in.penta = integral_count(detalhes, "penta");
      in.polio = integral_count(detalhes, "polio");
      in.scr = integral_count(detalhes, "scr_scrv");
      in.pneumo = integral_count(detalhes, "pneumo");
      in.ok = ok;
      return integral_r2(in);
    }
    if (chave == "r3_gestacao_puerperio") {
      if (!present(detalhes, "dt_dum") || !present(detalhes, "dt_parto")) return nullptr;
      R3Inputs in;
      in.dum = detalhes["dt_dum"];
      in.parto = detalhes["dt_parto"];
      // May be null; integral_r3 then works out the end from the delivery.
      in.fim_puerperio = field_or_null(detalhes, "dt_fim_puerperio");
      in.corte = corte;
      in.ok = ok;
      in.consultas = integral_count(linha, "count_a");
      in.afericoes_pa = integral_count(linha, "count_b");
      in.peso_altura = integral_count(linha, "count_c");
      in.visitas = integral_count(linha, "count_d");
      in.intervalo_visitas = integral_count(linha, "visitas_intervalo_dias");
      in.testes_1t = integral_count(linha, "count_e");
      in.testes_3t = integral_count(linha, "count_f");
      return integral_r3(in);
    }
    // The keys left at this point are handled as pregnancy reports, which need only the start date
    // from the details.
    if (!present(detalhes, "inicio_gestacao")) return nullptr;
    GestacaoInputs in;
    in.inicio = detalhes["inicio_gestacao"];
    in.corte = corte;
    in.ok = ok;
    in.consultas = integral_count(linha, "count_a");
    in.consultas_por_trimestre = {integral_count(detalhes, "consultas_1t"), integral_count(detalhes, "consultas_2t"),
                                  integral_count(detalhes, "consultas_3t")};
    in.testes_feitos = integral_count(linha, "count_b");
    in.afericoes_pa = integral_count(linha, "count_d");
    in.atividades_bucais = integral_count(linha, "count_e");
    return integral_gestacao(in);
  } catch (const std::invalid_argument&) {
    return nullptr;
  } catch (const std::out_of_range&) {
    return nullptr;
  } catch (const ordered_json::exception&) {
    // The JSON library's exceptions derive from its own base class, not from std::invalid_argument
    // or std::out_of_range, so they need this separate handler.
    return nullptr;
  }
}

// Starts from a copy of the source row, scores it, and then has para_a_linha evaluate that same
// row. The dates, counts and flags must therefore be on the row before that call. Unlike
// para_a_linha, it reports missing data by throwing.
ordered_json linha_da_coorte(const std::string& report, const ordered_json& fonte, const ordered_json& corte) {
  const auto base_key = relatorio_independente(report);
  if (!base_key) throw std::out_of_range("Relatório integral sem coorte: " + report);
  const std::string& chave = *base_key;
  const auto dia_opt = como_data(corte);
  if (!dia_opt) throw std::invalid_argument("Data de corte ausente.");
  const Date dia = *dia_opt;
  ordered_json row = fonte;
  // The cut-off is written as the period end and later also passed as the reference day, so
  // corte_da_competencia returns exactly this day, whatever today is.
  row["competencia_fim"] = iso_date(dia);
  row["competencia"] = ym(dia, false);
  row["competencia_label"] = ym(dia, true);
  row["data_corte"] = iso_date(dia);
  ordered_json detalhes = details_of(fonte);
  // An ordered_json keeps the place of a key's first insertion, so the later assignment changes
  // the value but not the column order.
  row["detalhes"] = detalhes;  // placed here; the branch below fills it in
  auto count = [&](const char* name) { return integral_count(fonte, name); };
  // A missing column throws std::out_of_range, while a null or empty one throws
  // std::invalid_argument through required_date.
  auto required = [&](const ordered_json& record, const char* name) {
    if (!record.contains(name)) throw std::out_of_range(std::string("Campo ausente: ") + name);
    return required_date(record[name]);
  };

  std::vector<std::pair<std::string, long long>> counts;
  PracticeFlags ok;
  int pontos = 0;
  ordered_json marco;
  if (chave == "r2_cuidado_infantil") {
    const Date dois = required(fonte, "dt_dois_anos");
    // Each comparison adds 0 or 1, so this is the number of complete vaccine courses. With doses
    // of 3, 3, 1 and 2 it is 3, and practice d, which needs all 4, is not met.
    const long long vac = (count("count_c2_fv_penta_e") >= 3) + (count("count_c2_fv_polio_e") >= 3) +
                          (count("count_c2_fv_scr_scrv_e") >= 2) + (count("count_c2_fv_pneumo_e") >= 2);
    counts = {{"a", count("count_c2_fai_b")},
              {"b", count("count_c2_fai_c") + count("count_c2_fp_c") + count("count_c2_fac_c") + count("count_c2_fvdt_c")},
              {"c", count("count_c2_fvdt_total_d")},
              {"d", vac}};
    // Six visits in total are not enough for c: at least one must fall in each of the two early
    // windows.
    ok = {{"a", counts[0].second >= 6},
          {"b", counts[1].second >= 6},
          {"c", counts[2].second >= 6 && count("count_c2_fvdt_30d_d") >= 1 && count("count_c2_fvdt_6m_d") >= 1},
          {"d", vac == 4}};
    // These are the names under which para_a_linha looks up its inputs in the details; a renamed
    // count would be read there as 0, and without the date there would be no evaluation.
    detalhes["dt_dois_anos"] = iso_date(dois);
    detalhes["visitas_ate_30d"] = count("count_c2_fvdt_30d_d");
    detalhes["visitas_31d_a_6m"] = count("count_c2_fvdt_6m_d");
    detalhes["penta"] = count("count_c2_fv_penta_e");
    detalhes["polio"] = count("count_c2_fv_polio_e");
    detalhes["scr_scrv"] = count("count_c2_fv_scr_scrv_e");
    detalhes["pneumo"] = count("count_c2_fv_pneumo_e");
    for (const auto& [k, met] : ok) pontos += met ? 25 : 0;
    marco = fonte["dt_dois_anos"];
  } else if (chave == "r3_gestacao_puerperio") {
    const Date dum = required(fonte, "dt_dum");
    const Date parto = required(fonte, "dt_parto");
    const Date fim_puer = required(fonte, "dt_fim_puerperio");
    const long long intervalo = count("count_c3_fvdt_intervalo_dias_e");
    // Stored on the row and not in the details, because para_a_linha reads it from there.
    row["visitas_intervalo_dias"] = intervalo;
    const long long t1 = (count("count_c3_g_sifilis_1t") >= 1) + (count("count_c3_g_hiv_1t") >= 1) +
                         (count("count_c3_g_hbv_1t") >= 1) + (count("count_c3_g_hcv_1t") >= 1);
    const long long t3 = (count("count_c3_h_sifilis_3t") >= 1) + (count("count_c3_h_hiv_3t") >= 1);
    counts = {{"a", count("count_c3_fai_b")},
              {"b", count("count_c3_fai_c") + count("count_c3_fp_c")},
              {"c", count("count_c3_fai_d") + count("count_c3_fp_d") + count("count_c3_fac_d") + count("count_c3_fvdt_d")},
              {"d", count("count_c3_fvdt_e")},
              {"e", t1},
              {"f", t3},
              {"g", count("count_c3_fai_i")},
              {"h", count("count_c3_fvdt_j")},
              {"i", count("count_c3_fao_k") + count("count_c3_fp_k") + count("count_c3_fac_k")}};
    // Lets the flags be looked up by letter instead of by position, so they do not depend on the
    // order of the list above.
    const std::map<std::string, long long> c(counts.begin(), counts.end());
    ok = {{"a", c.at("a") >= 5}, {"b", c.at("b") >= 5}, {"c", c.at("c") >= 5},
          {"d", c.at("d") >= 3 && intervalo >= 30}, {"e", t1 == 4}, {"f", t3 == 2},
          {"g", c.at("g") >= 1}, {"h", c.at("h") >= 1}, {"i", c.at("i") >= 1}};
    // The weights add up to 100: 15 each for a and i, and 10 for each of the seven others.
    const std::map<std::string, int> weights = {{"a", 15}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10},
                                                {"f", 10}, {"g", 10}, {"h", 10}, {"i", 15}};
    detalhes["dt_dum"] = iso_date(dum);
    detalhes["dt_parto"] = iso_date(parto);
    detalhes["dt_fim_puerperio"] = iso_date(fim_puer);
    for (const auto& [k, met] : ok) pontos += met ? weights.at(k) : 0;
    marco = fonte["dt_fim_puerperio"];
  } else {
    for (const char* k : {"a", "b", "c", "d", "e"}) {
      counts.push_back({k, count((std::string("count_") + k).c_str())});
      ok[k] = json::truthy(field_or_null(fonte, std::string("pratica_") + k + "_ok"));
    }
    // Replaces the source's flag for a: three visits in total and at least one per trimester. Four
    // visits spread as 3, 1 and 0 do not meet it.
    ok["a"] = counts[0].second >= 3 && integral_count(detalhes, "consultas_1t") >= 1 &&
              integral_count(detalhes, "consultas_2t") >= 1 && integral_count(detalhes, "consultas_3t") >= 1;
    const Date dum = required(detalhes, "inicio_gestacao");
    const Date parto = add_days(dum, DIAS_GESTACAO);
    row["dt_dum"] = iso_date(dum);
    row["dt_parto"] = iso_date(parto);
    row["fim_gestacao_estimado"] = true;
    // Holds only the two pregnancy reports; another key reaching this branch throws
    // std::out_of_range.
    const auto& points = pregnancy_points().at(chave);
    for (int i = 0; i < 5; ++i) pontos += ok[std::string(1, static_cast<char>('a' + i))] ? points[i] : 0;
    marco = iso_date(parto);
  }
  // The earlier assignment stored a copy, so the entries added to the local object since then
  // reach the row only through this line.
  row["detalhes"] = detalhes;
  row["pontos"] = pontos;
  // Must run before para_a_linha, which reads the counts and flags back from these columns.
  for (const auto& [k, value] : counts) {
    row["count_" + k] = value;
    row["pratica_" + k + "_ok"] = ok[k];
  }
  // Equal to the points because the weights of each branch add up to 100.
  row["percentual"] = pontos;
  // The reference date is the second birthday, the end of the puerperium or the estimated end of
  // the pregnancy, depending on the branch; it is brought to ISO form before the lookup.
  const auto quad = quadrimestre_for_date(como_data(marco) ? ordered_json(iso_date(*como_data(marco))) : ordered_json());
  row["quadrimestre_vinculo"] = quad ? ordered_json(*quad) : ordered_json();
  const bool eligible = json::truthy(field_or_null(fonte, "elegivel_indicador"));
  bool avaliado = eligible;
  // Only the two riverside keys start with r. For them the period of the reference date must also
  // match the source's own quadrimestre; for the other reports eligibility alone decides.
  if (eligible && chave[0] == 'r') avaliado = quad && *quad == common::to_text(field_or_null(fonte, "quadrimestre"));
  row["avaliado_no_quadrimestre"] = avaliado;
  const ordered_json integral = para_a_linha(chave, row, dia);
  // A null here means that the evaluation could not be made, for example when the source has no
  // dt_nascimento, which the riverside child branch does not check itself. Throwing keeps a row
  // without statuses from being returned.
  if (integral.is_null())
    throw common::InvalidValue("A coorte " + report + " não contém as datas necessárias ao acompanhamento integral.");
  for (const char* k : {"status_praticas", "acoes_sugeridas", "total_alcancadas", "total_ainda_possiveis",
                        "total_prazo_perdido"})
    row[k] = integral[k];
  // Has to follow the assignment of the details above, which would otherwise overwrite this block.
  row["detalhes"]["integral"] = integral;
  // Fills the same columns a to k for every report, so the rows share one layout; letters without
  // a practice get false and not applicable.
  for (char c = 'a'; c <= 'k'; ++c) {
    const std::string k(1, c);
    row["pratica_" + k + "_ok"] = ok.count(k) ? ok[k] : false;
    // The conditional mixes an existing element with a temporary, so it yields a new object, whose
    // life the const reference extends to the end of the loop body.
    const ordered_json& entry = integral["status_praticas"].contains(k) ? integral["status_praticas"][k] : ordered_json();
    row["status_" + k] = entry.is_object() ? entry["status"] : ordered_json(std::string(STATUS_NOT_APPLICABLE));
  }
  return row;
}

}  // namespace quorvel::indicators
