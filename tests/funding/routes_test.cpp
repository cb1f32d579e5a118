// The funding page's routes through the web application: who may read the
// summary and change the settings, and the summary of a client with a
// published overall cache.
#include "funding/routes.hpp"

#include <gtest/gtest.h>

#include "funding/engine_port.hpp"
#include "support/funding_world.hpp"
#include "support/web_fixture.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using Json = nlohmann::ordered_json;

namespace {

const char* const RESUMO = "/painel/financiamento/financiamento_resumo";
const char* const ESTRATO = "/painel/financiamento/estrato";
const char* const ENQUADRAMENTO = "/painel/financiamento/enquadramento";
const char* const EAPP = "/painel/financiamento/eapp_excecao_nota12";

class FundingRoutes : public quorvel::testing::WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    install_ = std::make_unique<quorvel::testing::WebInstall>();
    app_ = installed_app();
    fin::install_orvalis(std::make_shared<quorvel::testing::FakeOrvalis>());
  }
  static void TearDownTestSuite() {
    fin::install_orvalis(nullptr);
    app_.reset();
    install_.reset();
    WebDatabase::TearDownTestSuite();
  }
  void SetUp() override {
    db::execute("DELETE FROM public.orvalis_360_geral_cache");
    db::execute("DELETE FROM public.orvalis_360_valor_referencia");
    db::execute("DELETE FROM public.cd_usuario_page_access WHERE page_key = 'Financiamento_APS'");
  }
  static void grant(long long user) {
    db::execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
        " VALUES ($1, $2, 'Financiamento_APS', TRUE)",
        {user, cidade_a_});
  }
  struct Session {
    WebClient client{app_};
    std::string token;
    Answer post(const std::string& path, const Json& body) {
      return client.send("POST", path, {{"content-type", "application/json"}, {"x-csrf-token", token}}, body.dump());
    }
  };
  static std::unique_ptr<Session> as(const std::string& user, const std::string& senha, const std::string& alias) {
    auto s = std::make_unique<Session>();
    s->token = sign_in(s->client, user, senha, alias);
    return s;
  }
  static inline std::unique_ptr<quorvel::testing::WebInstall> install_;
  static inline std::shared_ptr<quorvel::http::Application> app_;
};

TEST_F(FundingRoutes, AccessMatrix) {
  {
    WebClient anonymous(app_);
    EXPECT_EQ(anonymous.send("POST", RESUMO, {{"content-type", "application/json"}}, "{}").status, 401);
  }
  auto usuario = as("usuario", "usuario1", "cidadea");
  auto gestor = as("gestor", "gestor1", "cidadea");
  auto admin = as("admin", "segredo1", "admin");
  const struct {
    Session* who;
    const char* path;
    Json body;
    int status;
    std::string text;  // `message` or `detail`
  } cases[] = {
      {usuario.get(), RESUMO, Json::object(), 403, "Usuário sem permissão para esta página."},
      {usuario.get(), ESTRATO, {{"estrato", 2}}, 403, "Somente o administrador pode alterar o estrato."},
      {usuario.get(), ENQUADRAMENTO, {{"ine", "1"}}, 403, "Somente o administrador pode alterar o enquadramento."},
      {gestor.get(), RESUMO, Json::object(), 403, "Usuário sem permissão para esta página."},
      {gestor.get(), ESTRATO, {{"estrato", 2}}, 403, "Usuário sem permissão para esta página."},
      {admin.get(), RESUMO, {{"base", "naoexiste"}}, 403, "Base nao encontrada para cliente."},
  };
  for (const auto& c : cases) {
    const Answer a = c.who->post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    const Json j = a.json_body();
    EXPECT_EQ(j.contains("message") ? j["message"] : j["detail"], c.text) << c.path;
  }

  grant(usuario_);
  grant(gestor_);
  // A settings change without the session's anti-forgery token changes nothing.
  Answer a = gestor->client.send("POST", ESTRATO, {{"content-type", "application/json"}}, R"({"estrato": 2})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Sessão inválida. Atualize a página e tente novamente.");
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_valor_referencia WHERE conceito = 'estrato'"));
  a = usuario->post(RESUMO, {{"base", "cidadeb"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Base divergente da sessao.");
  a = usuario->post(RESUMO, Json::array());  // a list counts as an empty body
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["reference_editable"], false);
  a = gestor->post(RESUMO, Json::object());
  EXPECT_EQ(a.json_body()["reference_editable"], true);
  a = gestor->post(ESTRATO, {{"estrato", "3"}});
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":true,"estrato":3})"));
  a = gestor->post(ESTRATO, Json::object());
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":false,"message":"Estrato inválido."})"));
  // The administrator may act on any client.
  a = admin->post(ESTRATO, {{"base", "cidadeb"}, {"estrato", 0}});
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":true,"estrato":0})"));
}

