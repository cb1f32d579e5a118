// The home figures: guarded readers, display formats, the client's
// integration state and the administrator counts, on a small installation
// whose figures are worked out by hand.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/home_metrics.hpp"
#include "web/pages/home_pages.hpp"

namespace quorvel::testing {
namespace {

using web::Json;

TEST(HomeFormats, NumbersFlagsAndDates) {
  // Fractions are cut toward zero, so 12.99 gives 12 and -3.7 gives -3. Text counts only if it is
  // a whole number once trimmed: " 42 " gives 42, while "4.5" gives 0 and not 4.
  const std::vector<std::pair<Json, std::string>> numbers = {
      {nullptr, "0"},    {1000, "1.000"},     {12.99, "12"}, {"4.5", "0"},        {"palavra", "0"}, {1234567, "1.234.567"},
      {-9876, "-9.876"}, {999, "999"},        {-3.7, "-3"},  {true, "1"},          {" 42 ", "42"},   {false, "0"}};
  for (const auto& [value, shown] : numbers) EXPECT_EQ(web::_num(value), shown) << value.dump();
  // Text is matched against exact spellings and not by ignoring case: t, on, ON and 1 are active,
  // but T and True are not. Numbers are compared by value, so 1.0 counts like 1.
  const std::vector<std::pair<Json, std::string>> flags = {
      {"on", "Ativo"},  {"ON", "Ativo"},     {"t", "Ativo"},      {true, "Ativo"},    {1, "Ativo"},       {1.0, "Ativo"},
      {"1", "Ativo"},   {"True", "Inativo"}, {"sim", "Inativo"},  {nullptr, "Inativo"}, {0, "Inativo"}, {"T", "Inativo"}};
  for (const auto& [value, shown] : flags) EXPECT_EQ(web::_bool_status(value), shown) << value.dump();
  // The caller may replace both words. TRUE in capitals is accepted although True is not.
  EXPECT_EQ(web::_bool_status("TRUE", "sim", "não"), "sim");
  EXPECT_EQ(web::_bool_status("yes", "sim", "não"), "não");
  EXPECT_EQ(web::_date_br(nullptr), "-");
  EXPECT_EQ(web::_date_br(""), "-");
  EXPECT_EQ(web::_date_br("2026-03-05"), "05/03/2026");
  // Asking for the time of a plain date shows midnight.
  EXPECT_EQ(web::_date_br("2026-03-05", true), "05/03/2026 00:00");
  // Seconds are dropped and not rounded, so 14:07:59 stays 14:07.
  EXPECT_EQ(web::_date_br("2026-03-05 14:07:59", true), "05/03/2026 14:07");
  // Text that is not a date comes back unchanged, while null and empty text become a dash.
  EXPECT_EQ(web::_date_br("ontem"), "ontem");
}

TEST(HomeClient, BasePartsAndNames) {
  using Parts = std::pair<std::string, std::string>;
  // The pair is the base without and with its leading underscore. Stored rows may use either form,
  // so callers need both.
  EXPECT_EQ(web::_home_base_parts({{"base", "abc"}}), Parts("abc", "_abc"));
  // The suffix wins over the base when both are given, and its underscore is stripped for the
  // first part.
  EXPECT_EQ(web::_home_base_parts({{"base_suffix", "_abc"}, {"base", "outra"}}), Parts("abc", "_abc"));
  // No base gives two empty strings and not a lone underscore, so callers can test for emptiness.
  EXPECT_EQ(web::_home_base_parts(Json::object()), Parts("", ""));
  // Characters are not filtered at this step, and only the underscore is added.
  EXPECT_EQ(web::_home_base_parts({{"base", "%%"}}), Parts("%%", "_%%"));
  const Json ctx = {{"cliente", "Cidade A"}, {"alias", "cidadea"}, {"base", "cidadea"},
                    {"row", {{"nome", " Cidade A "}, {"alias", "cidadea"}}}};
  // The names are trimmed and repeats are dropped. The padded name in the row equals the client's
  // name, and the alias and base are the same word, which leaves three entries in order of first
  // appearance.
  EXPECT_EQ(web::_home_client_aliases(ctx), (std::vector<std::string>{"Cidade A", "cidadea", "_cidadea"}));
  // A null row is tolerated and adds nothing.
  EXPECT_EQ(web::_home_client_aliases({{"cliente", "X"}, {"row", nullptr}}), std::vector<std::string>{"X"});
}

// Gives the tests a client called Cidade A with base cidadea, whose tables carry the suffix
// _cidadea. Shared tables are created once for the suite and emptied before each test, while the
// per-client tables are dropped, so a test begins without them and creates those it needs.
class HomeFigures : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    // This static method hides the base class's one, so the base setup has to be called
    // explicitly, and first, because the statements below need the database.
    WebDatabase::SetUpTestSuite();
    // The shared tables of the messaging and BPA-I modules where the migrations left them out.
    db::execute(
        "CREATE TABLE IF NOT EXISTS public.wpp_integrations (id BIGSERIAL PRIMARY KEY, name TEXT UNIQUE NOT NULL, "
        "esus_active BOOLEAN NOT NULL DEFAULT FALSE, esus_url TEXT, esus_user TEXT, sisreg_active BOOLEAN NOT NULL "
        "DEFAULT FALSE, whatsapp_active BOOLEAN NOT NULL DEFAULT FALSE, satisfaction_active BOOLEAN NOT NULL DEFAULT "
        "FALSE, esus_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, sisreg_whatsapp_active BOOLEAN NOT NULL DEFAULT "
        "TRUE, updated_at TIMESTAMP NOT NULL DEFAULT NOW())");
    // IF NOT EXISTS leaves a table made by the migrations as it is, so the tests may use only
    // columns that both forms have.
    db::execute(
        "CREATE TABLE IF NOT EXISTS public.wpp_sent_messages (id BIGSERIAL PRIMARY KEY, integration_name TEXT, "
        "status_code INTEGER, created_at TIMESTAMP NOT NULL DEFAULT NOW())");
    db::execute(
        "CREATE TABLE IF NOT EXISTS public.wpp_satisfaction_surveys (id BIGSERIAL PRIMARY KEY, integration_name TEXT "
        "NOT NULL, atendimento_id TEXT NOT NULL, telefone TEXT NOT NULL, response_at TIMESTAMP)");
    db::execute(
        "CREATE TABLE IF NOT EXISTS public.bpai_cid10_vinculos (id BIGSERIAL PRIMARY KEY, cliente VARCHAR(120) NOT "
        "NULL DEFAULT '', procedimento VARCHAR(10) NOT NULL, cid10 VARCHAR(20) NOT NULL, cid10_normalizado VARCHAR(4) "
        "NOT NULL)");
  }
  void SetUp() override {
    db::execute("DELETE FROM public.wpp_integrations");
    db::execute("DELETE FROM public.wpp_sent_messages");
    db::execute("DELETE FROM public.wpp_satisfaction_surveys");
    db::execute("DELETE FROM public.carga_quorvel_execucoes");
    // The tests create these with a plain CREATE TABLE, which would fail on a leftover. Their
    // absence is also a state under test, because a client without settings has no such table.
    db::execute("DROP TABLE IF EXISTS public.rl_integrador_cidadea, public.bpa_entidade_config_cidadea, "
                "public.raas_entidade_config_cidadea");
  }
  // Carries every form in which the client may be named, so a test that needs a client without a
  // base builds a smaller object instead.
  static Json client() {
    return {{"cliente", "Cidade A"}, {"alias", "cidadea"}, {"base", "cidadea"}, {"base_suffix", "_cidadea"},
            {"row", {{"nome", "Cidade A"}, {"alias", "cidadea"}}}};
  }
  // One load run with one client row; `at` is an SQL expression for the row's updated_at.
  static void client_run(const std::string& task, const std::string& base, const std::string& status,
                         const std::string& at) {
    // One statement inserts the run and uses its new id for the client row. The time is spliced
    // into the SQL because a bound parameter would be taken as a value and not as an expression
    // such as NOW(). The run is always a success, so failures seen by the tests come from the
    // client row. The message repeats the raw status, spaces included.
    db::execute("WITH run AS (INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at) VALUES "
                "($1, 'Q1.2026', 'success', " + at + ") RETURNING id_execucao) INSERT INTO public.carga_quorvel_clientes "
                "(id_execucao, tarefa, base, nome, status, message, started_at, updated_at) SELECT id_execucao, $1, $2, "
                "'Cidade A', $3, 'msg ' || $3, " + at + ", " + at + " FROM run",
                {task, base, status});
  }
};

