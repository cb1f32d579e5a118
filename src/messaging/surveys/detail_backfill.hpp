// Completes the reporting details (professional, occupation, team name and
// INE, unit name and CNES) of the stored events and survey rows that still
// lack the occupation, the team name or the INE, reading them again from the
// client's PEC. At most the batch size of attendances or visits per call,
// newest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"
#include "pec/session.hpp"

namespace quorvel::messaging {

// Own-database rows updated (an event and a survey row of one attendance
// count twice); 0 without reading the PEC when nothing lacks details.
std::int64_t _backfill_satisfaction_reporting_details(pec::Cursor& cur, const Integration& integration,
                                                      const std::string& source_type);
// The source ids to complete, highest first.
std::vector<std::int64_t> _satisfaction_detail_candidate_ids(const std::string& integration_name,
                                                             const std::string& source_type);
// One PEC statement for the given ids (none for an empty list).
std::vector<nlohmann::ordered_json> _fetch_satisfaction_detail_rows(pec::Cursor& cur, const std::string& source_type,
                                                                    const std::vector<std::int64_t>& source_ids,
                                                                    const std::string& co_ibge);
// Writes the records in one transaction; rows updated.
std::int64_t _apply_satisfaction_detail_backfill(const std::string& integration_name,
                                                 const std::vector<nlohmann::ordered_json>& rows);

}  // namespace quorvel::messaging
