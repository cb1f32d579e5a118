// The one rule for error answers over the routes that read a client's e-SUS
// APS and over the load board: a PEC that refuses the password, a PEC port
// where nothing listens and a PEC without a table the route reads each give
// the user a Portuguese text that names the cause, never the driver's or the
// server's own text; the PBF control record and the load board show the
// same text as the answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "entry/pbf_pipeline.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "db/error_text.hpp"
#include "pbf/control.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/http_server.hpp"
#include "pec/settings.hpp"
#include "realtime/dashboard.hpp"
#include "settings/store.hpp"
#include "support/child_process.hpp"
#include "support/held_pec_tables.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/loopback_request.hpp"
#include "support/soon.hpp"
#include "support/password_server.hpp"
#include "support/pbf_world.hpp"
#include "support/synthetic_realtime.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

const std::string LOGIN_RECUSADO =
    "O e-SUS APS deste município recusou o usuário ou a senha da conexão. Confira os dados de acesso da conexão e-SUS.";
const std::string INACESSIVEL =
    "Não foi possível conectar ao e-SUS APS deste município. Confira o endereço, a porta e o banco da conexão e-SUS e "
    "se o servidor está ligado.";

// Pieces of what the driver and the server write; none may reach an answer.
const char* const RAW_TEXTS[] = {"FATAL",    "password authentication", "connection to server", "Connection refused",
                                 "does not exist", "relation ",          "127.0.0.1",           "postgres"};

class ErrorAnswers : public PbfWebWorld {
protected:
  static void SetUpTestSuite() {
    PbfWebWorld::SetUpTestSuite();
    create_realtime_pec_schema(pec_->name());
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) "
                "VALUES ($1, $2, 'Real_Time', TRUE)",
                {gestor_, cidade_a_});
    settings::set_config_value("realtime_cache_segundos", "0");
    password_server_ = std::make_unique<PasswordServer>();
  }
  static void TearDownTestSuite() {
    password_server_.reset();
    PbfWebWorld::TearDownTestSuite();
  }
  void SetUp() override {
    clear_pbf();
    app_ = installed_app();
    entry::install_pbf_pipeline();
  }
  void TearDown() override { loads::set_pbf_pipeline(nullptr); }

  struct Target {
    std::string host, port, dbname, user, password;
  };
  static Target pec_target() {
    const auto s = pec_->settings(true);
    return {s["host"].get<std::string>(), std::to_string(s["port"].get<int>()), s["dbname"].get<std::string>(),
            s["username"].get<std::string>(), "nao-usada"};
  }
  // The client's e-SUS APS connection, with nothing of an earlier one kept.
  static void point_client_at(const Target& t) {
    db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2::int, sslmode = 'disable', dbname = $3, "
                "username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
                {t.host, t.port, t.dbname, t.user, t.password});
    pec::fechar_tudo();
    pec::detail::_esquecer_config();
    realtime::detail::_limpar_snapshots();
    settings::detail::_clear_config_cache();
  }

  static void expect_no_raw_text(const std::string& body, const std::string& where) {
    for (const char* raw : RAW_TEXTS) EXPECT_EQ(body.find(raw), std::string::npos) << where << ": " << body;
  }
  static std::string message(const Answer& a) {
    const json body = a.json_body();
    return body.is_object() && body.contains("message") && body["message"].is_string() ? body["message"].get<std::string>()
                                                                                       : a.body;
  }
  static std::string control_message(const std::string& stage) {
    const auto row = db::fetch_one("SELECT message FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 "
                                   "AND etapa = $3",
                                   {PBF_BASE, PBF_VIGENCIA, stage});
    return row ? row->value("message", std::string()) : "(sem registro)";
  }

  std::shared_ptr<http::Application> app_;
  static inline std::unique_ptr<PasswordServer> password_server_;
};