TEST_F(HomeFigures, GuardedReadersNeverFail) {
  // Keeps the reads below on one connection, which is what lets the loop show that a failed
  // statement does not spoil the next.
  db::RequestConnectionScope scope;
  // No row, a null, text that is not a number and a missing table all give 0, while numeric text
  // is converted. A caller therefore cannot tell an empty result from a failed query.
  const std::vector<std::pair<std::string, long long>> counts = {
      {"SELECT 1 WHERE false", 0}, {"SELECT NULL::int AS total", 0}, {"SELECT '12'::text", 12},
      {"SELECT 'doze'::text", 0},   {"SELECT COUNT(*) FROM public.nao_existe", 0}, {"SELECT 7", 7}};
  // A failed statement is undone alone: the later ones on the same connection still run.
  for (const auto& [sql, n] : counts) EXPECT_EQ(web::_safe_count(sql), n) << sql;
  EXPECT_EQ(web::_safe_table_count("nao_existe"), 0);
  EXPECT_EQ(web::_safe_table_count("1abc"), 0);
  // The second argument is SQL placed after the table name, so it must bring its own WHERE. The 3
  // is the number of active users in the installation, which AdministratorCounts expects too.
  EXPECT_EQ(web::_safe_table_count("cd_usuarios", "WHERE ativo IS TRUE"), 3);
  // A broken condition also counts as 0 and does not throw.
  EXPECT_EQ(web::_safe_table_count("cd_usuarios", "WHERE coluna_inexistente"), 0);
  EXPECT_EQ(web::_safe_row("SELECT 1 AS a WHERE false"), Json::object());
  // A failed query and a query without rows both give an empty object, so callers can look up keys
  // without handling null.
  EXPECT_EQ(web::_safe_row("SELECT * FROM public.nao_existe"), Json::object());
  EXPECT_EQ(web::_safe_row("SELECT 1 AS a, 'x' AS b"), (Json{{"a", 1}, {"b", "x"}}));
}

