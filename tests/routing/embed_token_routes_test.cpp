// The Power BI routes against a loopback fake of the identity and REST
// services: table choice across clients, token scope and cache, renewal,
// the call cap, the configuration test and the report data route.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "routing/embed_token_routes.hpp"
#include "routing/legacy_api.hpp"
#include "routing/powerbi_embed.hpp"
#include "routing/powerbi_rest.hpp"
#include "support/client_tables.hpp"
#include "support/powerbi_fake.hpp"
#include "support/web_fixture.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// Logs users in through the web application and drives its Power BI routes, while PowerbiFake
// answers and records the outbound calls. The clients, the user ana and the client tables are made
// once for the suite; each test then gets a new application, emptied embed and cache tables and
// two fresh reports. Tests compare three things: the JSON answer, the calls taken from the fake
// and the rows left in the database. Taking the calls also clears them, so a later take shows just
// what happened since.
class PowerbiRoutes : public WebDatabase {
protected:
  // The base class sets up first. Ana is then tied to paulo with a single page key, 'Relatorio_A',
  // which matches the report page "Relatório A" despite the accent and the space; that grant lets
  // her use r1 but not r2.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    paulo_ = add_client("Paulo", "paulo", "paulo");
    add_client("São Paulo", "sao_paulo", "sao_paulo");
    ana_ = add_user("ana", 2, "Ana", "ana12345", "admin");
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {ana_, paulo_});
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
                " VALUES ($1, $2, 'Relatorio_A', TRUE)",
                {ana_, paulo_});
    {
      // The scope object lives until the end of the block and so covers both table creations, and
      // no test runs inside it.
      db::SchemaMigrationScope scope;
      create_client_core_tables("paulo");
      create_client_core_tables("sao_paulo");
    }
  }

  // Rows left by an earlier test would be reused as cached tokens and would upset the row counts,
  // so both tables are emptied before the reports are added. The ids change with the inserts,
  // which is why tests use r1_ and r2_ and not literals.
  void SetUp() override {
    register_subsystems();
    app_ = web::build_app();
    db::execute("DELETE FROM public.powerbi_embed_paulo; DELETE FROM public.powerbi_cache_paulo");
    r1_ = add_report("r1", "d0", "Relatório A");
    r2_ = add_report("r2", "d2", "Relatório B");
  }

  // Inserts an active report and returns the id the database gave it. The secret is sealed before
  // it is stored, and the report id also fills the name column. The default secret holds a space
  // and an ampersand, and the tenant and group hold a slash and a space, so that encoding mistakes
  // show up in the recorded calls.
  static long long add_report(const std::string& report, const std::string& dataset, const std::string& page,
                              const std::string& secret = "se gredo&1") {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      id = cur.execute("INSERT INTO public.powerbi_embed_paulo (locatario_id, client_id, client_secret, group_id, active,"
                       " report_id, dataset_id, name, page) VALUES ('ten/ant', 'cid', $1, 'g 1', 1, $2, $3, $2, $4)"
                       " RETURNING id_embed",
                       {rc::seal_powerbi_client_secret(secret), report, dataset, page})
               .fetchone()
               ->at("id_embed")
               .get<long long>();
    });
    return id;
  }

  // Logs in through the real form route and returns the client that holds the session. The form
  // body is joined without escaping, so arguments must be plain form text. The login answer is not
  // checked here; a failed login shows up in the caller's expectations.
  WebClient as(const std::string& login, const std::string& senha, const std::string& alias) {
    WebClient c(app_);
    c.post_form("/login/new_login", "cliente=" + alias + "&login=" + login + "&senha=" + senha);
    return c;
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  // Static because the suite setup fills them once for all tests, unlike the report ids below,
  // which belong to one test.
  static inline long long paulo_ = 0, ana_ = 0;
  long long r1_ = 0, r2_ = 0;
};

