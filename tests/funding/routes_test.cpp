// The funding page's routes through the web application: who may read the
// summary and change the settings, and the summary of a client with a
// published overall cache.
#include "funding/routes.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "funding/engine_port.hpp"
#include "indicators/engine/catalogue.hpp"
#include "support/funding_world.hpp"
#include "support/web_fixture.hpp"

namespace fin = quorvel::funding;
namespace db = quorvel::db;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using Json = nlohmann::ordered_json;

namespace {

// These are the routes under test, each called by POST with a JSON body; the tables below pair
// them with a session and the refusal expected of it.
const char* const RESUMO = "/painel/financiamento/financiamento_resumo";
const char* const ESTRATO = "/painel/financiamento/estrato";
const char* const ENQUADRAMENTO = "/painel/financiamento/enquadramento";
const char* const EAPP = "/painel/financiamento/eapp_excecao_nota12";

class FundingRoutes : public quorvel::testing::WebDatabase {
protected:
  // The order matters: the base class prepares the database, the installation comes next, and the
  // application is taken after both. The engine is installed for the whole process and not for one
  // application, which is why it is a separate step.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    install_ = std::make_unique<quorvel::testing::WebInstall>();
    app_ = installed_app();
    fin::install_orvalis(std::make_shared<quorvel::testing::FakeOrvalis>());
  }
  // Undone in the reverse order of the set-up, so the application is released before the
  // installation and the database under it.
  static void TearDownTestSuite() {
    fin::install_orvalis(nullptr);
    app_.reset();
    install_.reset();
    WebDatabase::TearDownTestSuite();
  }
  // Dropping this page's grants makes usuario and gestor start each test without access to it; a
  // test that needs them inside calls grant first. The table of Nota 12 exceptions is not emptied
  // here, so the test that uses it does so itself.
  void SetUp() override {
    db::execute("DELETE FROM public.orvalis_360_geral_cache");
    db::execute("DELETE FROM public.orvalis_360_controle");
    db::execute("DELETE FROM public.orvalis_360_valor_referencia");
    db::execute("DELETE FROM public.cd_usuario_page_access WHERE page_key = 'Financiamento_APS'");
  }
  // The client's published overall row of Q1.2026 with these teams.
  static void publish(const Json& equipes) {
    // The base is written in its underscore form, "_cidadea", while users sign in with "cidadea".
    // The fixed time, 13:00 UTC, lets a test place report loads before or after the publication.
    // It is a plain INSERT, so it counts on the table emptied by SetUp.
    db::execute(
        "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
        " VALUES ('_cidadea', 'Q1.2026', $1::jsonb, '{}'::jsonb, '2026-04-02 13:00+00')",
        {db::json_param(Json{{"regra_versao", 10}, {"equipes", equipes}})});
  }
  // A string literal handed to the overload above would become a JSON string, not a list of teams,
  // so text is parsed here first.
  static void publish(const char* equipes) { publish(Json::parse(equipes)); }
  // An eSF team whose only result is C5 at its full score.
  static Json c5_team(const char* ine, const char* name) {
    // There is no cad_acomp result, so Component II has nothing to work from, while 1 of 1 gives
    // C5 its full score.
    return {{"nu_ine", ine}, {"no_equipe", name}, {"tipo_equipe", "70"},
            {"indicadores", {{"c5_hipertensao", {{"nota", 1}, {"nota_max", 1}}}}}};
  }
  // The grant covers the first city alone, the client that usuario and gestor sign in to in these
  // tests.
  static void grant(long long user) {
    db::execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active)"
        " VALUES ($1, $2, 'Financiamento_APS', TRUE)",
        {user, cidade_a_});
  }
  // A signed-in client together with the anti-forgery token its sign-in returned. It is held by
  // pointer, so the case tables can refer to a session by a plain Session* while the test owns it.
  struct Session {
    WebClient client{app_};
    std::string token;
    // The token goes out with each post, so a 403 from here is about permission or the base, not a
    // missing token. A test of the token itself must call client.send directly.
    Answer post(const std::string& path, const Json& body) {
      return client.send("POST", path, {{"content-type", "application/json"}, {"x-csrf-token", token}}, body.dump());
    }
  };
  // The alias chooses the client at sign-in; the administrator signs in under "admin" and names
  // the client in the body instead.
  static std::unique_ptr<Session> as(const std::string& user, const std::string& senha, const std::string& alias) {
    auto s = std::make_unique<Session>();
    s->token = sign_in(s->client, user, senha, alias);
    return s;
  }
  // Static because SetUpTestSuite fills them once, before any fixture object exists, and each
  // test's clients are built on the same application.
  static inline std::unique_ptr<quorvel::testing::WebInstall> install_;
  static inline std::shared_ptr<quorvel::http::Application> app_;
};

