// The whole RAAS file of one competence and unit: the rows with an admitted
// procedure grouped into sheets (one per episode base and sheet-level
// values, split where the quantities would pass the sheet's five digits),
// the header with the sheet count and the control field, and the check of
// the finished content. Findings go into each row's `_generation_warnings`.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

struct ConteudoRaas {
  std::string content;  // "" when no sheet was formed
  long long total_folhas = 0;
  long long total_acoes = 0;
  nlohmann::ordered_json alertas = nlohmann::ordered_json::array();
  nlohmann::ordered_json alertas_detalhe = nlohmann::ordered_json::array();
};

inline constexpr long long MAX_TOTAL_ACOES_FOLHA = 99999;
inline constexpr long long MAX_FOLHAS_RAAS = 999999;

// Reads the admitted procedures from the client's catalogue.
ConteudoRaas gerar_conteudo_raas(const nlohmann::ordered_json& config, std::vector<nlohmann::ordered_json>& linhas,
                                 const std::string& cmp_value, const std::string& srv, const std::string& clf,
                                 const nlohmann::ordered_json& allowed_team_ines = nullptr,
                                 const std::string& cliente = "");

// The same over a given set of admitted procedure codes. Throws
// common::HttpError 403 for a row of a team outside `allowed_team_ines`
// (before any row is touched) and 422 above 999999 sheets; a record or
// content that does not fit its layout ends the call with runtime_error.
ConteudoRaas gerar_conteudo_raas_com(const nlohmann::ordered_json& config,
                                     std::vector<nlohmann::ordered_json>& linhas, const std::string& cmp_value,
                                     const std::string& srv, const std::string& clf,
                                     const nlohmann::ordered_json& allowed_team_ines,
                                     const std::set<std::string>& admitidos);

}  // namespace quorvel::sia::raas
