/*
 * Turns the form counters of a team row into registration and follow-up results, maps both to
 * banded points and adds them to a score out of 10. `_score_cad_details` averages the months when
 * the row has them and otherwise works on the row's own counters; a row with neither months nor a
 * positive parameter gets a fixed zero record. `scored` applies the bands, then the cap, then the
 * rounding. The municipal card reads the `_score_cad` record attached to each row, so the details
 * have to be computed first.
 */
#include "indicators/scores/cad_acomp_score.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/rounding.hpp"
#include "indicators/scores/classification.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// A non-object row or a missing key yields null, which the number readers turn into 0, so an
// absent counter is scored as zero.
ordered_json field(const ordered_json& row, const char* key) {
  if (!row.is_object()) return ordered_json();
  auto it = row.find(key);
  return it == row.end() ? ordered_json() : *it;
}

double num(const ordered_json& row, const char* key) { return cad_number(field(row, key)); }

// A counter read as an integer (texts parsed as integers, fractions cut toward zero).
long long whole(const ordered_json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    std::size_t used = 0;
    const long long n = std::stoll(s, &used);
    // `stoll` stops at the first character that does not fit an integer, so "12.5" or "12 " is
    // refused here although `cad_number` reads both. Text without digits or beyond the range
    // throws from `stoll` itself.
    if (used != s.size()) throw std::invalid_argument("Valor inteiro invalido: " + s);
    return n;
  }
  throw std::invalid_argument("Valor inteiro invalido.");
}

double band(double r, double top, double high, double mid, double low) {
  // The limits are uneven: exactly 85 still falls in the second band, while exactly 65 and 45
  // belong to the band they open.
  if (r > 85) return top;
  if (r >= 65) return high;
  if (r >= 45) return mid;
  return low;
}

// Registration and follow-up results of one period; the parameter is above 0.
std::pair<double, double> period_results(const ordered_json& r, double parametro) {
  const double fci = num(r, "qt_fci_atualizado");
  const double fcdt = num(r, "qt_fcdt_atualizado");
  const double somente_fci = std::max(fci - fcdt, 0.0);
  // The smaller count weighs 1.5 and the excess of `fci` over `fcdt` 0.75. With 800 and 600 over a
  // parameter of 1000: (600 × 1.5 + 200 × 0.75) / 1000 × 100 = 105. An `fcdt` above `fci` adds
  // nothing.
  const double cadastro = (std::min(fci, fcdt) * 1.5 + somente_fci * 0.75) / parametro * 100;
  const double acomp = (num(r, "sem_criterio") * 1.0 + num(r, "somente_idosos_ou_criancas") * 1.2 +
                        num(r, "somente_beneficiarios") * 1.3 + num(r, "idosos_ou_criancas_beneficiarios") * 2.5) /
                       parametro * 100;
  return {cadastro, acomp};
}

// The score of 0 lies below the 2.5 that the lowest bands add up to, and the class is fixed here
// without going through `classificar_score_final`.
ordered_json zero_shape() {
  return {{"nota", 0},           {"nota_max", 10},       {"percentual", 0},         {"classificacao", "Regular"},
          {"score_x", 0},        {"score_y", 0},         {"cadastro_resultado", 0}, {"acomp_resultado", 0}};
}

ordered_json scored(const ordered_json& row, double cadastro, double acomp, bool round_results) {
  // The cap changes the points but not the results stored below, so a registration result of 120
  // can stand beside a `score_x` of 2.25.
  auto [x, y] = _aplicar_limite_cadastro_score(row, _score_cad_resultado_x(cadastro), _score_cad_resultado_y(acomp));
  const double nota = round_half_even_2(x + y);
  const double percentual = round_half_even_2(nota / 10 * 100);
  return {{"nota", nota},
          {"nota_max", 10},
          {"percentual", percentual},
          {"classificacao", classificar_score_final(nota, 10)},
          {"score_x", round_half_even_2(x)},
          {"score_y", round_half_even_2(y)},
          {"cadastro_resultado", round_results ? round_half_even_2(cadastro) : cadastro},
          {"acomp_resultado", round_results ? round_half_even_2(acomp) : acomp}};
}

}  // namespace

