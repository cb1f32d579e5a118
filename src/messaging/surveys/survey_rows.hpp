// The survey row of one attendance (public.wpp_satisfaction_surveys): its
// preparation when the attendance gets a survey, and the outcome of every send
// attempt. Statuses: "pending", "sent", "failed" and "responded" (the last one
// written by the reply storage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// How long a pending row is left alone before the same attendance may re-arm it.
inline constexpr int SURVEY_PENDING_STALE_SECONDS = 120;

struct PreparedSurvey {
  std::optional<std::int64_t> id;  // set exactly for "inserted" and "retried"
  std::string status;              // "inserted", "retried" or "exists"
};

// Creates the row of the attendance, or re-arms an existing one that failed
// or stayed pending for at least two minutes; answered and sent rows are left
// as they are ("exists"). One transaction.
PreparedSurvey _prepare_satisfaction_survey(const std::string& integration_name, const nlohmann::ordered_json& row,
                                            const std::string& telefone, const std::string& paciente_id);

// The outcome of one send attempt, each a single committed update by id.
void _mark_survey_sent(std::int64_t survey_id, const nlohmann::ordered_json& send_result);
void _mark_survey_retrying(std::int64_t survey_id, const std::string& message);
void _mark_survey_failed(std::int64_t survey_id, const std::string& message);

}  // namespace quorvel::messaging
