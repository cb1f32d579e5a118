// What the C1 to C3 indicators read of a synthetic municipality beyond the
// base generator: the problem list with pregnancies and pre-natal records,
// the attendance DUM, child-care and pre-natal consultations, vaccine dose
// chains of the children, community-agent visits, puerperium consultations,
// exit types of the registrations and the display flag of the citizens.
// Everything is derived in SQL from the persons already written, so the same
// seed gives the same rows.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables these records need besides the base generator's.
const std::vector<std::string>& c1_c3_pec_tables();

// Writes the records on `dbname` (the base generator has run; `end_date` is
// its last day of history, YYYY-MM-DD).
void add_c1_c3_records(const std::string& dbname, const std::string& end_date);

}  // namespace quorvel::testing
