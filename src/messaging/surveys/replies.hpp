// Matching a patient's WhatsApp reply to the satisfaction survey it answers,
// and storing every reply (matched or not) in wpp_satisfaction_responses.
//
// Both run on the cursor of the caller's transaction: the survey rows locked
// while matching stay locked until the reply is stored and the caller
// commits, so two replies never answer one survey.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::messaging {

// Match statuses stored in match_status and response_match_status.
inline constexpr const char* MATCHED_FLOW_TOKEN = "matched_flow_token";
inline constexpr const char* UNMATCHED_FLOW_TOKEN = "unmatched_flow_token";
inline constexpr const char* MATCHED_CONTEXT = "matched_context";
inline constexpr const char* UNMATCHED_CONTEXT = "unmatched_context";
inline constexpr const char* MATCHED_SINGLE_PENDING = "matched_single_pending";
inline constexpr const char* AMBIGUOUS_PENDING = "ambiguous_pending";
inline constexpr const char* UNMATCHED = "unmatched";

struct SurveyMatch {
  std::optional<db::Row> survey;  // the open survey answered, locked FOR UPDATE
  std::string status;
};

SurveyMatch _match_satisfaction_survey(db::Cursor& cur, const std::string& integration_name,
                                       const std::string& from_phone, const std::string& context_message_id,
                                       const std::string& flow_token);

struct StoredReply {
  std::string phone_number_id;
  std::string from_phone;
  std::string response_type;
  std::string response_text;
  std::string context_message_id;
};

// Inserts the reply and, when a survey was matched, marks it answered (only
// while it is still open).
void _store_satisfaction_response(db::Cursor& cur, const SurveyMatch& match, const std::string& integration_name,
                                  const nlohmann::ordered_json& message, const StoredReply& reply);

}  // namespace quorvel::messaging
