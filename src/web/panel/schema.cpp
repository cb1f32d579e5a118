/*
 * Creates the key table if schema changes are allowed, and otherwise returns without touching it;
 * the upsert in model_key.cpp relies on its primary key.
 */
#include "web/panel/schema.hpp"

#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::web {

void _ov360_ensure_groq_config_table() {
  if (!db::changes_allowed()) return;
  db::execute(
      "CREATE TABLE IF NOT EXISTS public.orvalis_360_groq_config ("
      "base TEXT PRIMARY KEY, "
      "cliente TEXT, "
      "groq_api_key TEXT NOT NULL DEFAULT '', "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")");
}

}  // namespace quorvel::web
