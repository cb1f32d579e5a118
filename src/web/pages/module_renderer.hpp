// The HTML fragment of a panel module, placed inside the panel page.
//
// render_html_module checks that the user may open the module, hands the
// Power BI pages, the home page and the About page to their builders, and
// otherwise fills the module's page template (templates/modules/<key>.html):
// placeholders, dates, periods, script constants, asset paths, the PBF page's
// own data, the administration pages' form fillers, and the menu icon in the
// page title. Errors of the builders reach the caller (the shell's
// internal-error page); refusals and missing templates are notice fragments.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using Context = nlohmann::ordered_json;

// The fragment for a page key and the request context.
std::string render_html_module(const std::string& module, const Context& context);

// The form filler of an administration page (users, personalizar,
// log_users, connections, quorvel_cargas, whatsapp_api, clientes), installed
// by the administration pages at start-up; a page without one keeps its
// filled template.
using FormFiller = std::function<std::string(const std::string& rendered, const Context& context)>;
void set_form_filler(const std::string& key, FormFiller filler);

// The scripts that close every panel page: partials/panel_tail.html of the
// templates folder, read once per process ("" when missing).
std::string panel_tail_scripts();

// The language-model key saved for the request's client (its base_suffix),
// or "" when it has none, the base is empty or the key cannot be read.
// Never throws; the renderer only tells the page that a key exists.
std::string _groq_key(const Context& context);

// Letters and digits (any script), "_" and "-" of a key, in order.
std::string normalise_key(const std::string& module);

// A template file as UTF-8 text (invalid sequences replaced by U+FFFD).
// Throws std::system_error when the file cannot be read.
std::string _read(const std::string& path);

}  // namespace quorvel::web
