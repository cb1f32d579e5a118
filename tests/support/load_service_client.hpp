// The synthetic municipality of an engine world as a client of the load
// service: its PEC filled (300 persons, the history up to 2025-08-31, the
// date the load tests' figures are of), the load tracking tables and the
// installed schema the service's manual loads read.
#pragma once

#include "analytics/schema.hpp"
#include "db/schema_gate.hpp"
#include "loads/tracking/schema.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

inline void prepare_load_service_client(EngineWorld& world) {
  SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 300;
  options.create_schema = false;
  generate_synthetic_municipality(world.pec.name(), options);
  {
    db::SchemaMigrationScope scope;
    loads::_ensure_quorvel_tables();
    analytics::_ensure_producao_tables();  // the production summary's tables
  }
  world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                 "ADD COLUMN IF NOT EXISTS alias TEXT, ADD COLUMN IF NOT EXISTS id_cliente INTEGER DEFAULT 2");
  world.prepare_installed_schema();
}

}  // namespace quorvel::testing
