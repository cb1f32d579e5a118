// The analytics routes of the vaccination active search and of the time
// sheet through the web application: session, page permission and the
// refusals that come before any PEC work.
#include <gtest/gtest.h>

#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

// Drives the routes in-process through WebClient against an application built afresh for each
// test. Requests climb through the layers of refusal: no session gives 401, a session without the
// page grant gives 403, and an admin with a bad body gives 400 with a fixed message. No case here
// expects a successful answer.
class AnalyticsRoutes : public WebDatabase {
protected:
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    // Pinned to false so that the setup check has a fixed answer here.
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  std::shared_ptr<http::Application> app_;
  // Constructed with the fixture, so it already exists when SetUp builds the application.
  WebInstall install_;
};

TEST_F(AnalyticsRoutes, RefusalsOfTheRoutes) {
  WebClient anonymous(app_);
  // The empty body would also fail validation; 401 shows that the session is checked first.
  EXPECT_EQ(anonymous.post_json("/painel/inteligencia/busca_ativa", json::object()).status, 401);

  WebClient user(app_);
  login(user, "usuario", "usuario1", "cidadea");
  // Stops here if login failed, since the 403 below means something only with a session.
  ASSERT_TRUE(user.session);
  // The user's grants do not hold the analytics page.
  EXPECT_EQ(user.post_json("/painel/inteligencia/busca_ativa", {{"imunobiologico", "BCG"}}).status, 403);

  WebClient admin(app_);
  login(admin, "admin", "segredo1", "admin");
  ASSERT_TRUE(admin.session);
  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  // Bodies are otherwise plausible, so the message identifies the rule that refused: id 7 passes
  // as a person and leaves the missing vaccine to be reported. " Ponto " must match the view
  // despite spaces and capital, and "2024-5" fails for its one-digit month.
  const std::vector<Case> cases = {
      {"/painel/inteligencia/busca_ativa", {{"imunobiologico", "  "}}, 400,
       "Selecione o imunobiológico para a busca ativa."},
      {"/painel/inteligencia/busca_ativa/detalhe", {{"id", "abc"}, {"imunobiologico", "BCG"}}, 400,
       "Selecione uma pessoa válida."},
      {"/painel/inteligencia/busca_ativa/detalhe", {{"id", 7}}, 400,
       "Selecione o imunobiológico para consultar o histórico."},
      {"/painel/inteligencia/busca_ativa/exportar", {{"format", "xlsx"}, {"imunobiologico", "BCG"}}, 400,
       "Escolha CSV ou PDF para exportar."},
      {"/painel/inteligencia/exportar", {{"view", "ponto"}, {"format", "CSV"}}, 400,
       "O Relatório de ponto apresenta apenas quantidades, sem fichas para exportar."},
      {"/painel/inteligencia/detalhe", {{"view", " Ponto "}}, 400,
       "O Relatório de ponto apresenta apenas quantidades, sem fichas individuais."},
      {"/painel/inteligencia/relatorio", {{"view", "ponto"}, {"start", "2024-5"}}, 400,
       "Informe um mês válido para o relatório de ponto."},
  };
  for (const auto& c : cases) {
    const Answer a = admin.post_json(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    // Compares the whole object, so an extra key fails too.
    EXPECT_EQ(a.json_body(), json({{"status", false}, {"message", c.message}})) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::testing
