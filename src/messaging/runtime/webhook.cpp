#include "messaging/runtime/webhook.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>

#include "auth/table_probe.hpp"
#include "db/db.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook_messages.hpp"
#include "messaging/surveys/replies.hpp"
#include "platform/body_memory.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/json_member_index.hpp"
#include "platform/utf8.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// The notification as it is read and stored: a text cut inside a character
// (half of a surrogate pair, a broken UTF-8 sequence) carries U+FFFD there,
// so the rest of the notification is still kept, and a leading byte-order
// mark is dropped (jsonb refuses one, so the notification could never be
// kept; the parser would pass over a second one, so every leading mark
// goes). The signature is always checked over the body as received.
std::string readable_text(const std::string& body) {
  std::string_view text = body;
  while (utf8::without_bom(text).size() != text.size()) text = utf8::without_bom(text);
  return utf8::json_text_mended(text.empty() ? std::string_view("{}") : text);
}

// `text` (the body as readable_text gives it) parsed, its value counted in
// the request's account as one built from the body: the budget's refusal
// (http::MemoryRefusal) goes to the caller, anything else that stops the
// parse leaves nothing readable.
json parse_or_null(const std::string& text) {
  try {
    const http::BodyCopy copy(text);
    return quorvel::json::parse_or_throw(text);
  } catch (const http::MemoryRefusal&) {
    throw;
  } catch (const std::exception&) {
    return json::value_t::discarded;
  }
}

// Removes U+0000 from every text and member name of the document (jsonb
// holds no NUL, and a notification the Cloud API retries would be refused the
// same way every time); whether it removed any.
bool drop_nul(json& doc) {
  const auto clean = [](std::string& text) {
    const auto end = std::remove(text.begin(), text.end(), '\0');
    if (end == text.end()) return false;
    text.erase(end, text.end());
    return true;
  };
  bool changed = false;
  if (doc.is_string()) return clean(doc.get_ref<std::string&>());
  if (doc.is_array()) {
    for (auto& e : doc) changed = drop_nul(e) || changed;
  } else if (doc.is_object()) {
    bool names = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      changed = drop_nul(it.value()) || changed;
      names = names || it.key().find('\0') != std::string::npos;
    }
    if (names) {
      // Of the names that become one, the first keeps its member.
      json kept = json::object();
      auto& members = kept.get_ref<json::object_t&>();
      members.reserve(doc.size());  // grown, a record would copy the values it holds
      quorvel::json::MemberIndex index;
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        std::string name = it.key();
        clean(name);
        if (index.find(members, name) != quorvel::json::MemberIndex::npos) continue;
        members.emplace_back(std::move(name), std::move(it.value()));
        index.appended(members);
      }
      doc = std::move(kept);
      changed = true;
    }
  }
  return changed;
}

// The phone number id a change is addressed to ("" when it names none).
std::string change_phone_number_id(const json& change) {
  if (!change.is_object() || !change.contains("value") || !change["value"].is_object()) return "";
  const json& value = change["value"];
  if (!value.contains("metadata") || !value["metadata"].is_object()) return "";
  return _safe(value["metadata"].value("phone_number_id", json()));
}

// The members a change's phone number id lies under, one per level of
// records: entry, its changes, their value, its metadata.
constexpr std::string_view ADDRESS_PATH[] = {"entry", "changes", "value", "metadata", "phone_number_id"};

// The notification with only what tells whether it is one and whom its
// changes are addressed to (the members along ADDRESS_PATH, the phone number
// ids whole), read as parse_or_null and drop_nul read it but without building
// anything else: what the signature is checked with before the whole
// notification is built. A name is compared without its U+0000, as drop_nul
// stores it.
json addressing_view(const std::string& body) {
  const quorvel::json::MemberFilter keep = [](std::size_t level, std::string_view name) {
    if (level >= std::size(ADDRESS_PATH)) return true;
    const std::string_view wanted = ADDRESS_PATH[level];
    std::size_t matched = 0;
    for (const char c : name) {
      if (c == '\0') continue;
      if (matched == wanted.size() || c != wanted[matched]) return false;
      ++matched;
    }
    return matched == wanted.size();
  };
  json doc = json::value_t::discarded;
  try {
    // Counted as the body is, before the signature is checked: a body that
    // builds more than the budget holds is refused, not built.
    const std::string text = readable_text(body);
    const http::BodyCopy copy(text);
    doc = quorvel::json::parse_members_or_discarded(text, keep);
  } catch (const http::MemoryRefusal&) {
    throw;
  } catch (const std::exception&) {
    return doc;  // as parse_or_null: whatever stops the parse leaves nothing readable
  }
  drop_nul(doc);
  return doc;
}