TEST_F(HomeFigures, IntegrationAndPecConnection) {
  // The table is empty at this point, so no match is an empty object and not null.
  EXPECT_EQ(web::_home_integration(client()), Json::object());
  // The row named after the client's name wins over a newer one named after its alias.
  db::execute("INSERT INTO public.wpp_integrations (name, updated_at) VALUES ('Cidade A', NOW() - INTERVAL '400 days'),"
              " ('cidadea', NOW()), ('Outra', NOW())");
  Json integration = web::_home_integration(client());
  EXPECT_EQ(integration["name"], "Cidade A");

  using Facts = std::tuple<bool, bool, std::string, std::string>;
  // Reduces the state to the four compared fields, so other keys may be added without breaking
  // these checks.
  auto facts = [](const Json& c) {
    return Facts(c["active"].get<bool>(), c["configured"].get<bool>(), c["label"], c["detail"]);
  };
  // The client's own table does not exist yet, and that reads as no connection and not as an
  // error.
  EXPECT_EQ(facts(web::_home_esus_connection(client(), integration)),
            Facts(false, false, "Sem conexão", "Cadastre a conexão"));
  // The name ends in the client's base suffix, which is how the connection is found.
  db::execute("CREATE TABLE public.rl_integrador_cidadea (descricao TEXT UNIQUE, active BOOLEAN DEFAULT FALSE, host TEXT,"
              " port INTEGER, dbname TEXT, username TEXT, dt_ativacao DATE)");
  // The second row is fully filled in but is not the e-SUS one, so it must never be taken for the
  // connection. Neither row sets active, which defaults to false.
  db::execute("INSERT INTO public.rl_integrador_cidadea (descricao, host, port, dbname, username) VALUES ('e-SUS APS', "
              "'pec.local', 5432, 'esus', 'leitor'), ('VIGENCIA_PBF', 'x', 1, 'x', 'x')");
  // Filled settings make the connection configured even while it is inactive.
  EXPECT_EQ(facts(web::_home_esus_connection(client(), integration)),
            Facts(false, true, "Configurado", "Pronto para consulta"));
  db::execute("UPDATE public.rl_integrador_cidadea SET dt_ativacao = DATE '2026-02-01', host = '' WHERE descricao = "
              "'e-SUS APS'");
  // The empty host alone undoes the configured state, although the other row is still complete.
  // The activation date now replaces the hint, with midnight because the column holds no time.
  EXPECT_EQ(facts(web::_home_esus_connection(client(), integration)),
            Facts(false, false, "Sem conexão", "01/02/2026 00:00"));
  // The integration's own e-SUS switch and settings count without the PEC row.
  integration["esus_active"] = true;
  integration["esus_url"] = "https://esus";
  integration["esus_user"] = "u";
  // This client has no base, so no per-client table can be named and the result rests on the
  // integration alone.
  EXPECT_EQ(facts(web::_home_esus_connection({{"cliente", "Cidade A"}}, integration)),
            Facts(true, true, "Ativo", "Pronto para consulta"));
}

