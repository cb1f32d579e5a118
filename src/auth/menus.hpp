// The menus of a client and the page grants of a user: the fixed module
// menus, the client's Power BI report pages, the menu icons, the page-access
// map and the menus a logged-in user may see.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session_context.hpp"
#include "db/db.hpp"

namespace quorvel::auth {

extern const Record MENU_EXTRAS_COMMON;   // array of one menu entry
extern const Record MENU_EXTRAS_TALVANE;  // array of eleven menu entries
extern const std::map<std::string, std::string, std::less<>> QUORVEL_MENU_ICON_BY_CONFIG;
extern const std::map<std::string, std::string, std::less<>> ADMIN_MENU_ICON_BY_PAGE;
extern const std::map<std::string, std::vector<std::string>, std::less<>> PAGE_ACCESS_ALIASES;
inline constexpr const char* POWERBI_MENU_ICON = "fa fa-chart-area fa-fw";
inline constexpr const char* DEFAULT_MENU_ICON = "fa fa-file-alt fa-fw";

// Fixed module menus (by the client's `info` marker) then the client's active
// Power BI report rows ordered by page.
Record load_menus(std::string_view base_suffix, const nlohmann::ordered_json& info);
bool is_powerbi_menu(const Record& menu);
std::string quorvel_menu_icon(const Record& menu);
// Page key -> grant. The global administrator gets {"*": true}.
Record load_user_access(const Context& context);
bool page_access_granted(const Record& access, std::string_view key);
// The menus of the context that the user may see, each with `page_for_id`,
// `icon` and `is_powerbi_report`.
Record visible_quorvel_menus(const Context& context);

// The same reads on the caller's cursor, for the request context, which reads
// everything in one transaction and probes the tables itself: `table_exists`
// is the caller's answer for the table read.

// The page grants table.
inline constexpr const char* PAGE_ACCESS_TABLE = "public.cd_usuario_page_access";
// The client's Power BI report table, schema-qualified.
std::string powerbi_table(std::string_view base_suffix);
Record load_menus_on(db::Cursor& cur, std::string_view base_suffix, const nlohmann::ordered_json& info,
                     bool table_exists);
Record load_user_access_on(db::Cursor& cur, const Context& context, bool table_exists);

}  // namespace quorvel::auth
