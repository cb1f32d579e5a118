// Page keys, the menus of a client, the page grants of a user and the menus
// the user sees (with the team restriction read into the same context).
#include "auth/menus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/access.hpp"
#include "auth/login.hpp"
#include "auth/session_context.hpp"
#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "support/auth_fixture.hpp"

namespace auth = quorvel::auth;
namespace common = quorvel::common;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// The session as the login route stores it: the payload with a token, derived keys removed.
ordered_json logged_in(const std::string& login, const std::string& senha, const std::string& alias) {
  // The token goes in before pruning, so the tests hand require_context a session that has already
  // been through prune_session_payload.
  ordered_json session = auth::login_user(login, senha, alias);
  session["token"] = auth::new_token();
  auth::prune_session_payload(session);
  return session;
}

// An item without the field yields "<missing>", so a lost key shows up in the compared list
// instead of throwing. Only absence is covered: a field that is present but null would still throw
// on the conversion to a string.
std::vector<std::string> field_list(const ordered_json& list, const char* field) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(field, std::string("<missing>")));
  return out;
}

// Falsy values (null, false, 0, empty or blank text) give an empty key. Accented letters lose
// their accent, a run of separators becomes one underscore, and underscores at either end are
// dropped. In "Relatório (2024)" the space and the opening bracket together give one "_", and the
// closing bracket leaves nothing: "Relatorio_2024". Characters such as "º", "ß" and "½" stay as
// they are.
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

// dataset_id is a json value rather than a string so that a case can pass null, as a nullable
// database column would give.
ordered_json menu(const std::string& page, const std::string& config, const std::string& report_id = "",
                  ordered_json dataset_id = "") {
  return {{"report_id", report_id}, {"dataset_id", dataset_id}, {"name", ""}, {"page", page}, {"config", config}};
}

// Either a Power BI config or a non-empty report or dataset id is enough to make a menu a report.
// The config is trimmed before it is compared, and a null dataset_id counts as empty.
TEST(Menus, PowerBiTestIconsAndDeduplication) {
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "powerbi_embed2")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", " powerbi_embed ")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "", "r1")));
  EXPECT_TRUE(auth::is_powerbi_menu(menu("X", "", "", "d1")));
  EXPECT_FALSE(auth::is_powerbi_menu(menu("X", "bpai", "", nullptr)));
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "bpai", "", nullptr)), "fa fa-file-medical-alt fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "  raas ")), "fa fa-notes-medical fa-fw");
  // An unknown config falls back to the generic file icon. So does "RAAS" on the next line: the
  // lookup trims the config but respects its case.
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "outro")), "fa fa-file-alt fa-fw");
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "RAAS")), "fa fa-file-alt fa-fw");
  // The report id wins over the config: with "r1" set, the menu gets the chart icon and not the
  // one for "raas".
  EXPECT_EQ(auth::quorvel_menu_icon(menu("X", "raas", "r1")), "fa fa-chart-area fa-fw");
  EXPECT_EQ(auth::ADMIN_MENU_ICON_BY_PAGE.at("whatsapp_api"), "fa-brands fa-whatsapp");

  // Of these eight menus four stay visible: the first, both spellings of the RAAS config, and the
  // r9 report. The two exact repeats are dropped, "Sem grant" has a false grant and the last has
  // no page. The string "1" counts as a grant.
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
  // Deduplication compares the config as stored, so " raas " and "raas" remain two menus, although
  // both lead to the same icon.
  EXPECT_EQ(visible[1]["config"], " raas ");
  EXPECT_EQ(visible[1]["icon"], "fa fa-notes-medical fa-fw");
  EXPECT_EQ(visible[2]["config"], "raas");
  EXPECT_EQ(visible[3]["is_powerbi_report"], true);
  EXPECT_EQ(visible[3]["page_for_id"], "Pesquisa_de_Satisfacao");

  // Level 1 gets an empty array here even though the same grants and menus are in the context.
  ordered_json admin = ctx;
  admin["nivel_de_acesso"] = 1;
  EXPECT_EQ(auth::visible_quorvel_menus(admin), ordered_json::array());
  // The "*" key does not open a page looked up by its name, while a page's own key opens it even
  // with an empty string as its value.
  EXPECT_FALSE(auth::page_access_granted({{"*", true}}, "home"));
  EXPECT_TRUE(auth::page_access_granted({{"home", ""}}, "home"));
}