// The steps depend on their order: first no session, then sessions without the page grant, and
// last the same sessions after it. Moving the grants up would turn several of the expected
// refusals into successes.
TEST_F(FundingRoutes, AccessMatrix) {
  {
    // Without a session the answer is 401, which keeps "not signed in" apart from the 403 of a
    // user who is signed in but not allowed.
    WebClient anonymous(app_);
    EXPECT_EQ(anonymous.send("POST", RESUMO, {{"content-type", "application/json"}}, "{}").status, 401);
  }
  auto usuario = as("usuario", "usuario1", "cidadea");
  auto gestor = as("gestor", "gestor1", "cidadea");
  auto admin = as("admin", "segredo1", "admin");
  // Neither user has the page grant yet, so the wording shows which check answers first. On the
  // two settings routes usuario is refused for the role, before the page grant is looked at;
  // gestor passes the role check and is stopped by the missing grant. The administrator needs no
  // grant and fails on the unknown base alone.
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
  // A refusal carries its text under `message` or `detail`, depending on where it is raised, so
  // the comparison takes whichever is present.
  for (const auto& c : cases) {
    const Answer a = c.who->post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    const Json j = a.json_body();
    EXPECT_EQ(j.contains("message") ? j["message"] : j["detail"], c.text) << c.path;
  }

  // From here both users can open the page, so the refusals that follow have other causes.
  grant(usuario_);
  grant(gestor_);
  // A settings change without the session's anti-forgery token changes nothing.
  Answer a = gestor->client.send("POST", ESTRATO, {{"content-type", "application/json"}}, R"({"estrato": 2})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Sessão inválida. Atualize a página e tente novamente.");
  // SetUp emptied this table, so a row found here could have come only from the refused request.
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_valor_referencia WHERE conceito = 'estrato'"));
  // The grant does not let a user leave the client of the session: signed in to cidadea and asking
  // for cidadeb is refused, not quietly answered with cidadea's figures.
  a = usuario->post(RESUMO, {{"base", "cidadeb"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json_body()["detail"], "Base divergente da sessao.");
  a = usuario->post(RESUMO, Json::array());  // a list counts as an empty body
  EXPECT_EQ(a.status, 200) << a.body;
  // Both roles read the same summary, but the flag differs: false for usuario and true for gestor,
  // in line with who may change the settings.
  EXPECT_EQ(a.json_body()["reference_editable"], false);
  a = gestor->post(RESUMO, Json::object());
  EXPECT_EQ(a.json_body()["reference_editable"], true);
  // The stratum is accepted as text and answered as a number: "3" comes back as 3.
  a = gestor->post(ESTRATO, {{"estrato", "3"}});
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":true,"estrato":3})"));
  // A missing stratum is reported by status false in the body and is not read as 0, which the
  // administrator's request below shows to be a valid value.
  a = gestor->post(ESTRATO, Json::object());
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":false,"message":"Estrato inválido."})"));
  // The administrator may act on any client.
  a = admin->post(ESTRATO, {{"base", "cidadeb"}, {"estrato", 0}});
  EXPECT_EQ(a.json_body(), Json::parse(R"({"status":true,"estrato":0})"));
}

