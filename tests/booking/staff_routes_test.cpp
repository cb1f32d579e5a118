// The staff agenda routes through the web application when a read fails: the
// answer carries the text that names the cause (the e-SUS APS connection
// check's, or the refusal of a filter), with nothing put before it.
#include <gtest/gtest.h>

#include <functional>

#include "support/client_tables.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

class StaffAgendaRoutes : public WebDatabase {
protected:
  void SetUp() override { app_ = installed_app(); }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(StaffAgendaRoutes, AFailedReadAnswersTheTextOfItsCause) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const struct {
    const char* state;
    std::function<void()> make;
    const char* cause;
  } states[] = {
      {"no table", [] {}, "Tabela de conexão e-SUS não encontrada para este cliente."},
      {"inactive",
       [] {
         {
           db::SchemaMigrationScope scope;
           create_client_core_tables("cidadea");
         }
         db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
       },
       "Conexão e-SUS APS está inativa para este cliente."},
      {"missing", [] { db::execute("DELETE FROM public.rl_integrador_cidadea WHERE descricao = 'e-SUS APS'"); },
       "Conexão e-SUS APS não cadastrada para este cliente."},
  };
  for (const auto& s : states) {
    s.make();
    const struct {
      const char* route;
      Answer answer;
      int status;
    } cases[] = {
        {"sigtap", admin.get("/painel/agenda/sigtap?base=cidadea&q=consulta"), 500},
        {"sincronizar", admin.post_form("/painel/agenda/sincronizar", "base=cidadea"), 200},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.answer.status, c.status) << s.state << " " << c.route << ": " << c.answer.body;
      EXPECT_EQ(c.answer.json_body(), (json{{"status", false}, {"message", s.cause}})) << s.state << " " << c.route;
    }
  }
  // A panel that cannot be read answers the reason, still with status 200.
  const Answer panel = admin.get("/painel/agenda/solicitacoes?base=cidadea&unidade=abc");
  EXPECT_EQ(panel.status, 200) << panel.body;
  EXPECT_EQ(panel.json_body(), (json{{"status", false}, {"message", "Unidade inválida."}}));
}

}  // namespace
}  // namespace quorvel::testing
