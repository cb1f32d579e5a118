// The menu icon in the main heading of a module page.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// The Power BI report pages: no title icon.
inline const std::set<std::string, std::less<>> REPORT_MODULES_WITHOUT_TITLE_CARD = {"report", "powerbi_embed",
                                                                                     "powerbi_embed2"};

// The icon classes of the page's menu entry (client modules first, then the
// administration pages), or "" for a page without one. Never fails.
std::string _title_icon_class(std::string_view module);

// The first <h1> of the page gets the menu icon in front of its text (its
// decorative ms-0/ms-2 feather icons dropped); unchanged without an icon or
// a heading.
std::string _sync_title_icon_with_menu(const std::string& rendered, std::string_view module);

// Module fragments get no further frame: `rendered` unchanged.
std::string _frame_v2_module(const std::string& rendered, std::string_view module,
                             const nlohmann::ordered_json& context);

}  // namespace quorvel::web