TEST_F(ErrorAnswers, EachPecFailureIsNamedOnEveryRouteAndOnTheLoadBoard) {
  WebClient admin(app_);
  const std::string admin_token = sign_in(admin, "admin", "segredo1", "admin");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  WebClient usuario(app_);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");

  const Target good = pec_target();
  const Target refused{"127.0.0.1", std::to_string(password_server_->port()), "postgres", PasswordServer::USER,
                       "senha-errada"};
  const Target nobody{"127.0.0.1", std::to_string(free_port()), "postgres", "postgres", "qualquer"};
  const auto renamed = [](const char* table) {
    return [table](bool on) {
      pec_->exec(on ? std::string("ALTER TABLE ") + table + " RENAME TO " + table + "_fora"
                    : std::string("ALTER TABLE ") + table + "_fora RENAME TO " + table);
    };
  };
  const struct Case {
    const char* name;
    Target target;
    std::function<void(bool)> change;  // applied to the PEC before, undone after
    std::string cause;
    bool connection_test, real_time;
    const char* pbf_stage;  // where the PBF load stops; none when it does not meet the fault
  } cases[] = {
      {"senha recusada", refused, nullptr, LOGIN_RECUSADO, true, true, "BENEFICIARIO"},
      {"porta sem servidor", nobody, nullptr, INACESSIVEL, true, true, "BENEFICIARIO"},
      {"sem tb_atend", good, renamed("tb_atend"),
       "O e-SUS APS deste município não tem a tabela tb_atend, usada por esta consulta.", false, true, nullptr},
      {"sem tb_cidadao_grupo", good, renamed("tb_cidadao_grupo"),
       "O e-SUS APS deste município não tem a tabela tb_cidadao_grupo, usada por esta consulta.", false, false,
       "CIDADAO_PEC"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pbf();
    if (c.change) c.change(true);
    point_client_at(c.target);

    if (c.connection_test) {
      const Answer a = admin.post_form("/painel/connections/conn_esus_aps",
                                       "csrf_token=" + admin_token + "&base=cidadea&host=" + c.target.host +
                                           "&port=" + c.target.port + "&dbname=" + c.target.dbname +
                                           "&user=" + c.target.user + "&password=" + c.target.password +
                                           "&sslmode=disable&type=test_conexao_esus");
      EXPECT_EQ(message(a), "Falha ao conectar no e-SUS: " + c.cause);
      expect_no_raw_text(a.body, "teste de conexão");
    }

    if (c.real_time) {
      const Answer a = gestor.post_json("/painel/real_time/realtime_data", json::object());
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(message(a), "Erro ao consultar Real Time: " + c.cause);
      expect_no_raw_text(a.body, "Real Time");
    }

    if (c.pbf_stage) {
      // The staff route, stage by stage: the failing stage answers the text
      // and leaves it on its control record.
      std::string failed_at;
      for (const auto& stage : {"BENEFICIARIO", "CIDADAO_PEC"}) {
        const Answer a = usuario.post_form("/painel/pbf_saude/carga_pbf_esus_processamento",
                                           std::string("script=") + stage + "&vigencia=" + PBF_VIGENCIA +
                                               "&base=cidadea&limit=50000" +
                                               (std::string(stage) == "BENEFICIARIO" ? "&reset=1&full_refresh=1" : ""));
        expect_no_raw_text(a.body, stage);
        if (a.json_body().value("status", false)) continue;
        failed_at = stage;
        EXPECT_EQ(message(a), c.cause);
        EXPECT_EQ(control_message(stage), c.cause);
        break;
      }
      EXPECT_EQ(failed_at, c.pbf_stage);

      // The load service's manual load: its client record, the stage's
      // control record and the load board carry the same text.
      clear_pbf();
      const long long run = loads::manual_start_execution("pbf_saude", PBF_VIGENCIA, false, "");
      EXPECT_EQ(loads::run_pbf_manual(run, manual_client(), PBF_VIGENCIA, 50000, true), std::optional<bool>(false));
      const std::string shown = std::string(c.pbf_stage) + ": " + c.cause;
      const auto record = db::fetch_one("SELECT status, message FROM public.carga_quorvel_clientes WHERE id_execucao = $1",
                                        {run});
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->at("status"), "error");
      EXPECT_EQ(record->at("message"), shown);
      EXPECT_EQ(control_message(c.pbf_stage), c.cause);
      const Answer board = admin.get("/painel/quorvel_cargas/index");
      ASSERT_EQ(board.status, 200) << board.body;
      const std::string rows = board.json_body().value("client_rows_html", "");
      EXPECT_NE(rows.find(shown), std::string::npos) << rows;
      expect_no_raw_text(rows, "quadro de cargas");
    }

    if (c.change) c.change(false);
  }
  point_client_at(pec_target());
}