TEST_F(FundingRoutes, SummaryOfAClientWithAPublishedLoad) {
  grant(gestor_);
  db::execute(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
      " VALUES ('_cidadea', 'Q1.2026', $1::jsonb, '{}'::jsonb, '2026-04-02 13:00+00')",
      {db::json_param(Json::parse(R"({"regra_versao": 10, "equipes": [
         {"nu_ine": "0001", "no_equipe": "ESF CENTRO", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 9, "nota_max": 10}}},
         {"nu_ine": "0002", "no_equipe": "ESF SUL", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 4, "nota_max": 10}}}]})"))});
  auto gestor = as("gestor", "gestor1", "cidadea");
  Answer a = gestor->post(ENQUADRAMENTO, {{"ine", "0002"}, {"profile_key", "nao_calcular"}});
  EXPECT_EQ(a.json_body()["financing_excluded"], true) << a.body;
  EXPECT_EQ(a.json_body()["profile_label"], "Não calcular");

  a = gestor->post(RESUMO, Json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json j = a.json_body();
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["period"], "Q1.2026");
  ASSERT_EQ(j["teams"].size(), 1u);
  EXPECT_EQ(j["teams"][0]["ine"], "0001");
  EXPECT_EQ(j["teams"][0]["component_ii"], "otimo");  // 9 of 10 is above 8.5
  EXPECT_EQ(j["teams"][0]["component_ii_label"], "Ótimo");
  ASSERT_EQ(j["excluded_teams"].size(), 1u);
  EXPECT_EQ(j["excluded_teams"][0]["ine"], "0002");
  EXPECT_EQ(j["totals"]["team_count"], 1);
  EXPECT_EQ(j["totals"]["excluded_team_count"], 1);
  EXPECT_EQ(j["monthly"]["available"], false);  // no monthly summaries for the period
  EXPECT_TRUE(j["trend"].is_array());
  EXPECT_FALSE(j["reference"].empty());
  EXPECT_TRUE(j["updated_at_br"].is_string());
  EXPECT_EQ(j["avisos_especiais"]["ecr_eapp"], 0);
}

TEST_F(FundingRoutes, TheNota12ExceptionIsConfirmedOnlyForAnEappTeamOfThatLoad) {
  grant(gestor_);
  db::execute("DELETE FROM public.orvalis_360_eapp_excecao_nt12");
  const Json teams = Json::parse(R"([
      {"nu_ine": "0003", "no_equipe": "EAPP PRESIDIO", "familia": "eapp",
       "indicadores": {"p1_mais_acesso": {"nota": 5}}},
      {"nu_ine": "0001", "no_equipe": "ESF CENTRO", "tipo_equipe": "70",
       "indicadores": {"cad_acomp": {"nota": 9, "nota_max": 10}}}])");
  // A rebuilt overall payload lists the same teams.
  auto engine = std::make_shared<quorvel::testing::FakeOrvalis>();
  engine->equipes = [teams](db::Cursor&, const std::string&, const std::string&) { return teams; };
  fin::install_orvalis(engine);
  struct Restore {
    ~Restore() { fin::install_orvalis(std::make_shared<quorvel::testing::FakeOrvalis>()); }
  } restore;
  db::execute(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
      " VALUES ('_cidadea', 'Q1.2026', $1::jsonb, '{}'::jsonb, NOW())",
      {db::json_param(Json{{"regra_versao", 10}, {"equipes", teams}})});
  auto usuario = as("usuario", "usuario1", "cidadea");
  auto gestor = as("gestor", "gestor1", "cidadea");
  const Json confirm = {{"ine", " 0003 "}, {"quad", "Q1.2026"}, {"condicao", "sem_gestantes_elegiveis"},
                        {"cnes", "1234567"}, {"fonte", "Ofício 12/2026 da secretaria"}};
  const struct {
    Session* who;
    Json body;
    int status;
    std::string text;
  } refusals[] = {
      {usuario.get(), confirm, 403, "Somente o administrador pode confirmar a condição da Nota 12."},
      {gestor.get(), {{"ine", ""}, {"quad", "Q1.2026"}}, 400, "Informe o INE da equipe."},
      {gestor.get(), {{"ine", "0003"}, {"quad", "2026"}}, 400, "Informe um quadrimestre válido."},
      {gestor.get(), {{"ine", "0003"}, {"quad", "Q1.2026"}, {"condicao", "outra"}}, 400, "Condição da Nota 12 inválida."},
      // A team that is not eAPP, and an eAPP team asked for a quadrimestre without its own load.
      {gestor.get(), {{"ine", "0001"}, {"quad", "Q1.2026"}, {"condicao", ""}}, 400,
       "Equipe eAPP não encontrada na carga deste quadrimestre."},
      {gestor.get(), {{"ine", "0003"}, {"quad", "Q2.2026"}, {"condicao", ""}}, 400,
       "Equipe eAPP não encontrada na carga deste quadrimestre."},
  };
  for (const auto& r : refusals) {
    const Answer a = r.who->post(EAPP, r.body);
    EXPECT_EQ(a.status, r.status) << r.body.dump() << " " << a.body;
    EXPECT_EQ(a.json_body()["message"], r.text) << r.body.dump();
  }
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_eapp_excecao_nt12"));

  Answer a = gestor->post(EAPP, confirm);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body(), Json({{"status", true}, {"message", "Confirmação da Nota 12 salva para este quadrimestre."}}));
  auto stored = db::fetch_one("SELECT nu_ine, condicao, cnes FROM public.orvalis_360_eapp_excecao_nt12");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["nu_ine"], "0003");
  EXPECT_EQ((*stored)["condicao"], "sem_gestantes_elegiveis");
  // The client's overall cache of the period is marked as built under an older rule.
  EXPECT_NE(db::fetch_one("SELECT payload->>'regra_versao' AS v FROM public.orvalis_360_geral_cache WHERE base = "
                          "'_cidadea' AND quadrimestre = 'Q1.2026'")
                ->at("v"),
            "10");

  a = gestor->post(EAPP, {{"ine", "0003"}, {"quad", "Q1.2026"}, {"condicao", ""}});
  EXPECT_EQ(a.json_body(), Json({{"status", true}, {"message", "Confirmação da Nota 12 revogada para este quadrimestre."}}))
      << a.body;
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_eapp_excecao_nt12"));
}

}  // namespace
