// Menu icons in the page titles.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/pages/title_icons.hpp"

namespace web = quorvel::web;

namespace {

TEST(TitleIcons, IconOfEachKey) {
  // A hyphen or a blank in a key counts as an underscore, so both spellings of pbf_saude find its
  // icon. Letter case does matter. The report and powerbi keys have no icon, and get an empty
  // class as an unknown key does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"financiamento_aps", "fa fa-sack-dollar fa-fw"},
      {"quorvel_cargas", "fa fa-gauge-high fa-fw"},
      {"home", "fa fa-th-large fa-fw"},
      {"whatsapp_api", "fa-brands fa-whatsapp"},
      {"report", ""},
      {"powerbi_embed", ""},
      {"powerbi_embed2", ""},
      {"powerbi_catalog", ""},
      {"", ""},
      {"pbf-saude", "fa fa-hands-helping fa-fw"},
      {"pbf saude", "fa fa-hands-helping fa-fw"},
      {"Financiamento_APS", ""},
  };
  for (const auto& [key, icon] : cases) EXPECT_EQ(web::_title_icon_class(key), icon) << key;
}

TEST(TitleIcons, FirstHeadingGetsTheIcon) {
  // The heading holds an old data-feather icon with the ms-2 margin, which must be replaced, not
  // kept beside the new one. The capital H1 tag keeps its case, and the second heading stays
  // untouched.
  const std::string page =
      "<div><H1 class=\"t\">\n  <i class=\"ms-2 x\" data-feather=\"box\"></i> Financiamento\n</H1><h1>outro</h1></div>";
  EXPECT_EQ(web::_sync_title_icon_with_menu(page, "financiamento_aps"),
            "<div><H1 class=\"t\"><i class=\"fa fa-sack-dollar fa-fw ms-0\" aria-hidden=\"true\"></i>\n      "
            "Financiamento</H1><h1>outro</h1></div>");
  // With no icon for the key, or no h1 in the page, the text comes back unchanged.
  EXPECT_EQ(web::_sync_title_icon_with_menu("<h1>x</h1>", "report"), "<h1>x</h1>");
  EXPECT_EQ(web::_sync_title_icon_with_menu("<h2>x</h2>", "home"), "<h2>x</h2>");
  // Icons without data-feather or with another margin stay.
  EXPECT_EQ(web::_sync_title_icon_with_menu("<h1><i class=\"ms-1\" data-feather=\"a\"></i>T</h1>", "home"),
            "<h1><i class=\"fa fa-th-large fa-fw ms-0\" aria-hidden=\"true\"></i>\n      "
            "<i class=\"ms-1\" data-feather=\"a\"></i>T</h1>");
  nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
  // With an empty context the module's text passes through as it is, down to the blanks at both
  // ends.
  EXPECT_EQ(web::_frame_v2_module(" <p>x</p> ", "home", ctx), " <p>x</p> ");
}

}  // namespace