// A statement the e-SUS ends at a limit of its own while another session
// holds its tables, its lock timeout (55P03) or the statement ended there as
// its statement timeout ends it (57014), is told in the e-SUS's words on Real
// Time (after the route's prefix), on the staff PBF stage and its control
// record, on the load service's PBF load and the load board: never as an
// internal error, and logged as a warning without a trace.
TEST_F(ErrorAnswers, AStatementTheEsusEndsIsToldInItsWordsOnEveryRouteAndOnTheLoadBoard) {
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  WebClient usuario(app_);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");
  const std::string words = db::PEC_SEM_RESPOSTA;
  const struct Case {
    const char* name;
    const char* lock_timeout;  // the PEC database's own, none when empty
    HeldPecTables::Ending ending;
    bool pbf;  // the PBF load sets a lock timeout of its own (60 s): only an ended statement reaches it here
  } cases[] = {
      {"tempo de espera do bloqueio", "300ms", HeldPecTables::Ending::none, false},
      {"comando encerrado no e-SUS", "", HeldPecTables::Ending::cancel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pbf();
    if (*c.lock_timeout) pec_->exec("ALTER DATABASE " + pec_->name() + " SET lock_timeout = '" + c.lock_timeout + "'");
    point_client_at(pec_target());
    const EveryLogCapture logs;
    {
      const HeldPecTables held(pec_->keywords(), pec_->name(), c.ending);
      const Answer a = gestor.post_json("/painel/real_time/realtime_data", json::object());
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(message(a), "Erro ao consultar Real Time: " + words);
      if (c.pbf) {
        const Answer stage = usuario.post_form("/painel/pbf_saude/carga_pbf_esus_processamento",
                                               std::string("script=BENEFICIARIO&vigencia=") + PBF_VIGENCIA +
                                                   "&base=cidadea&limit=50000&reset=1&full_refresh=1");
        EXPECT_EQ(stage.json_body().value("status", true), false) << stage.body;
        EXPECT_EQ(message(stage), words);
        EXPECT_EQ(control_message("BENEFICIARIO"), words);

        clear_pbf();
        const long long run = loads::manual_start_execution("pbf_saude", PBF_VIGENCIA, false, "");
        EXPECT_EQ(loads::run_pbf_manual(run, manual_client(), PBF_VIGENCIA, 50000, true), std::optional<bool>(false));
        const auto record = db::fetch_one("SELECT message FROM public.carga_quorvel_clientes WHERE id_execucao = $1",
                                          {run});
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->at("message"), "BENEFICIARIO: " + words);
      }
      if (c.ending == HeldPecTables::Ending::cancel) {
        EXPECT_GT(held.ended(), 0);
      }
    }
    if (c.pbf) {
      const Answer board = admin.get("/painel/quorvel_cargas/index");
      ASSERT_EQ(board.status, 200) << board.body;
      const std::string rows = board.json_body().value("client_rows_html", "");
      EXPECT_NE(rows.find("BENEFICIARIO: " + words), std::string::npos) << rows;
    }
    EXPECT_TRUE(ended_statements_warned_without_trace(logs));
    if (*c.lock_timeout) pec_->exec("ALTER DATABASE " + pec_->name() + " RESET lock_timeout");
  }
  point_client_at(pec_target());
}

