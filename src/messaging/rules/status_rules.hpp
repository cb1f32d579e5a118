// Appointment status rules: what a status text of the PEC or of SISREG means
// for messaging (an appointment reminder, a cancellation notice or nothing),
// from the built-in defaults and each integration's own rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// Every rule of the integration (custom first) plus the defaults; only the
// defaults for an empty name.
nlohmann::ordered_json agenda_status_rules(const std::string& integration_name = "");
// Saves a custom rule (insert, upsert by text, or edit of `rule_id`) and
// returns it. common::UserError with the refusal texts.
nlohmann::ordered_json save_custom_agenda_status_rule(const std::string& integration_name,
                                                      const std::string& source_type,
                                                      const std::string& status_text, const std::string& event_type,
                                                      const std::string& event_key = "", bool active = true,
                                                      const nlohmann::ordered_json& rule_id = nullptr);
void delete_custom_agenda_status_rule(const std::string& integration_name, const nlohmann::ordered_json& rule_id);

// The rule in force for a status text: the newest active custom rule of the
// integration, else the active default; none for a blank text.
std::optional<nlohmann::ordered_json> _agenda_status_rule(const std::string& source_type,
                                                          const nlohmann::ordered_json& status_text,
                                                          const std::string& integration_name = "");
// "appointment", "cancellation", "ignore", "edit" (e-SUS edits without a
// rule) or `fallback`.
std::string _agenda_event_type(const std::string& source_type, const nlohmann::ordered_json& status_text,
                               const std::string& integration_name = "",
                               const std::string& fallback = "appointment");
std::string _agenda_event_key(const std::string& source_type, const nlohmann::ordered_json& status_text,
                              const std::string& fallback = "", const std::string& integration_name = "");
// The SISREG status texts whose rule sends something; the four default
// texts when the rules cannot be read.
std::vector<std::string> _active_sisreg_send_statuses(const std::string& integration_name = "");

// A whole number read from a rule id value (0 for anything else).
long long _rule_id_value(const nlohmann::ordered_json& value);

}  // namespace quorvel::messaging
