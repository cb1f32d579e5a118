// The Cloud API webhook: the signature check of a notification and its
// storing in public.wpp_webhook_events, one row per change addressed to a
// phone number id, named after the integration it belongs to.
//
// X-Hub-Signature-256 is "sha256=" + the hex HMAC-SHA256 of the raw body
// with the app secret of the integration of the notification's phone number
// id (the sealed column whatsapp_app_secret).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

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

// The integration a change belongs to: a message quoting one of our messages,
// a delivery status of one of our messages, else the only integration with
// that phone number id; "unknown" when none.
std::string _resolve_webhook_integration(const std::string& phone_number_id, const nlohmann::ordered_json& value,
                                         const std::vector<std::shared_ptr<Integration>>& integrations);

// Stores the notification's changes. Not JSON: {"status": false, "message":
// "Payload JSON invalido."}; nothing to store: "stored" false with "reason"
// "entry_missing" or "phone_number_id_missing"; else "stored" true, "events".
nlohmann::ordered_json process_webhook_payload(const std::string& payload);

}  // namespace quorvel::messaging
