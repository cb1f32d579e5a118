// Readable texts of the console: stored send attempts (the template request
// or the runtime's plain form, and the Cloud API answer) and the inbound
// messages of stored webhook payloads. Pure functions that never throw on
// malformed content: what cannot be read is left out or shown unchanged.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

// One-line JSON ("," and ":" without blanks, non-ASCII as itself).
std::string _wpp_compact_json(const nlohmann::ordered_json& value);
// The JSON object a value holds (an object as it is, or the text of one);
// an empty object otherwise.
nlohmann::ordered_json _wpp_payload_dict(const nlohmann::ordered_json& value);
// Same digits, or the shorter (at least 8 digits) ends the longer.
bool _wpp_phone_matches(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right);

struct InboundText {
  std::string kind;
  std::string text;
};
// Kind and readable text of one inbound Cloud API message.
InboundText _wpp_webhook_message_text(const nlohmann::ordered_json& message);
// The time of an inbound message: epoch seconds as local ISO text without
// zone, an ISO text as written; none when there is none.
std::optional<std::string> _wpp_message_timestamp(const nlohmann::ordered_json& timestamp);

struct ParsedMessage {
  std::string template_name;
  std::string paciente;
  std::string evento;
};

std::string _wpp_template_payload_preview(const nlohmann::ordered_json& payload);
// Never empty ("-" at worst).
std::string _wpp_sent_message_text(const nlohmann::ordered_json& row);
// "HTTP <code>" then the ids of the answer, or the body as received.
std::string _wpp_sent_response_details(const nlohmann::ordered_json& row);
ParsedMessage _parse_wpp_message(const nlohmann::ordered_json& message);

}  // namespace quorvel::messaging
