// The published team roster of a client and quadrimestre: the teams the
// last full load published (or the one in progress froze), else the teams
// of the published overall dashboard, with the profile in force of each,
// narrowed to the request's teams and sorted by name then INE.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

inline constexpr const char* EQUIPE_SEM_NOME = "Equipe sem nome";

// `estado` and `perfis` are the snapshot state and profile map the caller
// already read; none reads them.
nlohmann::ordered_json rol_equipes_publicadas(db::Cursor& cur, const std::string& base, const std::string& quad,
                                              const std::optional<nlohmann::ordered_json>& estado = std::nullopt,
                                              const std::optional<nlohmann::ordered_json>& perfis = std::nullopt);

}  // namespace quorvel::indicators
