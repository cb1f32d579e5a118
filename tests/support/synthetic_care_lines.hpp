// What the care lines C4 to C7 read of a synthetic municipality beyond the
// base generator and the C1 to C3 records: the chronic conditions (about
// 6,500 people with diabetes and 20,000 with hypertension per 100,000, on
// the problem list, some resolved, some known only from an attendance), the
// gender identities of the registrations, and the evidence their practices
// count: consultations with blood pressure, weight and height, glycated
// haemoglobin and diabetic-foot records, community-agent visits, influenza
// and HPV doses, cytology (conventional and molecular), mammography and
// sexual-health attendances. Everything is derived in SQL from the persons
// already written, so the same seed gives the same rows.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables these records need besides the other generators'.
const std::vector<std::string>& care_line_pec_tables();

// Writes the records on `dbname` (the base generator and the C1 to C3
// records are in; `end_date` is the last day of history, YYYY-MM-DD).
void add_care_line_records(const std::string& dbname, const std::string& end_date);

}  // namespace quorvel::testing
