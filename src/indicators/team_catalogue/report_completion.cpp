/*
 * Adds the roster teams without data to a report's summary payload and blanks percentages that
 * rest on a zero denominator. The roster is narrowed to the report's own teams, compared with the
 * payload's data rows, and written into the name map and the totals. The rows and totals are then
 * checked through denominador. Work is done in place, and a missing or wrongly typed searchable,
 * name map or totals is replaced by an empty object.
 */
#include "indicators/team_catalogue/report_completion.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/publication/team_roster.hpp"
#include "indicators/team_catalogue/team_report.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

std::string texto(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// A denominator as a number: absent, null, false, 0 and "" are 0.
double denominador(const ordered_json& row) {
  const auto it = row.find("denominador");
  if (it == row.end() || it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string t = common::strip(it->get<std::string>());
    if (t.empty()) return 0;
    // stod accepts a numeric prefix, so used is compared with the full length: "12abc" stops at 2
    // of 5 and throws. A failed conversion leaves used at 0, which cannot match a non-empty text,
    // and ends in the same error.
    std::size_t used = 0;
    double v = 0;
    try {
      v = std::stod(t, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != t.size()) throw std::invalid_argument("Denominador inválido: " + t);
    return v;
  }
  throw std::invalid_argument("Denominador inválido: " + it->dump());
}

// Null keeps "nothing to measure" apart from a measured 0%. Only the totals carry the aggregated
// percentage.
void sem_percentual(ordered_json& row, bool agregado) {
  row["percentual"] = nullptr;
  if (agregado) row["percentual_agregado"] = nullptr;
  row["classificacao"] = "";
}

}  // namespace

ordered_json& completar_relatorio_equipes(db::Cursor& cur, const std::string& base, const std::string& quad,
                                          const std::string& report, ordered_json& payload) {
  if (report != R1_REPORT() && !in_set(POR_PESSOA_REPORTS(), report)) return payload;
  ordered_json relevantes = ordered_json::array();
  for (const auto& e : rol_equipes_publicadas(cur, base, quad))
    if (equipe_do_relatorio(e, report)) relevantes.push_back(e);
  // contains comes first because operator[] on a non-const object would insert a null "data" key.
  const ordered_json dados = payload.contains("data") && payload["data"].is_array() ? payload["data"]
                                                                                     : ordered_json::array();
  const ordered_json sem = sem_dados_do_relatorio(relevantes, report, dados);
  payload["equipes_sem_dados"] = sem;
  if (!payload.contains("searchable") || !payload["searchable"].is_object())
    payload["searchable"] = ordered_json::object();
  ordered_json& nomes = payload["searchable"]["nu_ine_no_equipe"];
  // Names already in the map stay, and a roster team with the same INE overwrites its entry.
  if (!nomes.is_object()) nomes = ordered_json::object();
  for (const auto& e : relevantes) {
    const std::string nome = texto(e.value("no_equipe", ordered_json()));
    nomes[texto(e.value("nu_ine", ordered_json()))] = nome.empty() ? std::string(EQUIPE_SEM_NOME) : nome;
  }
  if (!payload.contains("totals") || !payload["totals"].is_object()) payload["totals"] = ordered_json::object();
  ordered_json& totals = payload["totals"];
  totals["equipes"] = nomes.size();
  totals["equipes_sem_dados"] = sem.size();
  for (const char* lista : {"data", "competencias"})
    if (payload.contains(lista) && payload[lista].is_array())
      for (auto& row : payload[lista])
        if (row.is_object() && denominador(row) == 0) sem_percentual(row, false);
  // Totals without a denominador read as 0, so a totals object created above also gets null
  // percentages.
  if (denominador(totals) == 0) sem_percentual(totals, true);
  return payload;
}

}  // namespace quorvel::indicators