// A notification holds a list of entries; anything else (an empty body,
// null, a list, an object without entries) is none.
bool is_notification(const json& doc) {
  return doc.is_object() && doc.contains("entry") && doc["entry"].is_array() && !doc["entry"].empty();
}

bool has_changes(const json& entry) {
  return entry.is_object() && entry.contains("changes") && entry["changes"].is_array();
}

// (phone number id, value) of every change addressed to one.
std::vector<std::pair<std::string, json>> events_of(const json& doc) {
  std::vector<std::pair<std::string, json>> out;
  if (!doc.is_object() || !doc.contains("entry") || !doc["entry"].is_array()) return out;
  for (const auto& entry : doc["entry"]) {
    if (!has_changes(entry)) continue;
    for (const auto& change : entry["changes"]) {
      const std::string id = change_phone_number_id(change);
      if (!id.empty()) out.emplace_back(id, change["value"]);
    }
  }
  return out;
}

// The notification as it is stored: a change addressed to no phone number id
// is vouched for by no signature, so nothing of it is kept. The body is kept
// as received when every change is addressed.
std::string stored_notification(const json& doc, const std::string& body) {
  bool dropped = false;
  json kept = doc;
  for (auto& entry : kept["entry"]) {
    if (!has_changes(entry)) continue;
    json changes = json::array();
    for (auto& change : entry["changes"]) {
      if (change_phone_number_id(change).empty()) dropped = true;
      else changes.push_back(std::move(change));
    }
    entry["changes"] = std::move(changes);
  }
  return dropped ? kept.dump() : body;
}

}  // namespace

bool webhook_signature_required() {
  const char* raw = std::getenv(WEBHOOK_REQUIRE_SIGNATURE_ENV);
  return !(raw && _safe(std::string(raw)) == "0");
}

