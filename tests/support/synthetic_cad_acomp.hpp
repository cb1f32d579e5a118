// What the registration and follow-up load reads of a synthetic municipality
// beyond the core generator: households (heads, members, moved families),
// deceased citizens, registrations with and without exit, Bolsa Família
// imports, and the one-year counts' fact tables (vaccinations, procedures,
// home visits, food markers) with the indexes a real PEC keeps on them.
// Filled with set-based SQL over the rows the core generator wrote, so it is
// deterministic from the same seed.
#pragma once

#include <string>
#include <vector>

#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

// The reference tables this part adds to the synthetic PEC.
const std::vector<std::string>& synthetic_cad_acomp_tables();
// Fills them (and completes the citizens and registrations) on `dbname`.
void extend_synthetic_cad_acomp(const std::string& dbname, const SyntheticOptions& options);

}  // namespace quorvel::testing
