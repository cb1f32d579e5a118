// Which clients have an active e-SUS APS PEC connection, and the PEC settings
// record of one client (the "e-SUS APS" row of rl_integrador<suffix>).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::pec {

inline constexpr std::string_view DESCRICAO_ESUS = "e-SUS APS";

// The suffix (safe_base_suffix, leading "_") of every input whose table
// public.rl_integrador<suffix> exists and holds an active "e-SUS APS" row.
// Inputs without a usable suffix are skipped; only a failing existence probe
// raises.
std::set<std::string> active_esus_bases(const std::vector<std::string>& bases);

// The client's "e-SUS APS" row as a settings record (every column of the
// row), or none when the table or the row is missing. Errors other than a
// missing table propagate.
std::optional<db::Row> esus_settings_row(std::string_view base);

// The client's PEC connection settings: the "e-SUS APS" row of its
// rl_integrador table as a fresh record of exactly host, port, sslmode,
// dbname, username, password and active (always true). Raises
// std::invalid_argument "Base vazia." for an unusable base, and
// common::UserError "Tabela de conexão e-SUS não encontrada para este
// cliente.", "Conexão e-SUS APS não cadastrada para este cliente." or
// "Conexão e-SUS APS está inativa para este cliente.". Never cached.
db::Row esus_config(const nlohmann::ordered_json& base);

}  // namespace quorvel::pec
