// One BPA-I generation: the request model and the pipeline that reads the
// client's settings, checks the catalogue of the competence, finds the unit
// and its month of production in the PEC, applies the swaps and the CID-10
// links and builds the file and its answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

struct GerarBpaRequest {
  std::string cliente;
  long long ano = 0, mes = 0, unidade_id = 0;
  std::optional<std::vector<std::string>> allowed_team_ines;
  nlohmann::ordered_json procedimentos = nullptr;             // list or null
  nlohmann::ordered_json procedimentos_considerar = nullptr;  // list or null
  nlohmann::ordered_json procedimentos_ignorar = nullptr;     // list or null
  nlohmann::ordered_json procedimentos_trocas = nullptr;      // list of objects or null
  std::string procedimentos_trocas_json;
  std::string srv, clf;

  // Checks the model's rules; common::HttpError 422 for the first broken one
  // (a srv or clf over 6 characters: "Codigo de servico ou classificacao
  // invalido (ate 6 caracteres).").
  static GerarBpaRequest from_json(const nlohmann::ordered_json& values);
};

// The answer of a generation: the result payload under 200, or an error
// answer {"status": false, "message"[, "detail"]} under its status.
struct RespostaGeracao {
  int status = 200;
  nlohmann::ordered_json body;
};

// Throws only for a bad client value (422) and a failure of the catalogue
// snapshot itself; every other failure is an error answer.
RespostaGeracao gerar_bpa(const GerarBpaRequest& payload);

}  // namespace quorvel::sia