// The tables and grants are built once for the suite and shared by its tests, so a changed row can
// alter the expected lists of several tests at once.
class MenusAndGrants : public quorvel::testing::AuthDatabase {
protected:
  static void SetUpTestSuite() {
    // The base setup has to come first: the statements below need its database and the ids in
    // seed_.
    AuthDatabase::SetUpTestSuite();
    // The table's suffix is the "_cidadea" that the tests pass to load_menus.
    db::execute(
        "CREATE TABLE public.powerbi_embed_cidadea (id_embed SERIAL PRIMARY KEY,"
        " active_report INTEGER NOT NULL DEFAULT 1, active INTEGER NOT NULL DEFAULT 0,"
        " report_id TEXT NOT NULL DEFAULT '', dataset_id TEXT, name TEXT NOT NULL DEFAULT '',"
        " page TEXT NOT NULL DEFAULT '', config TEXT NOT NULL DEFAULT '')");
    // A row is loaded only when active_report and active are both 1, which leaves five of these
    // seven. "Oculto" and "Parado" each fail one flag, and the row without a page is loaded but
    // never becomes visible.
    db::execute(
        "INSERT INTO public.powerbi_embed_cidadea (active_report, active, report_id, dataset_id, name, page, config)"
        " VALUES (1, 1, 'r1', 'd1', 'Relatorio', 'Relatório Z', 'powerbi_embed'),"
        " (1, 1, '', NULL, 'Painel', 'Painel A', 'powerbi_embed2'),"
        " (1, 0, 'r2', NULL, 'Oculto', 'Oculto', 'powerbi_embed'),"
        " (0, 1, 'r3', NULL, 'Parado', 'Parado', 'powerbi_embed'),"
        " (1, 1, 'r4', NULL, 'Sem pagina', '', 'powerbi_embed'),"
        " (1, 1, '', NULL, '', 'Pesquisa de Satisfação', 'pesquisa_satisfacao'),"
        " (1, 1, 'r9', NULL, 'Pesquisa', 'Pesquisa de Satisfação', 'powerbi_embed')");
    // Grants are stored under the normalised page key, not the page name. "Oculto" and "Parado"
    // are granted too, so their absence from the visible menus comes from the row flags alone.
    for (const char* key : {"Pesquisa_de_Satisfacao", "BPA_I", "Painel_A", "Relatorio_Z", "Oculto", "Parado"}) {
      grant(seed_.usuario, seed_.cidade_a, key);
    }
    // The last argument makes this grant inactive, so it must not appear in user_access.
    grant(seed_.usuario, seed_.cidade_a, "Orvalis_360", false);
    grant(seed_.usuario, seed_.cidade_b, "Financiamento_APS");  // another client
    grant(seed_.gerente, seed_.cidade_a, "pesquisa_de_satisfacao");  // wrong case: opens nothing
    // These rows cover padding, a repeated INE, a blank INE (skipped) and an empty team name
    // (kept). The last row belongs to another user and the other client.
    db::execute(
        "INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES"
        " ($1, $2, ' 0000000002 ', 'Equipe A'), ($1, $2, '0000000001', 'Equipe B'),"
        " ($1, $2, '0000000002', 'Equipe C'), ($1, $2, '   ', 'Vazia'), ($1, $2, '0000000009', ''),"
        " ($3, $4, '0000000005', 'Equipe de B')",
        {seed_.usuario, seed_.cidade_a, seed_.gestor, seed_.cidade_b});
  }
};

TEST_F(MenusAndGrants, MenusOfAClientCombineFixedModulesAndActiveReports) {
  const ordered_json menus = auth::load_menus("_cidadea", "talvane");
  std::vector<std::string> pages = field_list(menus, "page");
  // Eleven fixed modules come first, then the five active reports ordered by page, which puts the
  // row without a page at index 11.
  ASSERT_EQ(pages.size(), 11u + 5u);
  EXPECT_EQ(pages[0], "Financiamento APS");
  EXPECT_EQ(pages[10], "RAAS");
  EXPECT_EQ(std::vector<std::string>(pages.begin() + 11, pages.begin() + 13), (std::vector<std::string>{"", "Painel A"}));
  EXPECT_EQ(pages.back(), "Relatório Z");
  // Comparing the dump also pins the order of the keys, which ordered_json keeps as inserted.
  EXPECT_EQ(menus[0].dump(),
            R"({"report_id":"","dataset_id":"","name":"","page":"Financiamento APS","config":"financiamento_aps"})");

  // The second argument is matched by exact case: "Talvane" gets one fixed module instead of
  // eleven, plus the same five reports.
  EXPECT_EQ(field_list(auth::load_menus("_cidadea", "Talvane"), "page").size(), 1u + 5u);
  EXPECT_EQ(field_list(auth::load_menus("_", ""), "page"), (std::vector<std::string>{"Pesquisa de Satisfação"}));
  // The constant lists are handed out as copies.
  EXPECT_EQ(auth::MENU_EXTRAS_TALVANE.size(), 11u);
}