std::vector<std::string> webhook_phone_number_ids(const json& notification) {
  std::vector<std::string> ids;
  for (const auto& [id, value] : events_of(notification))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

std::string webhook_signature(const std::string& secret, const std::string& body) {
  return "sha256=" + digest::hmac_sha256_hex(secret, body);
}

SignatureCheck check_webhook_signature(const std::string& body, std::optional<std::string_view> header) {
  SignatureCheck out = SignatureCheck::unconfigured;
  db::cursor([&](db::Cursor& cur) { out = check_webhook_signature(cur, body, header); });
  return out;
}

namespace {

// The check of check_webhook_signature for the phone number ids `ids` of the
// notification `body`.
SignatureCheck check_signature_of(db::Cursor& cur, const std::vector<std::string>& ids, const std::string& body,
                                  std::optional<std::string_view> header) {
  if (ids.empty() || !auth::table_exists_on(cur, "public.wpp_integrations")) return SignatureCheck::unconfigured;
  auto rows = cur.execute("SELECT whatsapp_phone_number_id, whatsapp_app_secret FROM public.wpp_integrations "
                          "WHERE whatsapp_phone_number_id = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) "
                          "AND COALESCE(whatsapp_app_secret, '') <> ''",
                          {json(ids).dump()})
                  .fetchall();
  // Each phone number id answers only for its own changes: the signature
  // must be that of one of its own secrets, so one client's secret never
  // vouches for a change addressed to another client's number.
  const std::string given(header.value_or(""));
  std::map<std::string, bool> matched;  // phone number id with a secret -> the header is one of its signatures
  for (const auto& r : rows) {
    bool& ok = matched[_safe(r["whatsapp_phone_number_id"])];
    const std::string expected = webhook_signature(open_credential(_safe(r["whatsapp_app_secret"])), body);
    if (given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0) ok = true;
  }
  bool unsigned_id = false;
  for (const auto& id : ids) {
    const auto it = matched.find(id);
    if (it == matched.end()) unsigned_id = true;
    else if (!it->second) return SignatureCheck::wrong;
  }
  return unsigned_id ? SignatureCheck::unconfigured : SignatureCheck::valid;
}

}  // namespace

SignatureCheck check_webhook_signature(db::Cursor& cur, const std::string& body,
                                       std::optional<std::string_view> header) {
  return check_signature_of(cur, webhook_phone_number_ids(addressing_view(body)), body, header);
}

std::shared_ptr<Integration> _find_integration_by_name(const std::vector<std::shared_ptr<Integration>>& integrations,
                                                       const std::string& integration_name) {
  const std::string name = _safe(json(integration_name));
  for (const auto& i : integrations)
    if (i->name == name) return i;
  return nullptr;
}

std::string _integration_from_flow_token(const std::string& flow_token) {
  std::string out;
  db::cursor([&](db::Cursor& cur) { out = _integration_from_flow_token(cur, flow_token); });
  return out;
}

std::string _integration_from_flow_token(db::Cursor& cur, const std::string& flow_token) {
  const FlowTokenParts parts = _parse_satisfaction_flow_token(json(flow_token));
  if (parts.survey_id.empty()) return "";
  if (parts.survey_id.size() <= 18) {
    auto row = cur.execute("SELECT integration_name FROM public.wpp_satisfaction_surveys WHERE id = $1::bigint",
                           {parts.survey_id})
                   .fetchone();
    if (row) return _safe((*row)["integration_name"]);
  }
  return parts.integration_name;
}

std::string _integration_from_context(const std::string& context_message_id) {
  std::string out;
  db::cursor([&](db::Cursor& cur) { out = _integration_from_context(cur, context_message_id); });
  return out;
}

std::string _integration_from_context(db::Cursor& cur, const std::string& context_message_id) {
  const std::string id = _safe(json(context_message_id));
  if (id.empty()) return "";
  // The latest send of the message, else the latest survey sent as it.
  auto row = cur.execute("SELECT (SELECT integration_name FROM public.wpp_sent_messages WHERE whatsapp_message_id = $1 "
                         "ORDER BY created_at DESC NULLS LAST, id DESC LIMIT 1) AS sent_name, "
                         "(SELECT integration_name FROM public.wpp_satisfaction_surveys WHERE whatsapp_message_id = $1 "
                         "ORDER BY sent_at DESC NULLS LAST, id DESC LIMIT 1) AS survey_name",
                         {id})
                 .fetchone();
  if (!row) return "";
  if (!_is_blank((*row)["sent_name"])) return _safe((*row)["sent_name"]);
  return (*row)["survey_name"].is_null() ? "" : _safe((*row)["survey_name"]);
}

std::string _integration_from_recent_phone(const json& telefone, std::optional<LocalTime> reference_at,
                                           const std::optional<std::string>& sent_from) {
  std::string out;
  db::cursor([&](db::Cursor& cur) { out = _integration_from_recent_phone(cur, telefone, reference_at, sent_from); });
  return out;
}

std::string _integration_from_recent_phone(db::Cursor& cur, const json& telefone,
                                           std::optional<LocalTime> reference_at,
                                           const std::optional<std::string>& sent_from) {
  const auto phones = _phone_candidates(telefone);
  if (phones.empty()) return "";
  // A send's time is the database's clock: it is read with the database's
  // zone and set against the moment the host's reference time names.
  const double at = epoch_seconds(reference_at.value_or(now_local()));
  auto rows = cur.execute("SELECT integration_name FROM public.wpp_sent_messages "
                          "WHERE telefone = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) "
                          "AND created_at::TIMESTAMPTZ >= to_timestamp($2::float8) - INTERVAL '7 days' "
                          "AND created_at::TIMESTAMPTZ <= to_timestamp($2::float8) + INTERVAL '10 minutes' "
                          "AND ($3::text IS NULL OR phone_number_id = $3::text) "
                          "ORDER BY CASE WHEN created_at::TIMESTAMPTZ <= to_timestamp($2::float8) THEN 0 ELSE 1 END, "
                          "ABS(EXTRACT(EPOCH FROM (created_at::TIMESTAMPTZ - to_timestamp($2::float8)))), id DESC "
                          "LIMIT 3",
                          {json(phones).dump(), at, sent_from})
                  .fetchall();
  if (rows.empty()) return "";
  const std::string name = _safe(rows.front()["integration_name"]);
  if (rows.size() == 1) return name;
  if (name.empty()) return "";
  for (const auto& r : rows)
    if (_safe(r["integration_name"]) != name) return "";
  return name;
}

std::string _integration_from_statuses(const json& value, const std::string& phone_number_id) {
  std::string out;
  db::cursor([&](db::Cursor& cur) { out = _integration_from_statuses(cur, value, phone_number_id); });
  return out;
}

namespace {

// The integration of the latest message with that id sent from the phone
// number id ("" when none was).
std::string sent_from_phone_id(db::Cursor& cur, const std::string& message_id, const std::string& phone_number_id) {
  if (message_id.empty()) return "";
  auto row = cur.execute("SELECT integration_name FROM public.wpp_sent_messages WHERE whatsapp_message_id = $1 "
                         "AND phone_number_id = $2 ORDER BY created_at DESC NULLS LAST, id DESC LIMIT 1",
                         {message_id, phone_number_id})
                 .fetchone();
  return row ? _safe((*row)["integration_name"]) : "";
}

}  // namespace

std::string _integration_from_statuses(db::Cursor& cur, const json& value, const std::string& phone_number_id) {
  const json statuses = value.is_object() && value.contains("statuses") ? value["statuses"] : json();
  if (!statuses.is_array()) return "";
  // A status tells only of the messages sent from the phone number id it
  // came addressed to.
  const std::string receiving = _safe(json(phone_number_id));
  for (const auto& status : statuses) {
    if (!status.is_object()) continue;
    const std::string by_id = sent_from_phone_id(cur, _safe(status.value("id", json())), receiving);
    const std::string by_phone = _integration_from_recent_phone(cur, status.value("recipient_id", json()),
                                                                _message_created_at(status), receiving);
    if (!by_id.empty()) return by_id;
    if (!by_phone.empty()) return by_phone;
  }
  return "";
}

WebhookIntegration _integration_from_phone_id(const std::string& phone_number_id,
                                              const std::vector<std::shared_ptr<Integration>>& integrations) {
  const std::string id = _safe(json(phone_number_id));
  std::shared_ptr<Integration> match;
  int count = 0;
  for (const auto& i : integrations) {
    if (i->whatsapp_phone_number_id == id) {
      match = i;
      ++count;
    }
  }
  if (count == 1) return {match->name, match};
  return {"unknown", nullptr};
}

WebhookIntegration _resolve_webhook_integration(const std::string& phone_number_id, const json& value,
                                                const std::vector<std::shared_ptr<Integration>>& integrations) {
  WebhookIntegration out;
  db::cursor([&](db::Cursor& cur) { out = _resolve_webhook_integration(cur, phone_number_id, value, integrations); });
  return out;
}

WebhookIntegration _resolve_webhook_integration(db::Cursor& cur, const std::string& phone_number_id, const json& value,
                                                const std::vector<std::shared_ptr<Integration>>& integrations) {
  const std::string id = _safe(json(phone_number_id));
  std::vector<std::shared_ptr<Integration>> candidates;
  for (const auto& i : integrations)
    if (i->whatsapp_phone_number_id == id) candidates.push_back(i);
  const json messages = value.is_object() && value.contains("messages") ? value["messages"] : json();
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      // All three clues are read before one is chosen.
      const std::string by_token = _integration_from_flow_token(cur, _message_flow_token(m));
      const std::string by_context = _integration_from_context(cur, _message_context_id(m));
      const std::string by_phone =
          _integration_from_recent_phone(cur, m.value("from", json()), _message_created_at(m), std::nullopt);
      for (const std::string* name : {&by_token, &by_context, &by_phone}) {
        if (!name->empty()) return {*name, _find_integration_by_name(candidates, *name)};
      }
    }
  }
  const std::string by_status = _integration_from_statuses(cur, value, id);
  if (!by_status.empty()) return {by_status, _find_integration_by_name(candidates, by_status)};
  return _integration_from_phone_id(id, candidates);
}

