// The staff agenda routes through the web application when a read fails: the
// answer carries the text that names the cause (the e-SUS APS connection
// check's, or the refusal of a filter), with nothing put before it, and the
// route's log line names the client with the trace of the failure after it;
// a slot filter that is no number is refused naming it.
#include <gtest/gtest.h>

#include <functional>

#include "booking/pec_agenda.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/log.hpp"
#include "support/client_tables.hpp"
#include "support/log_capture.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_booking.hpp"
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
    LogCapture capture(log::channel("app.routes"));
    const struct {
      const char* route;
      Answer answer;
      int status;
      const char* line;
    } cases[] = {
        {"sigtap", admin.get("/painel/agenda/sigtap?base=cidadea&q=consulta"), 200,
         "error|Falha ao consultar o SIGTAP de cidadea"},
        {"sincronizar", admin.post_form("/painel/agenda/sincronizar", "base=cidadea"), 200,
         "error|Falha ao sincronizar a agenda do cliente cidadea"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.answer.status, c.status) << s.state << " " << c.route << ": " << c.answer.body;
      EXPECT_EQ(c.answer.json_body(), (json{{"status", false}, {"message", s.cause}})) << s.state << " " << c.route;
      // A refusal of the system's own is logged as the route's failure too.
      EXPECT_TRUE(failure_line(capture.entry(c.line), c.line, "esus_config")) << s.state << " " << c.route;
    }
  }
  // A panel that cannot be read answers the reason, still with status 200.
  LogCapture capture(log::channel("app.routes"));
  const Answer panel = admin.get("/painel/agenda/solicitacoes?base=cidadea&unidade=abc");
  EXPECT_EQ(panel.status, 200) << panel.body;
  EXPECT_EQ(panel.json_body(), (json{{"status", false}, {"message", "Unidade inválida."}}));
  EXPECT_TRUE(failure_line(capture.entry("error|Falha ao montar o painel de solicitacoes de cidadea"),
                           "error|Falha ao montar o painel de solicitacoes de cidadea", "booking::inteiro"));
}

// A search of the SIGTAP for a client whose queue of PEC requests is full
// (its one place held here) is answered at once in the busy text, before
// the client's connection is even read.
TEST_F(StaffAgendaRoutes, ASearchOfABusyClientIsRefusedAtOnce) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  const pec::LugarNaFila held("cidadea", booking::MODULO_PEC, "outra pessoa");
  const Answer a = admin.get("/painel/agenda/sigtap?base=cidadea&q=consulta");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}}));
}

// The agenda routes that read the client's PEC against a hand-made one: one
// weekly range of one allocation and one SIGTAP procedure.
class StaffAgendaOfABusyClient : public StaffAgendaRoutes {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qstaffpec");
    add_booking_pec_tables(pec_->name());
    write_booking_agenda(pec_->name(), {nurse_weekly_range()});
    Procedure curativo;
    curativo.id = 1;
    curativo.codigo = "0401010015";
    curativo.nome = "CURATIVO";
    write_procedure(pec_->name(), curativo);
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    point_integrador_at("cidadea", *pec_);
  }
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    pec_.reset();
    WebDatabase::TearDownTestSuite();
  }

  static inline std::unique_ptr<PecDatabase> pec_;
};

// With the client's one place held by someone else, each route that reads
// the PEC answers at once as it answers the client's connection states (the
// busy text, or the stored requests with the note that the PEC could not be
// read); with the place given back each is served from the PEC.
TEST_F(StaffAgendaOfABusyClient, EachPecReadIsRefusedAtOnceWhileTheQueueIsFullAndServedOnceFreed) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const json busy = {{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}};
  const std::string no_pec =
      "Não foi possível consultar a agenda do PEC agora. Quem já foi agendado lá aparece como confirmado assim que o"
      " PEC responder.";
  const struct {
    const char* route;
    std::function<Answer()> ask;
    std::function<void(const json&)> when_busy, when_free;
  } routes[] = {
      {"sincronizar", [&] { return admin.post_form("/painel/agenda/sincronizar", "base=cidadea"); },
       [&](const json& b) { EXPECT_EQ(b, busy); },
       [&](const json& b) {
         EXPECT_EQ(b["status"], true) << b.dump();
         EXPECT_EQ(b["inseridas"], 1) << b.dump();  // the one weekly range
       }},
      {"solicitacoes", [&] { return admin.get("/painel/agenda/solicitacoes?base=cidadea"); },
       [&](const json& b) {
         EXPECT_EQ(b["status"], true) << b.dump();
         EXPECT_EQ(b["pec_erro"], no_pec) << b.dump();
       },
       [&](const json& b) {
         EXPECT_EQ(b["status"], true) << b.dump();
         EXPECT_EQ(b["pec_erro"], "") << b.dump();
       }},
      {"sigtap", [&] { return admin.get("/painel/agenda/sigtap?base=cidadea&q=curativo"); },
       [&](const json& b) { EXPECT_EQ(b, busy); },
       [&](const json& b) {
         ASSERT_EQ(b["procedimentos"].size(), 1u) << b.dump();
         EXPECT_EQ(b["procedimentos"][0]["codigo"], "0401010015");
       }},
  };
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    {
      const pec::LugarNaFila held("cidadea", booking::MODULO_PEC, "outra pessoa");
      const Answer a = r.ask();
      EXPECT_EQ(a.status, 200) << a.body;
      r.when_busy(a.json_body());
    }
    const Answer a = r.ask();
    EXPECT_EQ(a.status, 200) << a.body;
    r.when_free(a.json_body());
    EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", booking::MODULO_PEC), 0);  // every place given back
  }
}

