// Team profiles in force for an engine request: the team-profile snapshot of
// the update control, the request's load snapshot and the derivation from
// published data when no snapshot exists.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/app.hpp"

namespace quorvel::indicators {

// The state object of the (base, "orvalis_360", "equipes_perfil", quad) row,
// or {}. With `bloquear` the advisory and row locks are taken and a failure
// propagates; without it a failure reads as {}.
nlohmann::ordered_json ler_snapshot_perfis(db::Cursor& cur, const std::string& base, const std::string& quad,
                                           bool bloquear = false);
// INE -> profile key derived from the published registration cache and overall payload.
nlohmann::ordered_json perfis_publicados_do_cadastro(db::Cursor& cur, const std::string& base,
                                                     const std::string& quad);
// INE -> profile key in force for the current request.
nlohmann::ordered_json perfis_em_uso(db::Cursor& cur, const std::string& base, const std::string& quad = "");
// INEs (sorted as text) whose profile in force is `perfil`.
std::vector<std::string> ines_do_perfil(db::Cursor& cur, const std::string& base, const std::string& perfil,
                                        const std::string& quad = "");

// Refuses a snapshot that belongs to another full load: both ids non-empty
// and different.
inline constexpr const char* CARGA_SUBSTITUIDA =
    "Esta carga foi substituída por outra execução. Reinicie a carga completa.";
void validar_geracao_perfis(const nlohmann::ordered_json& estado, const std::string& generation_id);

// The handler wrapped so that each call starts with no load snapshot and no
// quadrimestre in force and leaves the caller's values as they were, also
// when it fails.
EngineHandler contexto_perfis_requisicao(EngineHandler funcao);

}  // namespace quorvel::indicators
