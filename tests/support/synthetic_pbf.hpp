// Bolsa Família on a synthetic municipality already generated: the PBF
// period's beneficiary file imported twice for the first locality (about
// one citizen in seven, with NIS, CPF and CNS rows), one citizen group per
// citizen, and the citizens shown and addressed in the first locality.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// Adds the rows to `dbname` (every listed citizen gets a NIS), then, with
// `finish`, the indexes the PBF load reads by and fresh statistics (a caller
// that builds its indexes and statistics later passes false and creates
// synthetic_pbf_indexes() itself).
void add_synthetic_pbf(const std::string& dbname, const std::string& vigencia, bool finish = true);
const std::vector<std::string>& synthetic_pbf_indexes();

}  // namespace quorvel::testing
