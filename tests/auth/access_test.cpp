// The rules of the authentication module that need no database: page keys,
// truth values, brand titles, menu visibility, the access decision and its
// incidents, team lists, profile options and the client address.
#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/pg_test.hpp"

namespace auth = quorvel::auth;
namespace common = quorvel::common;
using nlohmann::ordered_json;

namespace {

TEST(PageKey, NormalisesNamesKeepingCase) {
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {"", ""},
      {"   ", ""},
      {true, "True"},
      {12, "12"},
      {"home", "home"},
      {"Pesquisa de Satisfação", "Pesquisa_de_Satisfacao"},
      {"BPA-I", "BPA_I"},
      {"Agenda+", "Agenda"},
      {"Agenda e-SUS SISREG", "Agenda_e_SUS_SISREG"},
      {"Relatório (2024)", "Relatorio_2024"},
      {"São Paulo/SP", "Sao_Paulo_SP"},
      {"x+y", "x_y"},
      {"a / b", "a_b"},
      {"a--b", "a_b"},
      {"a - b", "a_b"},
      {"a\\b", "a_b"},
      {"__x__", "x"},
      {"_", ""},
      {"-", ""},
      {"+", ""},
      {"Ação\u2014Saúde", "Acao_Saude"},
      {"Nº 1", "Nº_1"},
      {"straße", "straße"},
      {"½ dose", "½_dose"},
      {"Inteligência APS", "Inteligencia_APS"},
      {"a\u00a0\tb", "a_b"},
      {"a.b[c]&d", "a_b_c_d"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(common::page_key(value), expected) << value.dump();
  }
  EXPECT_EQ(common::page_key(std::string("Real Time")), "Real_Time");
}

TEST(TruthValues, GrantFlagsAndTheTwoTruthTests) {
  for (const ordered_json& v : {ordered_json(true), ordered_json(1), ordered_json(1.0), ordered_json("1"),
                                ordered_json("true"), ordered_json("TRUE"), ordered_json("on"), ordered_json("")}) {
    EXPECT_TRUE(common::bool_access(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json(false), ordered_json(0), ordered_json(nullptr), ordered_json("True"),
                                ordered_json("t"), ordered_json("ON"), ordered_json("yes"), ordered_json(2)}) {
    EXPECT_FALSE(common::bool_access(v)) << v.dump();
  }
  for (const ordered_json& v :
       {ordered_json(true), ordered_json(1), ordered_json("1"), ordered_json("t"), ordered_json("true"), ordered_json("TRUE")}) {
    EXPECT_TRUE(auth::is_true(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json("True"), ordered_json("yes"), ordered_json(""), ordered_json(nullptr),
                                ordered_json(false), ordered_json(2)}) {
    EXPECT_FALSE(auth::is_true(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json(false), ordered_json(0), ordered_json("0"), ordered_json("f"),
                                ordered_json("false"), ordered_json("FALSE"), ordered_json(nullptr)}) {
    EXPECT_TRUE(auth::is_false(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json("False"), ordered_json(""), ordered_json("no"), ordered_json(true)}) {
    EXPECT_FALSE(auth::is_false(v)) << v.dump();
  }
}

TEST(Brand, PlaceholderTitlesGiveWayToTheDefaults) {
  const std::vector<std::tuple<ordered_json, std::string, std::string>> cases = {
      {nullptr, "Quorvel APS", "Inteligência municipal"},
      {ordered_json::object(), "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "  INÍCIO "}, {"titulo_boas_vindas", "Bem-Vindo"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "inicio"}, {"titulo_boas_vindas", " BEMVINDO"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "QuorVel"}, {"titulo_boas_vindas", "bem vindo"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "  Saúde Recife "}, {"titulo_boas_vindas", "Olá, equipe"}}, "Saúde Recife", "Olá, equipe"},
      {{{"titulo_site", "Quorvel Recife"}, {"titulo_boas_vindas", nullptr}}, "Quorvel Recife", "Inteligência municipal"},
      {{{"titulo_site", 0}, {"titulo_boas_vindas", "   "}}, "Quorvel APS", "Inteligência municipal"},
  };
  for (const auto& [source, title, subtitle] : cases) {
    const ordered_json brand = auth::brand_from(source);
    EXPECT_EQ(brand["title"], title) << source.dump();
    EXPECT_EQ(brand["subtitle"], subtitle) << source.dump();
  }
}

ordered_json menu(const std::string& page, const std::string& config, const std::string& report_id = "",
                  ordered_json dataset_id = "") {
  return {{"report_id", report_id}, {"dataset_id", dataset_id}, {"name", ""}, {"page", page}, {"config", config}};
}

TEST(Menus, PowerBiTestIconsAndDeduplication) {
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "powerbi_embed2")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", " powerbi_embed ")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "", "r1")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "", "", "d1")));
  EXPECT_FALSE(auth::is_powerbi_menu(menu("X", "bpai", "", nullptr)));
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "bpai", "", nullptr)), "fa fa-file-medical-alt fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "  raas ")), "fa fa-notes-medical fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "outro")), "fa fa-file-alt fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "RAAS")), "fa fa-file-alt fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "raas", "r1")), "fa fa-chart-area fa-fw");
  EXPECT_EQ(auth::ADMIN_MENU_ICON_BY_PAGE.at("whatsapp_api"), "fa-brands fa-whatsapp");

  const ordered_json ctx = {
      {"nivel_de_acesso", 2},
      {"user_access", {{"RAAS", true}, {"Sem_grant", false}, {"Pesquisa_de_Satisfacao", "1"}}},
      {"menus",
       {menu("Pesquisa de Satisfação", "pesquisa_satisfacao"), menu("RAAS", " raas "), menu("RAAS", "raas"),
        menu("RAAS", " raas "), menu("Pesquisa de Satisfação", "pesquisa_satisfacao"),
        menu("Pesquisa de Satisfação", "powerbi_embed", "r9"), menu("Sem grant", "bpai"), menu("", "bpai")}},
  };
  const ordered_json visible = auth::visible_quorvel_menus(ctx);
  ASSERT_EQ(visible.size(), 4u);
  EXPECT_EQ(visible[0]["icon"], "fa fa-smile-beam fa-fw");
  EXPECT_EQ(visible[1]["config"], " raas ");
  EXPECT_EQ(visible[1]["icon"], "fa fa-notes-medical fa-fw");
  EXPECT_EQ(visible[2]["config"], "raas");
  EXPECT_EQ(visible[3]["is_powerbi_report"], true);
  EXPECT_EQ(visible[3]["page_for_id"], "Pesquisa_de_Satisfacao");

  ordered_json admin = ctx;
  admin["nivel_de_acesso"] = 1;
  EXPECT_EQ(auth::visible_quorvel_menus(admin), ordered_json::array());
  EXPECT_FALSE(auth::page_access_granted({{"*", true}}, "home"));
  EXPECT_TRUE(auth::page_access_granted({{"home", ""}}, "home"));
}