namespace {

// Python-compatible JSON of [phone number id, message id]: ", " between the
// items, every non-ASCII character escaped.
std::string ascii_json_string(const std::string& s) {
  std::string out = "\"";
  const std::u32string cps = [&] {
    std::u32string r;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      r.push_back(cp);
      i += n;
    }
    return r;
  }();
  char buf[16];
  auto u = [&](unsigned v) {
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (char32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp > 0x7E) {
          if (cp > 0xFFFF) {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            u(0xD800 + (v >> 10));
            u(0xDC00 + (v & 0x3FF));
          } else {
            u(static_cast<unsigned>(cp));
          }
        } else {
          out.push_back(static_cast<char>(cp));
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::int64_t _reply_lock_key(const std::string& phone_number_id, const std::string& message_id) {
  const std::string text = "[" + ascii_json_string(phone_number_id) + ", " + ascii_json_string(message_id) + "]";
  return static_cast<std::int64_t>(std::stoull(digest::sha256_hex(text).substr(0, 16), nullptr, 16));
}

namespace {

// One inbound message of an integration: matched and stored under its reply
// lock on the caller's cursor, unless a reply of that message is stored
// already. Skipped messages (no id) give nothing.
std::optional<json> store_inbound_message(db::Cursor& cur, const Integration& integration, const std::string& receiving,
                                          const json& message) {
  const std::string message_id = _safe(message.value("id", json()));
  if (message_id.empty()) return std::nullopt;
  std::string sender;
  try {
    sender = _normalize_phone(json(_safe(message.value("from", json()))));
  } catch (const std::exception&) {
    sender = _only_digits(message.value("from", json()));
  }
  const ReplyText reply = _message_response_text(message);
  const std::string context_id = _message_context_id(message);
  const std::string flow_token = _message_flow_token(message);
  const std::int64_t key = _reply_lock_key(receiving, message_id);
  cur.execute("SELECT pg_advisory_xact_lock($1::bigint)", {key});
  cur.execute("SELECT 1 FROM public.wpp_satisfaction_responses WHERE phone_number_id = $1 "
              "AND whatsapp_message_id = $2 LIMIT 1",
              {receiving, message_id});
  if (cur.fetchone()) return std::nullopt;  // a repeat of a stored reply
  const SurveyMatch match = _match_satisfaction_survey(cur, integration.name, sender, context_id, flow_token);
  _store_satisfaction_response(cur, match, integration.name, message,
                               {receiving, sender, reply.type, reply.text, context_id});
  return json{{"message_id", message_id},
              {"from", sender},
              {"integration_name", integration.name},
              {"match_status", match.status},
              {"survey_id", match.survey ? (*match.survey)["id"] : json()}};
}

// The messages of a change the integration may answer for: its own phone
// number id and a client; none otherwise.
json inbound_messages(const Integration& integration, const std::string& receiving, const json& value) {
  if (integration.client_id <= 0 || integration.whatsapp_phone_number_id != receiving) return json::array();
  const json messages = value.is_object() && value.contains("messages") ? value["messages"] : json();
  return messages.is_array() ? messages : json::array();
}

}  // namespace

json _process_inbound_satisfaction_messages(const Integration& integration, const std::string& phone_number_id,
                                            const json& value) {
  json items = json::array();
  const std::string receiving = _safe(json(phone_number_id));
  for (const auto& message : inbound_messages(integration, receiving, value)) {
    if (!message.is_object()) continue;
    std::optional<json> item;
    db::cursor(true, [&](db::Cursor& cur) { item = store_inbound_message(cur, integration, receiving, message); });
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

json _process_inbound_satisfaction_messages(db::Cursor& cur, const Integration& integration,
                                            const std::string& phone_number_id, const json& value) {
  json items = json::array();
  const std::string receiving = _safe(json(phone_number_id));
  for (const auto& message : inbound_messages(integration, receiving, value)) {
    if (!message.is_object()) continue;
    if (auto item = store_inbound_message(cur, integration, receiving, message)) items.push_back(std::move(*item));
  }
  return items;
}

json process_webhook_payload(const std::string& payload) {
  runtime().ensure_database();
  json out;
  db::cursor(true, [&](db::Cursor& cur) { out = process_webhook_payload(cur, payload); });
  return out;
}

json process_webhook_payload(db::Cursor& cur, const std::string& payload) {
  std::string body = readable_text(payload);
  json doc = parse_or_null(body);
  if (doc.is_discarded()) return {{"status", false}, {"message", "Payload JSON invalido."}};
  if (drop_nul(doc)) body = doc.dump();
  if (!is_notification(doc)) return {{"status", true}, {"stored", false}, {"reason", "entry_missing"}};
  const auto events = events_of(doc);
  std::map<std::string, std::vector<std::shared_ptr<Integration>>> by_phone;
  for (const auto& [id, value] : events)
    if (!by_phone.count(id)) by_phone[id] = load_integrations(cur, id);

  struct Plan {
    std::shared_ptr<Integration> integration;
    json value;
  };
  struct Event {
    std::string name;
    std::vector<Plan> plans;
  };
  std::vector<Event> planned;
  for (const auto& [id, value] : events) {
    Event event;
    const json messages = value.contains("messages") ? value["messages"] : json();
    const bool no_message = !messages.is_array() || messages.empty();
    if (messages.is_array()) {
      for (const auto& m : messages) {
        if (!m.is_object()) continue;
        json single{{"messages", json::array({m})}};
        auto resolved = _resolve_webhook_integration(cur, id, single, by_phone[id]);
        if (resolved.integration) event.plans.push_back({resolved.integration, std::move(single)});
      }
    }
    std::vector<std::string> names;
    for (const auto& p : event.plans)
      if (std::find(names.begin(), names.end(), p.integration->name) == names.end()) names.push_back(p.integration->name);
    event.name = names.empty() ? "unknown" : names.size() == 1 ? names.front() : "multiple";
    if (no_message) {
      auto resolved = _resolve_webhook_integration(cur, id, value, by_phone[id]);
      if (resolved.integration) event.name = resolved.name;
    }
    planned.push_back(std::move(event));
  }

  const std::string notification = events.empty() ? body : stored_notification(doc, body);
  json responses = json::array();
  size_t stored = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& phone_id = events[i].first;
    cur.execute("INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload) "
                "VALUES ($1, $2, $3::jsonb)",
                {phone_id, planned[i].name, notification});
    ++stored;
    for (const auto& plan : planned[i].plans) {
      for (auto& item : _process_inbound_satisfaction_messages(cur, *plan.integration, phone_id, plan.value))
        responses.push_back(std::move(item));
      _log_integration("Webhook processado.", *plan.integration, {{"phone_number_id", phone_id}});
    }
    if (planned[i].plans.empty()) {
      _log("Webhook processado sem resposta de pesquisa a registrar.",
           {{"integration", planned[i].name}, {"phone_number_id", phone_id}});
    }
  }
  if (!stored) return {{"status", true}, {"stored", false}, {"reason", "phone_number_id_missing"}};
  return {{"status", true}, {"stored", true}, {"events", stored}, {"satisfaction_responses", std::move(responses)}};
}

namespace {

bool signature_accepted(SignatureCheck check) {
  return check == SignatureCheck::valid || (check == SignatureCheck::unconfigured && !webhook_signature_required());
}

}  // namespace

WebhookReceipt receive_webhook_notification(const std::string& body, std::optional<std::string_view> header) {
  WebhookReceipt out;
  // A body that is not JSON, or no notification, or one whose changes name no
  // phone number id, has no secret its signature could be checked with and
  // nothing of it would be kept. The notification itself is built only once
  // its signature is accepted.
  const json doc = addressing_view(body);
  if (doc.is_discarded()) {
    out.readable = false;
    return out;
  }
  if (!is_notification(doc)) {
    out.notification = false;
    return out;
  }
  const auto ids = webhook_phone_number_ids(doc);
  if (ids.empty()) {
    out.addressed = false;
    return out;
  }
  // Until the runtime's tables are known to be ready (the first notification
  // after a start) they are made ready after the check, outside its
  // transaction, and the notification is stored in a transaction of its own.
  const bool ready = runtime().database_ready();
  db::cursor(true, [&](db::Cursor& cur) {
    out.signature = check_signature_of(cur, ids, body, header);
    if (!ready || !signature_accepted(out.signature)) return;
    process_webhook_payload(cur, body);
    out.stored = true;
  });
  if (!ready && signature_accepted(out.signature)) {
    process_webhook_payload(body);
    out.stored = true;
  }
  return out;
}

}  // namespace quorvel::messaging
