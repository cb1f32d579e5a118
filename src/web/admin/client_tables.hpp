// Route family of the client administration pages (module `routes`): the
// tables every client gets and the client branding.
#pragma once

#include <string>

#include "db/db.hpp"

namespace quorvel::web {

// Description of the integration row that holds the client's PEC connection.
inline constexpr const char* ESUS_APS_INTEGRATION = "e-SUS APS";

// Reduces `base` (with or without its leading underscore) with
// safe_base_suffix ("Base vazia." when nothing is left). Inside a schema
// migration scope then creates, in one transaction, `powerbi_embed`,
// `powerbi_cache` and `rl_integrador` + suffix and inserts the inactive
// "e-SUS APS" integration row unless one exists; outside it only checks the
// installed schema.
void _ensure_client_core_tables(const std::string& base);

// Inside a schema migration scope creates `personalizacao_cliente` on the
// caller's cursor and adds its later image columns; outside it only checks
// the installed schema. Does not commit.
void _ensure_personalizacao_table(db::Cursor& cur);

}  // namespace quorvel::web
