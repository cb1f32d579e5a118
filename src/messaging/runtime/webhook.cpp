#include "messaging/runtime/webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include "db/db.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

json parse_or_null(const std::string& text) {
  try {
    return json::parse(text.empty() ? std::string("{}") : text);
  } catch (const std::exception&) {
    return json::value_t::discarded;
  }
}

// (phone number id, value) of every change addressed to one.
std::vector<std::pair<std::string, json>> events_of(const json& doc) {
  std::vector<std::pair<std::string, json>> out;
  if (!doc.is_object() || !doc.contains("entry") || !doc["entry"].is_array()) return out;
  for (const auto& entry : doc["entry"]) {
    if (!entry.is_object() || !entry.contains("changes") || !entry["changes"].is_array()) continue;
    for (const auto& change : entry["changes"]) {
      if (!change.is_object() || !change.contains("value") || !change["value"].is_object()) continue;
      const json& value = change["value"];
      json meta = value.contains("metadata") ? value["metadata"] : json::object();
      if (meta.is_null() || (meta.is_object() && meta.empty())) meta = json::object();
      if (!meta.is_object()) continue;
      const std::string id = _safe(meta.value("phone_number_id", json()));
      if (id.empty()) continue;
      out.emplace_back(id, value);
    }
  }
  return out;
}

std::string sent_integration(const std::string& whatsapp_message_id) {
  if (whatsapp_message_id.empty()) return "";
  auto row = db::fetch_one(
      "SELECT integration_name FROM public.wpp_sent_messages WHERE whatsapp_message_id = $1 "
      "AND COALESCE(integration_name, '') <> '' ORDER BY created_at DESC, id DESC LIMIT 1",
      {whatsapp_message_id});
  return row ? _safe((*row)["integration_name"]) : "";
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
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

SignatureCheck check_webhook_signature(const std::string& body, std::optional<std::string_view> header) {
  const auto ids = webhook_phone_number_ids(parse_or_null(body));
  if (ids.empty() || !db::table_exists("wpp_integrations")) return SignatureCheck::unconfigured;
  auto rows = db::fetch_all(
      "SELECT whatsapp_app_secret FROM public.wpp_integrations WHERE whatsapp_phone_number_id = "
      "ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))) AND COALESCE(whatsapp_app_secret, '') <> ''",
      {json(ids).dump()});
  if (rows.empty()) return SignatureCheck::unconfigured;
  const std::string given(header.value_or(""));
  bool ok = false;
  for (const auto& r : rows) {
    const std::string expected = webhook_signature(open_credential(_safe(r["whatsapp_app_secret"])), body);
    if (given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0) ok = true;
  }
  return ok ? SignatureCheck::valid : SignatureCheck::wrong;
}

std::string _resolve_webhook_integration(const std::string& phone_number_id, const json& value,
                                         const std::vector<std::shared_ptr<Integration>>& integrations) {
  std::vector<std::shared_ptr<Integration>> candidates;
  for (const auto& i : integrations)
    if (i->whatsapp_phone_number_id == phone_number_id) candidates.push_back(i);
  if (value.contains("messages") && value["messages"].is_array()) {
    for (const auto& m : value["messages"]) {
      if (!m.is_object() || !m.contains("context") || !m["context"].is_object()) continue;
      const std::string name = sent_integration(_safe(m["context"].value("id", json())));
      if (!name.empty()) return name;
    }
  }
  if (value.contains("statuses") && value["statuses"].is_array()) {
    for (const auto& s : value["statuses"]) {
      if (!s.is_object()) continue;
      const std::string name = sent_integration(_safe(s.value("id", json())));
      if (!name.empty()) return name;
    }
  }
  return candidates.size() == 1 ? candidates.front()->name : "unknown";
}

json process_webhook_payload(const std::string& payload) {
  runtime().ensure_database();
  const json doc = parse_or_null(payload);
  if (doc.is_discarded()) return {{"status", false}, {"message", "Payload JSON invalido."}};
  if (!doc.is_object() || !doc.contains("entry") || !doc["entry"].is_array() || doc["entry"].empty())
    return {{"status", true}, {"stored", false}, {"reason", "entry_missing"}};
  const auto events = events_of(doc);
  std::map<std::string, std::vector<std::shared_ptr<Integration>>> by_phone;
  for (const auto& [id, value] : events)
    if (!by_phone.count(id)) by_phone[id] = load_integrations(id);
  std::vector<std::string> names;
  for (const auto& [id, value] : events) {
    // One name per change: the integration of its messages, "multiple" when
    // they belong to several.
    std::vector<std::string> found;
    if (value.contains("messages") && value["messages"].is_array()) {
      for (const auto& m : value["messages"]) {
        if (!m.is_object()) continue;
        const std::string n = _resolve_webhook_integration(id, json{{"messages", json::array({m})}}, by_phone[id]);
        if (n != "unknown" && std::find(found.begin(), found.end(), n) == found.end()) found.push_back(n);
      }
    }
    std::string name = found.empty() ? "unknown" : (found.size() == 1 ? found.front() : "multiple");
    const bool no_message = !value.contains("messages") || !value["messages"].is_array() || value["messages"].empty();
    if (no_message) name = _resolve_webhook_integration(id, value, by_phone[id]);
    names.push_back(name);
  }
  size_t stored = 0;
  const std::string body = doc.dump();
  for (size_t i = 0; i < events.size(); ++i) {
    db::execute("INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload) "
                "VALUES ($1, $2, $3::jsonb)",
                {events[i].first, names[i], body});
    ++stored;
    _log("Webhook processado sem resposta de pesquisa a registrar.",
         {{"integration", names[i]}, {"phone_number_id", events[i].first}});
  }
  if (!stored) return {{"status", true}, {"stored", false}, {"reason", "phone_number_id_missing"}};
  return {{"status", true}, {"stored", true}, {"events", stored}, {"satisfaction_responses", json::array()}};
}

}  // namespace quorvel::messaging
