// The oral-health part of the synthetic municipality: each eSB references
// the family teams of its unit; one eSB in three works 20 hours by its name
// ("... 20h") and one in three is meant to be classified 20 hours by the
// operator (synthetic_esb_20h_by_operator); dental attendances get their
// consultation type and treatment conclusion, dental procedures are added
// with their quantities, and the eSB hold supervised tooth-brushing
// activities with the registered children of their unit.
#pragma once

#include <string>
#include <vector>

#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

// The PEC tables the extension writes that the base generator does not.
const std::vector<std::string>& synthetic_oral_health_tables();
// Indexes a real PEC keeps on the dental tables.
const std::vector<std::string>& synthetic_oral_health_indexes();
void extend_synthetic_oral_health(const std::string& dbname, const SyntheticOptions& options);
// The eSB INEs an operator would classify "esb_i_20h" (their names do not say it).
std::vector<std::string> synthetic_esb_20h_by_operator(const std::string& dbname);

}  // namespace quorvel::testing
