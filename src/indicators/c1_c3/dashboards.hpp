// Dashboards of C1 (and its riverside twin R1), C2 and C3, read from the
// client's per-client tables alone (they never read the PEC and never
// write), and the C3 competence normalisation run before the C3 list and
// dashboard read their rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/team_catalogue/riverside.hpp"

namespace quorvel::indicators {

inline constexpr const char* C1_REPORT = "c1_mais_acesso";
inline constexpr const char* C2_REPORT = "c2_cuidado_infantil";
inline constexpr const char* C3_REPORT = "c3_gestacao_puerperio";
// R1_CBOS(): the five occupations whose attendances R1 counts.

std::string c1_table(const std::string& base);
std::string c2_table(const std::string& base);
std::string c3_table(const std::string& base);

// `report` "r1_mais_acesso" reads R1, any other key C1 (the payload names
// the key as given); `allowed` is the request's team scope (empty:
// unrestricted). Riverside teams of the quadrimestre are left out of C1
// (rows without an INE stay); R1 keeps only them and the R1 occupations.
nlohmann::ordered_json get_orvalis_c1_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                const Control& controle, const std::string& report,
                                                const std::vector<std::string>& allowed);
nlohmann::ordered_json get_orvalis_c2_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                const Control& controle, const std::vector<std::string>& allowed);
nlohmann::ordered_json get_orvalis_c3_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                const Control& controle, const std::vector<std::string>& allowed);

// Re-derives the month of the quadrimestre's C3 rows from their end of
// puerperium clamped into [start_quad, end_quad] and rewrites the rows whose
// month fields differ. With `open_months`, only rows whose derived month is
// one of them change, whatever month they are stored under (a derived month
// that is closed keeps the row as it is); an empty list changes nothing;
// none brings every row in line. Returns the rows rewritten. Never commits.
std::int64_t normalize_orvalis_c3_competencias(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               const std::string& start_quad, const std::string& end_quad,
                                               const std::optional<std::vector<std::string>>& open_months);

}  // namespace quorvel::indicators
