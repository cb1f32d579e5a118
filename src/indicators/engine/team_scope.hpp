// Team scope of an engine request: the INE codes a restricted user may see
// (empty = unrestricted), the SQL conditions that carry it into queries, the
// answer filter, and the exclusion of riverside (eSFR) teams from C1 to C7.
//
// SQL fragments use libpq placeholders numbered after the caller's current
// parameter list: each operation appends its values to `params` and writes
// the matching $n. Lists travel as one text-array parameter.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

using TeamSet = std::set<std::string, std::less<>>;

// Keys whose values are context lists kept whole by the answer filter.
const TeamSet& TEAM_SCOPE_CONTEXT_LIST_KEYS();
// Reports whose nominal lists leave riverside teams out.
const TeamSet& ESFR_EXCLUDED_REPORTS();

// The scope asked by a request body (keys equipes_permitidas, allowed_equipes,
// allowedTeams). A body that is not an object throws std::invalid_argument.
std::vector<std::string> normalize_team_scope_payload(const nlohmann::ordered_json& input_data);
// Sets the current request's scope.
void set_team_scope(std::vector<std::string> scope);
std::vector<std::string> current_allowed_equipes();

// A PostgreSQL text-array literal of the values ({"a","b"}).
std::string pg_text_array(const std::vector<std::string>& values);

// Appends "<column> = ANY($n::TEXT[])" and the scope when restricted.
void add_allowed_equipes_filter(std::vector<std::string>& wh, db::Params& params,
                                const std::string& column = "nu_ine");
// " AND <column> = ANY($n::TEXT[])" (appending the scope to params), or "".
std::string allowed_equipes_sql_filter(db::Params& params, const std::string& column = "nu_ine");
// {"allowed_equipes": [...]} when restricted, {} otherwise.
nlohmann::ordered_json allowed_equipes_named_params();

bool row_allowed_by_team(const nlohmann::ordered_json& row, const TeamSet& allowed);
// The payload narrowed to the current scope (a copy; unchanged when unrestricted).
nlohmann::ordered_json apply_team_scope_to_payload(const nlohmann::ordered_json& payload);

// --- Riverside exclusion ------------------------------------------------------
// The riverside INE codes of a client base and quadrimestre are those whose
// profile in force is eSFR 40h (ines_do_perfil). A replacement source may be
// installed (tests); an empty function restores the default.
using RiversideInes = std::function<std::vector<std::string>(db::Cursor&, const std::string& base,
                                                             const std::string& quad)>;
void set_riverside_ines_provider(RiversideInes provider);
std::vector<std::string> riverside_ines(db::Cursor& cur, const std::string& base, const std::string& quad);

// " AND NOT (nu_ine = ANY($n::TEXT[]))" with the riverside list appended to params, or "".
std::string excluir_esfr_filtro(db::Cursor& cur, const std::string& base, db::Params& params,
                                const std::string& quad = "");
// For the C1..C7 reports: appends "(nu_ine IS NULL OR NOT (nu_ine = ANY($n::TEXT[])))".
void excluir_esfr_nominal(db::Cursor& cur, const std::string& base, const std::string& report,
                          std::vector<std::string>& wh, db::Params& params, const std::string& quad = "");

}  // namespace quorvel::indicators