double cad_number(const ordered_json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // Trailing spaces and tabs are accepted and other remainders refused: "12.5 " gives 12.5,
    // while "12.5x" throws.
    if (!end || *end != '\0' || end == s.c_str()) throw std::invalid_argument("Valor numerico invalido: " + s);
    return d;
  }
  throw std::invalid_argument("Valor numerico invalido.");
}

double score_cad_resultado_x(double r) { return band(r, 3.0, 2.25, 1.5, 0.75); }
double score_cad_resultado_y(double r) { return band(r, 7.0, 5.25, 3.5, 1.75); }
double _score_cad_resultado_x(const ordered_json& r) { return score_cad_resultado_x(cad_number(r)); }
double _score_cad_resultado_y(const ordered_json& r) { return score_cad_resultado_y(cad_number(r)); }

std::pair<double, double> _aplicar_limite_cadastro_score(const ordered_json& row, double score_x, double score_y) {
  double parametro = num(row, "parametro");
  double fichas = num(row, "qt_fci_atualizado") + num(row, "qt_fci_atrasado");
  const ordered_json mensal = field(row, "mensal");
  if (parametro <= 0 && mensal.is_array()) {
    // The months replace the row's own figures; `fichas` restarts at 0 so the row's forms are not
    // added to those of the months.
    parametro = 0;
    fichas = 0;
    for (const auto& m : mensal) {
      if (!m.is_object()) continue;
      parametro += num(m, "parametro");
      fichas += num(m, "qt_fci_atualizado") + num(m, "qt_fci_atrasado");
    }
  }
  const double limite = parametro * 1.5;
  // For a parameter of 1000 the limit is 1500: 1500 forms pass, 1501 are capped. Just the top band
  // is lowered, so a capped team reaches 2.25 + 5.25 = 7.5 at most.
  if (parametro > 0 && fichas > limite) {
    if (score_x >= 3) score_x = 2.25;
    if (score_y >= 7) score_y = 5.25;
  }
  return {score_x, score_y};
}

ordered_json _score_cad_details(const ordered_json& row) {
  ordered_json m = field(row, "mensal");
  if (m.is_string()) {
    m = quorvel::json::parse_or_discarded(m.get<std::string>());
    if (m.is_discarded()) m = ordered_json::array();
  }
  ordered_json monthly = ordered_json::array();
  if (m.is_array()) {
    for (const auto& item : m) {
      if (!item.is_object()) continue;
      ordered_json copy = item;
      // Emptying `mensal` sends the month down the single-period path, so the recursion ends after
      // one level.
      copy["mensal"] = ordered_json::array();
      monthly.push_back(_score_cad_details(copy));
    }
  }
  if (!monthly.empty()) {
    double cad = 0, acomp = 0;
    for (const auto& r : monthly) {
      cad += cad_number(r["cadastro_resultado"]);
      acomp += cad_number(r["acomp_resultado"]);
    }
    // A month without a parameter has result 0 and stays in the divisor: 90 and 0 average 45, the
    // start of the third band.
    cad /= static_cast<double>(monthly.size());
    acomp /= static_cast<double>(monthly.size());
    ordered_json out = scored(row, cad, acomp, true);
    out["criterio_percentual"] = "media_mensal_quadrimestre";
    out["mensal"] = std::move(monthly);
    return out;
  }
  const double parametro = num(row, "parametro");
  if (parametro <= 0) return zero_shape();
  auto [cad, acomp] = period_results(row, parametro);
  return scored(row, cad, acomp, true);
}

double _score_cad_percentual(const ordered_json& row) { return cad_number(_score_cad_details(row)["percentual"]); }

