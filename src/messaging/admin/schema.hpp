// Route family of the connections and messaging administration pages (module
// `routes`): the client's messaging integration record and the unit settings.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// The integration name of a client record: its `nome`, else `alias`, else
// `base` (the first that is present and not empty), as text with surrounding
// blanks removed; "" when none.
std::string _integration_name_for_client(const nlohmann::ordered_json& client);

// Makes sure the client's row of `wpp_integrations` exists (created with empty
// credentials, active, survey off); an existing row is never changed.
void _ensure_wpp_integration(const std::string& cliente);

// Inside a schema migration scope creates `wpp_unit_settings` when missing and
// adds any missing column; outside it only checks the installed schema.
void _ensure_wpp_unit_settings();

// Makes sure `wpp_integrations` has its full shape, at most once per process:
// DDL inside a schema migration scope, otherwise only the schema check.
void _ensure_wpp_admin_tables();
// Forgets that the integrations table was checked in this process (tests, or
// after the process switched to another database).
void _reset_wpp_admin_tables_ready();

}  // namespace quorvel::messaging