TEST_F(MenusAndGrants, OrdinaryUserSeesOnlyGrantedMenusOfTheSessionClient) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  const ordered_json ctx = auth::require_context(session);
  // Converting to nlohmann::json sorts the keys, so the comparison ignores their order. The
  // inactive grant and the one for Cidade B are absent.
  EXPECT_EQ(nlohmann::json(ctx["user_access"]),  // the grants come in no fixed order
            nlohmann::json::parse(
                R"({"Pesquisa_de_Satisfacao":true,"BPA_I":true,"Painel_A":true,"Relatorio_Z":true,"Oculto":true,"Parado":true})"));

  const ordered_json& visible = ctx["menus_visiveis"];
  // Visible menus keep the order of the loaded ones. The satisfaction survey appears twice because
  // its module and its report differ in config and report id; the table row that repeats the
  // module is dropped.
  EXPECT_EQ(field_list(visible, "page_for_id"),
            (std::vector<std::string>{"Pesquisa_de_Satisfacao", "BPA_I", "Painel_A", "Pesquisa_de_Satisfacao",
                                      "Relatorio_Z"}));
  EXPECT_EQ(field_list(visible, "icon"),
            (std::vector<std::string>{"fa fa-smile-beam fa-fw", "fa fa-file-medical-alt fa-fw", "fa fa-chart-area fa-fw",
                                      "fa fa-chart-area fa-fw", "fa fa-chart-area fa-fw"}));
  EXPECT_EQ(field_list(visible, "config"), (std::vector<std::string>{"pesquisa_satisfacao", "bpai", "powerbi_embed2",
                                                                     "powerbi_embed", "powerbi_embed"}));
  EXPECT_EQ(field_list(ctx["menus_quorvelamento"], "page"), (std::vector<std::string>{"Pesquisa de Satisfação", "BPA-I"}));
  // "Painel A" has neither a report nor a dataset id and is listed here because of its config
  // alone.
  EXPECT_EQ(field_list(ctx["menus_powerbi"], "page"),
            (std::vector<std::string>{"Painel A", "Pesquisa de Satisfação", "Relatório Z"}));

  EXPECT_TRUE(auth::can_access(ctx, "BPA-I"));
  EXPECT_TRUE(auth::can_access(ctx, "Relatório Z", "powerbi_embed"));
  // When a config is given it must match the menu's own, so a grant for the page is not enough.
  EXPECT_FALSE(auth::can_access(ctx, "Relatório Z", "powerbi_embed2"));
  EXPECT_FALSE(auth::can_access(ctx, "Orvalis 360"));
  EXPECT_FALSE(auth::can_access(ctx, "orvalis_360"));
  EXPECT_TRUE(auth::can_access(ctx, "powerbi_catalog"));
  EXPECT_FALSE(auth::can_access(ctx, "users"));

  // A grant stored in another letter case opens nothing.
  ordered_json other = logged_in("gerente", "gerente1", "cidadea");
  const ordered_json manager = auth::require_context(other);
  EXPECT_EQ(manager["menus_visiveis"], ordered_json::array());
  // "users" opens with no visible menu at all, so it does not depend on a page grant.
  EXPECT_TRUE(auth::can_access(manager, "users"));
  EXPECT_FALSE(auth::can_access(manager, "personalizar"));
}

TEST_F(MenusAndGrants, RestrictedUserHasItsTeamsOfTheSessionClientOnly) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  const ordered_json ctx = auth::require_context(session);
  // Teams come in the order of their names, the unnamed one first. INE 0000000002 occurs as
  // "Equipe A" and "Equipe C": it keeps the place of the first and the label of the last.
  EXPECT_EQ(ctx["equipes_permitidas"].dump(),
            R"({"restricted":true,"ines":["0000000009","0000000002","0000000001"],)"
            R"("labels":{"0000000009":"","0000000002":"Equipe C","0000000001":"Equipe B"}})");
  EXPECT_EQ(auth::allowed_team_ines(ctx), (std::vector<std::string>{"0000000009", "0000000002", "0000000001"}));

  // The manager has rows for Cidade B only: unrestricted on Cidade A.
  ordered_json manager = logged_in("gestor", "gestor1", "cidadea");
  // nullopt means no restriction, which callers must tell apart from a list of teams.
  EXPECT_EQ(auth::allowed_team_ines(auth::require_context(manager)), std::nullopt);
  EXPECT_EQ(auth::load_team_permissions(seed_.gestor, seed_.cidade_b)["ines"].dump(), R"(["0000000005"])");
  EXPECT_EQ(auth::load_team_permissions(seed_.gestor, seed_.cidade_a)["restricted"], false);
}

TEST_F(MenusAndGrants, PageAccessMapReadsOnlyActiveGrantsOfTheClient) {
  ordered_json ctx = {{"nivel_de_acesso", 2}, {"id", seed_.usuario}, {"id_cliente", seed_.cidade_b}};
  EXPECT_EQ(auth::load_user_access(ctx).dump(), R"({"Financiamento_APS":true})");
  // Level 1 gets just the "*" entry; the user's own grant is not listed beside it.
  ctx["nivel_de_acesso"] = 1;
  EXPECT_EQ(auth::load_user_access(ctx).dump(), R"({"*":true})");
  // The level may also be a string. A user without grants gets an empty object, not null.
  ctx = {{"nivel_de_acesso", "3"}, {"id", seed_.gestor}, {"id_cliente", seed_.cidade_a}};
  EXPECT_EQ(auth::load_user_access(ctx), ordered_json::object());
}

}  // namespace
