#include "messaging/surveys/schema.hpp"

#include <string>

#include "db/db.hpp"
#include "db/ddl.hpp"

namespace quorvel::messaging {

namespace {

void add_reporting_columns(const std::string& table) {
  if (!db::table_exists(table)) return;
  const std::string alter = "ALTER TABLE public." + table + " ADD COLUMN IF NOT EXISTS ";
  db::run_committed({
      alter + "profissional_cargo TEXT",
      alter + "equipe_nome TEXT",
      alter + "nu_ine TEXT",
  });
}

}  // namespace

void _ensure_satisfaction_reporting_columns() {
  if (!db::changes_allowed()) return;
  add_reporting_columns("wpp_satisfaction_events");
  add_reporting_columns("wpp_satisfaction_surveys");
}

}  // namespace quorvel::messaging
