// The production panel's part of the synthetic municipality: the PEC tables
// its sources read beyond the base set (appointments and their audit events,
// attendance audit rows, home visits of the community agents, vaccine doses,
// procedures, problems and the small dimensions with their code sets), the
// records written into them from the generated people, teams and
// professionals, and the indexes a real PEC keeps on the columns the
// sources page and join by.
#pragma once

#include <string>
#include <vector>

#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

// Tables added to the synthetic PEC schema (reference DDL order not implied).
const std::vector<std::string>& production_panel_pec_tables();
// CREATE INDEX statements of those sources.
const std::vector<std::string>& production_panel_pec_indexes();
// Writes the panel's records into a municipality just generated on `dbname`
// (the base tables filled); creates the indexes when the options ask for them.
void extend_synthetic_production_panel(const std::string& dbname, const SyntheticOptions& options);

}  // namespace quorvel::testing
