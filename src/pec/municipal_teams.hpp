// Which teams of a PEC database belong to a client: those whose health unit's
// address lies in the client's municipality (tb_equipe.co_unidade_saude ->
// tb_unidade_saude.co_localidade_endereco -> tb_localidade.co_ibge equal to
// the client's IBGE code). Every indicator counts only the records of units in
// the municipality, so a team of a unit of a neighbouring municipality that
// the same PEC holds can never be evaluated for the client, and no list,
// dashboard, score or funding figure of the client names it. A client
// without an IBGE code keeps every team of its PEC.
//
// The team roll of the user editor, the team-profile questionnaire and the
// team roster frozen by a full load all read the PEC teams through this rule.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/scope.hpp"

namespace quorvel::pec {

// The code as the rule compares it: the ASCII digits of `co_ibge` ("" when none).
std::string municipal_code(const nlohmann::ordered_json& co_ibge);

// The code of the client whose cd_clientes base is `base` (with or without
// its leading underscores); "" for an unknown client or a client without one.
// Read on `cur` when given, else through the request's (or a pooled)
// connection. Database errors propagate.
std::string client_municipal_code(std::string_view base);
std::string client_municipal_code(db::Cursor& cur, std::string_view base);

// The condition, to follow an existing WHERE condition, that keeps the teams
// of the tb_equipe alias `team_alias` whose unit lies in the municipality
// bound as the positional parameter $`param` (text):
// " AND EXISTS (SELECT 1 FROM public.tb_unidade_saude ... )". The caller adds
// it, with the code as that parameter, only for a non-empty code. The alias is
// chosen by code; anything but letters, digits and underscores is refused.
std::string municipal_team_condition(std::string_view team_alias, int param);

}  // namespace quorvel::pec
