// The Cloud API webhook: the signature check of a notification and its
// storing in public.wpp_webhook_events, one row per change addressed to a
// phone number id, named after the integration it belongs to.
//
// X-Hub-Signature-256 is "sha256=" + the hex HMAC-SHA256 of the raw body
// with the app secret of the integration of the notification's phone number
// id (the sealed column whatsapp_app_secret).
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

namespace quorvel::messaging {

inline constexpr std::size_t WEBHOOK_MAX_BODY_BYTES = 1u << 20;
inline constexpr const char* WEBHOOK_REQUIRE_SIGNATURE_ENV = "QUORVEL_WHATSAPP_WEBHOOK_REQUIRE_SIGNATURE";

enum class SignatureCheck { valid, wrong, unconfigured };

// False only when QUORVEL_WHATSAPP_WEBHOOK_REQUIRE_SIGNATURE is "0" (labs).
bool webhook_signature_required();
// The phone number ids the notification's changes are addressed to.
std::vector<std::string> webhook_phone_number_ids(const nlohmann::ordered_json& notification);
// Checks the header against the app secrets of those phone number ids;
// unconfigured when none of them has a secret.
SignatureCheck check_webhook_signature(const std::string& body, std::optional<std::string_view> header);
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
WebhookIntegration _resolve_webhook_integration(const std::string& phone_number_id, const nlohmann::ordered_json& value,
                                                const std::vector<std::shared_ptr<Integration>>& integrations);
std::string _integration_from_flow_token(const std::string& flow_token);
std::string _integration_from_context(const std::string& context_message_id);
// The one integration that sent to the number among the 3 sends nearest to
// the reference time (7 days before up to 10 minutes after, earlier first).
std::string _integration_from_recent_phone(const nlohmann::ordered_json& telefone,
                                           std::optional<LocalTime> reference_at = std::nullopt);
std::string _integration_from_statuses(const nlohmann::ordered_json& value);
WebhookIntegration _integration_from_phone_id(const std::string& phone_number_id,
                                              const std::vector<std::shared_ptr<Integration>>& integrations);
std::shared_ptr<Integration> _find_integration_by_name(const std::vector<std::shared_ptr<Integration>>& integrations,
                                                       const std::string& integration_name);

// Advisory lock key of one reply: the first 8 bytes of SHA-256 of
// ["<phone number id>", "<message id>"].
std::int64_t _reply_lock_key(const std::string& phone_number_id, const std::string& message_id);
// Matches and stores the replies of one integration's messages, each in its
// own transaction under the reply lock; a message already stored is skipped.
nlohmann::ordered_json _process_inbound_satisfaction_messages(const Integration& integration,
                                                              const std::string& phone_number_id,
                                                              const nlohmann::ordered_json& value);

// Stores the notification's changes. Not JSON: {"status": false, "message":
// "Payload JSON invalido."}; nothing to store: "stored" false with "reason"
// "entry_missing" or "phone_number_id_missing"; else "stored" true, "events", "satisfaction_responses".
nlohmann::ordered_json process_webhook_payload(const std::string& payload);

}  // namespace quorvel::messaging
