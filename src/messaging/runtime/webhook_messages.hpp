// Readers of the inbound messages and delivery statuses of a Cloud API
// webhook change: the reply a patient gave, the message it quotes, the flow
// token of a survey flow reply, the parts of a satisfaction flow token and
// the time of a message. None touches a table.
//
// A member the readers descend into (text, button, interactive and its
// replies, context) must be an object or be missing/null/empty; a non-empty
// value of another shape throws std::invalid_argument.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

struct ReplyText {
  std::string type;  // the trimmed `type`
  std::string text;
};

struct FlowTokenParts {
  std::string integration_name;
  std::string survey_id;
  std::string attendance_id;
  bool empty() const { return survey_id.empty(); }
};

ReplyText _message_response_text(const nlohmann::ordered_json& message);
std::string _message_context_id(const nlohmann::ordered_json& message);
std::string _message_flow_token(const nlohmann::ordered_json& message);
// The flow token a survey's flow button carries and its reply brings back:
// "satisfaction:" + integration name + ":" + survey id + ":" + attendance id,
// as they are (no escaping; a home visit's attendance id holds a colon).
std::string satisfaction_flow_token(const std::string& integration_name, const std::string& survey_id,
                                    const std::string& attendance_id);
// "satisfaction:<integration>:<survey id>:<attendance id>", the integration
// taking as much as it can; all parts empty for any other text.
FlowTokenParts _parse_satisfaction_flow_token(const nlohmann::ordered_json& flow_token);
// The `timestamp` (whole seconds since the epoch) in local time; the current
// local time when there is none or it cannot be read.
LocalTime _message_created_at(const nlohmann::ordered_json& message);

}  // namespace quorvel::messaging
