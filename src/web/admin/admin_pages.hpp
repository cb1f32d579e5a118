// Server-side filling of the users and clients pages: the status alert of
// the last save, the create-user form's profile and client fields for the
// caller's level, the page script's RAAS right and initial list filters.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The `option` elements of the profiles the caller may assign.
std::string _users_profile_options(const nlohmann::ordered_json& context);
std::string _hydrate_users_template(const std::string& rendered, const nlohmann::ordered_json& context);
std::string _hydrate_clientes_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