// A statement the PEC ends by its deadlock detection (40P01: a session of
// its own took the table the statement had taken first and held the one it
// waited on) is told on Real Time as every failure of the PEC: 500, the
// route's prefix and the e-SUS's words, logged as one warning without a
// trace.
TEST_F(ErrorAnswers, RealTimeTellsAStatementThePecEndsForADeadlockInItsWords) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const auto ask = [&] { return gestor.post_json("/painel/real_time/realtime_data", json::object()); };
  point_client_at(pec_target());
  const std::string first = first_table_waited(pec_->keywords(), pec_->name(), [&] { (void)ask(); });
  ASSERT_FALSE(first.empty()) << "Real Time never waited on the PEC's tables";
  point_client_at(pec_target());
  const EveryLogCapture logs;
  Answer a;
  {
    const PecDeadlock deadlock(pec_->keywords(), pec_->name(), first);
    a = ask();
    EXPECT_TRUE(deadlock.took_first());
  }
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(message(a), std::string("Erro ao consultar Real Time: ") + db::PEC_IMPASSE);
  EXPECT_TRUE(ended_statements_warned_without_trace(logs, "deadlock detected"));
  point_client_at(pec_target());
}

// Real Time with the client's PEC known not to answer keeps its status and
// prefix, as for the PEC's own timeout: 500 "Erro ao consultar Real Time: "
// and the PEC's words, told at once (no session of it opened); the states of the client's connection
// (switched off here) keep their own answer.
TEST_F(ErrorAnswers, RealTimeTellsAPecKnownSilentAsAFailureOfThePec) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  point_client_at(pec_target());
  struct Forget {
    ~Forget() { pec::detail::_esquecer_pecs_calados(); }
  } forget;
  pec::pec_calou("_cidadea", db::DbError("sem resposta do servidor", "08006", db::Origin::pec, false, true));
  // Told without a session of its own: one opened would find the PEC
  // answering (the watch alone tries it) and read the panel.
  const Answer a = gestor.post_json("/painel/real_time/realtime_data", json::object());
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.json_body(), (json{{"status", false},
                                 {"message", std::string("Erro ao consultar Real Time: ") + db::PEC_SEM_RESPOSTA}}));
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
  pec::detail::_esquecer_config();
  const Answer off = gestor.post_json("/painel/real_time/realtime_data", json::object());
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json_body(), (json{{"status", false}, {"message", "Conexao e-SUS inativa para este cliente."}}));
  point_client_at(pec_target());
}

