// Server-side filling of the personalisation page: the status alert of the
// last save, the client's name and current images, the saved titles and
// message, and a preview (or the empty state) of each image.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The client's saved branding ({} without one or on any failure).
nlohmann::ordered_json _personalizacao_row(const nlohmann::ordered_json& context);
// The preview of one image field (`logo_in`, `logo_out` or `favicon`).
std::string _set_logo_preview(const std::string& page, const std::string& field, const nlohmann::ordered_json& filename);
std::string _hydrate_personalizar_template(const std::string& rendered, const nlohmann::ordered_json& context);

}  // namespace quorvel::web