TEST_F(HomeFigures, LatestLoadOfATask) {
  // The newest row of this task sets the status and message. The others test the failure count: 5
  // days ago is inside the window, 40 days ago is outside it, and the remaining rows belong to
  // another base or task.
  client_run("orvalis360", "cidadea", " ERROR ", "NOW() - INTERVAL '1 hour'");
  client_run("orvalis360", "_cidadea", "error", "NOW() - INTERVAL '5 days'");
  client_run("orvalis360", "_cidadea", "error", "NOW() - INTERVAL '40 days'");
  client_run("orvalis360", "cidadeb", "error", "NOW() - INTERVAL '1 day'");
  client_run("pbf_saude", "cidadea", "error", "NOW()");
  client_run("tarnel_360", "_cidadea", "partial", "NOW() - INTERVAL '2 hours'");

  Json latest = web::_home_latest_task("cidadea", "orvalis360");
  // The status is trimmed and put in lower case before it is shown, so " ERROR " becomes error and
  // gets its label. The failure count compares the stored text instead.
  EXPECT_EQ(latest["status"], "error");
  EXPECT_EQ(latest["label"], "Falha");
  // Only the exact word counts as a failure, under either base form, in the last 30 days.
  EXPECT_EQ(latest["errors"], 1);
  // There are two spaces before ERROR, one from the prefix and one from the stored status, so the
  // message is not trimmed.
  EXPECT_EQ(latest["message"], "msg  ERROR ");
  // Only the shape is checked, because the value depends on the time of the run.
  EXPECT_TRUE(std::regex_match(latest["last"].get<std::string>(), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)")));
  // The base may be passed with its underscore too. A status without a translation is shown with a
  // capital letter.
  EXPECT_EQ(web::_home_latest_task("_cidadea", "tarnel_360")["label"], "Partial");
  EXPECT_EQ(web::_home_latest_task("cidadea", "producao"),
            (Json{{"status", "sem_historico"}, {"label", "Sem carga"}, {"last", "-"}, {"errors", 0}, {"message", ""}}));
  // An empty base gives an object without the message key, unlike a known base with no history.
  // The comparison is exact, so adding the key would fail here.
  EXPECT_EQ(web::_home_latest_task("", "producao"),
            (Json{{"status", "sem_historico"}, {"label", "Sem carga"}, {"last", "-"}, {"errors", 0}}));
}

TEST_F(HomeFigures, MessagesSurveysAndEntitySettings) {
  // Today counts Zeta and the first two rows of the client, 3 in all. The null and the 500 are
  // failures, which gives 2. One minute before CURRENT_DATE is yesterday at any hour of the run,
  // so that row is left out, as is Outra.
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, status_code, created_at) VALUES "
              "('Zeta', 200, NOW()), ('Cidade A', NULL, NOW()), ('cidadea', 500, NOW()), "
              "('Cidade A', 200, CURRENT_DATE - INTERVAL '1 minute'), ('Outra', 200, NOW())");
  // Two surveys belong to the client's names, and only the one with a response time counts as
  // answered.
  db::execute("INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, response_at) "
              "VALUES ('Cidade A', '1', '1', NOW()), ('cidadea', '2', '2', NULL), ('Outra', '3', '3', NOW())");
  // An integration named outside the client's names is counted too.
  EXPECT_EQ(web::_home_wpp_message_stats(client(), {{"name", "Zeta"}}),
            (Json{{"today", 3}, {"failures_today", 2}, {"responses", 1}, {"surveys", 2}}));
  // A client without names matches nothing and gets zeros, not the totals of all clients.
  EXPECT_EQ(web::_home_wpp_message_stats(Json::object()),
            (Json{{"today", 0}, {"failures_today", 0}, {"responses", 0}, {"surveys", 0}}));

  // A missing settings table means not configured.
  EXPECT_EQ(web::_home_bpa_state(client()), (Json{{"configured", false}, {"active", false}, {"cid_count", 0}}));
  db::execute("CREATE TABLE public.bpa_entidade_config_cidadea (id INTEGER PRIMARY KEY, active BOOLEAN)");
  // One entity is active and the other is not, and the result below is inactive, so a single
  // active row is not enough.
  db::execute("INSERT INTO public.bpa_entidade_config_cidadea VALUES (1, TRUE), (2, FALSE)");
  // Rows under the client's name and under its suffixed base both count, and Outra does not, which
  // makes 2.
  db::execute("INSERT INTO public.bpai_cid10_vinculos (cliente, procedimento, cid10, cid10_normalizado) VALUES "
              "('Cidade A', 'p', 'A00', 'A00'), ('_cidadea', 'p', 'B00', 'B00'), ('Outra', 'p', 'C00', 'C00')");
  EXPECT_EQ(web::_home_bpa_state(client()), (Json{{"configured", true}, {"active", false}, {"cid_count", 2}}));
  db::execute("CREATE TABLE public.raas_entidade_config_cidadea (id INTEGER PRIMARY KEY, active BOOLEAN DEFAULT TRUE)");
  // The active column is not given, so the table's default of true applies.
  db::execute("INSERT INTO public.raas_entidade_config_cidadea (id) VALUES (1)");
  EXPECT_EQ(web::_home_raas_state(client()), (Json{{"configured", true}, {"active", true}}));
  // Without a base, nothing per client is read.
  EXPECT_EQ(web::_home_raas_state({{"cliente", "Cidade A"}}), (Json{{"configured", false}, {"active", false}}));
  // The visible count is passed in and returned as it is, even when the client has no base and the
  // other figures are 0.
  EXPECT_EQ(web::_home_powerbi_stats({{"cliente", "Cidade A"}}, 4), (Json{{"total", 0}, {"active", 0}, {"visible", 4}}));
  // SetUp does not empty this table, so the test removes its own rows.
  db::execute("DELETE FROM public.bpai_cid10_vinculos");
}

