/*
 * Grades percentages into result bands and looks up indicator weights, with no state beyond two
 * constant tables. Both grading functions read the value through percent_of and pass their own
 * limits to band. peso_de tries the published table before the adopted one, and the checks on a
 * team's key list use the same lookup, so aviso_pesos picks its text from two yes-or-no answers.
 */
#include "indicators/special_teams/weights.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace quorvel::indicators {

namespace {

using Peso = std::pair<std::string_view, double>;

constexpr std::array<Peso, 16> PESOS_PUBLICADOS{{
    {"r1_mais_acesso", 1},   {"r2_cuidado_infantil", 2},     {"r3_gestacao_puerperio", 2}, {"r4_diabetes", 1.5},
    {"r5_hipertensao", 1.5}, {"r6_prevencao_cancer", 2},     {"p1_mais_acesso", 1},        {"p2_gestacao", 1},
    {"p3_hipertensao_diabetes", 1}, {"p4_rastreio_ist", 3},  {"p5_tuberculose", 3},        {"p6_cancer_colo", 1},
    {"cr1_mais_acesso", 2},  {"cr2_gestacao", 2},            {"cr3_rastreio_ist", 3},      {"cr4_tuberculose", 3},
}};
// peso_de reaches this table only for keys the published one lacks, so r4_diabetes weighs 1.5 and
// the 1 here is not used.
constexpr std::array<Peso, 16> PESOS_ADOTADOS{{
    {"r1_mais_acesso", 1},   {"r2_cuidado_infantil", 2},     {"r3_gestacao_puerperio", 2}, {"r4_diabetes", 1},
    {"r5_hipertensao", 1},   {"r6_prevencao_cancer", 2},     {"p1_mais_acesso", 1},        {"p2_gestacao", 2},
    {"p3_hipertensao_diabetes", 2}, {"p4_rastreio_ist", 2},  {"p5_tuberculose", 1},        {"p6_cancer_colo", 2},
    {"cr1_mais_acesso", 1},  {"cr2_gestacao", 2},            {"cr3_rastreio_ist", 2},      {"cr4_tuberculose", 1},
}};

template <class Table>
std::optional<double> lookup(const Table& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

double percent_of(const nlohmann::ordered_json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    if (text.empty()) return 0;
    char* end = nullptr;
    // strtod stops at the first character it cannot use, and the loop then skips trailing blanks:
    // "72.5 " gives 72.5, while "72.5%" leaves end on the percent sign and throws.
    const double d = std::strtod(text.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
    if (end == text.c_str() || (end && *end != '\0')) throw std::invalid_argument("percentual inválido: " + text);
    return d;
  }
  throw std::invalid_argument("percentual inválido");
}

// Each band excludes its lower limit and includes its upper one, so with the standard limits 75 is
// Bom and 75.1 is Ótimo. A value above otimo_hi falls through to Regular, as access at 80 does.
std::string band(double v, double otimo_lo, double otimo_hi, double bom_lo, double suf_lo) {
  if (otimo_lo < v && v <= otimo_hi) return "Ótimo";
  if (bom_lo < v && v <= otimo_lo) return "Bom";
  if (suf_lo < v && v <= bom_lo) return "Suficiente";
  return "Regular";
}

}  // namespace

std::string classificar_padrao(const nlohmann::ordered_json& percentual) {
  return band(percent_of(percentual), 75, 100, 50, 25);
}

std::string classificar_acesso(const nlohmann::ordered_json& percentual) {
  return band(percent_of(percentual), 50, 70, 30, 10);
}

std::optional<double> peso_de(std::string_view chave) {
  if (auto p = lookup(PESOS_PUBLICADOS, chave)) return p;
  return lookup(PESOS_ADOTADOS, chave);
}

bool pesos_publicados(const std::vector<std::string>& chaves) {
  // Without this, an empty list would pass the loop and count as published.
  if (chaves.empty()) return false;
  for (const auto& k : chaves)
    if (!lookup(PESOS_PUBLICADOS, k)) return false;
  return true;
}

bool pesos_definidos(const std::vector<std::string>& chaves) {
  if (chaves.empty()) return false;
  for (const auto& k : chaves)
    if (!peso_de(k)) return false;
  return true;
}

bool peso_adotado(std::string_view chave) {
  return !lookup(PESOS_PUBLICADOS, chave) && lookup(PESOS_ADOTADOS, chave).has_value();
}

std::string aviso_pesos(const std::vector<std::string>& chaves) {
  // A fully published set is also a defined one, so this test must come first. An empty list fails
  // both and gets MOTIVO_SEM_PESO.
  if (pesos_publicados(chaves)) return "";
  if (pesos_definidos(chaves)) return std::string(MOTIVO_PESO_ADOTADO);
  return std::string(MOTIVO_SEM_PESO);
}

}  // namespace quorvel::indicators