// A save that the database refuses is answered with the reference of the
// internal error, and its line (the client base as the request named it)
// ends with that reference, the trace of the refusal after it.
TEST_F(StaffAgendaRoutes, AnUnexpectedSaveFailureIsLoggedWithItsReference) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  LogCapture capture(log::channel("app.routes"));
  const Answer answer = admin.post_json(
      "/painel/agenda/servicos/salvar",
      json{{"base", "cidadea"}, {"tipo", "consulta"}, {"nome", "Consulta clínica"}, {"idade_minima", "muitos"}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  const std::string message = answer.json_body().value("message", "");
  ASSERT_EQ(message.rfind("erro interno (ref. ", 0), 0u) << answer.body;
  const std::string line =
      "error|Falha ao salvar servico da agenda em cidadea (ref=" + message.substr(19, message.size() - 20) + ")";
  EXPECT_TRUE(failure_line(capture.entry(line), line, "Connection::throw_error"));
}

// A service save whose JSON body cannot be read is refused as unreadable,
// never as a service without a type.
TEST_F(StaffAgendaRoutes, AnUnreadableServiceBodyIsRefusedAsSuch) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  for (const char* body : {"{\"base\": \"cidadea\", \"tipo\": ", "[1, 2]", "nao e json"}) {
    const Answer a =
        admin.send("POST", "/painel/agenda/servicos/salvar?base=cidadea", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(a.status, 400) << body << ": " << a.body;
    EXPECT_EQ(a.json_body().value("message", ""), "Parâmetros inválidos.") << body;
  }
}

// A service delete whose id is not an integer is the caller's mistake: the
// number-conversion refusal, as the save gives it, and nothing is removed.
TEST_F(StaffAgendaRoutes, AServiceDeleteWithAnIdThatIsNoIntegerIsRefused) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const Answer saved = admin.post_json("/painel/agenda/servicos/salvar",
                                       json{{"base", "cidadea"}, {"tipo", "consulta"}, {"nome", "Consulta de rotina"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const long long id = saved.json_body()["servico"]["id"].get<long long>();
  const auto stored = [&] {
    return db::fetch_one("SELECT count(*) AS n FROM public.agenda_servico WHERE id = $1", {id})->at("n").get<int>();
  };
  const json refused = {{"status", false}, {"message", "Número inteiro inválido."}};
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"form", admin.post_form("/painel/agenda/servicos/excluir", "base=cidadea&id=abc")},
      {"json text", admin.post_json("/painel/agenda/servicos/excluir", json{{"base", "cidadea"}, {"id", "abc"}})},
      {"json digits and letters", admin.post_json("/painel/agenda/servicos/excluir", json{{"base", "cidadea"}, {"id", "1x"}})},
      {"json list", admin.post_json("/painel/agenda/servicos/excluir", json{{"base", "cidadea"}, {"id", json::array({id})}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 422) << c.name << ": " << c.answer.body;
    EXPECT_EQ(c.answer.json_body(), refused) << c.name;
  }
  EXPECT_EQ(stored(), 1);
  // Its own id still removes it.
  const Answer removed =
      admin.post_form("/painel/agenda/servicos/excluir", "base=cidadea&id=" + std::to_string(id));
  EXPECT_EQ(removed.json_body(), (json{{"status", true}, {"removidos", 1}})) << removed.body;
  EXPECT_EQ(stored(), 0);
}

// A slot-list filter that is not a whole number is the caller's mistake: the
// route's refusal names the filter (400); a whole number filters.
TEST_F(StaffAgendaRoutes, ASlotFilterThatIsNoWholeNumberIsRefusedNamingIt) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const struct {
    const char* query;
    const char* filter;
  } cases[] = {
      {"profissional=abc", "profissional"}, {"profissional=!", "profissional"}, {"profissional=-", "profissional"},
      {"profissional=1.5", "profissional"}, {"profissional=99999999999999999999", "profissional"},
      {"unidade=x1", "unidade"},             {"dia=segunda", "dia"},            {"dia=3000000000", "dia"},
  };
  for (const auto& c : cases) {
    const Answer a = admin.get(std::string("/painel/agenda/vagas?base=cidadea&") + c.query);
    EXPECT_EQ(a.status, 400) << c.query << ": " << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", std::string("Filtro inválido: ") + c.filter}}))
        << c.query;
  }
  const Answer filtered = admin.get("/painel/agenda/vagas?base=cidadea&profissional=%207%20&unidade=10&dia=1");
  EXPECT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(filtered.json_body()["status"], true) << filtered.body;
}

}  // namespace
}  // namespace quorvel::testing