// A request context as the profile builder leaves it, for the access rules.
ordered_json context(int level, const std::string& responsavel = "gestor") {
  ordered_json visible = ordered_json::array();
  ordered_json powerbi = ordered_json::array();
  auto add = [&](ordered_json entry) {
    entry["page_for_id"] = common::page_key(entry["page"]);
    entry["is_powerbi_report"] = auth::is_powerbi_menu(entry);
    if (entry["is_powerbi_report"] == true) powerbi.push_back(entry);
    visible.push_back(entry);
  };
  add(menu("Orvalis 360", "orvalis_360"));
  add(menu("Relatório Z", "powerbi_embed", "r1"));
  add(menu("BPA-I", "bpai"));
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
  const std::vector<ordered_json> who = {context(1), context(2), context(3), context(3, "admin")};
  for (const auto& [page, expected] : table) {
    for (size_t i = 0; i < who.size(); ++i) {
      EXPECT_EQ(auth::internal_page_allowed(who[i], page), expected[i]) << page << " #" << i;
      EXPECT_EQ(auth::can_access(who[i], page), expected[i]) << page << " #" << i;
      EXPECT_EQ(auth::can_render_module(who[i], page), expected[i]) << page << " #" << i;
    }
  }
  EXPECT_TRUE(auth::internal_page_allowed(context(0), "home"));
  EXPECT_FALSE(auth::internal_page_allowed(context(0), "sobre"));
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
  admin["user_access"] = {{"*", true}};
  EXPECT_FALSE(auth::can_access(admin, "powerbi_catalog"));

  ordered_json with_bpai = context(2);
  with_bpai["user_access"]["BPA_I"] = true;
  EXPECT_TRUE(auth::can_access(with_bpai, "bpai"));  // module key with a granted entry of that configuration
  EXPECT_TRUE(auth::can_render_module(with_bpai, "bpai"));
  EXPECT_FALSE(auth::can_render_module(context(2), "bpai"));  // entry visible but not granted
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
  const std::vector<Case> cases = {
      {"_cidadea", "cidadea", 2, true},        {"_admin", "cidadea", 2, false},
      {"", "ADMIN", 5, false},                 {"", "", 5, false},
      {"_cidadea", "cidadea", 1, false},       {"_cidadea", "cidadea", "abc", true},
      {nullptr, nullptr, nullptr, false},      {"__cidadea", nullptr, "7", true},
  };
  for (const auto& c : cases) {
    ordered_json ctx = {{"nivel_de_acesso", 1}, {"base_suffix", c.base_suffix}, {"base", c.base},
                        {"id_cliente", c.id_cliente}};
    EXPECT_EQ(auth::can_access(ctx, "inteligencia_aps"), c.allowed) << ctx.dump();
    EXPECT_EQ(auth::can_access(ctx, "qualquer", " inteligencia_aps "), c.allowed) << ctx.dump();
    EXPECT_EQ(auth::can_render_module(ctx, "inteligencia_aps"), c.allowed) << ctx.dump();
  }
  ordered_json user = context(2);
  user["menus_visiveis"].push_back(menu("Inteligência APS", "inteligencia_aps"));
  EXPECT_TRUE(auth::can_access(user, "qualquer", "inteligencia_aps"));
  EXPECT_EQ(auth::resolve_page_module("INTELIGENCIA_APS", "bpai"), "inteligencia_aps");
}