// One team stays in the calculation and the other is taken out of it through the settings route,
// so the test covers both the change and its effect on the summary.
TEST_F(FundingRoutes, SummaryOfAClientWithAPublishedLoad) {
  grant(gestor_);
  publish(R"([
         {"nu_ine": "0001", "no_equipe": "ESF CENTRO", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 9, "nota_max": 10}}},
         {"nu_ine": "0002", "no_equipe": "ESF SUL", "tipo_equipe": "70",
          "indicadores": {"cad_acomp": {"nota": 4, "nota_max": 10}}}])");
  auto gestor = as("gestor", "gestor1", "cidadea");
  // This must come before the summary is asked for. The profile nao_calcular is not a funding
  // profile like the others: it marks the team as excluded.
  Answer a = gestor->post(ENQUADRAMENTO, {{"ine", "0002"}, {"profile_key", "nao_calcular"}});
  EXPECT_EQ(a.json_body()["financing_excluded"], true) << a.body;
  EXPECT_EQ(a.json_body()["profile_label"], "Não calcular");

  a = gestor->post(RESUMO, Json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json j = a.json_body();
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["period"], "Q1.2026");
  // The two published teams are split between the lists, one in each, and the totals count them
  // apart: team_count is 1, not 2. The size is asserted first because the next lines index the
  // list.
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
  // Both teams are of type 70, so there is no eCR or eAPP team to warn about.
  EXPECT_EQ(j["avisos_especiais"]["ecr_eapp"], 0);
}

TEST_F(FundingRoutes, TheNota12ExceptionIsConfirmedOnlyForAnEappTeamOfThatLoad) {
  grant(gestor_);
  // SetUp leaves this table alone, and the checks below expect it to be empty until the
  // confirmation is accepted.
  db::execute("DELETE FROM public.orvalis_360_eapp_excecao_nt12");
  const Json teams = Json::parse(R"([
      {"nu_ine": "0003", "no_equipe": "EAPP PRESIDIO", "familia": "eapp",
       "indicadores": {"p1_mais_acesso": {"nota": 5}}},
      {"nu_ine": "0001", "no_equipe": "ESF CENTRO", "tipo_equipe": "70",
       "indicadores": {"cad_acomp": {"nota": 9, "nota_max": 10}}}])");
  // A rebuilt overall payload lists the same teams.
  auto engine = std::make_shared<quorvel::testing::FakeOrvalis>();
  // The list is captured by value, so the engine keeps its own copy for as long as it is
  // installed.
  engine->equipes = [teams](db::Cursor&, const std::string&, const std::string&) { return teams; };
  fin::install_orvalis(engine);
  struct Restore {
    ~Restore() { fin::install_orvalis(std::make_shared<quorvel::testing::FakeOrvalis>()); }
  } restore;
  // The client has a load for Q1.2026 and none for Q2.2026, which is what separates the accepted
  // confirmation from the last refusal in the table.
  db::execute(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
      " VALUES ('_cidadea', 'Q1.2026', $1::jsonb, '{}'::jsonb, NOW())",
      {db::json_param(Json{{"regra_versao", 10}, {"equipes", teams}})});
  auto usuario = as("usuario", "usuario1", "cidadea");
  auto gestor = as("gestor", "gestor1", "cidadea");
  // The spaces around the INE are deliberate: the same body is refused for usuario, accepted for
  // gestor, and must be stored as "0003".
  const Json confirm = {{"ine", " 0003 "}, {"quad", "Q1.2026"}, {"condicao", "sem_gestantes_elegiveis"},
                        {"cnes", "1234567"}, {"fonte", "Ofício 12/2026 da secretaria"}};
  // The first row sends a valid body with the wrong role, and the others send a body that fails
  // with the right role. An empty condicao asks for a revocation, so the last two rows also show
  // that a revocation must name an eAPP team of that quadrimestre's load.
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
  // Checked after the whole table of refusals, so one stray write by any of them would show here.
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_eapp_excecao_nt12"));

  Answer a = gestor->post(EAPP, confirm);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body(), Json({{"status", true}, {"message", "Confirmação da Nota 12 salva para este quadrimestre."}}));
  auto stored = db::fetch_one("SELECT nu_ine, condicao, cnes FROM public.orvalis_360_eapp_excecao_nt12");
  ASSERT_TRUE(stored);
  // The INE is trimmed before it is stored; kept as " 0003 " it would not match the team's own
  // "0003".
  EXPECT_EQ((*stored)["nu_ine"], "0003");
  EXPECT_EQ((*stored)["condicao"], "sem_gestantes_elegiveis");
  // The client's overall cache of the period is marked as built under an older rule.
  EXPECT_NE(db::fetch_one("SELECT payload->>'regra_versao' AS v FROM public.orvalis_360_geral_cache WHERE base = "
                          "'_cidadea' AND quadrimestre = 'Q1.2026'")
                ->at("v"),
            "10");

  // Sending an empty condicao revokes the confirmation, and the row is deleted, not kept with a
  // blank condition.
  a = gestor->post(EAPP, {{"ine", "0003"}, {"quad", "Q1.2026"}, {"condicao", ""}});
  EXPECT_EQ(a.json_body(), Json({{"status", true}, {"message", "Confirmação da Nota 12 revogada para este quadrimestre."}}))
      << a.body;
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.orvalis_360_eapp_excecao_nt12"));
}

