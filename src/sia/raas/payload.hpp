// The answer of a RAAS generation or rebuild: the file in Base64, its
// totals and warnings, and every row as an editor row the browser can
// correct and send back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

// The unit of a result. A fresh generation has the unit's number from the
// PEC; a rebuild keeps the identifier as the browser posted it (text).
struct UnidadeSelecionada {
  nlohmann::ordered_json id = 0;
  std::string cnes;
  std::string nome;
};

struct OpcoesSerializacao {
  std::string cmp_value;
  nlohmann::ordered_json allowed_team_ines = nullptr;
  std::string cliente;
  bool incluir_ignorados = false;
};

// Editor rows in sheet order; rows outside the competence's RAAS
// procedures are left out unless `incluir_ignorados`.
std::vector<nlohmann::ordered_json> serialize_raas_rows(const std::vector<nlohmann::ordered_json>& linhas,
                                                        const OpcoesSerializacao& opcoes = {});

struct OpcoesPayload {
  std::optional<long long> total_consultado, total_ignorados;
  bool ignored_loaded = true;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  nlohmann::ordered_json allowed_team_ines = nullptr;
  // Folder of the output file; empty for RAAS_OUTPUT_DIR.
  std::string pasta_saida;
};

// Holds one catalogue version of the client for the whole computation.
// Throws common::HttpError 422 when no catalogue serves the competence and
// 403 for a row of a team outside `allowed_team_ines`.
nlohmann::ordered_json build_raas_result_payload(const std::string& cliente, const nlohmann::ordered_json& config,
                                                 const std::vector<nlohmann::ordered_json>& linhas,
                                                 const std::string& cmp_value, const UnidadeSelecionada& unidade,
                                                 const std::string& srv, const std::string& clf,
                                                 const OpcoesPayload& opcoes = {});

// The rebuild from rows edited in the browser: each row taken with all its
// keys. Throws common::HttpError 422 for a competence outside 2000-2100 /
// 1-12, no rows, a row that is no record, a row without procedure and a
// disabled RAAS configuration, before anything is generated. The rows are
// taken over (a caller that keeps them passes a copy); what is built from
// them is counted in the request's account first (contar_regeneracao).
nlohmann::ordered_json gerar_raas_from_rows(const std::string& cliente, int ano, int mes,
                                            nlohmann::ordered_json linhas, const UnidadeSelecionada& unidade,
                                            const std::string& srv, const std::string& clf,
                                            const nlohmann::ordered_json& allowed_team_ines = nullptr,
                                            const std::string& pasta_saida = "");

}  // namespace quorvel::sia::raas
