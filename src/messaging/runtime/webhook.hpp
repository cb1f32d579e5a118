// The Cloud API webhook: the signature check of a notification and its
// storing in public.wpp_webhook_events, one row per change addressed to a
// phone number id, named after the integration it belongs to.
//
// X-Hub-Signature-256 is "sha256=" + the hex HMAC-SHA256 of the raw body
// with the app secret (the sealed column whatsapp_app_secret) of the
// integrations configured with a change's phone number id. A notification is
// taken only when the signature is good for every phone number id it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::db {
class Cursor;
}

namespace quorvel::messaging {

inline constexpr std::size_t WEBHOOK_MAX_BODY_BYTES = 1u << 20;
inline constexpr const char* WEBHOOK_REQUIRE_SIGNATURE_ENV = "QUORVEL_WHATSAPP_WEBHOOK_REQUIRE_SIGNATURE";

enum class SignatureCheck { valid, wrong, unconfigured };

// False only when QUORVEL_WHATSAPP_WEBHOOK_REQUIRE_SIGNATURE is "0" (labs).
bool webhook_signature_required();
// The phone number ids the notification's changes are addressed to.
std::vector<std::string> webhook_phone_number_ids(const nlohmann::ordered_json& notification);
// Checks the header against the app secrets of each of those phone number
// ids: wrong when one of them has secrets and the header is none of their
// signatures; else unconfigured when one of them has no secret (or there is
// no phone number id); else valid.
SignatureCheck check_webhook_signature(const std::string& body, std::optional<std::string_view> header);
SignatureCheck check_webhook_signature(db::Cursor& cur, const std::string& body,
                                       std::optional<std::string_view> header);
// "sha256=" + hex HMAC-SHA256 of the body.
std::string webhook_signature(const std::string& secret, const std::string& body);

struct WebhookIntegration {
  std::string name;                          // "unknown" when nothing decided
  std::shared_ptr<Integration> integration;  // only when one of the candidates bears the name
};

// The integration an event belongs to, by the first clue that names one: the
// survey of the message's flow token, the message it quotes, the messages
// recently sent to the sender, the delivery statuses, and last the only
// integration configured with the receiving phone number id.
//
// The readers below come in two forms: on the caller's cursor (its
// transaction), and on their own (a read-only block of their own).
WebhookIntegration _resolve_webhook_integration(const std::string& phone_number_id, const nlohmann::ordered_json& value,
                                                const std::vector<std::shared_ptr<Integration>>& integrations);
WebhookIntegration _resolve_webhook_integration(db::Cursor& cur, const std::string& phone_number_id,
                                                const nlohmann::ordered_json& value,
                                                const std::vector<std::shared_ptr<Integration>>& integrations);
std::string _integration_from_flow_token(const std::string& flow_token);
std::string _integration_from_flow_token(db::Cursor& cur, const std::string& flow_token);
std::string _integration_from_context(const std::string& context_message_id);
std::string _integration_from_context(db::Cursor& cur, const std::string& context_message_id);
// The one integration that sent to the number among the 3 sends nearest to
// the reference time (7 days before up to 10 minutes after, earlier first);
// with `sent_from`, only the sends from that phone number id count.
std::string _integration_from_recent_phone(const nlohmann::ordered_json& telefone,
                                           std::optional<LocalTime> reference_at = std::nullopt,
                                           const std::optional<std::string>& sent_from = std::nullopt);
std::string _integration_from_recent_phone(db::Cursor& cur, const nlohmann::ordered_json& telefone,
                                           std::optional<LocalTime> reference_at,
                                           const std::optional<std::string>& sent_from);
// The integration named by the change's delivery statuses: the message a
// status names, or the sends to its recipient, counting only the messages
// sent from the receiving phone number id.
std::string _integration_from_statuses(const nlohmann::ordered_json& value, const std::string& phone_number_id);
std::string _integration_from_statuses(db::Cursor& cur, const nlohmann::ordered_json& value,
                                       const std::string& phone_number_id);
WebhookIntegration _integration_from_phone_id(const std::string& phone_number_id,
                                              const std::vector<std::shared_ptr<Integration>>& integrations);
std::shared_ptr<Integration> _find_integration_by_name(const std::vector<std::shared_ptr<Integration>>& integrations,
                                                       const std::string& integration_name);

// Advisory lock key of one reply: the first 8 bytes of SHA-256 of
// ["<phone number id>", "<message id>"].
std::int64_t _reply_lock_key(const std::string& phone_number_id, const std::string& message_id);
// Matches and stores the replies of one integration's messages under the
// reply lock, each in its own transaction (or all on the caller's cursor);
// a message already stored is skipped.
nlohmann::ordered_json _process_inbound_satisfaction_messages(const Integration& integration,
                                                              const std::string& phone_number_id,
                                                              const nlohmann::ordered_json& value);
nlohmann::ordered_json _process_inbound_satisfaction_messages(db::Cursor& cur, const Integration& integration,
                                                              const std::string& phone_number_id,
                                                              const nlohmann::ordered_json& value);

// Stores the notification's changes: one row per change addressed to a phone
// number id, each holding the notification without its changes addressed to
// none (nothing of those is stored or read). A character cut in the middle
// (half of a surrogate pair, a broken UTF-8 sequence) is read and stored as
// U+FFFD. Not JSON: {"status": false, "message":
// "Payload JSON invalido."}; nothing to store: "stored" false with "reason"
// "entry_missing" or "phone_number_id_missing"; else "stored" true, "events", "satisfaction_responses".
// Everything is read and stored in one transaction: a failure leaves nothing
// of the notification behind.
nlohmann::ordered_json process_webhook_payload(const std::string& payload);
// The same on the caller's cursor; the runtime's tables must be ready
// (WhatsAppRuntime::ensure_database) and the caller commits.
nlohmann::ordered_json process_webhook_payload(db::Cursor& cur, const std::string& payload);

// A notification as the webhook route receives it: the signature checked,
// then the notification read and stored, in one transaction.
// A body that is not JSON (or nests deeper than the parser admits), that is
// no notification, or whose changes name no phone number id is neither
// checked nor stored.
struct WebhookReceipt {
  bool readable = true;      // false when the body is not JSON
  bool notification = true;  // false when it is JSON but no notification (no list of entries)
  bool addressed = true;     // false when no change of it is addressed to a phone number id
  SignatureCheck signature = SignatureCheck::unconfigured;
  bool stored = false;  // false when the signature refused it
};
WebhookReceipt receive_webhook_notification(const std::string& body, std::optional<std::string_view> header);

}  // namespace quorvel::messaging
