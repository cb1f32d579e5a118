// The HTML fragment of a panel module, placed inside the panel page.
//
// The module pages themselves are not part of this release yet: every key
// gets the panel's notice of a module without a page, except the home page
// (a welcome block from the client's branding texts) and the About page
// (`sobre`), which is filled from the release's document library when its
// template modules/sobre.html exists.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The fragment for a page key and the request context.
std::string render_html_module(const std::string& module, const nlohmann::ordered_json& context);

// The scripts that close every panel page: partials/panel_tail.html of the
// templates folder, read once per process ("" when missing).
std::string panel_tail_scripts();

// Letters and digits (any script), "_" and "-" of a key, in order.
std::string normalise_key(const std::string& module);

}  // namespace quorvel::web
