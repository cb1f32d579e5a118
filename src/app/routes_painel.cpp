/*
 * Creates the table that holds one row per `base`, with its key text and update time, only where
 * schema changes are allowed.
 */
#include "app/routes_painel.hpp"

#include "app/db.hpp"
#include "app/schema_ddl.hpp"

namespace quorvel::routes {

void _ov360_ensure_groq_config_table() {
  if (!schema_ddl::changes_allowed()) return;
  db::execute(
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_groq_config ("
      "base TEXT PRIMARY KEY, "
      "cliente TEXT, "
      "groq_api_key TEXT NOT NULL DEFAULT '', "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")");
}

}  // namespace quorvel::routes
