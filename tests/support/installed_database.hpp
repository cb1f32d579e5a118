// The own database installed and migrated as in a real installation (the
// setup wizard's schema, then every migration of the system's schema plan),
// for tests of areas that cannot reach the composition themselves.
#pragma once

#include "config/installation.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "setup/install.hpp"

namespace quorvel::testing {

inline void install_and_migrate_own_database() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  quorvel::db::run_schema_migrations();
}

}  // namespace quorvel::testing