TEST(Access, ResolvedModulesAndEmbeddedReportRendering) {
  EXPECT_EQ(auth::resolve_page_module("qualquer", "pbf_saude"), "pbf_saude");
  EXPECT_EQ(auth::resolve_page_module("users"), "users");
  EXPECT_EQ(auth::resolve_page_module("Users"), "report");
  EXPECT_EQ(auth::resolve_page_module("Relatório Z", "powerbi_embed"), "report");
  EXPECT_EQ(auth::resolve_page_module("powerbi_catalog", ""), "powerbi_catalog");

  ordered_json ctx = context(2);
  EXPECT_FALSE(auth::can_render_module(ctx, "report"));  // no query parameters: empty page
  ctx["query_params"] = {{"page", "Relatório Z"}, {"config", "powerbi_embed"}};
  EXPECT_TRUE(auth::can_render_module(ctx, "report"));
  EXPECT_TRUE(auth::can_render_module(ctx, "powerbi_embed2"));
  ctx["query_params"]["config"] = "powerbi_embed2";
  EXPECT_FALSE(auth::can_render_module(ctx, "powerbi_embed"));
  EXPECT_TRUE(auth::can_render_module(ctx, "powerbi_catalog"));
}

TEST(Access, IncidentTexts) {
  ordered_json without_grant = context(2);
  without_grant["user_access"].erase("Relatorio_Z");
  ordered_json no_reports = context(2);
  no_reports["user_access"] = ordered_json::object();
  struct Case {
    ordered_json ctx;
    const char* page;
    const char* config;
    std::string text;
  };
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

TEST(Teams, AllowedInesAndProfileOptions) {
  EXPECT_EQ(auth::allowed_team_ines(ordered_json::object()), std::nullopt);
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", false}, {"ines", {"1"}}}}}), std::nullopt);
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", true}, {"ines", {" ", ""}}}}}),
            std::vector<std::string>{});
  EXPECT_EQ(auth::allowed_team_ines({{"equipes_permitidas", {{"restricted", true}, {"ines", {" 02", "01", "02", 3}}}}}),
            (std::vector<std::string>{"02", "01", "3"}));

  using Options = std::vector<auth::ProfileOption>;
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(1), (Options{{3, "Administrador Municipal"}}));
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(3), (Options{{2, "Usuário comum"}, {3, "Gerenciador de contas"}}));
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(2), Options{});
  EXPECT_EQ(auth::perfis_que_pode_cadastrar(0), Options{});
  EXPECT_EQ(auth::perfis_que_pode_editar(1), (Options{{2, "Usuário comum"}, {3, "Administrador Municipal"}}));
  EXPECT_EQ(auth::perfis_que_pode_editar(3), (Options{{2, "Usuário comum"}, {3, "Gerenciador de contas"}}));
  EXPECT_EQ(auth::perfis_que_pode_editar(2), Options{});
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  quorvel::testing::ScopedEnv unset(auth::TRUSTED_PROXIES_ENV, nullptr);
  struct Case {
    const char* peer;
    std::optional<std::string_view> header;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", std::nullopt, "203.0.113.7"},
      {"203.0.113.7", "10.9.9.9", "203.0.113.7"},                 // untrusted peer: header ignored
      {"127.0.0.1", "198.51.100.4", "198.51.100.4"},
      {"127.0.0.1", " 198.51.100.4 , 127.0.0.1", "198.51.100.4"},  // the proxy's own hop is skipped
      {"127.0.0.1", "6.6.6.6, 198.51.100.4", "198.51.100.4"},    // a forged first hop is not believed
      {"::1", "2001:db8::5", "2001:db8::5"},
      {"::ffff:127.0.0.1", "198.51.100.4", "198.51.100.4"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"", "198.51.100.4", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::client_address(c.peer, c.header), c.expected) << c.peer << " / " << c.header.value_or("<none>");
  }
  {
    quorvel::testing::ScopedEnv proxies(auth::TRUSTED_PROXIES_ENV, "10.0.0.2, 10.0.0.3");
    EXPECT_EQ(auth::client_address("10.0.0.2", "198.51.100.4, 10.0.0.3"), "198.51.100.4");
    EXPECT_EQ(auth::client_address("127.0.0.1", "198.51.100.4"), "127.0.0.1");
  }
  {
    quorvel::testing::ScopedEnv none(auth::TRUSTED_PROXIES_ENV, "");
    EXPECT_EQ(auth::client_address("127.0.0.1", "198.51.100.4"), "127.0.0.1");
  }
}

TEST(Token, ThirtyTwoRandomBytesAsLowerCaseHex) {
  const std::string a = auth::new_token();
  const std::string b = auth::new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
