// The access decision for pages and modules and the access incidents.
#include "auth/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/menus.hpp"
#include "common/text.hpp"

namespace auth = quorvel::auth;
namespace common = quorvel::common;
using nlohmann::ordered_json;

namespace {

ordered_json menu(const std::string& page, const std::string& config, const std::string& report_id = "",
                  ordered_json dataset_id = "") {
  // Each inner pair starts with a string, so the braces build an object and not a list of lists.
  return {{"report_id", report_id}, {"dataset_id", dataset_id}, {"name", ""}, {"page", page}, {"config", config}};
}

// A request context as the profile builder leaves it, for the access rules.
ordered_json context(int level, const std::string& responsavel = "gestor") {
  ordered_json visible = ordered_json::array();
  ordered_json powerbi = ordered_json::array();
  // Adds the two derived fields, then files the entry: a Power BI report goes into both lists,
  // other entries into the visible list alone. The entry is taken by value, so the additions stay
  // in this copy.
  auto add = [&](ordered_json entry) {
    entry["page_for_id"] = common::page_key(entry["page"]);
    entry["is_powerbi_report"] = auth::is_powerbi_menu(entry);
    if (entry["is_powerbi_report"] == true) powerbi.push_back(entry);
    visible.push_back(entry);
  };
  add(menu("Orvalis 360", "orvalis_360"));
  add(menu("Relatório Z", "powerbi_embed", "r1"));
  // Visible, but without a BPA_I key in user_access below. The cases that separate a visible entry
  // from a granted one depend on this gap.
  add(menu("BPA-I", "bpai"));
  // The keys of user_access are page keys, not page names: "Relatório Z" becomes Relatorio_Z. The
  // base and client 2 describe a municipality, which the analytics module asks for at level 1.
  return {{"nivel_de_acesso", level},
          {"responsavel", responsavel},
          {"base", "cidadea"},
          {"base_suffix", "_cidadea"},
          {"id_cliente", 2},
          {"user_access", {{"Orvalis_360", true}, {"Relatorio_Z", true}}},
          {"menus_visiveis", visible},
          {"menus_powerbi", powerbi}};
}

TEST(Access, InternalPagesFollowTheLevelTable) {
  // Levels 1, 2, 3, and 3 registered by the global administrator.
  const std::vector<std::pair<std::string, std::vector<bool>>> table = {
      {"home", {true, true, true, true}},
      {"sobre", {true, true, true, true}},
      {"users", {true, false, true, true}},
      {"log_users", {true, false, true, true}},
      {"personalizar", {true, false, false, true}},
      {"clientes", {true, false, false, false}},
      {"quorvel_cargas", {true, false, false, false}},
      {"whatsapp_api", {true, false, false, false}},
      {"connections", {true, false, false, false}},
      {"atualizacoes", {true, false, false, false}},
      {"assistente_soap", {false, false, false, true}},
  };
  // The order must match the columns of the table. The last context differs from the third in
  // responsavel alone, and that opens personalizar and assistente_soap but not clientes.
  const std::vector<ordered_json> who = {context(1), context(2), context(3), context(3, "admin")};
  for (const auto& [page, expected] : table) {
    for (size_t i = 0; i < who.size(); ++i) {
      // Called without a configuration, the three functions must agree, so a page that opens can
      // also render its module.
      EXPECT_EQ(auth::internal_page_allowed(who[i], page), expected[i]) << page << " #" << i;
      EXPECT_EQ(auth::can_access(who[i], page), expected[i]) << page << " #" << i;
      EXPECT_EQ(auth::can_render_module(who[i], page), expected[i]) << page << " #" << i;
    }
  }
  EXPECT_TRUE(auth::internal_page_allowed(context(0), "home"));
  EXPECT_FALSE(auth::internal_page_allowed(context(0), "sobre"));
  // A context without a level still opens home, but an ordinary page is refused because nothing is
  // visible or granted.
  EXPECT_TRUE(auth::internal_page_allowed(ordered_json::object(), "home"));
  EXPECT_FALSE(auth::can_access(ordered_json::object(), "Orvalis 360"));
}

TEST(Access, PageDecisions) {
  struct Case {
    int level;
    const char* page;
    const char* config;
    bool allowed;
  };
  // A configuration that names a module decides what is rendered, so home with pbf_saude is
  // refused although home itself is open. Blanks are treated in two ways: " orvalis_360 " is
  // trimmed when it is resolved to a module for level 1, while " powerbi_embed" fails for level 2
  // because it is compared with the menu entry as it stands.
  const std::vector<Case> cases = {
      {2, "home", "", true},
      {2, "home", "pbf_saude", false},          // would render the pbf_saude module
      {2, "home", "qualquer", true},            // no module configuration
      {1, "users", "pbf_saude", false},
      {1, "Users", "", false},                  // keys keep their case
      {2, "Orvalis 360", "orvalis_360", true},  // visible entry, same configuration
      {2, "Orvalis 360", "", true},
      {2, "orvalis_360", "", true},             // module by its own key: a granted entry of that configuration
      {2, "bpai", "", false},                   // its entry is visible but its page is not granted
      {2, "Relatório Z", "powerbi_embed", true},
      {2, "Relatório Z", "powerbi_embed2", false},
      {2, "Relatório Z", " powerbi_embed", false},  // compared exactly
      {2, "Relatorio_Z", "", true},
      {2, "Outro relatório", "", false},
      {2, "powerbi_catalog", "", true},
      {2, "powerbi_catalog", "x", false},
      {1, "qualquer", "", false},               // names no module
      {1, "qualquer", " orvalis_360 ", true},
      {1, "orvalis_360", "", true},
      {1, "powerbi_embed_xyz", "", true},
      {2, "inteligencia_aps", "", false},       // no entry names the analytics module
      {1, "Inteligencia_APS", "", true},        // on a municipality
      {0, "Orvalis 360", "", true},             // level 0 is judged by its visible menus
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::can_access(context(c.level), c.page, c.config), c.allowed)
        << c.level << " " << c.page << " [" << c.config << "]";
  }

