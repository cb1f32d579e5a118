#include "messaging/surveys/replies.hpp"

#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook_messages.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// The open surveys of one integration sent to one of the sender's numbers.
const char* const OPEN_SURVEY =
    "SELECT * FROM public.wpp_satisfaction_surveys "
    "WHERE integration_name = $1 AND telefone = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) "
    "AND response_at IS NULL ";

std::optional<db::Row> first(db::Cursor& cur, const std::string& sql, const db::Params& params) {
  cur.execute(sql, params);
  return cur.fetchone();
}

}  // namespace

SurveyMatch _match_satisfaction_survey(db::Cursor& cur, const std::string& integration_name,
                                       const std::string& from_phone, const std::string& context_message_id,
                                       const std::string& flow_token) {
  if (integration_name.empty() || integration_name == "unknown") return {std::nullopt, UNMATCHED};
  const auto phones = _phone_candidates(json(from_phone));
  if (phones.empty()) return {std::nullopt, UNMATCHED};
  const std::string phones_json = json(phones).dump();
  const FlowTokenParts token = _parse_satisfaction_flow_token(json(flow_token));
  if (!flow_token.empty() && token.empty()) return {std::nullopt, UNMATCHED_FLOW_TOKEN};
  if (!token.empty()) {
    if (token.integration_name != integration_name) return {std::nullopt, UNMATCHED_FLOW_TOKEN};
    // An id beyond bigint names no survey.
    if (token.survey_id.size() > 18) return {std::nullopt, UNMATCHED_FLOW_TOKEN};
    auto row = first(cur, std::string(OPEN_SURVEY) + "AND id = $3::bigint LIMIT 1 FOR UPDATE",
                     {integration_name, phones_json, token.survey_id});
    return {row, row ? MATCHED_FLOW_TOKEN : UNMATCHED_FLOW_TOKEN};
  }
  if (!context_message_id.empty()) {
    auto row = first(cur,
                     std::string(OPEN_SURVEY) +
                         "AND whatsapp_message_id = $3 ORDER BY sent_at DESC NULLS LAST, id DESC LIMIT 1 FOR UPDATE",
                     {integration_name, phones_json, context_message_id});
    return {row, row ? MATCHED_CONTEXT : UNMATCHED_CONTEXT};
  }
  cur.execute(std::string(OPEN_SURVEY) +
                  "AND status = 'sent' AND sent_at >= CURRENT_TIMESTAMP - INTERVAL '2 days' "
                  "ORDER BY sent_at DESC NULLS LAST, id DESC LIMIT 2 FOR UPDATE",
              {integration_name, phones_json});
  auto rows = cur.fetchall();
  if (rows.size() == 1) return {rows.front(), MATCHED_SINGLE_PENDING};
  if (rows.size() >= 2) return {std::nullopt, AMBIGUOUS_PENDING};
  return {std::nullopt, UNMATCHED};
}

void _store_satisfaction_response(db::Cursor& cur, const SurveyMatch& match, const std::string& integration_name,
                                  const json& message, const StoredReply& reply) {
  // The survey id is bound as text and cast, so no parameter holds a null
  // integer beside strings.
  const std::string survey_id = match.survey ? _safe((*match.survey)["id"]) : "";
  const std::string message_id = _safe(message.is_object() && message.contains("id") ? message["id"] : json());
  const std::string message_json = message.dump();
  cur.execute(
      "INSERT INTO public.wpp_satisfaction_responses (survey_id, integration_name, phone_number_id, from_phone, "
      "whatsapp_message_id, context_message_id, response_type, response_text, match_status, payload) "
      "VALUES (NULLIF($1, '')::bigint, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb)",
      {survey_id, integration_name, reply.phone_number_id, reply.from_phone, message_id, reply.context_message_id,
       reply.response_type, reply.response_text, match.status, message_json});
  if (!match.survey) return;
  cur.execute(
      "UPDATE public.wpp_satisfaction_surveys SET status = 'responded', response_text = $3, "
      "response_payload = $4::jsonb, response_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, "
      "response_phone = $5, response_message_id = $6, response_match_status = $7 "
      "WHERE id = $1::bigint AND integration_name = $2 AND response_at IS NULL",
      {survey_id, integration_name, reply.response_text, message_json, reply.from_phone, message_id, match.status});
}

}  // namespace quorvel::messaging
