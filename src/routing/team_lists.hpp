// A client's team list: every team the system knows for the client, by INE,
// from its per-client tables in the own database and, when its PEC
// connection is active, from its PEC database; merged by INE and sorted by
// name. Serves the user editor (GET /api/get_teams) and the user
// administration routes.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/scope.hpp"
#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* FORA_DO_ESCOPO = "Usuário fora do escopo de administração.";

// The per-client tables that name teams, in the order they are read.
extern const std::vector<std::string> TEAM_SOURCE_TABLES;

// A user outside the caller's administration (a refusal of permission).
class OutsideAdministration : public std::runtime_error {
public:
  OutsideAdministration() : std::runtime_error(FORA_DO_ESCOPO) {}
};

// GET /api/get_teams?id_cliente=&id_usuario=.
http::Response api_get_teams(http::Request& request);

// The team entries ({nu_ine, no_equipe}) of a client, sorted by name (or INE
// for an unnamed team) without locale; `base` replaces the look-up of the
// client's base; without `include_esus_fallback` no PEC is read. `usuario`
// (the caller's login) holds the place in the client's queue of PEC sessions.
json _available_teams(long long client_id, const std::string& base = "", bool include_esus_fallback = true,
                      std::string_view usuario = "");
// The stored base of a client ("" when none).
std::string _client_base(long long client_id);
// The digits of the IBGE code of the client whose base (leading underscores
// dropped) or alias is `base`; "" when blank or unknown.
std::string _client_co_ibge_by_base(const json& base);
// Team rows of one own-database table ([] when it lacks or has no nu_ine).
json _fetch_teams_from_table(const std::string& table);
// Which of nu_ine and no_equipe are columns of public.<table>.
std::set<std::string> _table_columns(const std::string& table);
// Team rows of the client's PEC database; [] whenever it cannot be read,
// the client's queue of PEC sessions being full (for it or for `usuario`)
// included: the list is then the own tables' alone, at once.
json _available_teams_from_esus(const std::string& base, const std::string& co_ibge = "",
                                std::string_view usuario = "");
// Adds rows to a team map (an object keyed by INE): a new INE, or a name for
// an INE still without one.
void _merge_team_rows(json& target, const json& rows);

// The user `id_usuario` with its client ids, when the caller may administer
// it; OutsideAdministration otherwise.
json _load_user_management_target(db::Cursor& cur, const json& context, long long id_usuario, bool lock = false);

}  // namespace quorvel::routing
