// The team restriction of a user within a client and the profile rules of
// user administration (which profiles a level may create or edit).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session_context.hpp"
#include "db/db.hpp"

namespace quorvel::auth {

inline constexpr int PERFIL_USUARIO_COMUM = 2;
inline constexpr int PERFIL_GESTAO_MUNICIPAL = 3;
inline constexpr const char* ROTULO_PERFIL_ADMIN_MUNICIPAL = "Administrador Municipal";
inline constexpr const char* ROTULO_PERFIL_GERENCIADOR = "Gerenciador de contas";
inline constexpr const char* ROTULO_PERFIL_USUARIO = "Usuário comum";

using ProfileOption = std::pair<int, std::string>;

// {"restricted", "ines", "labels"} of a user within a client.
Record load_team_permissions(const nlohmann::ordered_json& user_id, const nlohmann::ordered_json& client_id);
// The INEs a restricted user may see, or nothing (every team).
std::optional<std::vector<std::string>> allowed_team_ines(const Context& context);
std::vector<ProfileOption> perfis_que_pode_cadastrar(int nivel);
std::vector<ProfileOption> perfis_que_pode_editar(int nivel);

// The same read on the caller's cursor, for the request context, which reads
// everything in one transaction and probes the table itself: `table_exists`
// is the caller's answer for TEAMS_TABLE.
inline constexpr const char* TEAMS_TABLE = "public.cd_usuario_equipes";
Record load_team_permissions_on(db::Cursor& cur, const nlohmann::ordered_json& user_id,
                                const nlohmann::ordered_json& client_id, bool table_exists);

}  // namespace quorvel::auth
