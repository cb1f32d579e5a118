// Saved vaccination campaigns through the web application: who may list,
// save and delete them, how each field is read and stored, and that a base
// never reaches another base's campaigns.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/text.hpp"
#include "db/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/own_cluster.hpp"
#include "support/web_fixture.hpp"
#include "vaccination/campaigns.hpp"

namespace va = quorvel::vaccination;

namespace quorvel::testing {
namespace {

class Campaigns : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES"
                " ($1, $2, $3, TRUE)",
                {gestor_, cidade_a_, common::page_key("Inteligência APS")});
    register_subsystems();
    install_ = std::make_unique<WebInstall>();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  static void TearDownTestSuite() {
    app_.reset();
    install_.reset();
    WebDatabase::TearDownTestSuite();
  }
  static WebClient as(const std::string& user, const std::string& senha, const std::string& alias) {
    WebClient c(app_);
    c.csrf = sign_in(c, user, senha, alias);
    return c;
  }
  static json stored(long long id) {
    return *db::fetch_one("SELECT base, nome, imunobiologico, dose, sexo, idade_min, idade_max, condicao, "
                          "data_vacina_inicio, data_vacina_fim, data_referencia, ativo, definido_por "
                          "FROM public.vacinacao_campanhas WHERE id = $1",
                          {id});
  }
  static inline std::unique_ptr<WebInstall> install_;
  static inline std::shared_ptr<http::Application> app_;
};

TEST(CampaignValues, AgesAndDates) {
  struct Age {
    json in;
    std::optional<long long> out;
  } ages[] = {{"12", 12}, {12.9, 12}, {"12.5", std::nullopt}, {"", std::nullopt}, {"-3", -3}, {nullptr, std::nullopt},
              {true, 1}, {" 7 ", 7}, {"  ", std::nullopt}, {json::array({1}), std::nullopt}};
  for (const auto& a : ages) EXPECT_EQ(va::_int_or_none(a.in), a.out) << a.in.dump();
  struct Date {
    json in;
    std::optional<std::string> out;
  } dates[] = {{"2026-03-04", "2026-03-04"},          {"20260304", "2026-03-04"},
               {"2026/03/04", "2026-03-04"},          {"2026-03-04T10:00:00", "2026-03-04"},
               {"2026-3-4", std::nullopt},            {"04/03/2026", "0403-20-26"},
               {nullptr, std::nullopt},               {"", std::nullopt},
               {"amanhã cedo", "amanhã ced"}};
  for (const auto& d : dates) EXPECT_EQ(va::_date_or_none(d.in), d.out) << d.in.dump();
}