// A quadrimestre with C5 alone loaded: the figures keep their formulas (no
// Component II without its report, C5 at its full score is "ótimo", so what
// is paid is the whole ceiling), and the answer says they are partial, names
// the 37 other reports of the full load and marks each team's missing
// Component II; once every report and the complete load are registered it
// says nothing of it.
TEST_F(FundingRoutes, TheSummaryOfAQuadrimestreWithOneReportSaysWhichReportsAreNotLoaded) {
  // The test walks one quadrimestre through three load states, adding control rows between
  // requests: one report, each report without the complete load, and finally the complete load as
  // well.
  grant(gestor_);
  publish(Json::array({c5_team("0011", "ESF NORTE"), c5_team("0012", "ESF LESTE")}));
  // Each call registers one finished load. The default time is an hour before the overall row's
  // 13:00; a later time can be given for reports loaded after it. The name "geral" stands for the
  // complete load.
  const auto success = [](const char* report, const char* at = "2026-04-02 12:00+00") {
    db::execute(
        "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at)"
        " VALUES ('_cidadea', 'orvalis_360', $1, 'Q1.2026', 'success', $2::timestamptz)",
        {std::string(report), std::string(at)});
  };
  success("c5_hipertensao");
  auto gestor = as("gestor", "gestor1", "cidadea");
  Answer a = gestor->post(RESUMO, Json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json_body();
  EXPECT_EQ(j["period"], "Q1.2026");
  EXPECT_EQ(j["totals"]["team_count"], 2);
  // Component II adds nothing to what is paid and nothing to the ceiling either. Leaving it in the
  // ceiling alone would pull the achieved share below 100 for a report that was never loaded.
  EXPECT_EQ(j["totals"]["paid_ii_total"], 0.0);
  EXPECT_EQ(j["totals"]["optimum_ii_total"], 0.0);
  EXPECT_GT(j["totals"]["paid_total"].get<double>(), 0.0);
  EXPECT_EQ(j["totals"]["paid_total"], j["totals"]["optimum_total"]);
  EXPECT_EQ(j["totals"]["achieved_pct"], 100.0);
  EXPECT_EQ(j["totals"]["concept_counts"]["otimo"], 2);

  EXPECT_EQ(j["parcial"], true);
  // The labels stand in the order in which the answer lists them, and C5 is absent because it is
  // the one report loaded. Indexes run from 0 to 36, so the two codes checked below are the first
  // and the last.
  const std::vector<std::string> others = {
      "Vinculo e acompanhamento", "C1", "C2", "C2 integral", "C3", "C3 integral", "C4", "C6", "C7", "B1", "B2", "B3",
      "B4", "B5", "B6", "M1", "M2", "R1", "R2", "R2 integral", "R3", "R3 integral", "R4", "R5", "R6", "P1", "P2",
      "P2 integral", "P3", "P4", "P5", "P6", "CR1", "CR2", "CR2 integral", "CR3", "CR4"};
  ASSERT_EQ(j["relatorios_pendentes"].size(), others.size());
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_EQ(j["relatorios_pendentes"][i]["label"], others[i]) << i;
  EXPECT_EQ(j["relatorios_pendentes"][0]["report"], "cad_acomp");
  EXPECT_EQ(j["relatorios_pendentes"][36]["report"], "cr4_tuberculose");
  // The sentence repeats the list's labels in the same order, with commas between them and "e"
  // before the last one.
  EXPECT_EQ(j["aviso_parcial"],
            "Resultados parciais: relatórios de Q1.2026 ainda não carregados: Vinculo e acompanhamento, C1, C2, "
            "C2 integral, C3, C3 integral, C4, C6, C7, B1, B2, B3, B4, B5, B6, M1, M2, R1, R2, R2 integral, R3, "
            "R3 integral, R4, R5, R6, P1, P2, P2 integral, P3, P4, P5, P6, CR1, CR2, CR2 integral, CR3 e CR4. Os "
            "valores vêm só dos relatórios já carregados, antes da carga completa do Orvalis 360.");
  // Null here means the load state could be read; being partial is not an error.
  EXPECT_TRUE(j["carga_erro"].is_null());
  ASSERT_EQ(j["teams"].size(), 2u);
  // An empty Component II could be taken for a poor result, so the pending flag beside it says
  // that the report is missing.
  for (const auto& team : j["teams"]) {
    EXPECT_EQ(team["component_ii"], "") << team["ine"];
    EXPECT_EQ(team["component_ii_pendente"], true) << team["ine"];
    EXPECT_EQ(team["paid_ii"], 0.0) << team["ine"];
  }
  // One quadrimestre is published, so the trend has one point, and it carries the same partial
  // mark and list as the summary itself.
  ASSERT_EQ(j["trend"].size(), 1u);
  EXPECT_EQ(j["trend"][0]["parcial"], true);
  EXPECT_EQ(j["trend"][0]["relatorios_pendentes"], j["relatorios_pendentes"]);

  // Every other report loaded one by one, after the overall row was published.
  for (const char* report :
       {"cad_acomp", "c1_mais_acesso", "c2_cuidado_infantil", "c2_acompanhamento_integral", "c3_gestacao_puerperio",
        "c3_acompanhamento_integral", "c4_diabetes", "c6_pessoa_idosa", "c7_prevencao_cancer", "b1_primeira_consulta",
        "b2_tratamento_concluido", "b3_taxa_exodontia", "b4_escovacao_supervisionada", "b5_procedimentos_preventivos",
        "b6_tratamento_restaurador", "m1_media_atendimentos", "m2_acoes_interprofissionais", "r1_mais_acesso",
        "r2_cuidado_infantil", "r2_acompanhamento_integral", "r3_gestacao_puerperio", "r3_acompanhamento_integral",
        "r4_diabetes", "r5_hipertensao", "r6_prevencao_cancer", "p1_mais_acesso", "p2_gestacao",
        "p2_acompanhamento_integral", "p3_hipertensao_diabetes", "p4_rastreio_ist", "p5_tuberculose",
        "p6_cancer_colo", "cr1_mais_acesso", "cr2_gestacao", "cr2_acompanhamento_integral", "cr3_rastreio_ist",
        "cr4_tuberculose"})
    success(report, "2026-04-02 14:00+00");
  // Every report but no complete load: still partial, as the overall dashboard says.
  a = gestor->post(RESUMO, Json::object());
  j = a.json_body();
  // An empty list of pending reports is not enough for a whole result: without a "geral" control
  // the answer stays partial, and the notice changes its wording because there is no report left
  // to name.
  EXPECT_EQ(j["parcial"], true) << a.body;
  EXPECT_EQ(j["relatorios_pendentes"], Json::array());
  EXPECT_EQ(j["aviso_parcial"], "Resultados parciais: os relatórios de Q1.2026 foram carregados um a um; a carga "
                                "completa do Orvalis 360 ainda não foi registrada.");
  // The complete load registered.
  success("geral");
  a = gestor->post(RESUMO, Json::object());
  j = a.json_body();
  // The complete load was registered with the default 12:00, earlier than the reports' 14:00, and
  // the result still counts as whole.
  EXPECT_EQ(j["parcial"], false) << a.body;
  EXPECT_EQ(j["relatorios_pendentes"], Json::array());
  EXPECT_EQ(j["aviso_parcial"], "");
  for (const auto& team : j["teams"]) EXPECT_EQ(team["component_ii_pendente"], false) << team["ine"];
  EXPECT_EQ(j["trend"][0]["parcial"], false);
}

// A moment given in UTC as "dd/mm/aaaa hh:mm" on the host's clock.
std::string host_local_time(int year, int month, int day, int hour, int minute) {
  // Zero-initialised, so the seconds and the daylight-saving flag start at 0.
  std::tm utc{};
  // The calendar fields of tm are offset: years count from 1900 and months from 0, so April 2026
  // is stored as 126 and 3.
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  // timegm reads the fields as UTC, where mktime would read them in the host's zone. The
  // conversion to local time then happens once, in localtime_r, and the test passes whatever zone
  // the host uses.
  const std::time_t moment = ::timegm(&utc);
  std::tm local{};
  ::localtime_r(&moment, &local);
  // The format gives 16 characters and the terminator, so 32 bytes are enough.
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return text;
}

// Every report of Q1.2026 loaded whole at 18:56 (local time, UTC-3) and the
// complete load registered; a reload of every report then fails in Vínculo e
// acompanhamento (its control and the complete load's "error", their last
// concluded load still 18:56) and the overall row is rebuilt at 19:09. The
// figures are those of the 18:56 load: whole, Component II shown, and the
// answer says the last load failed and when the figures were loaded, never
// that the report is not loaded nor the failed load's time.
TEST_F(FundingRoutes, AReportWhoseLastLoadFailedKeepsTheFiguresOfItsWholeLoadAndSaysSo) {
  grant(gestor_);
  publish(Json::array({c5_team("0031", "ESF SUL")}));
  // The catalogue's own list is used, so a report added there is registered here too. "geral" is
  // appended because without it the answer would be partial before anything had failed.
  std::vector<std::string> reports = quorvel::indicators::MANUAL_ORVALIS_REPORTS();
  reports.push_back("geral");
  for (const auto& report : reports)
    db::execute(
        "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at)"
        " VALUES ('_cidadea', 'orvalis_360', $1, 'Q1.2026', 'success', '2026-04-02 21:56+00')",
        {report});
  auto gestor = as("gestor", "gestor1", "cidadea");
  // The answer before the failure is kept as the baseline; its totals are compared with those
  // after it.
  Json whole = gestor->post(RESUMO, Json::object()).json_body();
  ASSERT_EQ(whole["parcial"], false) << whole.dump();
  EXPECT_EQ(whole["relatorios_com_erro"], Json::array());
  EXPECT_TRUE(whole["aviso_erro_carga"].is_null());

  // Only the status and the message change. last_success_at keeps 21:56 UTC, which is how the
  // answer can still tell when the figures were loaded.
  db::execute("UPDATE public.orvalis_360_controle SET status = 'error', message = 'Carga interrompida.'"
              " WHERE report IN ('cad_acomp', 'geral')");
  // The rebuild is placed 13 minutes after the load, at 22:09 against 21:56, so a summary that
  // showed the row's own time would fail the check of updated_at_br.
  db::execute("UPDATE public.orvalis_360_geral_cache SET updated_at = '2026-04-02 22:09+00'");
  const Answer a = gestor->post(RESUMO, Json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json j = a.json_body();
  // A control in error that has an earlier concluded load still counts as loaded, so the result is
  // not partial and nothing is pending.
  EXPECT_EQ(j["parcial"], false) << a.body;
  EXPECT_EQ(j["relatorios_pendentes"], Json::array());
  EXPECT_EQ(j["aviso_parcial"], "");
  // The complete load is in error as well, but it is not a report, so cad_acomp is listed alone.
  EXPECT_EQ(j["relatorios_com_erro"], Json::array({{{"report", "cad_acomp"}, {"label", "Vinculo e acompanhamento"}}}));
  // 21:56 UTC, as the host's clock reads it (18:56 in Brasília).
  const std::string at = host_local_time(2026, 4, 2, 21, 56);
  EXPECT_EQ(j["aviso_erro_carga"], "Erro na última carga de Q1.2026 (Vinculo e acompanhamento): os valores são os da "
                                   "última carga concluída, em " + at + ".");
  EXPECT_EQ(j["updated_at_br"], at);
  EXPECT_EQ(j["totals"], whole["totals"]);
  ASSERT_EQ(j["teams"].size(), 1u);
  EXPECT_EQ(j["teams"][0]["component_ii_pendente"], false);
  EXPECT_EQ(j["trend"][0]["parcial"], false);
  EXPECT_EQ(j["trend"][0]["relatorios_pendentes"], Json::array());
}

// A load state that cannot be read is said as such beside the figures (never
// as a complete load), and the summary is still answered.
TEST_F(FundingRoutes, ALoadStateThatCannotBeReadIsSaidBesideTheFigures) {
  grant(gestor_);
  publish(Json::array({c5_team("0021", "ESF OESTE")}));
  // The controls' table stands in for one whose every read fails.
  db::execute("ALTER TABLE public.orvalis_360_controle RENAME TO orvalis_360_controle_guardada");
  // The divisor is the length of the base minus itself, so evaluating status divides by zero on
  // each row. Building it from a column ties the failure to reading a row, not to creating the
  // view.
  db::execute("CREATE VIEW public.orvalis_360_controle AS SELECT base, painel, report, quadrimestre,"
              " (status || (1 / (length(base) - length(base)))::TEXT) AS status, last_success_at"
              " FROM public.orvalis_360_controle_guardada");
  // The view has to go first, because the table cannot take its name back while the view holds it.
  // The destructor runs on an early exit too, so later tests find the real table.
  struct Restore {
    ~Restore() {
      db::execute("DROP VIEW public.orvalis_360_controle");
      db::execute("ALTER TABLE public.orvalis_360_controle_guardada RENAME TO orvalis_360_controle");
    }
  } restore;
  // The row is needed: over an empty table the view would return nothing and no division would
  // take place.
  db::execute("INSERT INTO public.orvalis_360_controle_guardada (base, painel, report, quadrimestre, status,"
              " last_success_at) VALUES ('_cidadea', 'orvalis_360', 'c5_hipertensao', 'Q1.2026', 'success', NOW())");
  auto gestor = as("gestor", "gestor1", "cidadea");
  const Answer a = gestor->post(RESUMO, Json::object());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json j = a.json_body();
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["totals"]["team_count"], 1);
  // Null is a third state beside true and false: whether the figures are partial is unknown. The
  // trend point below carries the same null.
  EXPECT_TRUE(j["parcial"].is_null()) << a.body;
  EXPECT_EQ(j["relatorios_pendentes"], Json::array());
  const std::string words = "Não foi possível consultar a situação da carga do Orvalis 360: os valores podem ser parciais.";
  // The same sentence fills both fields, so a page that shows either one still warns the reader.
  EXPECT_EQ(j["aviso_parcial"], words);
  EXPECT_EQ(j["carga_erro"], words);
  EXPECT_TRUE(j["trend"][0]["parcial"].is_null());
}

}  // namespace
