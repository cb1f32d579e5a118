#pragma once

// Team suspensions per competência: the catalogue of suspension hypotheses,
// the suspensions recorded for a client's teams, and their save, which marks
// the overall payloads of the affected quadrimestre stale in the same
// transaction, under the client's suspension lock.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

struct SuspensaoHipotese {
  std::string codigo;
  int percentual;
  std::string tipo;  // "proporcional" or "total"
  std::vector<std::string> equipes;
  std::string motivo;
};

const std::vector<SuspensaoHipotese>& SUSPENSAO_HIPOTESES();
// The hypothesis of a code (exact match), or nullptr.
const SuspensaoHipotese* SUSPENSAO_POR_CODIGO(const std::string& codigo);

// {INE: {competência as stored: {codigo, percentual, motivo, tipo}}}; {} for
// an unusable base or a failed read.
Json finance_suspensoes(const Json& base);

// Records (or, for an empty code, removes) the suspension of one team and
// competência and marks the quadrimestre's overall payloads stale. Answers
// {removida: true} or {codigo, percentual, motivo}. Refusals
// (common::InvalidValue): "Base vazia.", "Base, equipe ou competência não
// informada.", "Competência inválida.", "Hipótese de suspensão inválida.".
Json finance_save_suspensao(const Json& base, const Json& nu_ine, const Json& competencia, const Json& codigo,
                            const Json& usuario = "");

// "Q1.2025" for 2025-03; refuses a month outside 1..12 with "Competência inválida.".
std::string suspensao_quadrimestre(const std::string& competencia);

}  // namespace quorvel::funding
