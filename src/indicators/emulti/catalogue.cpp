/*
 * Supplies the fixed data and small helpers behind the two eMulti reports: occupation code lists,
 * display settings, SQL conditions, result grading and rounding. The base lists are literals, and
 * the wider ones are derived from them on first use, so a code added to a base list also reaches
 * the lists built on it. Lists and the date condition live in function-local statics, built once
 * and handed out by reference for the rest of the program. The SQL helpers return text to be
 * spliced into a larger query, whose aliases must match.
 */
#include "indicators/emulti/catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "indicators/oral_health/nominal_rows.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// The set drops duplicates and sorts the codes as text, so the order of the inputs does not
// matter. For example, 223505 is in all four lists joined by EMULTI_VALID_SHARED_CBOS and comes
// out once.
CodeList sorted_union(std::initializer_list<const CodeList*> lists) {
  std::set<std::string> all;
  for (const auto* l : lists) all.insert(l->begin(), l->end());
  return CodeList(all.begin(), all.end());
}

}  // namespace

const CodeList& EMULTI_CBOS() {
  static const CodeList v = {"515305", "251605", "223505", "223580", "223545", "223555", "223405",
                             "223445", "223605", "223810", "225105", "225120", "225135", "225155",
                             "225180", "225250", "225195", "225103", "225125", "225124", "225133",
                             "223305", "223710", "224140", "251510", "131225", "223905"};
  return v;
}
// All five codes are also in EMULTI_CBOS; this subset picks out the ones whose use depends on the
// date in EMULTI_CBOS_NOVOS_NA_COMPETENCIA.
const CodeList& EMULTI_CBOS_NOVOS() {
  static const CodeList v = {"225125", "223505", "223580", "223545", "223555"};
  return v;
}
const CodeList& EMULTI_ESF_CBOS() {
  static const CodeList v = {"225142", "225170", "225130", "223565", "223505",
                             "322205", "322245", "322230", "322250", "515105"};
  return v;
}
const CodeList& EMULTI_EAP_CBOS() {
  static const CodeList v = {"225142", "225170", "225130", "225125", "223565", "223505"};
  return v;
}
const CodeList& EMULTI_ECR_CBOS() {
  static const CodeList v = {"223505", "223565", "251505", "251510", "251520", "251605", "223905",
                             "515310", "322205", "322245", "322230", "322250", "322405", "322425",
                             "322415", "322430", "223200", "224140", "225100"};
  return v;
}
const CodeList& EMULTI_VALID_SHARED_CBOS() {
  // Calling the accessors inside the initialiser builds each source list before it is read,
  // whichever list the program asks for first.
  static const CodeList v =
      sorted_union({&EMULTI_CBOS(), &EMULTI_ESF_CBOS(), &EMULTI_EAP_CBOS(), &EMULTI_ECR_CBOS()});
  return v;
}
const CodeList& EMULTI_VALID_COLLECTIVE_CBOS() {
  static const CodeList v = sorted_union(
      {&EMULTI_VALID_SHARED_CBOS(), &BUCAL_DENTIST_CBOS(), &BUCAL_TSB_CBOS(), &BUCAL_ASB_CBOS()});
  return v;
}
const CodeList& EMULTI_SUPERIOR_CBOS() {
  // Filters EMULTI_CBOS and keeps its order, so unlike the unions this list is not sorted and
  // cannot be binary searched.
  static const CodeList v = [] {
    CodeList out;
    for (const auto& c : EMULTI_CBOS())
      if (c != "515305") out.push_back(c);
    return out;
  }();
  return v;
}
const CodeList& EMULTI_VALID_SHARED_ODONTO_CBOS() {
  static const CodeList v = sorted_union({&EMULTI_SUPERIOR_CBOS(), &BUCAL_DENTIST_CBOS()});
  return v;
}
// The text starts with AND, so it must follow another condition, in a query that defines the
// aliases n and comp. With competencia_fim 2025-11-30 a row coded 225125 is dropped; with
// 2025-12-01 it stays. The COALESCE matters because NULL NOT IN (...) is NULL, which would drop
// rows without a code in earlier periods.
const std::string& EMULTI_CBOS_NOVOS_NA_COMPETENCIA() {
  static const std::string v = "AND (COALESCE(n.nu_cbo, '') NOT IN (" + _sql_in(EMULTI_CBOS_NOVOS()) +
                               ") OR comp.competencia_fim >= DATE '" + EMULTI_CBOS_NOVOS_DESDE + "')";
  return v;
}