TEST_F(HomeFigures, ClientModuleCards) {
  Json ctx = client();
  ctx["nivel_de_acesso"] = 2;
  // These are the client's menus, while menus_visiveis below holds what the user may see. The
  // difference decides the text on a closed card: financiamento_aps is only here, and tarnel_360
  // is in neither list.
  ctx["menus"] = Json::array({{{"page", "Financiamento APS"}, {"config", "financiamento_aps"}},
                              {{"page", "Orvalis 360"}, {"config", "orvalis_360"}},
                              {{"page", "PBF"}, {"config", "pbf_saude"}},
                              {{"page", "Sem chave"}, {"config", ""}}});
  // Two menus share one key to test grouping and the choice of link. The agenda entry has no page
  // name or page id, and yet its card must open.
  ctx["menus_visiveis"] = Json::array({{{"page", "Orvalis 360"}, {"config", "orvalis_360"}, {"page_for_id", "Orvalis_360"}},
                                       {{"page", "Orvalis B"}, {"config", "orvalis_360"}, {"page_for_id", "Orvalis_B"}},
                                       {{"page", ""}, {"config", "agenda"}},
                                       {{"page", "Zap"}, {"config", "whatsapp_api"}, {"page_for_id", "Whatsapp"}}});
  const Json grouped = web::_home_visible_menus_by_config(ctx);
  // Menus with the same key are kept together in their listed order, and the second does not
  // replace the first.
  EXPECT_EQ(grouped["orvalis_360"].size(), 2u);
  EXPECT_EQ(grouped["orvalis_360"][1]["page_for_id"], "Orvalis_B");
  // The menu with an empty key is left out, so there is no group under a blank name.
  EXPECT_FALSE(web::_home_all_menus_by_config(ctx).contains(""));

  const Json cards = web::_home_client_modules(ctx, Json{{"rows", Json::array()}});
  // The number of cards does not follow the menus: tarnel_360 has no menu at all and still gets
  // one.
  ASSERT_EQ(cards.size(), 13u);
  // Finds a card by its key. An unknown key gives a null object, which metrics() cannot read, so
  // the keys used here must be real ones.
  auto card = [&](const char* key) {
    for (const auto& c : cards) {
      if (c["config"] == key) return c;
    }
    return Json();
  };
  // Joins each value and label with a slash, so that one short list checks texts and order
  // together.
  auto metrics = [&](const char* key) {
    std::vector<std::string> out;
    const Json c = card(key);
    for (const auto& m : c["metrics"]) out.push_back(m["value"].get<std::string>() + "/" + m["label"].get<std::string>());
    return out;
  };
  using Texts = std::vector<std::string>;
  // The client has this menu but the user does not see it, which reads as missing permission. A
  // card whose menu is in neither list says that there is no menu.
  EXPECT_EQ(metrics("financiamento_aps"), Texts{"Sem permissão/acesso"});
  EXPECT_EQ(metrics("pbf_saude"), Texts{"Sem permissão/acesso"});
  EXPECT_EQ(metrics("tarnel_360"), Texts{"Sem menu/acesso"});
  EXPECT_EQ(card("tarnel_360")["href"], "");
  EXPECT_FALSE(card("tarnel_360")["clickable"].get<bool>());
  // These are the no-history values of _home_latest_task: no load, 0 failures and a dash for the
  // date.
  EXPECT_EQ(metrics("orvalis_360"), (Texts{"Sem carga/carga", "0/falhas 30d", "-/última carga"}));
  // With two visible menus for one key, the link goes to the first.
  EXPECT_EQ(card("orvalis_360")["href"], "?page=Orvalis_360&config=orvalis_360");
  EXPECT_EQ(metrics("agenda"), (Texts{"Liberado/acesso", "Configurado/estado"}));
  // The missing page id leaves that part of the link empty, but the card can still be opened.
  EXPECT_EQ(card("agenda")["href"], "?page=&config=agenda");
  EXPECT_TRUE(card("agenda")["clickable"].get<bool>());
  // No integration row exists in this test, so the API reads as inactive and both counts are 0.
  EXPECT_EQ(metrics("whatsapp_api"), (Texts{"Inativo/API", "0/envios hoje", "0/falhas hoje"}));
  EXPECT_EQ(card("orvalis_360")["signals"], (Json{"Indicadores", "Equipes", "Nominais"}));

  // A funding menu the user may open: the projection decides the figures.
  ctx["menus_visiveis"] = Json::array({{{"page", "Financiamento APS"}, {"config", "financiamento_aps"},
                                        {"page_for_id", "Financiamento_APS"}}});
  ctx["user_access"] = {{"Financiamento_APS", true}};
  // The funding card comes first, hence the index 0. The reason given with the empty rows
  // separates a summary still being prepared from the plain lack of data checked next.
  Json funding = web::_home_client_modules(ctx, Json{{"rows", Json::array()}, {"reason", "cache_mensal_pendente"}})[0];
  EXPECT_EQ(funding["href"], "?page=Financiamento_APS&config=financiamento_aps");
  EXPECT_EQ(funding["metrics"][0]["value"], "Atualizando resumo financeiro");
  EXPECT_EQ(funding["metrics"][1]["value"], "-");
  funding = web::_home_client_modules(ctx, Json{{"rows", Json::array()}})[0];
  EXPECT_EQ(funding["metrics"][0]["value"], "Sem dados");
  // The totals are read from their own keys, and rows only has to be non-empty, so a bare 1 will
  // do. Amounts use a dot for thousands, a comma and two decimals, so 1234.5 becomes R$ 1.234,50.
  funding = web::_home_client_modules(
      ctx, Json{{"rows", {1}}, {"paid_total", 1234.5}, {"optimum_total", 2000}, {"gap_total", 765.5}})[0];
  EXPECT_EQ(funding["metrics"], (Json{{{"value", "R$ 1.234,50"}, {"label", "apurado no quadrimestre"}},
                                      {{"value", "R$ 2.000,00"}, {"label", "teto no ótimo"}},
                                      {{"value", "R$ 765,50"}, {"label", "deixando de receber"}}}));
  // Visible, but the access check refuses it.
  ctx.erase("user_access");
  // The projection has data, yet the card shows no figures, because permission is decided before
  // the projection is used.
  EXPECT_EQ(web::_home_client_modules(ctx, Json{{"rows", {1}}})[0]["metrics"],
            (Json{{{"value", "Sem permissão"}, {"label", "acesso"}}}));
}

