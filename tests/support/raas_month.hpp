// A hand-made PEC month of one RAAS unit (January 2024, CAPS CNES 2345678 of
// the municipality 2611606): one attendance whose procedure header is
// recorded twice, two equal actions and one other action of the RAAS
// instrument, a procedure outside it, and records the read leaves out (no
// citizen, a unit of another municipality, February).
#pragma once

#include <string>
#include <vector>

#include "support/pec_fixture.hpp"

namespace quorvel::testing {

std::string raas_month_cpf();
// The reference tables the month needs beyond a fixture PEC's own.
const std::vector<std::string>& raas_month_pec_tables();
// Creates those tables on `pec` (a fixture PEC) and fills the month.
void fill_raas_month(const PecDatabase& pec);
// A database of that name (dropped first when present) holding a fixture
// PEC with the month, left in place for a program started afterwards.
void create_raas_month_database(const std::string& dbname);

}  // namespace quorvel::testing
