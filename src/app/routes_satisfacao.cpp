/*
 * Adds three nullable text columns to two satisfaction tables where schema changes are allowed; a
 * table that does not exist is skipped.
 */
#include "app/routes_satisfacao.hpp"

#include <string>

#include "app/db.hpp"
#include "app/schema_ddl.hpp"

namespace quorvel::routes {

namespace {

void add_reporting_columns(const std::string& table) {
  if (!db::table_exists(table)) return;
  // The name is concatenated unquoted, so callers pass fixed identifiers.
  const std::string alter = "ALTER TABLE public." + table + " ADD COLUMN IF NOT EXISTS ";
  schema_ddl::run_committed({
      alter + "profissional_cargo TEXT",
      alter + "equipe_nome TEXT",
      alter + "nu_ine TEXT",
  });
}

}  // namespace

void _ensure_satisfaction_reporting_columns() {
  if (!schema_ddl::changes_allowed()) return;
  add_reporting_columns("wpp_satisfaction_events");
  add_reporting_columns("wpp_satisfaction_surveys");
}

}  // namespace quorvel::routes
