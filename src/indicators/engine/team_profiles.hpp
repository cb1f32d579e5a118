// Team profiles in force for an engine request: the team-profile snapshot of
// the update control, the request's load snapshot and the derivation from
// published data when no snapshot exists.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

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

}  // namespace quorvel::indicators
