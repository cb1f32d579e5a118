/*
 * Turns the JSON of an inbound message into plain strings and a local time. The readers look
 * members up through helpers that yield null or an empty object for what is missing, so lookups
 * chain without a check at each step. A flow reply carries a second JSON document as text in
 * response_json, and both the answer and the flow token are sought in it. The satisfaction token
 * is built and taken apart here, so the two sides must change together.
 */
#include "messaging/runtime/webhook_messages.hpp"

#include <limits>
#include <stdexcept>

#include "platform/json.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// Tried in this order, the first usable value winning: {"score": 4, "nota": 5} answers with nota.
const char* const SCORE_KEYS[] = {"nota", "score", "rating", "satisfacao", "satisfacao_nota", "avaliacao", "resposta"};

// Present and not empty: not null, "", 0, false, {} or [].
bool present(const json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_object() || v.is_array()) return !v.empty();
  return true;
}

// Gives null both for a missing key and for a parent that is no object; callers cannot tell the
// two apart.
json member(const json& obj, const char* key) {
  if (!obj.is_object()) return json();
  auto it = obj.find(key);
  return it == obj.end() ? json() : *it;
}

// The object under `key`: an empty object when missing or empty; any other
// non-empty shape is refused.
json object_under(const json& obj, const char* key) {
  json v = member(obj, key);
  if (!present(v)) return json::object();
  if (!v.is_object()) throw std::invalid_argument(std::string("campo '") + key + "' do webhook nao e um objeto");
  return v;
}

// Text that does not parse becomes a discarded value, for which is_object() is false, so one check
// in the callers covers bad JSON and JSON of another shape.
json decode(const std::string& text) {
  try {
    return quorvel::json::parse_or_throw(text);
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
}

}  // namespace

ReplyText _message_response_text(const json& message) {
  ReplyText out{_safe(member(message, "type")), ""};
  if (out.type == "text") {
    out.text = _safe(member(object_under(message, "text"), "body"));
  } else if (out.type == "button") {
    const json button = object_under(message, "button");
    const json label = member(button, "text");
    out.text = present(label) ? _safe(label) : _safe(member(button, "payload"));
  } else if (out.type == "interactive") {
    const json interactive = object_under(message, "interactive");
    // All three replies are fetched before one is chosen, so a misshapen one throws even when
    // another holds the answer.
    const json button_reply = object_under(interactive, "button_reply");
    const json list_reply = object_under(interactive, "list_reply");
    const json nfm_reply = object_under(interactive, "nfm_reply");
    const std::string response = _safe(member(nfm_reply, "response_json"));
    if (!response.empty()) {
      const json decoded = decode(response);
      if (!decoded.is_object()) return {out.type, response};
      for (const char* key : SCORE_KEYS) {
        const json v = member(decoded, key);
        if (decoded.contains(key) && !_is_blank(v)) return {out.type, _safe(v)};
      }
      return {out.type, decoded.dump()};
    }
    const json choices[] = {member(button_reply, "title"), member(button_reply, "id"), member(list_reply, "title"),
                            member(list_reply, "id"),      member(nfm_reply, "body"),  member(nfm_reply, "name")};
    // A title goes before its id: an empty button title with id "b1" gives "b1". With no choice
    // filled in, the text stays empty.
    for (const json& c : choices) {
      if (present(c)) return {out.type, _safe(c)};
    }
  } else {
    // The content is expected under a key named like the type, as with "image"; without it the
    // whole message becomes the text.
    const json own = out.type.empty() ? json() : member(message, out.type.c_str());
    out.text = present(own) ? _safe(own) : _safe(message);
  }
  return out;
}

std::string _message_context_id(const json& message) { return _safe(member(object_under(message, "context"), "id")); }

std::string _message_flow_token(const json& message) {
  const json nfm_reply = object_under(object_under(message, "interactive"), "nfm_reply");
  for (const char* key : {"flow_token", "flow_token_id", "token"}) {
    const json v = member(nfm_reply, key);
    if (!_is_blank(v)) return _safe(v);
  }
  // The reply's own members come first; only when they hold no token is the embedded document
  // parsed.
  const std::string response = _safe(member(nfm_reply, "response_json"));
  if (response.empty()) return "";
  const json decoded = decode(response);
  if (!decoded.is_object()) return "";
  for (const char* key : {"flow_token", "token", "survey_token"}) {
    const json v = member(decoded, key);
    if (!_is_blank(v)) return _safe(v);
  }
  return "";
}

std::string satisfaction_flow_token(const std::string& integration_name, const std::string& survey_id,
                                    const std::string& attendance_id) {
  return "satisfaction:" + integration_name + ":" + survey_id + ":" + attendance_id;
}

FlowTokenParts _parse_satisfaction_flow_token(const json& flow_token) {
  const std::string token = _safe(flow_token);
  if (token.rfind("satisfaction:", 0) != 0) return {};
  // A dot matches anything but a line break; the first group is greedy.
  static const pattern::Pattern whole("^satisfaction:([^\\n\\r]+):(\\d+):([^\\n\\r]+)\\z");
  // The last digits-only piece with text after it becomes the survey id: "satisfaction:a:b:12:7"
  // splits into "a:b", "12" and "7".
  const auto m = whole.search(token);
  if (!m) return {};
  return {_safe(json(m->group(1))), _safe(json(m->group(2))), _safe(json(m->group(3)))};
}

LocalTime _message_created_at(const json& message) {
  const std::string raw = _safe(member(message, "timestamp"));
  static const pattern::Pattern integer("^[+-]?[0-9]+\\z");
  // std::stoll would accept "12abc" as 12, so the whole text must match first; after that only its
  // range error is left to catch.
  if (!raw.empty() && integer.found_in(raw)) {
    try {
      const long long seconds = std::stoll(raw);
      // Beyond the years the calendar can hold the current time is used.
      if (seconds > -62135596800LL && seconds < 253402300800LL) return from_epoch(static_cast<double>(seconds));
    } catch (const std::out_of_range&) {
    }
  }
  return now_local();
}

}  // namespace quorvel::messaging
