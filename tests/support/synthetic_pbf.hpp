// Bolsa Família on a synthetic municipality already generated: the PBF
// period's beneficiary file imported twice for the first locality (about
// one citizen in seven, with NIS, CPF and CNS rows), one citizen group per
// citizen, and the citizens shown and addressed in the first locality.
#pragma once

#include <string>

namespace quorvel::testing {

// Adds the rows to `dbname` (every listed citizen gets a NIS).
void add_synthetic_pbf(const std::string& dbname, const std::string& vigencia);

}  // namespace quorvel::testing
