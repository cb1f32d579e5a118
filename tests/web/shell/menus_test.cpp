// Page titles and the panel's menus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/shell/menus.hpp"

namespace main_ = quorvel::web;
using json = nlohmann::ordered_json;

namespace {

// Runs a table of user records, page ids and module names through _page_display_title, then asks
// the menu functions about the same kinds of user. Titles are compared in full, menus by their
// page ids in order, so moving an entry fails as surely as dropping one.
TEST(WebTitles, PageTitlesAndMenus) {
  json admin = {{"nivel_de_acesso", 1}};
  // The second menu entry has an empty page name; sem_nome finds it through page_for_id and gets
  // the title "Relatório" instead of a blank one.
  json user = {{"nivel_de_acesso", "2"},
               {"menus_visiveis", {{{"page", "Painel Especial"}, {"config", "orvalis_360"}, {"page_for_id", "painel especial"}},
                                   {{"page", ""}, {"config", ""}, {"page_for_id", "Sem Nome"}}}}};
  json municipal = {{"nivel_de_acesso", 3}, {"responsavel", "admin"}};
  json manager = {{"nivel_de_acesso", 3}, {"responsavel", "gestor"}};
  struct Case {
    json ctx;
    // A title built from the id has a capital at each word's start and after a digit, and small
    // letters elsewhere: ØVRE gives "Øvre" and 2α gives "2Α". Fixed names win over this rule,
    // which would turn financiamento_aps into "Financiamento Aps".
    std::string page, config, title;
  } cases[] = {
      {admin, "home", "", "Centro operacional"},
      {user, "home", "", "Centro executivo"},
      {json::object(), "home", "", "Centro executivo"},
      {admin, "Home", "", "Home"},
      {admin, "powerbi_catalog", "", "PowerBI Embeded"},
      {admin, "quorvel_cargas", "", "Quorvel de Cargas"},
      {user, "quorvel_cargas", "", "Operação de cargas"},
      {admin, "sobre", "", "Sobre o eSUS Quorvel"},
      {user, "painel_especial", "", "Painel Especial"},
      {user, "PAINEL_especial", "orvalis_360", "Painel Especial"},
      {user, "painel_especial", "outro", "Painel Especial"},
      {user, "sem_nome", "", "Relatório"},
      {user, "c1_mais_acesso", "", "C1 Mais Acesso"},
      {user, "b2b", "", "B2B"},
      // Letters outside ASCII follow the same rule as the others.
      {user, "\u00e6rlig_\u00d8VRE", "", "\u00c6rlig \u00d8vre"},
      {user, "\u03bb\u03bf\u03b3\u03bf\u03c2_2\u03b1", "", "\u039b\u03bf\u03b3\u03bf\u03c2 2\u0391"},
      {municipal, "assistente_soap", "", "Assistente SOAP"},
      {user, "x", "tarnel_360", "Tarnel 360"},
      // A module opened without its menu keeps the module's own name.
      {user, "Financiamento_APS", "financiamento_aps", "Financiamento APS"},
      {user, "financiamento_aps", "", "Financiamento APS"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(main_::_page_display_title(k.ctx, k.page, k.config), k.title) << k.page << "/" << k.config;
  }
  // Keeps only the page ids, so changes to labels or icons do not touch the menu comparisons.
  auto pages = [](const std::vector<main_::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.page);
    return out;
  };
  EXPECT_EQ(pages(main_::_manager_menu(municipal)),
            (std::vector<std::string>{"users", "assistente_soap", "log_users", "personalizar"}));
  EXPECT_EQ(pages(main_::_manager_menu(manager)), (std::vector<std::string>{"users", "log_users"}));
  // A level 1 user gets nothing from this function; the administrator's entries are in
  // ADMIN_MENU().
  EXPECT_TRUE(main_::_manager_menu(admin).empty());
  EXPECT_EQ(main_::ADMIN_MENU().size(), 7u);
  EXPECT_EQ(main_::ADMIN_MENU()[2].icon, "fa-brands fa-whatsapp");
}

}  // namespace
