// The panel's menus (the administrator's and the municipal manager's), the
// links of its entries and the title a panel page shows.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::web {

struct MenuItem {
  std::string page;
  std::string label;
  std::string icon;
};
const std::vector<MenuItem>& ADMIN_MENU();
const std::vector<MenuItem>& MANAGER_MENU();
// The entries of MANAGER_MENU the context may open (none below level 3).
std::vector<MenuItem> _manager_menu(const nlohmann::ordered_json& ctx);
// The title of a panel page: the internal menus' labels, the context's
// visible menus, the page table, else the key in title case.
std::string _page_display_title(const nlohmann::ordered_json& ctx, const std::string& current_page,
                                const std::string& config);

// "/home?page=<page>[&config=<config>]".
std::string menu_href(const std::string& page, const std::string& config = {});
// A menu as the panel template lists it ({page, label, icon, href, active}).
nlohmann::ordered_json menu_items(const std::vector<MenuItem>& items, const std::string& current_page);

}  // namespace quorvel::web
