// The questionnaire of team profiles: the roll of a client's active health
// teams read from its e-SUS APS PEC, each with its federal type, the profile
// resolved from the municipality's answers and the profile under which the
// published results of a quadrimestre were computed; and the save of one
// answer. Nothing is cached: every call reads the PEC roll afresh.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::teams {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MODULO_CONEXAO = "orvalis_equipes";
inline constexpr std::string_view MOTIVO_ROL = "Rol de equipes e tipos (Orvalis 360)";
inline constexpr int STATEMENT_TIMEOUT_ROL_MS = 20000;
inline constexpr std::string_view LOG_CANAL = "app.equipes_perfil_service";
inline constexpr std::string_view MENSAGEM_ROL_INDISPONIVEL = "Não foi possível ler as equipes no e-SUS agora.";
// A saved modality: only a load of every indicator applies it (a load of
// one report keeps the modality it started with).
inline constexpr std::string_view MENSAGEM_SALVA = "Modalidade salva. Será aplicada na próxima carga completa do Orvalis 360 (todos os indicadores).";

// A team outside the caller's allowed teams (HTTP 403). Value errors are
// common::InvalidValue, a std::invalid_argument (HTTP 400).
class PermissaoNegada : public http::Refusal {
public:
  explicit PermissaoNegada(const std::string& message) : http::Refusal(message, 403) {}
};

// INEs of the eAP 20-hour teams, sorted, without duplicates; never raises.
std::vector<std::string> lista_eap_20h(const Json& base);
// The roll rows (nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_ms,
// sg_tipo_equipe, no_tipo_equipe), one per INE, in query order: the active
// teams of the client's municipality (pec/municipal_teams.hpp).
std::vector<Json> rol_do_esus(const Json& base);
// Questionnaire rows; `aplicados` none means that no applied map is given.
std::vector<Json> montar_rol(const std::vector<Json>& equipes, const Json& respostas,
                             const std::vector<std::string>& eap20, const std::optional<Json>& aplicados = std::nullopt);

// The questionnaire payload. `allowed_ines`: none = no restriction.
Json listar(const Json& base, const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt,
            const Json& quad = nullptr);
// Saves (or, for an empty `opcao`, removes) one team's answer.
Json responder(const Json& base, const Json& nu_ine, const Json& opcao,
               const std::optional<std::vector<std::string>>& allowed_ines = std::nullopt);

}  // namespace quorvel::teams