TEST_F(HomeFigures, AdministratorCounts) {
  // Besides the administration client: Cidade A and B (active), "Admin" (inactive, counted), an empty alias (counted).
  const long long admin_like = add_client("Administração", "Admin", "adminb");
  // Switched off so that the total and the active count differ. Of the four clients counted, three
  // stay active.
  db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE id_cliente = $1", {admin_like});
  const long long bare = add_client("Sem alias", "", "semalias");
  // Runs: one today and running, one yesterday still running, one today with three failed clients.
  db::execute("INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at) VALUES "
              "('orvalis360', 'Q1', 'running', NOW()), ('pbf_saude', '202601', 'running', CURRENT_DATE - INTERVAL "
              "'1 hour'), ('producao', '2026', 'success', NOW())");
  // The run itself is a success, so the 3 errors expected today come from its client rows.
  db::execute("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, updated_at) SELECT "
              "e.id_execucao, 'producao', 'b' || g, 'n', 'error', NOW() FROM public.carga_quorvel_execucoes e, "
              "generate_series(1, 3) g WHERE e.tarefa = 'producao'");
  // One hour before CURRENT_DATE is yesterday whatever the time of the run, so this error must
  // stay out of today's count.
  db::execute("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, updated_at) SELECT "
              "e.id_execucao, 'pbf_saude', 'velho', 'n', 'error', CURRENT_DATE - INTERVAL '1 hour' FROM "
              "public.carga_quorvel_execucoes e WHERE e.tarefa = 'pbf_saude'");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active) VALUES ('Cidade A', TRUE), ('Cidade B', FALSE)");
  // Two messages were sent today. The null status is the day's only failure, because 201 is a
  // success and the 500 dates from yesterday.
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, status_code, created_at) VALUES "
              "('Cidade A', NULL, NOW()), ('Cidade A', 201, NOW()), ('Cidade B', 500, CURRENT_DATE - INTERVAL '1 minute')");
  // Emptied first, so that the single row inserted next makes the count exactly 1.
  db::execute("DELETE FROM public.personalizacao_cliente");
  db::execute("INSERT INTO public.personalizacao_cliente (id_cliente, titulo_site, titulo_boas_vindas, "
              "mensagem_boas_vindas) VALUES ($1, 't', 't', 'm')",
              {cidade_a_});

  const Json counts = web::_home_admin_counts();
  // The counts are already taken, so the two extra clients can go before the comparison. SetUp
  // does not remove them, and later tests would otherwise find them.
  db::execute("DELETE FROM public.cd_clientes WHERE id_cliente IN ($1, $2)", {admin_like, bare});
  // Two runs started today, and two are running because yesterday's unfinished run still counts:
  // the running figure is not limited to the day.
  EXPECT_EQ(counts, (Json{{"clients_total", 4},      {"clients_active", 3},       {"users_total", 3},
                          {"users_active", 3},       {"users_inactive", 0},       {"quorvel_exec_today", 2},
                          {"quorvel_running", 2},    {"quorvel_errors_today", 3}, {"wpp_total", 2},
                          {"wpp_active", 1},         {"wpp_sent_today", 2},       {"wpp_failures_today", 1},
                          {"custom_total", 1}}));
}

}  // namespace
}  // namespace quorvel::testing