  // The global administrator's context has no visible menus, hence no catalogue.
  ordered_json admin = context(1);
  admin["menus_visiveis"] = ordered_json::array();
  admin["menus_powerbi"] = ordered_json::array();
  // Even the wildcard grant does not open the catalogue; it needs report entries in the menus.
  admin["user_access"] = {{"*", true}};
  EXPECT_FALSE(auth::can_access(admin, "powerbi_catalog"));

  ordered_json with_bpai = context(2);
  // The same page was refused in the table above; this one grant is the difference.
  with_bpai["user_access"]["BPA_I"] = true;
  EXPECT_TRUE(auth::can_access(with_bpai, "bpai"));  // module key with a granted entry of that configuration
  EXPECT_TRUE(auth::can_render_module(with_bpai, "bpai"));
  EXPECT_FALSE(auth::can_render_module(context(2), "bpai"));  // entry visible but not granted
  // No menu entry of this context names raas, so level 1 renders it by its level. An unknown
  // module is refused even there.
  EXPECT_TRUE(auth::can_render_module(context(1), "raas"));
  EXPECT_FALSE(auth::can_render_module(context(1), "desconhecido"));
}

TEST(Access, AnalyticsModuleOfTheGlobalAdministratorNeedsAMunicipality) {
  struct Case {
    ordered_json base_suffix;
    ordered_json base;
    ordered_json id_cliente;
    bool allowed;
  };
  // The suffix is looked at first, so _admin refuses although the base is cidadea; with an empty
  // suffix the base decides, in any letter case. Client 1 is refused, while text that is not a
  // number, such as "abc", does not block. Leading underscores of the suffix are ignored.
  const std::vector<Case> cases = {
      {"_cidadea", "cidadea", 2, true},        {"_admin", "cidadea", 2, false},
      {"", "ADMIN", 5, false},                 {"", "", 5, false},
      {"_cidadea", "cidadea", 1, false},       {"_cidadea", "cidadea", "abc", true},
      {nullptr, nullptr, nullptr, false},      {"__cidadea", nullptr, "7", true},
  };
  for (const auto& c : cases) {
    // The context has no menus and no grants, so the outcome rests on these four values.
    ordered_json ctx = {{"nivel_de_acesso", 1}, {"base_suffix", c.base_suffix}, {"base", c.base},
                        {"id_cliente", c.id_cliente}};
    EXPECT_EQ(auth::can_access(ctx, "inteligencia_aps"), c.allowed) << ctx.dump();
    EXPECT_EQ(auth::can_access(ctx, "qualquer", " inteligencia_aps "), c.allowed) << ctx.dump();
    EXPECT_EQ(auth::can_render_module(ctx, "inteligencia_aps"), c.allowed) << ctx.dump();
  }
  ordered_json user = context(2);
  // The entry has no matching key in user_access, yet access is given: for this module a visible
  // entry is enough, unlike bpai.
  user["menus_visiveis"].push_back(menu("Inteligência APS", "inteligencia_aps"));
  EXPECT_TRUE(auth::can_access(user, "qualquer", "inteligencia_aps"));
  // The page name wins over the configuration, and for this module its letter case doesn't matter.
  EXPECT_EQ(auth::resolve_page_module("INTELIGENCIA_APS", "bpai"), "inteligencia_aps");
}

