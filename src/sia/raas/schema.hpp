// Route family of the RAAS and SIA catalogue pages (module `routes`): the
// per-client RAAS entity settings.
#pragma once

#include <string>

namespace quorvel::sia {

// Inside a schema migration scope creates the single-row settings table
// `raas_entidade_config` + `cliente` (the client suffix) when it is missing;
// outside it only checks that the installed schema is current. Returns the
// table name (bare, as PostgreSQL stores it).
std::string _ensure_raas_config_table(const std::string& cliente);

namespace detail {

// Name of the single-row check of a RAAS settings table: safe_constraint_name
// of the table and "single_row" (the table name and "_single_row", or, past
// 60 characters, the first 45 characters of the table name, "_", ten
// hexadecimal digits of SHA-1 and "_single").
std::string _raas_single_row_constraint(const std::string& table);

}  // namespace detail

}  // namespace quorvel::sia
