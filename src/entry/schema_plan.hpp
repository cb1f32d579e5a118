// The schema plan of the system: every owner's table preparation in the
// order the migrations run them. The one place that knows all owners.
#pragma once

#include "db/migrations/runner.hpp"

namespace quorvel::entry {

// The owners' steps: shared tables, then each client's tables, then the
// statements that close a run.
db::SchemaPlan schema_plan();

// Forgets which tables the owners that prepare theirs once per process have
// prepared: the next use prepares them again, in whatever database the
// configuration now names.
void forget_prepared_tables();

// Installs schema_plan() in the migration runner (idempotent). Every program
// role calls it at start-up; so do the test fixtures that migrate a database.
void use_schema_plan();

}  // namespace quorvel::entry