double resultado_cad_equipe(const ordered_json& score_cad, const std::string& key) {
  const ordered_json m = field(score_cad, "mensal");
  if (m.is_array() && !m.empty()) {
    double sum = 0;
    int n = 0;
    for (const auto& item : m) {
      if (!item.is_object()) continue;
      sum += num(item, key.c_str());
      ++n;
    }
    // Entries that are not objects are left out of both sum and divisor; when none remains, the
    // record's own value is used.
    if (n) return sum / n;
  }
  return num(score_cad, key.c_str());
}

ordered_json score_card_componente_ii_dashboard(const ordered_json& rows, const ordered_json& populacao_ibge) {
  if (!rows.is_array() || rows.empty()) return nullptr;
  const long long ibge = whole(populacao_ibge);
  long long cadastrada = 0, soma_parametro = 0;
  long long fci = 0, fcdt = 0, sem = 0, oc = 0, ben = 0, ocb = 0;
  double cad_sum = 0, acomp_sum = 0;
  for (const auto& r : rows) {
    cadastrada += whole(field(r, "qt_fci_atualizado")) + whole(field(r, "qt_fci_atrasado"));
    soma_parametro += whole(field(r, "parametro"));
    fci += whole(field(r, "qt_fci_atualizado"));
    fcdt += whole(field(r, "qt_fcdt_atualizado"));
    sem += whole(field(r, "sem_criterio"));
    oc += whole(field(r, "somente_idosos_ou_criancas"));
    ben += whole(field(r, "somente_beneficiarios"));
    ocb += whole(field(r, "idosos_ou_criancas_beneficiarios"));
    const ordered_json details = field(r, "_score_cad");
    // A row without `_score_cad` adds 0 to both sums but still counts as a team in the mean.
    const ordered_json d = details.is_object() ? details : ordered_json::object();
    cad_sum += resultado_cad_equipe(d, "cadastro_resultado");
    acomp_sum += resultado_cad_equipe(d, "acomp_resultado");
  }
  const long long considerada = cadastrada != 0 ? cadastrada : ibge;
  double cad = 0, acomp = 0;
  std::string criterio;
  long long populacao = 0;
  // With 9000 forms, parameters adding up to 10000 and an IBGE population of 12000, the summed
  // counters are scored over 12000. From 10000 forms on, the plain mean of the team results is
  // used, whatever the size of the teams.
  if (considerada >= soma_parametro) {
    const double n = static_cast<double>(rows.size());
    cad = cad_sum / n;
    acomp = acomp_sum / n;
    criterio = cadastrada != 0 ? "populacao_cadastrada" : "populacao_ibge";
    populacao = considerada;
  } else {
    // Without a population both results stay 0, which still earns the lowest bands: 0.75 + 1.75 =
    // 2.5 points.
    if (ibge > 0) {
      ordered_json totals = {{"qt_fci_atualizado", fci},   {"qt_fcdt_atualizado", fcdt},
                             {"sem_criterio", sem},        {"somente_idosos_ou_criancas", oc},
                             {"somente_beneficiarios", ben}, {"idosos_ou_criancas_beneficiarios", ocb}};
      std::tie(cad, acomp) = period_results(totals, static_cast<double>(ibge));
    }
    criterio = "populacao_ibge";
    populacao = ibge;
  }
  const double nota = round_score_dashboard(score_cad_resultado_x(cad) + score_cad_resultado_y(acomp));
  return {{"nota_score_card", nota},
          {"classificacao_score_card", classificar_score_final(nota, 10)},
          {"criterio_populacao", criterio},
          {"populacao_considerada", populacao},
          {"populacao_cadastrada", cadastrada},
          {"populacao_ibge", ibge},
          {"soma_parametro", soma_parametro}};
}

double round_half_even_2(double v) { return common::round_half_even(v, 2); }

// Halves go up for positive values: 2.125 gives 2.13 here and 2.12 in `round_half_even_2`.
double round_score_dashboard(double v) { return std::trunc(v * 100 + 0.5) / 100; }

}  // namespace quorvel::indicators
