// One RAAS generation and the listing of what it left out: the request
// model, the run that reads the client's settings, the catalogue of the
// competence, the unit and its month of procedures in the PEC, cuts them
// into care episodes and builds the file and its answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/generation.hpp"

namespace quorvel::sia::raas {

struct GerarRaasRequest {
  std::string cliente;
  long long ano = 0, mes = 0, unidade_id = 0;
  nlohmann::ordered_json procedimentos_considerar = nullptr;  // list or null
  nlohmann::ordered_json procedimentos_ignorar = nullptr;     // list or null
  nlohmann::ordered_json srv = "", clf = "";                  // text or null
  std::optional<std::vector<std::string>> allowed_team_ines;

  // Checks the model's rules; common::HttpError 422 for the first broken
  // one (a srv or clf over 6 characters: "Codigo de servico ou
  // classificacao invalido (ate 6 caracteres).").
  static GerarRaasRequest from_json(const nlohmann::ordered_json& values);
};

// Folder of the output file for the calls below; empty for RAAS_OUTPUT_DIR.
struct Saida {
  std::string pasta;
};

// Throws only for a bad client value (422) and a failure of the catalogue
// snapshot itself; every other failure is an error answer
// {"status": false, "message"[, "detail"]} under its status.
RespostaGeracao gerar_raas(const GerarRaasRequest& payload, const Saida& saida = {});

// The rows of the selection whose procedure is outside
// `ignored_query_procedures` (the list the generation used), as editor
// rows. Refusals are common::HttpError 422; database errors pass through.
nlohmann::ordered_json listar_raas_ignorados(const std::string& cliente, long long ano, long long mes,
                                             long long unidade_id,
                                             const nlohmann::ordered_json& allowed_team_ines = nullptr,
                                             const nlohmann::ordered_json& ignored_query_procedures = nullptr,
                                             const nlohmann::ordered_json& procedimentos_considerar = nullptr,
                                             const nlohmann::ordered_json& procedimentos_ignorar = nullptr,
                                             const std::string& srv = "", const std::string& clf = "");

}  // namespace quorvel::sia::raas
