/*
 * Turns counts, scores and JSON rows into rounded percentages, band names and grades, with no
 * state beyond two constant lists built on first use. The team mean reads a percentage leniently,
 * taking text or null as 0, while the grade and payable-month rules parse numeric text and throw
 * on other text. Percentages computed here end in the same two-decimal rounding.
 */
#include "indicators/c1_c3/classification.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace quorvel::indicators {

using nlohmann::ordered_json;

double round_percent(double value) {
  // printf rounds the exact decimal expansion of the double, ties to even.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::strtod(text, nullptr);
}

double percent_of(double numerador, double denominador) {
  if (denominador == 0) return 0;
  return round_percent(numerador / denominador * 100);
}

namespace {

// Each band excludes its lower limit and includes its upper one, so a C1 value of 50 is "Bom" and
// 50.01 is "Ótimo". A value above `top` falls through to "Regular", as 70.01 does for C1. The
// value is tested as given, so round before calling if the label must agree with a displayed
// figure.
std::string band(double v, double top, double good, double fair, double floor) {
  if (v > good && v <= top) return "Ótimo";
  if (v > fair && v <= good) return "Bom";
  if (v > floor && v <= fair) return "Suficiente";
  return "Regular";
}

std::string text_of(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

double float_of(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// A score value: null, zero or empty read as 0; numeric text as its number.
double score_number(const ordered_json& v) {
  if (v.is_null()) return 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
    // Trailing blanks were skipped above, so "8 " reads as 8, while "8x" leaves a character over
    // and throws.
    if (end == s.c_str() || (end && *end)) throw std::invalid_argument("Valor numerico invalido: " + s);
    return d;
  }
  throw std::invalid_argument("Valor numerico invalido.");
}

}  // namespace

std::string c1_classificacao(double p) { return band(p, 70, 50, 30, 10); }
std::string c2_classificacao(double p) { return band(p, 100, 75, 50, 25); }
std::string c3_classificacao(double p) { return c2_classificacao(p); }

ordered_json media_das_medias_por_equipe(const std::vector<ordered_json>& rows) {
  std::vector<std::pair<std::string, std::vector<double>>> groups;
  for (const auto& row : rows) {
    // value() throws on a non-object, hence the check; such a row counts as a 0 in the "sem-ine"
    // team. A numeric INE goes through its decimal text, so 123 and "123" share a team.
    std::string ine = row.is_object() ? text_of(row.value("nu_ine", ordered_json())) : "";
    if (ine.empty()) ine = "sem-ine";
    const double v = row.is_object() ? float_of(row.value("percentual", ordered_json())) : 0.0;
    auto it = groups.begin();
    while (it != groups.end() && it->first != ine) ++it;
    if (it == groups.end()) {
      groups.emplace_back(ine, std::vector<double>{});
      it = groups.end() - 1;
    }
    it->second.push_back(v);
  }
  if (groups.empty()) return 0;
  double sum = 0;
  // One team with 100 and 50 and another with 0 give (75 + 0) / 2 = 37.5, where a plain mean of
  // the three rows would give 50.
  for (const auto& [ine, values] : groups) {
    double s = 0;
    for (double v : values) s += v;
    sum += s / static_cast<double>(values.size());
  }
  return round_percent(sum / static_cast<double>(groups.size()));
}

const std::vector<std::string>& QUALIDADE_ESPECIAIS_RELATORIOS() {
  static const std::vector<std::string> v = {
      "r1_mais_acesso",  "r2_cuidado_infantil", "r3_gestacao_puerperio", "r4_diabetes",
      "r5_hipertensao",  "r6_prevencao_cancer", "p1_mais_acesso",        "p2_gestacao",
      "p3_hipertensao_diabetes", "p4_rastreio_ist", "p5_tuberculose",    "p6_cancer_colo",
      "cr1_mais_acesso", "cr2_gestacao",        "cr3_rastreio_ist",      "cr4_tuberculose"};
  return v;
}

const std::vector<std::string>& QUALIDADE_ESPECIAIS_FAMILIAS() {
  static const std::vector<std::string> v = {"esfr", "eapp", "ecr"};
  return v;
}

std::string classificar_nota_final(const ordered_json& score, const ordered_json& max_score) {
  const double s = score_number(score);
  const double m = score_number(max_score);
  // 30 out of 40 gives 7.5, which is "Bom" because the top limit is exclusive. A null, zero or
  // negative maximum gives grade 0, hence "Regular", without dividing.
  const double grade = m > 0 ? s * 10 / m : 0.0;
  if (grade > 7.5) return "Ótimo";
  if (grade >= 5) return "Bom";
  if (grade > 2.5) return "Suficiente";
  return "Regular";
}

bool mes_valido_para_pagamento(const ordered_json& suspensao) {
  // No suspension object, or one without `percentual`, leaves the month payable, since a missing
  // value reads as 0.
  if (!suspensao.is_object()) return true;
  return score_number(suspensao.value("percentual", ordered_json())) < 100;
}

}  // namespace quorvel::indicators
