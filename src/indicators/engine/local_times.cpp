/*
 * Gathers display copies of a record's date-times under one extra member, leaving the originals as
 * they were; the control variant only supplies its own list of members.
 */
#include "indicators/engine/local_times.hpp"

#include "settings/local_time.hpp"

namespace quorvel::indicators {

void add_local_times(nlohmann::ordered_json& record, std::initializer_list<const char*> members) {
  if (!record.is_object()) return;
  settings::FormatOptions options;
  options.empty = "";
  options.invalid = "";
  nlohmann::ordered_json local = nlohmann::ordered_json::object();
  for (const char* member : members) {
    const auto it = record.find(member);
    if (it == record.end()) continue;
    const std::string shown = settings::format_local_datetime(settings::Value(*it), "%d/%m/%Y %H:%M", options);
    if (!shown.empty()) local[member] = shown;
  }
  // Written even when no time was readable, as an empty object, and replaces any earlier value.
  record["horario_local"] = std::move(local);
}

void add_control_local_times(nlohmann::ordered_json& control) {
  add_local_times(control, {"started_at", "finished_at", "updated_at", "last_success_at"});
}

}  // namespace quorvel::indicators