// A table name is the page name plus the client's suffix, so for paulo the page
// "powerbi_embed_sao" would give "powerbi_embed_sao_paulo", the table of the other client. Such
// pages must be refused before a statement is built from them.
TEST_F(PowerbiRoutes, PageNamesNeverReachAnotherClientsTable) {
  PowerbiFake fake;
  WebClient ana = as("ana", "ana12345", "paulo");
  // Started after the login, so the log holds just the statements of the requests below.
  StatementLog log;
  for (const char* page : {"powerbi_embed_sao", "powerbi_embed_sao_paulo", "POWERBI_EMBED", "relatorio", "9x"}) {
    auto check = ana.post_json("/api/check_token", {{"page", page}, {"id_embed", r1_}}).json_body();
    EXPECT_EQ(check["tipo"], "sessao") << page;
    EXPECT_EQ(check["message"], "&#9746; Acesso suspeito detectado!");
    EXPECT_EQ(ana.post_json("/api/get_data_report", {{"page", page}, {"id_embed", r1_}}).json_body()["tipo"], "metodo");
  }
  const auto statements = log.take();
  EXPECT_FALSE(statements.empty());  // the session's context was read
  // No statement names a table of the other client ("..._sao", "..._sao_paulo").
  for (const auto& statement : statements) {
    EXPECT_EQ(statement.find("embed_sao"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("_sao_paulo"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("cache_sao"), std::string::npos) << statement;
  }
  // The refused pages caused no outbound call either.
  EXPECT_TRUE(fake.take().empty());

  // Another page of the same client names its own table.
  const json admin = {{"nivel_de_acesso", 2}, {"base", "paulo"}};
  // The third element of the result is the table name: "powerbi_embed2" plus "_paulo".
  EXPECT_EQ(std::get<2>(rc::_powerbi_table_from_values({{"page", "powerbi_embed2"}}, admin)), "powerbi_embed2_paulo");
  // The answer "data" instead of "sessao" shows that this page name passed the check and the
  // request went on to look for the report.
  EXPECT_EQ(ana.post_json("/api/check_token", {{"page", "powerbi_embed2"}, {"id_embed", r1_}}).json_body()["tipo"], "data");
}

TEST_F(PowerbiRoutes, CheckTokenRenewsStoresAndReuses) {
  PowerbiFake fake;
  WebClient ana = as("ana", "ana12345", "paulo");
  // With an empty cache the data route reports a missing token and does not fetch one; renewal
  // belongs to check_token.
  EXPECT_EQ(ana.post_json("/api/get_data_report", {{"id_embed", r1_}}).json_body()["tipo"], "token");

  auto first = ana.post_json("/api/check_token", {{"id_embed", r1_}});
  EXPECT_EQ(first.json_body(), json({{"status", true},
                                     {"tipo", "expiration"},
                                     {"message", "&#9745; Embed Token renovado e guardado com sucesso!"},
                                     {"renewed", true}}));
  auto seen = fake.take();
  // Asserted, not expected, because the elements are indexed below. The order is identity token,
  // report listing, embed token, each step needing the result of the one before.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/ten/ant/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // Form encoding turns the space of "se gredo&1" into a plus sign and the ampersand into %26;
  // unescaped, the ampersand would end the field early.
  EXPECT_EQ(seen[0].body, "grant_type=client_credentials&client_id=cid&client_secret=se+gredo%261"
                          "&scope=https%3A%2F%2Fanalysis.windows.net%2Fpowerbi%2Fapi%2F.default");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/v1.0/myorg/groups/g 1/reports");
  EXPECT_EQ(seen[1].authorization, "Bearer aad-token");
  EXPECT_EQ(seen[2].path, "/v1.0/myorg/GenerateToken");
  // Only the report the user may see is in the scope; the listing's dataset replaces the stored one.
  EXPECT_EQ(seen[2].body, R"({"datasets":[{"id":"d1"}],"reports":[{"id":"r1"}]})");
  // The report was added with d0; the listing answered d1, and that value was written back to the
  // row.
  EXPECT_EQ(db::fetch_one("SELECT dataset_id FROM public.powerbi_embed_paulo WHERE id_embed = $1", {r1_})->at("dataset_id"), "d1");
  auto cached = db::fetch_all("SELECT token, token_id, report_ids FROM public.powerbi_cache_paulo");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0], json({{"token", "embed-token"}, {"token_id", "tid-1"}, {"report_ids", {"r1"}}}));

  auto again = ana.post_json("/api/check_token", {{"id_embed", r1_}}).json_body();
  EXPECT_EQ(again["renewed"], false);
  // Tests for a prefix, since the text after it is an expiry time that differs from run to run.
  EXPECT_EQ(again["message"].get<std::string>().rfind("&#9745; O Embed Token dos relatórios foi reaproveitado; válido até: ", 0), 0u);
  EXPECT_TRUE(fake.take().empty());
  // The id is accepted as a string too. Comparing the raw body also fixes the key order and rules
  // out extra fields.
  EXPECT_EQ(ana.post_json("/api/get_data_report", {{"id_embed", std::to_string(r1_)}}).body,
            R"({"status":true,"group_id":"g 1","report_id":"r1","token":"embed-token"})");

  // A report of a page the user may not see, and a forced renewal by a user.
  EXPECT_EQ(ana.post_json("/api/check_token", {{"id_embed", r2_}}).status, 403);
  // The blanks around the value do not hide a forced renewal: it is still recognised, and refused
  // to ana although she may see r1.
  auto reset = ana.post_json("/api/check_token", {{"id_embed", r1_}, {"origem", " reset_token "}});
  EXPECT_EQ(reset.status, 403);
  EXPECT_EQ(reset.json_body()["detail"], rc::RENOVACAO_MANUAL_RESTRITA);

  // The global administrator's scope holds both reports: another cache row.
  WebClient admin = as("admin", "segredo1", "admin");
  // The listing gives r2 an empty dataset id, so the stored d2 is kept and appears in the scope
  // expected below.
  fake.reports.body = R"({"value":[{"id":"r1","datasetId":"d1"},{"id":"r2","datasetId":""}]})";
  EXPECT_EQ(admin.post_json("/api/check_token", {{"id_embed", r1_}, {"base", "paulo"}}).json_body()["renewed"], true);
  EXPECT_EQ(fake.take().back().body, R"({"datasets":[{"id":"d1"},{"id":"d2"}],"reports":[{"id":"r1"},{"id":"r2"}]})");
  // One row is for ana's scope of r1 alone, the other for the administrator's scope of r1 and r2.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.powerbi_cache_paulo")->at("n"), 2);

  // A forced renewal deletes every row listing the report, also when the identity request then fails.
  fake.token = {401, R"({"error":"invalid_client"})"};
  auto failed = admin.post_json("/api/check_token", {{"id_embed", r1_}, {"base", "paulo"}, {"origem", "reset_token"}});
  EXPECT_EQ(failed.json_body(), json({{"status", false},
                                      {"tipo", "access_token"},
                                      {"message", "&#9746; Credenciais OAuth2 inválidas!"},
                                      {"detalhe", R"(401 {"error":"invalid_client"})"}}));
  // Both rows list r1, so both are gone, ana's included, and her next check has to ask for a new
  // token.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.powerbi_cache_paulo")->at("n"), 0);
  fake.token = {200, "{}"};
  EXPECT_EQ(ana.post_json("/api/check_token", {{"id_embed", r1_}}).json_body()["detalhe"], "Resposta OAuth2 sem access_token.");
}

