// The eMulti results of a client: the monthly team aggregates rebuilt from
// the stored nominal rows (own database only), the mark of the M2 rows whose
// action counts as its shared record, and the dashboard payload read from
// the aggregates, narrowed to the request's teams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

// The aggregate and nominal table identifiers (quoted) of a client base.
std::string emulti_aggregate_table(const std::string& base);
std::string emulti_nominal_table(const std::string& base);

// Rebuilds the aggregate rows of the quadrimestre and report for the months
// from start_quad to end_quad (only `competencias` when not empty); returns
// the rows written. Does not commit.
std::int64_t rebuild_saude_emulti_aggregates(db::Cursor& cur_local, const std::string& base, const std::string& quad,
                                             const std::string& report, const std::string& start_quad,
                                             const std::string& end_quad, const std::vector<std::string>& competencias);

nlohmann::ordered_json get_orvalis_emulti_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                    const std::string& report, const Control& controle,
                                                    const std::vector<std::string>& allowed_equipes);

// An M2 plain action also recorded as shared (same team, day, person or
// group and main professional) counts once, as the shared record: its row
// carries contado_como_compartilhado, which its list reads instead of
// comparing rows on every read. Marks the rows of the quadrimestre (writing
// only those whose mark changes) and returns how many were written; the
// rebuild of M2 runs it first. Does not commit.
std::int64_t mark_emulti_m2_counted_as_shared(db::Cursor& cur_local, const std::string& base, const std::string& quad);
// Marks the M2 rows stored before the mark existed (those without one):
// every quadrimestre that holds one is marked whole. Does not commit.
std::int64_t mark_undecided_emulti_m2_rows(db::Cursor& cur_local, const std::string& base);

// A stored number (number or numeric text) as a double; 0 for null or empty.
double as_number(const nlohmann::ordered_json& value);

}  // namespace quorvel::indicators