TEST(Access, ResolvedModulesAndEmbeddedReportRendering) {
  EXPECT_EQ(auth::resolve_page_module("qualquer", "pbf_saude"), "pbf_saude");
  EXPECT_EQ(auth::resolve_page_module("users"), "users");
  // Other internal names are case-sensitive, so "Users" is taken for a report page and not for the
  // user list.
  EXPECT_EQ(auth::resolve_page_module("Users"), "report");
  EXPECT_EQ(auth::resolve_page_module("Relatório Z", "powerbi_embed"), "report");
  EXPECT_EQ(auth::resolve_page_module("powerbi_catalog", ""), "powerbi_catalog");

  ordered_json ctx = context(2);
  EXPECT_FALSE(auth::can_render_module(ctx, "report"));  // no query parameters: empty page
  // Report modules are judged by the page and configuration of the request, not by the module name
  // passed in. That is why powerbi_embed2 renders here, while powerbi_embed is refused once the
  // query asks for powerbi_embed2.
  ctx["query_params"] = {{"page", "Relatório Z"}, {"config", "powerbi_embed"}};
  EXPECT_TRUE(auth::can_render_module(ctx, "report"));
  EXPECT_TRUE(auth::can_render_module(ctx, "powerbi_embed2"));
  ctx["query_params"]["config"] = "powerbi_embed2";
  EXPECT_FALSE(auth::can_render_module(ctx, "powerbi_embed"));
  EXPECT_TRUE(auth::can_render_module(ctx, "powerbi_catalog"));
}

TEST(Access, IncidentTexts) {
  ordered_json without_grant = context(2);
  // The menu entry stays visible, so this context isolates the missing permission.
  without_grant["user_access"].erase("Relatorio_Z");
  ordered_json no_reports = context(2);
  no_reports["user_access"] = ordered_json::object();
  struct Case {
    ordered_json ctx;
    const char* page;
    const char* config;
    std::string text;
  };
  // Empty text means there is nothing to report. The message for a report names the page key,
  // Relatorio_Z, and not the title. A configuration on an internal page counts as missing access
  // too: assistente_soap gives no incident for the level 3 administrator until "x" is added.
  const std::vector<Case> cases = {
      {context(2), "home", "", ""},
      {context(2), "", "", ""},
      {context(2), "Relatório Z", "powerbi_embed", ""},
      {without_grant, "Relatório Z", "powerbi_embed",
       "A página 'Relatorio_Z' abriu, mas o usuário não tem permissão para esta página."},
      {context(1), "qualquer", "orvalis_360", ""},
      {context(2), "powerbi_catalog", "", ""},
      {no_reports, "powerbi_catalog", "", "Catálogo Power BI aberto sem relatório autorizado."},
      {context(2), "users", "", "Página interna 'users' aberta sem o nível de acesso exigido."},
      {context(3), "users", "", ""},
      {context(3, "admin"), "assistente_soap", "", ""},
      {context(3, "admin"), "assistente_soap", "x", "Página interna 'assistente_soap' aberta sem o nível de acesso exigido."},
      {context(1), "assistente_soap", "", "Página interna 'assistente_soap' aberta sem o nível de acesso exigido."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::access_incident(c.ctx, c.page, c.config), c.text) << c.page << " [" << c.config << "]";
  }
}

}  // namespace
