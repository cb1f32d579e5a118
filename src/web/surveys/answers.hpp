// Reading a patient's answer to the satisfaction survey: the Flow answers of
// a stored reply payload, media answers and their labels, the comment shown
// for an answer, a score from 1 to 5 and its bucket. Nothing here raises for
// malformed input or keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The text form of an answer value: null, false, zero, "" and empty
// records or lists give ""; true gives "True"; records and lists their
// literal record notation; every result trimmed.
std::string _satisfaction_text(const nlohmann::ordered_json& value);

// A value written in the literal record notation (records, lists, tuples,
// quoted texts, numbers, True, False, None); none for anything else.
std::optional<nlohmann::ordered_json> _satisfaction_read_literal(std::string_view text);
// The literal record notation of a value (the inverse of the reader).
std::string _satisfaction_literal_text(const nlohmann::ordered_json& value);

// The record a stored reply holds: a record itself, the JSON object of a
// text, otherwise an empty record.
nlohmann::ordered_json _wpp_payload_dict(const nlohmann::ordered_json& value);

// The Flow answers' JSON text of a reply payload (interactive.nfm_reply.
// response_json), trimmed; "" when there is none.
std::string _satisfaction_payload_response_json(const nlohmann::ordered_json& value);
// The record behind an answer: a record, a JSON object, a literal record, or
// a record of the MIME type found in a cut-short media text; else empty.
nlohmann::ordered_json _satisfaction_decode_possible_dict(const nlohmann::ordered_json& value);
// {kind, label, mime_type} of a media answer; an empty record otherwise.
nlohmann::ordered_json _satisfaction_media_info(const nlohmann::ordered_json& value);
// The comment to show for an answer (a media answer's label), or "".
std::string _satisfaction_response_display(const nlohmann::ordered_json& value);
std::optional<int> _satisfaction_score_from_text(const nlohmann::ordered_json& text);
std::optional<int> _satisfaction_score(const nlohmann::ordered_json& value);
// "promotor" (5), "neutro" (4), "detrator" (1 to 3), "sem_nota" (none).
std::string _satisfaction_bucket(std::optional<int> score);

// What the dashboard and the log read of one survey row: the score (answer
// text first, then the Flow answers of the payload), its bucket, the media
// descriptor and the display text, each with the same fallback.
struct SurveyAnswer {
  std::optional<int> score;
  std::string bucket;
  nlohmann::ordered_json media;  // empty record when not media
  std::string display;
};
SurveyAnswer read_survey_answer(const nlohmann::ordered_json& response_text,
                                const nlohmann::ordered_json& response_payload);

}  // namespace quorvel::web
