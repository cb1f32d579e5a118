/*
 * Answers the special-teams panel request as JSON. Access is settled first, and the base that
 * check returns, not the one requested, is what the panel is built from.
 */
#include "entry/special_teams_routes.hpp"

#include "auth/team_restriction.hpp"
#include "indicators/special_teams/panel.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::entry {

using json = nlohmann::ordered_json;

http::Response equipes_especiais_painel(http::Request& request) {
  const json context = routing::_api_context(request);
  const json form = routing::_request_values(request);
  const json base_pedida = form.is_object() && form.contains("base") ? form["base"] : json(nullptr);
  // The base must be one the session may act on, and the user must hold the page.
  const std::string base = routing::detail::_require_commercial_page_access(context, base_pedida, "Orvalis 360");
  if (base.empty()) return routing::_json({{"error", "Dados invalidos"}}, 400);
  const json quad = form.is_object() && form.contains("quad") ? form["quad"] : json(nullptr);
  std::string forcar;
  if (form.is_object() && form.contains("forcar") && form["forcar"].is_string()) {
    // Trims the ends, so " sim " gives a = 1, last = 3 and a length of 3, "sim". Blank text
    // becomes empty, since substr from npos would throw. The match is case-sensitive, and a JSON
    // number 1 or true is not a string, so neither forces.
    forcar = form["forcar"].get<std::string>();
    const auto a = forcar.find_first_not_of(" \t\r\n");
    forcar = a == std::string::npos ? "" : forcar.substr(a, forcar.find_last_not_of(" \t\r\n") - a + 1);
  }
  const bool forcar_sim = forcar == "1" || forcar == "sim" || forcar == "true";
  const json painel = indicators::painel(base, quad, auth::allowed_team_ines(context), forcar_sim);
  json out = {{"status", true}};
  // Copied after status, so a "status" key in the panel would replace the true.
  for (const auto& [k, v] : painel.items()) out[k] = v;
  return routing::_json(out);
}

}  // namespace quorvel::entry
