/*
 * Puts a page's menu icon in front of the text of its first h1. The module name is reduced to a
 * page key, the key is looked up in the two menu icon tables, and the heading is rebuilt by
 * cutting the page around one regex match; without an icon or a heading the page comes back as it
 * was.
 */
#include "web/pages/title_icons.hpp"

#include <regex>

#include "auth/menus.hpp"
#include "common/text.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

std::string _title_icon_class(std::string_view module) {
  const std::string key = common::page_key(module);
  if (key.empty() || REPORT_MODULES_WITHOUT_TITLE_CARD.count(key)) return "";
  if (auto it = auth::QUORVEL_MENU_ICON_BY_CONFIG.find(key); it != auth::QUORVEL_MENU_ICON_BY_CONFIG.end()) {
    return it->second;
  }
  if (auto it = auth::ADMIN_MENU_ICON_BY_PAGE.find(key); it != auth::ADMIN_MENU_ICON_BY_PAGE.end()) {
    return it->second;
  }
  return "";
}

std::string _sync_title_icon_with_menu(const std::string& rendered, std::string_view module) {
  const std::string icon = _title_icon_class(module);
  if (icon.empty()) return rendered;
  static const std::regex heading(R"((<h1\b[^>]*>)([\s\S]*?)(</h1>))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(rendered, m, heading)) return rendered;
  // Decorative feather icons (class token ms-0 or ms-2 and a data-feather
  // attribute, in any order), with the white space before them.
  static const std::regex decorative(
      R"(\s*<i\b(?=[^>]*\bclass=["'](?:[^"']*\s)?ms-[02](?:\s[^"']*)?["'])(?=[^>]*\bdata-feather\b)[^>]*>\s*</i>)",
      std::regex::icase);
  // Only the inner part of the heading is searched, so feather icons elsewhere on the page stay.
  std::string content = std::regex_replace(m.str(2), decorative, "");
  // The strip leaves the icon's own line break and indent as the whole gap before the text.
  content = common::strip(content);
  std::string out = rendered.substr(0, static_cast<std::size_t>(m.position(0)));
  out += m.str(1);
  out += "<i class=\"" + html_escape(icon) + " ms-0\" aria-hidden=\"true\"></i>\n      ";
  out += content;
  out += m.str(3);
  out += rendered.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
  return out;
}

std::string _frame_v2_module(const std::string& rendered, std::string_view, const nlohmann::ordered_json&) {
  return rendered;
}

}  // namespace quorvel::web
