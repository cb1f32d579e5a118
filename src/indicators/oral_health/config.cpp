#include "indicators/oral_health/config.hpp"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

struct ReportTexts {
  const char* report;
  const char* label;
  const char* short_label;
  const char* public_label;
  const char* public_subtitle;
  int nota_peso;
  const char* numerador_label;
  const char* denominador_label;
};

constexpr std::array<ReportTexts, 6> REPORTS{{
    {BUCAL_B1, "B1 - Primeira consulta odontologica programada", "Primeira consulta", "Pessoas vinculadas",
     "Denominador da eSF/eAP de referencia da eSB", 2, "Primeiras consultas", "Pessoas vinculadas"},
    {BUCAL_B2, "B2 - Tratamento odontologico concluido", "Tratamento concluido", "Primeiras consultas",
     "Primeiras consultas programaticas validas", 2, "Tratamentos concluidos", "Primeiras consultas"},
    {BUCAL_B3, "B3 - Taxa de exodontias", "Taxa de exodontias", "Procedimentos odontologicos",
     "Preventivos, curativos e exodontias", 2, "Exodontias", "Procedimentos elegiveis"},
    {BUCAL_B4, "B4 - Escovacao supervisionada", "Escovacao supervisionada", "Criancas 6 a 12 anos",
     "Criancas vinculadas a eSF/eAP de referencia", 1, "Criancas participantes", "Criancas consideradas"},
    {BUCAL_B5, "B5 - Procedimentos odontologicos preventivos", "Procedimentos preventivos",
     "Procedimentos odontologicos", "Procedimentos individuais realizados", 2, "Procedimentos preventivos",
     "Procedimentos individuais"},
    {BUCAL_B6, "B6 - Tratamento restaurador atraumatico", "TRA/ART", "Procedimentos restauradores",
     "Procedimentos restauradores realizados", 1, "TRA/ART", "Restauradores"},
}};

// The texts of a report; a key that names no oral-health report reads as B1.
const ReportTexts& texts_of(const std::string& report) {
  for (const auto& r : REPORTS)
    if (report == r.report) return r;
  return REPORTS.front();
}

double number_of(const ordered_json& v) {
  if (v.is_null()) return 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') throw std::invalid_argument("Percentual invalido: " + s);
    return d;
  }
  throw std::invalid_argument("Percentual invalido.");
}

}  // namespace

bool is_saude_bucal_report(const std::string& report) {
  for (const auto& r : REPORTS)
    if (report == r.report) return true;
  return false;
}

ordered_json saude_bucal_config(const std::string& report) {
  const ReportTexts& t = texts_of(report);
  return {{"report", t.report},
          {"label", t.label},
          {"short_label", t.short_label},
          {"public_label", t.public_label},
          {"public_subtitle", t.public_subtitle},
          {"nota_peso", t.nota_peso},
          {"numerador_label", t.numerador_label},
          {"denominador_label", t.denominador_label},
          {"practices", ordered_json::array({{{"key", "a"}, {"label", t.numerador_label}, {"points", 100}},
                                             {{"key", "b"}, {"label", t.denominador_label}, {"points", 0}}})},
          {"limitations",
           ordered_json::array({"Resultados preliminares calculados a partir das tabelas locais do e-SUS APS PEC e "
                                "das vinculacoes eSB/eSF/eAP disponiveis no banco."})}};
}

double bucal_number(const ordered_json& value) { return number_of(value); }

std::string saude_bucal_classificacao(const std::string& report, const ordered_json& percentual) {
  return saude_bucal_classificacao(report, number_of(percentual));
}

// Bands by report; a key that names none of B1 to B5 takes the B6 bands.
std::string saude_bucal_classificacao(const std::string& report, double p) {
  const std::string& r = report;
  if (r == BUCAL_B1) return p > 1.25 ? "Otimo" : p > 0.75 ? "Bom" : p > 0.25 ? "Suficiente" : "Regular";
  if (r == BUCAL_B2) {
    if (p > 75 && p <= 100) return "Otimo";
    return p > 50 ? "Bom" : p > 25 ? "Suficiente" : "Regular";
  }
  if (r == BUCAL_B3) {
    if (p >= 3 && p < 10) return "Otimo";
    if (p >= 10 && p < 12) return "Bom";
    if (p >= 12 && p < 14) return "Suficiente";
    return "Regular";
  }
  if (r == BUCAL_B4) return p > 1 ? "Otimo" : p > 0.5 ? "Bom" : p > 0.25 ? "Suficiente" : "Regular";
  if (r == BUCAL_B5) {
    if (p >= 65 && p <= 85) return "Otimo";
    if (p >= 55 && p < 65) return "Bom";
    if (p >= 40 && p < 55) return "Suficiente";
    return "Regular";
  }
  return p > 8 ? "Otimo" : p > 6 ? "Bom" : p > 3 ? "Suficiente" : "Regular";
}

}  // namespace quorvel::indicators
