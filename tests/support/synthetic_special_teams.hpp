// The prison (eAPP, type 74) and street-clinic (eCR, type 73) cases of a
// synthetic PEC: one team of each family in a primary-care unit, and a few
// hand-made persons whose figures are worked out by hand for a closing day
// of 2025-06-30 (pregnancies by trimester, dTpa on days 139 and 140 of the
// pregnancy, an abortion that hands the cohort to an older pregnancy,
// women and trans persons at the edges of the cervical-screening ages, a
// dead person of the street team). Keys are offset by the largest key
// already in the database, and the rows go beside a generated municipality
// as well as into empty tables.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

// The reference tables these cases need besides the other generators'.
const std::vector<std::string>& special_team_pec_tables();

struct SpecialTeamCases {
  std::string ine_eapp, ine_ecr;
  long long offset = 0;  // added to every key written
};

// Writes the cases on `dbname`.
SpecialTeamCases add_special_team_cases(const std::string& dbname);

}  // namespace quorvel::testing
