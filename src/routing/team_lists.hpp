// A client's team list: every team the system knows for the client, by INE,
// from its per-client tables in the own database and, when its PEC
// connection is active, from its PEC database; merged by INE and sorted by
// name. Serves the user editor (GET /api/get_teams) and the user
// administration routes.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/scope.hpp"
#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* FORA_DO_ESCOPO = "Usuário fora do escopo de administração.";
// The head of a team list's answer when the client's PEC could not be read
// (its cause follows).
inline constexpr const char* EQUIPES_DO_PEC_NAO_LIDAS =
    "As equipes do e-SUS APS deste cliente não puderam ser lidas agora; as restrições de equipe já salvas ficam "
    "como estão.";

// The per-client tables that name teams, in the order they are read.
extern const std::vector<std::string> TEAM_SOURCE_TABLES;

// A user outside the caller's administration (a refusal of permission).
class OutsideAdministration : public std::runtime_error {
public:
  OutsideAdministration() : std::runtime_error(FORA_DO_ESCOPO) {}
};

// GET /api/get_teams?id_cliente=&id_usuario=. The edited user's stored
// teams are always listed, ticked, a team no source names any more included.
// When the client's active PEC could not be read the answer is status false
// with EQUIPES_DO_PEC_NAO_LIDAS and the cause (HTTP 503, or the refusal's own
// status), never a list short of the PEC's teams.
http::Response api_get_teams(http::Request& request);

// Why the teams of a client's active PEC connection could not be read
// (its queue or pool full, the server out of reach, a failed query): the
// user's text and the answer's HTTP status.
struct PecTeamsUnread {
  std::string message;
  int status = 503;
};

// A client's team entries, with why its PEC's teams are missing from them
// when an active connection could not be read.
struct TeamList {
  json equipes = json::array();
  std::optional<PecTeamsUnread> pec_unread;
};

// The team entries ({nu_ine, no_equipe}) of a client, sorted by name (or INE
// for an unnamed team) without locale; `base` replaces the look-up of the
// client's base; without `include_esus_fallback` no PEC is read. `usuario`
// (the caller's login) holds the place in the client's queue of PEC sessions.
TeamList _team_list(long long client_id, const std::string& base = "", bool include_esus_fallback = true,
                    std::string_view usuario = "");
// The entries alone, the PEC's teams left out when it cannot be read.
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
// Team rows of the client's PEC database ([] when it has no active
// connection), or why an active connection's teams could not be read: its
// settings unreadable, the client's queue of PEC sessions full (for it or for
// `usuario`), the session not opened or the query failed. A PEC cause is
// logged at warning, an unexpected failure at error, both with the trace.
struct PecTeams {
  json rows = json::array();
  std::optional<PecTeamsUnread> unread;
};
PecTeams _read_teams_from_esus(const std::string& base, const std::string& co_ibge = "", std::string_view usuario = "");
// The rows alone: [] whenever the PEC cannot be read.
json _available_teams_from_esus(const std::string& base, const std::string& co_ibge = "",
                                std::string_view usuario = "");
// Adds rows to a team map (an object keyed by INE): a new INE, or a name for
// an INE still without one.
void _merge_team_rows(json& target, const json& rows);

// The user `id_usuario` with its client ids, when the caller may administer
// it; OutsideAdministration otherwise.
json _load_user_management_target(db::Cursor& cur, const json& context, long long id_usuario, bool lock = false);

}  // namespace quorvel::routing
