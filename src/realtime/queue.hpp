// Today's attendance queue of one client, read from its e-SUS APS PEC: the
// client's PEC settings and their check, the schema probes that let the
// statement follow PEC versions (optional team table, three names of the
// micro-area column) and the statement itself, one attendance row each.
//
// Failures are plain std::runtime_error with a Portuguese text (no status):
// the callers decide how they are answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pec/session.hpp"

namespace quorvel::realtime {

using Json = nlohmann::ordered_json;

inline constexpr const char* MODULO = "real_time";
inline constexpr long long CONNECT_TIMEOUT_S = 6;
inline constexpr int STATEMENT_TIMEOUT_MS = 9000;

// Value helpers shared by the dashboard.
// Equal to one of true, 1, "1", "t", "true", "TRUE" (1.0 included).
bool _truthy(const Json& value);
// The value as trimmed text (null, false, 0 and "" count as empty); `fallback` when empty.
std::string _clean(const Json& value, const std::string& fallback);
// The value as lower-case text (null, false, 0 and "" count as empty); not trimmed.
std::string _lower(const Json& value);

// The client's "e-SUS APS" row of rl_integrador<base_suffix>, read anew.
Json _client_esus_config(const Json& context);
// The same with the table's existence already known (none: asked here).
Json _client_esus_config(const Json& context, std::optional<bool> table_known);
// Checks the settings record before use (base and the five connection keys).
void _validar_config_esus(const Json& config, const Json& base);

// Schema probes on the PEC session, kept in the layer's schema cache.
bool _table_exists(pec::Conexao& conn, const std::string& table);
bool _column_exists(pec::Conexao& conn, const std::string& table, const std::string& column);

// The statement for the chosen micro-area column (empty: none) and the
// presence of the team table.
std::string _queue_sql(const std::string& micro_area_column, bool with_team_table);
// The day's attendance rows of the municipality `co_ibge`.
std::vector<Json> _fetch_rows(pec::Conexao& conn, long long co_ibge);

}  // namespace quorvel::realtime
