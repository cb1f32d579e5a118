// Survey queueing: whether a finished attendance (or home visit) of today
// gets a survey, the survey message task pushed onto the runtime's queue with
// its flow token, and the recovery of today's pending surveys that lost their
// queue row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

inline constexpr const char* SATISFACTION_EVENT = "PESQUISA_SATISFACAO";
inline constexpr const char* SATISFACTION_RULE_KIND = "satisfaction";
// Pending surveys pushed again per integration and run, oldest first.
inline constexpr int ORPHAN_RECOVERY_LIMIT = 100;

// One of "queued", "retried", "already_exists", "unit_blocked",
// "professional_blocked", "rule_check_unavailable", "without_phone" and
// "past_attendance". Errors of the survey row or of the push propagate.
std::string _queue_satisfaction_survey(const std::shared_ptr<Integration>& integration, const nlohmann::ordered_json& row);
// Builds and pushes the survey task; "retried" for that preparation status,
// else "queued".
std::string _push_satisfaction_survey_task(const std::shared_ptr<Integration>& integration,
                                           const nlohmann::ordered_json& row, std::int64_t survey_id,
                                           const std::string& prepared_status = "inserted");
// Pushes again today's pending surveys without an active queue row; returns
// how many were pushed.
int _recover_orphan_satisfaction_surveys(const std::shared_ptr<Integration>& integration);
// The professional as the survey shows it: the name, and " | " and the
// occupation when the name does not already hold it.
std::string _satisfaction_professional_label(const nlohmann::ordered_json& row);
// The fourteen template parameters of the survey message.
nlohmann::ordered_json satisfaction_template_params(const Integration& integration, const nlohmann::ordered_json& row,
                                                    std::int64_t survey_id);

}  // namespace quorvel::messaging
