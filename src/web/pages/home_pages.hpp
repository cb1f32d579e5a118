// The home page of the panel: the global administrator's operations centre
// and the client's executive centre, with their building blocks (KPI tile,
// module card, load status badge).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using Context = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// Level 1: the administrator home; everyone else: the client home.
std::string _render_v2_home(const Context& context);
std::string _render_v2_admin_home(const Context& context);
std::string _render_v2_client_home(const Context& context);

std::string _v2_kpi(const std::string& label, const Json& value, const std::string& detail, const std::string& icon,
                    const std::string& tone = "");
std::string _v2_module_card(const Json& module);
std::string _v2_load_status_badge(const Json& status);

// The sources of the client home's figures. The executive centre and the
// funding modules install theirs at start-up; until then the page shows
// their empty forms.
struct HomeSources {
  // (context, year, include_production, include_coverage) ->
  // {"year", "production", "coverage", "pipeline"}
  std::function<Json(const Context&, int, bool, bool)> executive;
  // context -> {"snapshot": {"period", "updated_at", ...}, "projection":
  // {"rows", "paid_total", ...}, "carga": {"parcial", "relatorios_pendentes",
  // "aviso", "resumo"}}: the funding figures of the context's client
  // and quadrimestre read as the funding page reads them, so the home follows
  // every load and truncation as that page does
  std::function<Json(const Context&)> finance;
};
void set_home_sources(HomeSources sources);

// Installation-wide counts of the administrator home (0 for a table that is
// missing or a count that fails).
Json _home_admin_counts();
// White space collapsed; cut to `limit` characters with "..." when longer.
std::string _short_text(const Json& value, int limit);
// The session's visible menus (menus_visiveis) or all the client's module
// menus (menus) grouped by their module key, keys in the order of their first
// menu; a menu without a key is skipped.
Json _home_visible_menus_by_config(const Context& context);
Json _home_all_menus_by_config(const Context& context);
// The 13 module cards of the client home, in HOME_CLIENT_MODULES order: the
// table entry with the card's metrics, its link and whether this user can
// open it. Without a funding projection the home sources build one.
Json _home_client_modules(const Context& context, const std::optional<Json>& finance_projection = std::nullopt);
// "R$ 1.234,50"; a value that is not a number counts as 0.
std::string finance_money(const Json& value);

}  // namespace quorvel::web