ordered_json emulti_config(const std::string& report) {
  // Any name other than EMULTI_M1 gets the M2 settings; an unknown report raises no error.
  const bool m1 = report == EMULTI_M1;
  ordered_json cfg;
  if (m1) {
    cfg = {{"report", EMULTI_M1},
           {"label", "M1 - Media de atendimentos por pessoa pela eMulti"},
           {"short_label", "Media de atendimentos"},
           {"public_label", "Pessoas atendidas nos ultimos 4 meses"},
           {"public_subtitle", "Pessoas com CPF ou CNS valido atendidas pela eMulti nos ultimos 4 meses da competencia"},
           {"modal_subtitle",
            "Registros nominais de atendimentos individuais e atividades coletivas realizadas pela eMulti nos "
            "ultimos 4 meses."},
           {"note_label", "Nota Final M1 - Media de atendimentos"},
           {"score_label", "Media de atendimentos"},
           {"note_prefix", "M1"},
           {"nota_peso", 6},
           {"numerador_label", "Atendimentos individuais e coletivos"},
           {"denominador_label", "Pessoas atendidas nos ultimos 4 meses"},
           {"result_unit", "media"},
           {"result_label", "Media"}};
    // Set after the main assignment because it copies a label out of cfg, and that assignment
    // replaces the whole object.
    cfg["practices"] = ordered_json::array({{{"key", "a"}, {"label", cfg["numerador_label"]}, {"points", 100}}});
  } else {
    cfg = {{"report", EMULTI_M2},
           {"label", "M2 - Ações interprofissionais realizadas pela eMulti"},
           {"short_label", "Ações interprofissionais"},
           {"public_label", "Ações realizadas"},
           {"public_subtitle", "Atendimentos, atividades coletivas e compartilhamentos da eMulti"},
           {"modal_subtitle", "Ações especificas e compartilhadas realizadas pela eMulti."},
           {"note_label", "Nota Final M2 - Ações interprofissionais"},
           {"score_label", "Ações interprofissionais"},
           {"note_prefix", "M2"},
           {"nota_peso", 4},
           {"numerador_label", "Ações compartilhadas"},
           {"denominador_label", "Ações realizadas"},
           {"result_unit", "percentual"},
           {"result_label", "%"}};
    cfg["practices"] = ordered_json::array({{{"key", "a"}, {"label", cfg["numerador_label"]}, {"points", 100}},
                                            {{"key", "b"}, {"label", cfg["denominador_label"]}, {"points", 0}}});
  }
  cfg["limitations"] = ordered_json::array(
      {"Resultados preliminares calculados a partir das tabelas locais do e-SUS APS PEC e das equipes eMulti ativas "
       "disponiveis no banco."});
  return cfg;
}

// A value that json::truthy rejects stays 0 and grades as "Regular"; so does true, which counts as
// 1 and does not exceed the lowest limit.
std::string emulti_classificacao(const std::string& report, const ordered_json& valor) {
  double v = 0;
  if (json::truthy(valor)) {
    if (valor.is_number()) {
      v = valor.get<double>();
    } else if (valor.is_boolean()) {
      v = 1;
    } else if (valor.is_string()) {
      const std::string s = valor.get<std::string>();
      char* end = nullptr;
      v = std::strtod(s.c_str(), &end);
      // The whole text must be consumed: "2.5" passes, while "2.5%" stops at the percent sign and
      // throws.
      if (end == s.c_str() || *end != '\0') throw std::invalid_argument("could not convert string to float: " + s);
    } else {
      throw std::invalid_argument("valor nao numerico");
    }
  }
  // The limits are strict and differ by report: 2.5 is "Bom" for M1, but only "Suficiente" for M2,
  // where "Bom" starts above 2.5.
  if (report == EMULTI_M1) {
    if (v > 3) return "Otimo";
    if (v > 2) return "Bom";
    if (v > 1) return "Suficiente";
    return "Regular";
  }
  if (v > 5) return "Otimo";
  if (v > 2.5) return "Bom";
  if (v > 1) return "Suficiente";
  return "Regular";
}

std::string emulti_profissional_identificado_sql(const std::string& a) {
  // Reading nu_cpf through to_jsonb gives NULL when the row has no such column, where a direct
  // reference would make the query fail. The alias must therefore name a whole row.
  return "(COALESCE(" + a + ".nu_cns, '') ~ '^[0-9]{15}$' OR COALESCE(to_jsonb(" + a +
         ")->>'nu_cpf', '') ~ '^[0-9]{11}$')";
}

std::string emulti_cidadao_identificado_sql(const std::string& a) {
  // Needs a non-blank name, an eight-digit birth date key and either document number. A missing
  // birth date becomes '0', which fails the eight-digit test. The patterns check only the length
  // and digits, not the check digits.
  return "(NULLIF(BTRIM(COALESCE(" + a + ".no_cidadao, '')), '') IS NOT NULL AND COALESCE(" + a +
         ".co_dim_tempo_nascimento, 0)::TEXT ~ '^[0-9]{8}$' AND (COALESCE(" + a +
         ".nu_cns, '') ~ '^[0-9]{15}$' OR COALESCE(" + a + ".nu_cpf_cidadao, '') ~ '^[0-9]{11}$'))";
}

double round2(double value) {
  // The exact decimal expansion of the double decides: printf rounds the
  // exact binary value, with exact ties to even.
  char buf[64];
  // 0.125 is an exact tie and gives 0.12, while 2.675 is stored slightly below its written value
  // and gives 2.67.
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace quorvel::indicators