// A staff PBF batch whose asker closes the connection while the PEC makes its
// read wait (its tables held by another session): our side cancels the read,
// and the stage's control record and the period's load state say the batch
// was abandoned by its asker, never a failure of the e-SUS; nothing of the
// batch is written.
TEST_F(ErrorAnswers, AStaffPbfBatchItsAskerLeftIsRecordedAsAbandoned) {
  WebClient usuario(app_);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");
  ASSERT_TRUE(usuario.session);
  clear_pbf();
  point_client_at(pec_target());
  http::ServeOptions serve;
  serve.port = 0;
  serve.access_log = false;
  http::Server server(app_, serve);
  server.start();
  struct Stop {
    http::Server& server;
    ~Stop() { server.stop(); }
  } stop{server};
  const std::string body = std::string("script=BENEFICIARIO&vigencia=") + PBF_VIGENCIA +
                           "&base=cidadea&limit=50000&reset=1&full_refresh=1";
  const std::string request = "POST /painel/pbf_saude/carga_pbf_esus_processamento HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nX-CSRF-Token: " +
                              usuario.csrf + "\r\nCookie: " + std::string(web::SESSION_COOKIE_NAME) + "=" +
                              *usuario.session + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  auto watcher = db::Connection::open(pec_->keywords());
  watcher->set_autocommit(true);
  const auto waiting = [&] {
    return watcher
        ->exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()"
               " AND wait_event_type = 'Lock'",
               {pec_->name()})
        .rows.at(0)["n"]
        .get<int>();
  };
  const auto status = [] {
    const auto row = db::fetch_one("SELECT status FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 "
                                   "AND etapa = 'BENEFICIARIO'",
                                   {PBF_BASE, PBF_VIGENCIA});
    return row ? row->value("status", std::string()) : std::string();
  };
  const EveryLogCapture logs;
  {
    const HeldPecTables held(pec_->keywords(), pec_->name(), HeldPecTables::Ending::none);
    const int fd = loopback_send(server.port(), request);
    ASSERT_GE(fd, 0);
    const bool waited = comes_true([&] { return waiting() > 0; }, std::chrono::seconds(60), std::chrono::milliseconds(50));
    ::close(fd);
    ASSERT_TRUE(waited) << "the batch never waited on the PEC's tables";
    EXPECT_TRUE(comes_true([&] { return waiting() == 0 && status() == "error"; }, std::chrono::seconds(60),
                           std::chrono::milliseconds(50)))
        << "the batch is still under way 60 s after its asker left: " << status();
  }
  EXPECT_EQ(control_message("BENEFICIARIO"), pbf::PBF_LOTE_ABANDONADO_TEXT);
  const json state = pbf::pbf_last_load_state(PBF_BASE, PBF_VIGENCIA);
  EXPECT_EQ(state.value("aviso", std::string()),
            std::string("Carga interrompida na etapa BENEFICIARIO: ") + pbf::PBF_LOTE_ABANDONADO_TEXT)
      << state.dump();
  EXPECT_EQ(db::fetch_one("SELECT count(*)::int AS n FROM public." + db::client_table_name("cd_beneficiario_pec", PBF_BASE))
                ->at("n"),
            0)
      << "the abandoned batch wrote rows";
  int told = 0;
  for (const auto& line : logs.entries()) {
    EXPECT_EQ(line.find(db::PEC_SEM_RESPOSTA), std::string::npos) << "told as the e-SUS's end: " << line;
    told += line.rfind("warning|PBF: lote da etapa BENEFICIARIO interrompido", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(told, 1) << "the abandoned batch's one line";
}

// The teams routes, asked by a user of the client and by an administrator
// once the client's PEC is known not to answer (a relay of the test's own
// takes its connections and answers nothing; Real Time met it first, the
// watch's try within the PEC's own connect bound made it known): each
// is told at once, opening no session of the silent PEC, and says why the
// roll could not be read after the words that say so.
TEST_F(ErrorAnswers, TheTeamsRoutesTellAPecKnownSilentAtOnceWithItsCause) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  WebClient usuario(app_);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  Target behind = pec_target();
  LoopbackRelay relay(std::stoi(behind.port));
  behind.host = "127.0.0.1";
  behind.port = std::to_string(relay.port());
  point_client_at(behind);
  const std::shared_ptr<void> back(nullptr, [](void*) {
    pec::detail::_esquecer_pecs_calados();
    point_client_at(pec_target());
  });
  relay.silence();
  const Answer first = gestor.post_json("/painel/real_time/realtime_data", json::object());
  ASSERT_EQ(message(first), std::string("Erro ao consultar Real Time: ") + db::PEC_SEM_RESPOSTA) << first.body;
  // Real Time's open has a connect bound shorter than the PEC's own: the
  // silence is known once a try has waited that whole bound.
  ASSERT_TRUE(quorvel::testing::comes_true([] { return pec::pec_calado("_cidadea").has_value(); }))
      << "the silence was not known";
  const std::string said = std::string("Não foi possível ler as equipes no e-SUS agora. ") + db::PEC_SEM_RESPOSTA;
  const struct Case {
    const char* who;
    WebClient* client;
    const char* path;
    json expected;
  } cases[] = {
      {"usuário", &usuario, "/painel/orvalis_360/equipes_perfil",
       {{"status", true}, {"disponivel", false}, {"equipes", json::array()}, {"respostas", json::object()},
        {"mensagem", said}}},
      {"administrador", &admin, "/painel/orvalis_360/equipes_perfil",
       {{"status", true}, {"disponivel", false}, {"equipes", json::array()}, {"respostas", json::object()},
        {"mensagem", said}}},
      {"usuário", &usuario, "/painel/orvalis_360/equipes_especiais",
       {{"status", true}, {"disponivel", false}, {"mensagem", said}, {"familias", json::array()}}},
      {"administrador", &admin, "/painel/orvalis_360/equipes_especiais",
       {{"status", true}, {"disponivel", false}, {"mensagem", said}, {"familias", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.path);
    const int taken = relay.taken();
    const Answer a = c.client->post_form(c.path, "base=cidadea&quad=Q1.2026");
    EXPECT_EQ(relay.taken(), taken) << "a session of the silent PEC was opened";
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body(), c.expected) << a.body;
  }
}

}  // namespace
}  // namespace quorvel::testing
