/*
 * Grades percentages into bands and answers weight questions against a pair of tables that the
 * caller may replace. Grading runs through percentual_de and then faixa, with one set of limits
 * per public function. Weight queries search one table at a time through achar, and aviso_pesos
 * turns the answers for a key list into a warning text. The built-in tables are created on first
 * use and do not change afterwards.
 */
#include "indicators/team_catalogue/bands_weights.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

const std::vector<PesoIndicador>& PESOS_PUBLICADOS() {
  static const std::vector<PesoIndicador> t = {
      {"r1_mais_acesso", 1},   {"r2_cuidado_infantil", 2},     {"r3_gestacao_puerperio", 2},
      {"r4_diabetes", 1.5},    {"r5_hipertensao", 1.5},        {"r6_prevencao_cancer", 2},
      {"p1_mais_acesso", 1},   {"p2_gestacao", 1},             {"p3_hipertensao_diabetes", 1},
      {"p4_rastreio_ist", 3},  {"p5_tuberculose", 3},          {"p6_cancer_colo", 1},
      {"cr1_mais_acesso", 2},  {"cr2_gestacao", 2},            {"cr3_rastreio_ist", 3},
      {"cr4_tuberculose", 3},
  };
  return t;
}

const std::vector<PesoIndicador>& PESOS_ADOTADOS() {
  static const std::vector<PesoIndicador> t = {
      {"r1_mais_acesso", 1},   {"r2_cuidado_infantil", 2},     {"r3_gestacao_puerperio", 2},
      {"r4_diabetes", 1},      {"r5_hipertensao", 1},          {"r6_prevencao_cancer", 2},
      {"p1_mais_acesso", 1},   {"p2_gestacao", 2},             {"p3_hipertensao_diabetes", 2},
      {"p4_rastreio_ist", 2},  {"p5_tuberculose", 1},          {"p6_cancer_colo", 2},
      {"cr1_mais_acesso", 1},  {"cr2_gestacao", 2},            {"cr3_rastreio_ist", 2},
      {"cr4_tuberculose", 1},
  };
  return t;
}

// The spans point into function-local statics, so they outlive the call. A caller that builds its
// own TabelasPeso must keep its tables alive while the spans are in use.
TabelasPeso tabelas_peso() { return {PESOS_PUBLICADOS(), PESOS_ADOTADOS()}; }

namespace {

double percentual_de(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.empty()) return 0;
    // A decimal number with a point, blanks around it allowed.
    std::size_t a = s.find_first_not_of(" \t\r\n");
    std::size_t b = s.find_last_not_of(" \t\r\n");
    // Text made only of blanks becomes empty here and throws below, whereas an empty string has
    // already returned 0.
    const std::string t = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The comma test holds even under a C locale where strtod takes a comma as the decimal point,
    // so "62,5" is refused there too.
    if (t.empty() || *end != '\0' || t.find(',') != std::string::npos)
      throw std::invalid_argument("could not convert string to float: '" + s + "'");
    return d;
  }
  throw std::invalid_argument("percentual não numérico");
}

// The limits run downwards, with the upper end of Ótimo first. With 70, 50, 30, 10 a value of 50
// is Bom, 50.5 is Ótimo and 70.5 drops to Regular.
std::string faixa(double v, double otimo_sup, double otimo_inf, double bom_inf, double suf_inf) {
  if (otimo_inf < v && v <= otimo_sup) return "Ótimo";
  if (bom_inf < v && v <= otimo_inf) return "Bom";
  if (suf_inf < v && v <= bom_inf) return "Suficiente";
  return "Regular";
}

// Returns a pointer into the table's own storage, or nullptr when the key is absent; if a key is
// repeated, the first row wins.
const PesoIndicador* achar(std::span<const PesoIndicador> t, std::string_view chave) {
  for (const auto& p : t)
    if (p.first == chave) return &p;
  return nullptr;
}

}  // namespace

std::string classificar_padrao(const Json& percentual) { return faixa(percentual_de(percentual), 100, 75, 50, 25); }
std::string classificar_acesso(const Json& percentual) { return faixa(percentual_de(percentual), 70, 50, 30, 10); }

std::optional<double> peso_de(std::string_view chave, const TabelasPeso& t) {
  if (const auto* p = achar(t.publicados, chave)) return p->second;
  if (const auto* p = achar(t.adotados, chave)) return p->second;
  return std::nullopt;
}

bool peso_adotado(std::string_view chave, const TabelasPeso& t) {
  return !achar(t.publicados, chave) && achar(t.adotados, chave);
}

bool pesos_publicados(std::span<const std::string> chaves, const TabelasPeso& t) {
  if (chaves.empty()) return false;
  for (const auto& k : chaves)
    if (!achar(t.publicados, k)) return false;
  return true;
}

bool pesos_definidos(std::span<const std::string> chaves, const TabelasPeso& t) {
  // An empty list would otherwise pass the loop and count as weighted.
  if (chaves.empty()) return false;
  for (const auto& k : chaves)
    if (!peso_de(k, t)) return false;
  return true;
}

std::string aviso_pesos(std::span<const std::string> chaves, const TabelasPeso& t) {
  if (pesos_publicados(chaves, t)) return "";
  if (pesos_definidos(chaves, t)) return std::string(MOTIVO_PESO_ADOTADO);
  return std::string(MOTIVO_SEM_PESO);
}

}  // namespace quorvel::indicators