// An outside answer the Power BI services give only past the request's
// bound (2 s here) is still taken by each route that calls them: the token
// renewal's identity token, the configuration test's, and the direct
// renewal's embed token, each made and stored. Each call keeps its own 60 s
// to each wait, not the request's bound.
TEST_F(PowerbiRoutes, AnAnswerGivenPastTheRequestsBoundIsStillTaken) {
  {
    // The variable has to be set while build_app runs; the application made by SetUp was built
    // without this bound and is replaced.
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    app_ = web::build_app();
  }
  WebClient ana = as("ana", "ana12345", "paulo");
  WebClient admin = as("admin", "segredo1", "admin");
  const json configuration = {{"base", "paulo"}, {"locatario_id", "a/b"}, {"client_id", "c"}, {"client_secret", "s"},
                              {"group_id", "g/1"}, {"report_id", "r1"}};
  struct Case {
    const char* route;
    WebClient* who;
    json values;
    const char* held;  // the call the services hold
    bool stores;       // an embed token is stored
  };
  const Case cases[] = {
      {"/api/check_token", &ana, {{"id_embed", r1_}}, "/oauth2/v2.0/token", true},
      {"/api/powerbi/test-config", &admin, configuration, "/oauth2/v2.0/token", false},
      {"/api/new_token", &admin, {{"id_embed", r1_}, {"base", "paulo"}, {"access_token", "tok"}}, "/GenerateToken", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // A token stored by the previous case would let check_token answer from the cache without
    // calling out, and would spoil the count at the end.
    db::execute("DELETE FROM public.powerbi_cache_paulo");
    PowerbiFake fake;
    fake.hold(c.held);
    // Runs on its own thread, because the request blocks until this thread releases the held call.
    auto asking = std::async(std::launch::async, [&] { return c.who->post_json(c.route, c.values); });
    const bool asked = fake.waiting(1);
    // held for twice the request's bound, released whatever the test found
    const bool held_past_the_bound = asked && asking.wait_for(std::chrono::seconds(4)) == std::future_status::timeout;
    // Must come before get(), which would otherwise wait for an answer that is still being held.
    // The assertion on asked also waits until after get(), so the request has ended by then.
    fake.release();
    const Answer a = asking.get();
    ASSERT_TRUE(asked) << a.body;
    EXPECT_TRUE(held_past_the_bound) << "answered before the services did: " << a.body;
    // Parsing without exceptions yields a discarded value for a body that is not JSON, so the
    // check below fails and prints the body.
    const json answer = json::parse(a.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("status", false)) << a.status << " " << a.body;
    EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.powerbi_cache_paulo")->at("n"), c.stores ? 1 : 0);
  }
}

TEST_F(PowerbiRoutes, GenerationFailuresAnswerWithTheirDetail) {
  PowerbiFake fake;
  WebClient admin = as("admin", "segredo1", "admin");
  struct Case {
    PowerbiFake::Canned reports, generate;
    json answer;
  };
  // The first three cases fail at the report listing, the last three at token generation. Entries
  // that use fake.reports or fake.generate copy the default answers here, before the loop
  // overwrites them. A JSON error body is written out again with spaces, so {"error":"x"} appears
  // as {"error": "x"} after its status. The last answer has a token but no token id, and ends as a
  // storage failure without a detail.
  const std::vector<Case> cases = {
      {{401, R"({"error":"x"})"}, fake.generate,
       {{"status", false}, {"tipo", "api"}, {"message", "&#9746; Erro ao buscar datasets para o grupo g 1!"},
        {"detalhe", R"(401 {"error": "x"})"}}},
      {{200, "[1]"}, fake.generate,
       {{"status", false}, {"tipo", "api"}, {"message", "&#9746; Erro ao buscar datasets para o grupo g 1!"},
        {"detalhe", "200 [1]"}}},
      {{200, R"({"value":[{"id":"r2","datasetId":"d2"}]})"}, fake.generate,
       {{"status", false}, {"tipo", "api"},
        {"message", "&#9746; O relatório/dataset configurado não foi retornado pela API PowerBI."}, {"detalhe", "r1"}}},
      {fake.reports, {400, R"({"error":{"code":"relatório"}})"},
       {{"status", false}, {"tipo", "token"}, {"message", "&#9746; Erro ao gerar token!"},
        {"detalhe", R"(400 {"error": {"code": "relatório"}})"}}},
      {fake.reports, {200, R"({"tokenId":"t"})"},
       {{"status", false}, {"tipo", "token"}, {"message", "&#9746; Erro ao gerar token!"}, {"detalhe", R"({"tokenId": "t"})"}}},
      {fake.reports, {200, R"({"token":"x"})"},
       {{"status", false}, {"tipo", "token"}, {"message", "&#9746; O Embed Token foi gerado, mas não pôde ser armazenado."}}},
  };
  for (const auto& c : cases) {
    fake.reports = c.reports;
    fake.generate = c.generate;
    auto got = admin.post_json("/api/new_token", {{"id_embed", r1_}, {"base", "paulo"}, {"access_token", "tok"}});
    EXPECT_EQ(got.json_body(), c.answer) << c.reports.body << " " << c.generate.body;
  }
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.powerbi_cache_paulo")->at("n"), 0);
  // Even the cases whose listing succeeded left the stored dataset at d0, so a failed generation
  // does not change the report row.
  EXPECT_EQ(db::fetch_one("SELECT dataset_id FROM public.powerbi_embed_paulo WHERE id_embed = $1", {r1_})->at("dataset_id"), "d0");

  WebClient ana = as("ana", "ana12345", "paulo");
  // Ana is refused for her role though she sends a token; the administrator is refused for a token
  // that is blank.
  EXPECT_EQ(ana.post_json("/api/new_token", {{"access_token", "tok"}}).json_body()["detail"], rc::RENOVACAO_DIRETA_RESTRITA);
  EXPECT_EQ(admin.post_json("/api/new_token", {{"access_token", "  "}}).json_body()["tipo"], "sessao");
}

// Fills every outbound slot with held requests and checks that the next call is refused at once,
// not queued, and that the slots come back after release.
TEST_F(PowerbiRoutes, OutboundCallsAreCapped) {
  PowerbiFake fake;
  fake.hold();
  std::vector<std::thread> callers;
  for (int i = 0; i < rc::POWERBI_MAX_CALLS; ++i) {
    callers.emplace_back([] { (void)rc::powerbi_token_request("t", "c", "s", false); });
  }
  // All slots must be taken before ana asks, or her request could get one and be held as well.
  ASSERT_TRUE(fake.waiting(rc::POWERBI_MAX_CALLS));
  WebClient ana = as("ana", "ana12345", "paulo");
  auto refused = ana.post_json("/api/check_token", {{"id_embed", r1_}}).json_body();
  EXPECT_EQ(refused["message"], "&#9746; Falha ao conectar no OAuth2!");
  EXPECT_EQ(refused["detalhe"], rc::POWERBI_LIMITE_CHAMADAS);
  // A status of 0 stands for a call that was not made, apart from any HTTP status a service could
  // send.
  EXPECT_EQ(rc::_powerbi_http_json(rc::powerbi_api_url() + "/x").first, 0);
  // Other routes keep answering meanwhile.
  EXPECT_EQ(ana.post_json("/api/get_data_report", {{"id_embed", r1_}}).json_body()["tipo"], "token");
  // The callers finish only once their held answers are released, so joining first would block
  // forever.
  fake.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(rc::detail::powerbi_calls_running(), 0);
  EXPECT_EQ(ana.post_json("/api/check_token", {{"id_embed", r1_}}).json_body()["status"], true);
}

TEST_F(PowerbiRoutes, ConfigurationTest) {
  PowerbiFake fake;
  WebClient admin = as("admin", "segredo1", "admin");
  const json full = {{"base", "paulo"}, {"locatario_id", "a/b"}, {"client_id", "c"}, {"client_secret", "s"},
                     {"group_id", "g/1"}, {"report_id", "r1"}};
  // Posts the full configuration with the given fields replaced, so each expectation differs from
  // a working request in just those fields; with({}) sends it unchanged.
  auto with = [&](json changes) {
    json v = full;
    for (auto& [k, x] : changes.items()) v[k] = x;
    return admin.post_json("/api/powerbi/test-config", v).json_body();
  };
  EXPECT_EQ(with({})["status"], true);
  auto seen = fake.take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/a/b/oauth2/v2.0/token");  // the server decodes the %2F it was sent
  EXPECT_EQ(seen[2].body, R"({"datasets":[{"id":"d1"}],"reports":[{"id":"r1"}]})");
  EXPECT_EQ(with({{"base", ""}})["azure_message"], "Selecione o cliente.");
  EXPECT_EQ(with({{"client_secret", "   "}})["azure_message"], "Preencha as credenciais Azure.");
  // Report ids are compared with regard to case: "R1" does not match the listed "r1".
  EXPECT_EQ(with({{"report_id", "R1"}})["embed_message"], "Relatório ou dataset não encontrado no workspace informado.");
  EXPECT_EQ(admin.post_json("/api/powerbi/test-config", {{"base", "admin"}}).status, 403);
  // Three identity failures get separate messages: an error status, a body that is not an object,
  // and an access token made of blanks.
  fake.token = {500, ""};
  EXPECT_EQ(with({})["azure_message"],
            "As credenciais Azure foram recusadas. Confira locatário, Client ID e Client Secret.");
  fake.token = {200, "[]"};
  EXPECT_EQ(with({})["azure_message"], "Não foi possível validar as credenciais Azure no momento.");
  fake.token = {200, R"({"access_token":"  "})"};
  EXPECT_EQ(with({})["azure_message"], "A autenticação Azure não retornou um token de acesso.");
  // Testing a configuration stores no token, even when it succeeds as the first call did.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.powerbi_cache_paulo")->at("n"), 0);

  WebClient gestor = as("gestor", "gestor1", "cidadea");
  // The empty body would also fail the field checks, so getting the role message shows that the
  // role is judged first.
  EXPECT_EQ(gestor.post_json("/api/powerbi/test-config", json::object()).json_body()["detail"], rc::TESTE_RESTRITO);
}

TEST_F(PowerbiRoutes, ReportSettingsHideTheStoredSecret) {
  WebClient admin = as("admin", "segredo1", "admin");
  auto a = admin.get("/api/getReports?base=paulo");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  const json body = a.json_body();
  // The field is sent empty, with a flag beside it telling the form that a secret exists.
  EXPECT_EQ(body["client_secret"], "");
  EXPECT_EQ(body["client_secret_definido"], true);
  EXPECT_EQ(body["locatario_id"], "ten/ant");
  EXPECT_EQ(body["relatorios"].size(), 2u);
  EXPECT_EQ(a.body.find("se gredo"), std::string::npos);
  // The column itself holds the sealed form, recognised by its prefix, not the text given to
  // add_report.
  EXPECT_EQ(db::fetch_one("SELECT client_secret FROM public.powerbi_embed_paulo LIMIT 1")->at("client_secret").get<std::string>().rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(admin.get("/api/getReports?base=sao_paulo").json_body()["relatorios"], json::array());
  EXPECT_EQ(admin.get("/api/getReports?base=admin").status, 403);
  // For the admin base the page list is empty, while the report settings above are refused with
  // 403.
  EXPECT_EQ(admin.get("/api/getPages?base=admin").json_body(), json::array());
  const json pages = admin.get("/api/getPages?base=paulo").json_body();
  EXPECT_EQ(pages.back()["page"], "Relatório B");
  EXPECT_EQ(as("ana", "ana12345", "paulo").get("/api/getReports?base=paulo").status, 403);
}

TEST_F(PowerbiRoutes, GrantablePagesAreTheFixedMenusThenOneEntryPerActiveReportPage) {
  add_report("r3", "d3", "Relatório A");  // a second report row of the same page
  add_report("r4", "d4", "Relatório C");
  add_report("r5", "d5", "Relatório D");
  // The two flags act differently: active_report = 0 takes "Relatório C" out of the list, while
  // active = 0 leaves "Relatório D" in it.
  db::execute("UPDATE public.powerbi_embed_paulo SET active_report = 0 WHERE report_id = 'r4'");
  db::execute("UPDATE public.powerbi_embed_paulo SET active = 0 WHERE report_id = 'r5'");
  WebClient admin = as("admin", "segredo1", "admin");
  std::vector<std::string> names;
  for (const auto& entry : admin.get("/api/getPages?base=paulo").json_body()) names.push_back(entry["page"]);
  const std::vector<std::string> expected = {
      "Financiamento APS", "Orvalis 360", "Tarnel 360", "VUR id Ovave", "Inteligência APS",
      "Agenda+", "Real Time", "Agenda e-SUS SISREG", "Pesquisa de Satisfação", "BPA-I",
      "RAAS", "Relatório A", "Relatório B", "Relatório D"};
  EXPECT_EQ(names, expected);
  // the user editor lists the same pages in the same order
  const json client = *db::fetch_one("SELECT * FROM public.cd_clientes WHERE base = 'paulo'");
  std::vector<std::string> without_raas;
  for (const auto& entry : rc::_client_menus_for_permissions(client, false)) without_raas.push_back(entry["page"]);
  std::vector<std::string> expected_without = expected;
  // Index 10 is "RAAS", the last fixed menu; passing false above leaves out that entry and no
  // other.
  expected_without.erase(expected_without.begin() + 10);
  EXPECT_EQ(without_raas, expected_without);
  // a blank base looks up no table; only "talvane" exactly gives the talvane menus
  EXPECT_EQ(rc::_client_menus_for_permissions({{"base", "  "}, {"info", "talvane"}}).size(), 11u);
  for (const json& other : {json{{"base", ""}, {"info", "Talvane"}}, json{{"info", " talvane"}}, json::object()})
    EXPECT_EQ(rc::_client_menus_for_permissions(other), json::array({{{"page", "Pesquisa de Satisfação"},
                                                                       {"config", "pesquisa_satisfacao"}}}));
}

}  // namespace
}  // namespace quorvel::testing
