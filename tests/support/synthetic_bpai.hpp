// The individualised production the BPA-I generation reads, added to a
// synthetic municipality: one procedures-form record per individual
// attendance (two BPA-I consultations and one procedure outside the BPA-I
// instrument, by turns), and the PEC tables the production read joins.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables of the extension (added to synthetic_pec_tables()).
const std::vector<std::string>& synthetic_bpai_tables();
// Inserts the records on `dbname`, keys offset by the existing maximum.
void add_synthetic_bpai_production(const std::string& dbname);

}  // namespace quorvel::testing
