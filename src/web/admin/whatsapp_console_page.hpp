// The WhatsApp console page (page key "whatsapp_api"): the empty alert
// placeholders and the leftover hidden input removed, the filter fields
// (period, client, price per message) from the query string or their
// defaults, and the caller's anti-forgery token in the token field.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The page filler registered for "whatsapp_api".
std::string _hydrate_whatsapp_api_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
