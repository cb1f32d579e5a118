// A hand-made PEC month of one BPA-I unit (January 2025, unit CNES 2345678
// of the municipality 2611606), shared by the generation tests and the
// browser test's seed: a procedures-form consultation with an urgency
// attendance, a dental procedure of quantity 3 of a citizen without CPF, a
// home-care procedure outside the BPA-I catalogue, and records the
// production read leaves out.
#pragma once

#include <string>
#include <vector>

#include "support/pec_fixture.hpp"

namespace quorvel::testing {

std::string bpai_month_cpf1();
std::string bpai_month_cns1();
std::string bpai_month_cns2();

// The reference tables the month needs beyond a fixture PEC's own.
const std::vector<std::string>& bpai_month_pec_tables();
std::string bpai_month_sql();
// Creates those tables on `pec` (a fixture PEC) and fills the month.
void fill_bpai_month(const PecDatabase& pec);
// A database of that name (dropped first when present) holding a fixture
// PEC with the month, left in place for a program started afterwards.
void create_bpai_month_database(const std::string& dbname);

}  // namespace quorvel::testing
