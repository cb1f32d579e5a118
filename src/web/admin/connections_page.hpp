// The connections page (page key "connections"): the client's saved PEC
// connection and messaging settings written into the form, the saved secrets
// only marked as saved, and the five status cards painted on or off.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The form record of the session's client; every read swallows its own
// errors, so a missing table or row only leaves fields absent.
nlohmann::ordered_json _connections_context(const nlohmann::ordered_json& context);

// The page filler registered for "connections".
std::string _hydrate_connections_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
