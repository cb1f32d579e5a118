#pragma once

// Small pieces the funding projection is assembled from: the Component III
// keys of a team, the empty projection, the modality options offered for a
// team, the rows of the teams taken out of the calculation and the text of a
// money range. Pure; no database reads beyond the profile rules'.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// The report keys of `indicators` that make up the team's Component III.
std::vector<std::string> _component_iii_keys(const Json& indicators, const std::string& group);

// FUNDING_PROJECTION in its unavailable form, with the given reason.
Json _empty_finance_projection(const std::string& reason);

// [{key, label}] for the configured profile's options the value tables know,
// then {nao_calcular, "Não calcular"}.
Json _finance_profile_options(const Json& configured);

// The health unit of an overall-cache team row: its `no_unidade`, else its
// `no_estabelecimento`, else the `no_unidade_saude` the indicator engine
// writes on its team records; "" when none is filled.
std::string _finance_team_unit(const Json& team);

// The display label of a funding group; the key itself when unknown.
std::string group_label(const std::string& group);

// One row per excluded team, in the projection's team order.
Json _finance_excluded_rows(const Json& teams, const Json& payload, const Json& enquadramentos,
                            const Json& perfis_operador);

// "R$ a" when the bounds differ by less than half a cent, else "R$ a – R$ b".
// A bound that does not read as a number throws std::invalid_argument.
std::string finance_range(const Json& minimum, const Json& maximum);

}  // namespace quorvel::funding
