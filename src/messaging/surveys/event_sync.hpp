// The copy of each client's finished care events in the own database: the
// finished attendances ("atendimento", tb_atend) and the community health
// agents' home visits ("visita_acs", tb_fat_visita_domiciliar) of the
// client's PEC, read batch by batch above a position per integration and
// source (public.wpp_satisfaction_sync_state) and stored one row per event
// (public.wpp_satisfaction_events).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pec/session.hpp"

namespace quorvel::messaging {

inline constexpr const char* SOURCE_ATENDIMENTO = "atendimento";
inline constexpr const char* SOURCE_VISITA_ACS = "visita_acs";
inline constexpr const char* VISIT_EVENT_PREFIX = "VISITA_ACS:";

// The stored position; 0 when there is none or it cannot be read.
std::int64_t _satisfaction_sync_last_id(const std::string& integration_name, const std::string& source_type);
// Writes the position row; a stored position never goes down.
void _update_satisfaction_sync_state(const std::string& integration_name, const std::string& source_type,
                                     std::int64_t last_id, const std::string& status, const std::string& message = "");
// The next batch of one source above `last_id` for the units of the
// municipality `co_ibge` (any source type but "visita_acs" reads
// attendances). While the position is 0 only the events of the first-run
// window are read.
std::vector<nlohmann::ordered_json> _fetch_satisfaction_source_rows(pec::Cursor& cur, const std::string& source_type,
                                                                    std::int64_t last_id, const std::string& co_ibge);
// The row's source_order; 0 when missing or not a number.
std::int64_t _event_source_id(const nlohmann::ordered_json& row);
// Stores the row as an event, or refreshes the stored one.
void _upsert_satisfaction_event(const std::string& integration_name, const nlohmann::ordered_json& row);

// Per attending professional of an attendance (tb_atend_prof): the
// professional's civil name, CNS and CPF, the occupation and the team's name
// and INE (tb_equipe, else tb_dim_equipe of the same INE).
const std::string& attending_professional_summary();
// The PEC statements ($1 IBGE code, $2 position, $3 batch size, $4 first-run days).
const std::string& satisfaction_attendance_query();
const std::string& satisfaction_visit_query();

}  // namespace quorvel::messaging
