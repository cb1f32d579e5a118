// The Real Time payload of one client's attendance day: counters, the
// rankings per unit, professional, team, micro-area and risk class, the
// professionals attending now and the waiting list. Pure: reads only its
// argument.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::realtime {

using Json = nlohmann::ordered_json;

// {"totais": ..., "grupos": ...} of the attendance rows (query order).
Json build_payload(const std::vector<Json>& rows);

// "atendidos", "espera" or "atendimento".
std::string _status_bucket(const Json& row);
// Whole minutes of a value (truncated, never negative; 0 for anything unreadable).
long long _minutes(const Json& value);
// "45min", "1h 5min", "2h".
std::string _duration(long long minutes);
std::string _patient_name(const Json& row);
// Counts one row into `target` under the label (cleaned, "Nao informado" when empty).
void _add_aggregate(std::map<std::string, Json>& target, const Json& label, const std::string& bucket);
// The entries ranked by `sort_key` descending, then label by code point, cut to `limit`.
std::vector<Json> _aggregate_list(const std::map<std::string, Json>& values, std::size_t limit = 12,
                                  const std::string& sort_key = "total");

}  // namespace quorvel::realtime
