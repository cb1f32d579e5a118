// SISREG appointment groups and their reminder: one group of search hits
// (one patient, minute, executing unit, professional and status) becomes at
// most one message task, after the status rule, the send lists, a phone and
// the already-notified test.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

std::string _sisreg_group_key(const nlohmann::ordered_json& hit);
std::string _sisreg_procedure_text(const nlohmann::ordered_json& source);
std::string _sisreg_procedure_summary(const std::vector<nlohmann::ordered_json>& hits);
std::string _sisreg_message_with_procedure(const nlohmann::ordered_json& custom_message,
                                           const nlohmann::ordered_json& procedure_summary);
std::string _sisreg_address(const nlohmann::ordered_json& source);
// "YYYY-MM-DD HH:MM:SS" of the clock time as written (offset dropped), or null.
nlohmann::ordered_json _parse_sisreg_datetime(const nlohmann::ordered_json& value);
std::string _format_sisreg_date(const nlohmann::ordered_json& value);
std::string _format_sisreg_time(const nlohmann::ordered_json& value);

struct SisregHitOptions {
  const std::vector<nlohmann::ordered_json>* grouped_hits = nullptr;
  std::string procedure_summary;
  std::vector<MessageTask>* task_sink = nullptr;
  std::string resend_request_id;
};

// One of "queued", "ibge_blocked", "ignored", "unit_blocked",
// "professional_blocked", "without_phone", "already_notified".
std::string _process_sisreg_hit(const std::shared_ptr<Integration>& integration, const nlohmann::ordered_json& hit,
                                const SisregHitOptions& options = {});
std::string _process_sisreg_hit_group(const std::shared_ptr<Integration>& integration,
                                      const std::vector<nlohmann::ordered_json>& hits);

}  // namespace quorvel::messaging