TEST_F(Campaigns, SaveListUpdateDelete) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient admin = as("admin", "segredo1", "admin");
  const std::string list = "/painel/inteligencia/campanhas";
  const std::string save = "/painel/inteligencia/campanhas/salvar";
  const std::string drop = "/painel/inteligencia/campanhas/excluir";

  EXPECT_EQ(gestor.get(list).json_body(), (json{{"status", true}, {"campanhas", json::array()}}));
  EXPECT_EQ(WebClient(app_).get(list).status, 401);
  EXPECT_EQ(as("usuario", "usuario1", "cidadea").get(list).status, 403);
  EXPECT_EQ(gestor.get(list + "?base=cidadeb").status, 403);

  const json first = gestor.post_json(save, json{{"id", 0},
                                                  {"nome", " Gestantes "},
                                                  {"imunobiologico", "dTpa"},
                                                  {"dose", " Reforço "},
                                                  {"sexo", " f "},
                                                  {"idade_min", "12"},
                                                  {"idade_max", 12.9},
                                                  {"condicao", "GESTANTE_ATIVA"},
                                                  {"data_vacina_inicio", "2026/03/04"},
                                                  {"data_referencia", "2026-03-04T10:00:00"},
                                                  {"ativo", false}})
                         .json_body();
  ASSERT_EQ(first["status"], true) << first.dump();
  EXPECT_EQ(first["message"], "Campanha salva.");
  const long long id = first["id"].get<long long>();
  EXPECT_EQ(stored(id), (json{{"base", "cidadea"},
                              {"nome", "Gestantes"},
                              {"imunobiologico", "dTpa"},
                              {"dose", "Reforço"},
                              {"sexo", "F"},
                              {"idade_min", 12},
                              {"idade_max", 12},
                              {"condicao", "nenhuma"},
                              {"data_vacina_inicio", "2026-03-04"},
                              {"data_vacina_fim", nullptr},
                              {"data_referencia", "2026-03-04"},
                              {"ativo", true},
                              {"definido_por", "gestor"}}));
  const json second = gestor.post_json(save, json{{"nome", "Crianças"}, {"imunobiologico", "BCG"},
                                                   {"condicao", "customizada"}, {"condicao_ciap", " A01 "}})
                          .json_body();
  const long long other = second["id"].get<long long>();

  // The list: every key in order, names ascending among the active ones.
  json listed = gestor.get(list).json_body();
  ASSERT_EQ(listed["campanhas"].size(), 2u) << listed.dump();
  const json& row = listed["campanhas"][1];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "nome", "imunobiologico", "dose", "sexo", "idade_min", "idade_max",
                                            "condicao", "condicao_ciap", "condicao_cid", "data_vacina_inicio",
                                            "data_vacina_fim", "data_referencia", "ativo", "definido_por",
                                            "updated_at"}));
  EXPECT_EQ(listed["campanhas"][0]["nome"], "Crianças");
  EXPECT_EQ(listed["campanhas"][0]["condicao"], "customizada");
  EXPECT_EQ(listed["campanhas"][0]["condicao_ciap"], "A01");
  EXPECT_EQ(row["nome"], "Gestantes");
  const std::string updated_at = row["updated_at"].get<std::string>();
  ASSERT_GE(updated_at.size(), 26u);
  EXPECT_EQ(updated_at[10], 'T');
  EXPECT_EQ(updated_at[19], '.');
  EXPECT_EQ(updated_at.find_first_of("+-", 20), 26u) << updated_at;  // six fractional digits, then the offset

  // An update by the administrator replaces the criteria and the saver.
  const json changed = admin.post_json(save, json{{"base", "cidadea"}, {"id", std::to_string(id)}, {"nome", "Gestantes 2"},
                                                  {"imunobiologico", "dTpa"}, {"idade_min", "12.5"}})
                           .json_body();
  EXPECT_EQ(changed, (json{{"status", true}, {"message", "Campanha salva."}, {"id", id}}));
  EXPECT_EQ(stored(id)["nome"], "Gestantes 2");
  EXPECT_EQ(stored(id)["idade_min"], nullptr);
  EXPECT_EQ(stored(id)["definido_por"], "admin");

  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {save, json{{"nome", " "}, {"imunobiologico", "BCG"}}, 400, "Informe nome e imunobiológico da campanha."},
      {save, json::object(), 400, "Informe nome e imunobiológico da campanha."},
      {save, json{{"id", "0"}, {"nome", "x"}, {"imunobiologico", "BCG"}}, 404, "Campanha não encontrada."},
      {drop, json{{"id", ""}}, 400, "Campanha não informada."},
  };
  for (const auto& c : refusals) {
    const Answer a = gestor.post_json(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", c.message}})) << c.body.dump();
  }
  // A body that is not JSON counts as an empty object.
  EXPECT_EQ(gestor.send("POST", save, {{"content-type", "application/json"}}, "nao e json").status, 400);
  // A date the database cannot read fails the request and stores nothing.
  EXPECT_EQ(gestor.post_json(save, json{{"nome", "x"}, {"imunobiologico", "BCG"}, {"data_referencia", "04/03/2026"}})
                .status,
            500);
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.vacinacao_campanhas")->at("n"), 2);

  // Another base's campaign is out of reach: its update is not found and its
  // delete removes nothing.
  const json elsewhere = admin.post_json(save, json{{"base", "cidadeb"}, {"nome", "Outra"}, {"imunobiologico", "BCG"}})
                             .json_body();
  const long long foreign = elsewhere["id"].get<long long>();
  EXPECT_EQ(gestor.post_json(save, json{{"id", foreign}, {"nome", "x"}, {"imunobiologico", "BCG"}}).status, 404);
  EXPECT_EQ(gestor.post_json(drop, json{{"id", foreign}}).json_body(),
            (json{{"status", true}, {"message", "Campanha excluída."}}));
  EXPECT_EQ(stored(foreign)["nome"], "Outra");

  EXPECT_EQ(gestor.post_json(drop, json{{"id", other}}).json_body()["message"], "Campanha excluída.");
  listed = gestor.get(list).json_body();
  ASSERT_EQ(listed["campanhas"].size(), 1u);
  EXPECT_EQ(listed["campanhas"][0]["id"], id);
}
// The campaigns' table held by another session of the own database past the
// request's bound: the list and the save end by the statement timeout the
// bound gave them, each told as a busy database (503, to be tried again),
// in one warning line; no outage of the own database is told, and pages
// that need nothing of that table go on answering.
TEST_F(Campaigns, ATableHeldPastTheRequestsBoundIsABusyDatabaseNeverAnOutage) {
  const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "4");
  web::BuildOptions options;
  options.setup_required = [] { return false; };
  const auto app = web::build_app(options);
  WebClient gestor(app);
  gestor.csrf = sign_in(gestor, "gestor", "gestor1", "cidadea");
  auto holder = db::connect();
  holder->exec("LOCK TABLE public.vacinacao_campanhas IN ACCESS EXCLUSIVE MODE");
  LogCapture told(spdlog::default_logger());
  const struct {
    const char* name;
    std::function<Answer()> ask;
  } cases[] = {
      {"the list", [&] { return gestor.get("/painel/inteligencia/campanhas"); }},
      {"a save",
       [&] {
         return gestor.post_json("/painel/inteligencia/campanhas/salvar",
                                 json{{"nome", "Retida"}, {"imunobiologico", "BCG"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = c.ask();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json_body().value("detail", std::string()), db::BANCO_PROPRIO_DEMOROU) << answer.body;
  }
  holder->rollback();
  told.stop();
  int busy_lines = 0;
  for (const auto& entry : told.entries()) {
    EXPECT_EQ(entry.find("Banco de dados do Quorvel APS fora do ar"), std::string::npos) << entry;
    EXPECT_NE(entry.rfind("error|", 0), 0u) << entry;
    if (entry.rfind("warning|Banco de dados do Quorvel APS demorou demais", 0) == 0) {
      ++busy_lines;
      EXPECT_EQ(entry.find('\n'), std::string::npos) << "a trace after a busy database's line: " << entry;
    }
  }
  EXPECT_EQ(busy_lines, 2);
  EXPECT_FALSE(db::own_database_outage().away());
  EXPECT_EQ(gestor.get("/painel/inteligencia/campanhas").status, 200);
}

// The own database behind a relay of the test's own, which stops carrying
// the one connection on which a given statement is next sent (that
// statement held back, what the request sent before it answered).
class CampaignsBehindARelay : public Campaigns {
protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<OwnCluster>();
    relay_ = std::make_unique<LoopbackRelay>(cluster_->port());
    relayed_ = "postgresql://postgres@127.0.0.1:" + std::to_string(relay_->port()) + "/postgres";
    uri_ = std::make_unique<ScopedEnv>("QUORVEL_TEST_PG_URI", relayed_.c_str());
    Campaigns::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    Campaigns::TearDownTestSuite();
    uri_.reset();
    relay_.reset();
    cluster_.reset();
  }
  static inline std::unique_ptr<OwnCluster> cluster_;
  static inline std::unique_ptr<LoopbackRelay> relay_;
  static inline std::string relayed_;
  static inline std::unique_ptr<ScopedEnv> uri_;
};

// A signed-in request whose connection the network stops carrying after its
// session check (which marks the session used by a change of rows) and
// before the route's statement: the list, a read, is read again on a new
// session and answers; a save, whose change begins its transaction, is made
// once on a new session. Neither is a bare 500.
TEST_F(CampaignsBehindARelay, ASignedInReadOrSaveWhoseConnectionIsCutIsSentAgainOnANewSession) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const std::string list = "/painel/inteligencia/campanhas";
  const std::string save = "/painel/inteligencia/campanhas/salvar";
  ASSERT_EQ(gestor.post_json(save, json{{"nome", "Antes"}, {"imunobiologico", "BCG"}}).status, 200);
  const struct {
    const char* name;
    const char* sent;  // the route's statement, on which the connection is cut
    std::function<Answer()> ask;
  } cases[] = {
      {"the list", "ORDER BY ativo DESC, nome ASC", [&] { return gestor.get(list); }},
      {"a save", "INSERT INTO public.vacinacao_campanhas",
       [&] { return gestor.post_json(save, json{{"nome", "Cortada"}, {"imunobiologico", "dTpa"}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->stall_when_sent(c.sent);
    const Answer answer = c.ask();
    EXPECT_TRUE(relay_->stalled_on_text());
    relay_->stall_when_sent("");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json_body()["status"], true) << answer.body;
  }
  const json listed = gestor.get(list).json_body();
  ASSERT_EQ(listed["campanhas"].size(), 2u) << listed.dump();
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.vacinacao_campanhas WHERE nome = 'Cortada'")->at("n"), 1);
}

}  // namespace
}  // namespace quorvel::testing
