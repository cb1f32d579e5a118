// A request's bound is its route's: the vaccination active search, whose PEC
// reads have a statement timeout of 90 s, answers whole a PEC that is slow
// past the request's bound (a table held by another session), while its
// waits on the own database keep the request's bound; its statement ends on
// the PEC as soon as its client goes away; and the route table gives each
// route its PEC bound from the statement timeouts of its work.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "platform/http_server.hpp"
#include "support/client_tables.hpp"
#include "support/held_pec_tables.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_request.hpp"
#include "support/synthetic_booking.hpp"
#include "support/synthetic_vaccination.hpp"
#include "support/web_fixture.hpp"
#include "web/routes/main_routes.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The own database and the PEC of client cidadea, the analytics page granted
// to the manager, and the application built with a request bound of 2 s.
class RouteBound : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    pec_ = std::make_unique<TempDatabase>("qbound");
    create_hand_vaccination_pec(pec_->name());
    materialize_calendar_projections(pec_->name());
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    // The agenda's PEC: one weekly range of one allocation.
    agenda_pec_ = std::make_unique<TempDatabase>("qboundag");
    create_hand_booking_pec(agenda_pec_->name());
    write_booking_agenda(agenda_pec_->name(), {nurse_weekly_range()});
    point_integrador_at_database("cidadea", pec_->name());
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES"
                " ($1, $2, $3, TRUE)",
                {gestor_, cidade_a_, common::page_key("Inteligência APS")});
    install_ = std::make_unique<WebInstall>();
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    app_ = installed_app();
  }
  static void TearDownTestSuite() {
    app_.reset();
    install_.reset();
    pec::fechar_tudo();
    agenda_pec_.reset();
    pec_.reset();
    WebDatabase::TearDownTestSuite();
  }
  void TearDown() override { point_client_at(pec_->name()); }

  static db::Keywords pec_keywords(const std::string& dbname = pec_->name()) {
    auto p = pg_params();
    auto get = [&](const char* k, const char* d) { return p.count(k) && !p[k].empty() ? p[k] : std::string(d); };
    return {{"host", get("host", "127.0.0.1")}, {"port", get("port", "5432")}, {"dbname", dbname},
            {"user", get("user", "postgres")}, {"password", get("password", "")}};
  }
  // The client's e-SUS APS at `dbname`, with no session or setting of an earlier one kept.
  static void point_client_at(const std::string& dbname) {
    point_integrador_at_database("cidadea", dbname);
    pec::fechar_tudo();
    pec::detail::_esquecer_config();
  }

  // Sessions of `dbname` (other than the asking one) that wait on a lock.
  static int waiting_on_lock(db::Connection& asking, const std::string& dbname) {
    return asking
        .exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()"
              " AND wait_event_type = 'Lock'",
              {dbname})
        .rows.at(0)["n"]
        .get<int>();
  }

  // Whether a session of `dbname` comes to wait on a lock within a minute.
  static bool comes_to_wait_on_lock(db::Connection& asking, const std::string& dbname) {
    for (int i = 0; i < 1200; ++i) {
      if (waiting_on_lock(asking, dbname) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline std::unique_ptr<TempDatabase> pec_, agenda_pec_;
  static inline std::unique_ptr<WebInstall> install_;
  static inline std::shared_ptr<http::Application> app_;
};

const json SEARCH = {{"imunobiologico", "BCG"}, {"data_referencia", "2024-03-15"}};

// Held by another session for twice the request's bound, the PEC's table
// makes the search wait; released, the search answers whole, as its 90-s
// statement timeout allows.
TEST_F(RouteBound, TheActiveSearchAnswersWholeAPecSlowPastTheRequestsBound) {
  WebClient gestor(app_);
  login(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_TRUE(gestor.session);
  ASSERT_EQ(gestor.post_json("/painel/inteligencia/busca_ativa", SEARCH).json_body()["status"], true);

  auto holder = db::Connection::open(pec_keywords());
  holder->exec("LOCK TABLE public.tb_fat_cad_individual IN ACCESS EXCLUSIVE MODE");
  const auto asked = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return gestor.post_json("/painel/inteligencia/busca_ativa", SEARCH); });
  const bool waited = comes_to_wait_on_lock(*holder, pec_->name());
  // The lock is held until twice the request's bound has passed, and
  // released whatever the test found, before the answer is awaited.
  const bool held_past_the_bound = waited && answer.wait_until(asked + 4s) == std::future_status::timeout;
  holder->rollback();
  const Answer a = answer.get();
  ASSERT_TRUE(waited) << "the search never waited on the PEC's table: " << a.body;
  EXPECT_TRUE(held_past_the_bound) << "answered while the PEC's table was held: " << a.body;
  EXPECT_EQ(a.status, 200) << a.body;
  json body = a.json_body();  // a key it lacks reads as null
  EXPECT_EQ(body["status"], true) << body.dump();
  EXPECT_EQ(body["totals"]["elegiveis"], 0) << body.dump();
}

// A person who closes the tab, or whose connection is reset, while the PEC
// holds the search's table leaves nothing waiting there: the search's
// statement is cancelled on the PEC within seconds, the table still held.
TEST_F(RouteBound, TheActiveSearchsStatementEndsOnThePecWhenItsClientGoesAway) {
  WebClient gestor(app_);
  login(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_TRUE(gestor.session);
  http::ServeOptions serve;
  serve.port = 0;
  serve.access_log = false;
  http::Server server(app_, serve);
  server.start();
  const std::string body = SEARCH.dump();
  const std::string request = "POST /painel/inteligencia/busca_ativa HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nCookie: " +
                              std::string(web::SESSION_COOKIE_NAME) + "=" + *gestor.session +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const struct {
    const char* name;
    bool reset;
  } leavings[] = {{"the tab closed", false}, {"the connection reset", true}};
  auto holder = db::Connection::open(pec_keywords());
  holder->exec("LOCK TABLE public.tb_fat_cad_individual IN ACCESS EXCLUSIVE MODE");
  // read in a transaction of its own each time: the holder's would keep its first view of the sessions
  auto watcher = db::Connection::open(pec_keywords());
  watcher->set_autocommit(true);
  for (const auto& leaving : leavings) {
    SCOPED_TRACE(leaving.name);
    const int fd = loopback_send(server.port(), request);
    ASSERT_GE(fd, 0);
    bool waited = false;
    for (int i = 0; i < 1200 && !waited; ++i) {
      waited = waiting_on_lock(*watcher, pec_->name()) > 0;
      if (!waited) std::this_thread::sleep_for(50ms);
    }
    if (!waited) {
      char answer[2048] = {};
      (void)::recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT);
      ::close(fd);
      FAIL() << "the search never waited on the PEC's table; answered: " << answer;
    }
    if (leaving.reset) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      ended = waiting_on_lock(*watcher, pec_->name()) == 0;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "the search's statement still waits on the PEC 20 s after its client went";
  }
  holder->rollback();
  server.stop();
}

// The own database's waits of the same route keep the request's bound: a
// table of the client's connection settings held on the own database is
// told in words within it (the server ends the read itself: a busy
// database, never one away), and no session is left waiting there.
TEST_F(RouteBound, TheActiveSearchsWaitsOnTheOwnDatabaseKeepTheRequestsBound) {
  WebClient gestor(app_);
  login(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_TRUE(gestor.session);
  pec::detail::_esquecer_config();
  auto holder = db::connect();
  holder->exec("LOCK TABLE public.rl_integrador_cidadea IN ACCESS EXCLUSIVE MODE");
  const auto asked = std::chrono::steady_clock::now();
  const Answer a = gestor.post_json("/painel/inteligencia/busca_ativa", SEARCH);
  const auto took = std::chrono::steady_clock::now() - asked;
  const int left_waiting = waiting_on_lock(*holder, holder->exec("SELECT current_database() AS d").rows.at(0)["d"]);
  holder->rollback();
  EXPECT_LT(took, 10s) << a.body;  // the request's bound is 2 s; far from the PEC's 93 s
  const json body = a.json_body();
  EXPECT_EQ(body["status"], false) << a.body;
  EXPECT_FALSE(body.value("message", std::string()).empty()) << a.body;
  EXPECT_EQ(body.value("message", std::string()).find(db::BANCO_PROPRIO_INACESSIVEL), std::string::npos) << a.body;
  EXPECT_FALSE(db::own_database_outage().away());
  EXPECT_EQ(left_waiting, 0);
}

// A statement the e-SUS ends at a limit of its own while another session
// holds its tables, its lock timeout (55P03) or the statement ended there as
// its statement timeout ends it (57014), is told in the e-SUS's words by the
// vaccination search, a person's vaccination history and the agenda's sync,
// never as an internal error, and logged as a warning without a trace.
TEST_F(RouteBound, AStatementTheEsusEndsIsToldInItsWords) {
  WebClient gestor(app_);
  login(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_TRUE(gestor.session);
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  const struct Route {
    const char* name;
    std::string pec;
    std::function<Answer()> ask;
  } routes[] = {
      {"busca ativa", pec_->name(), [&] { return gestor.post_json("/painel/inteligencia/busca_ativa", SEARCH); }},
      {"histórico vacinal", pec_->name(),
       [&] {
         return gestor.post_json("/painel/inteligencia/busca_ativa/detalhe",
                                 {{"imunobiologico", "BCG"}, {"id", 1}, {"data_referencia", "2024-03-15"}});
       }},
      {"agenda", agenda_pec_->name(), [&] { return admin.post_form("/painel/agenda/sincronizar", "base=cidadea"); }},
  };
  const struct Ending {
    const char* name;
    const char* lock_timeout;  // the PEC database's own, none when empty
    HeldPecTables::Ending ending;
  } endings[] = {
      {"tempo de espera do bloqueio", "300ms", HeldPecTables::Ending::none},
      {"comando encerrado no e-SUS", "", HeldPecTables::Ending::cancel},
  };
  const json told = {{"status", false}, {"message", db::PEC_SEM_RESPOSTA}};
  for (const auto& e : endings) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(e.name) + ", " + r.name);
      auto setting = db::Connection::open(pec_keywords(r.pec));
      setting->set_autocommit(true);
      if (*e.lock_timeout) setting->exec("ALTER DATABASE " + r.pec + " SET lock_timeout = '" + e.lock_timeout + "'");
      point_client_at(r.pec);
      const EveryLogCapture logs;
      Answer a;
      {
        const HeldPecTables held(pec_keywords(r.pec), r.pec, e.ending);
        a = r.ask();
        if (e.ending == HeldPecTables::Ending::cancel) {
          EXPECT_GT(held.ended(), 0);
        }
      }
      if (*e.lock_timeout) setting->exec("ALTER DATABASE " + r.pec + " RESET lock_timeout");
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json_body(), told) << a.body;
      EXPECT_TRUE(ended_statements_warned_without_trace(logs));
    }
  }
}

// A statement the PEC ends by its deadlock detection (40P01: a session of
// its own took the table the statement had taken first and held the one it
// waited on) is told in the e-SUS's words by the vaccination search, its
// export and a person's vaccination history, never as an internal error or
// the history's fixed failure, and logged as one warning without a trace.
TEST_F(RouteBound, AStatementThePecEndsForADeadlockIsToldInItsWords) {
  WebClient gestor(app_);
  login(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_TRUE(gestor.session);
  const json dated = {{"imunobiologico", "BCG"}, {"data_referencia", "2024-03-15"}};
  json exported = dated, person = dated;
  exported["format"] = "csv";
  person["id"] = 1;
  const std::pair<std::string, json> asks[] = {
      {"/painel/inteligencia/busca_ativa", SEARCH},
      {"/painel/inteligencia/busca_ativa/exportar", exported},
      {"/painel/inteligencia/busca_ativa/detalhe", person},
  };
  for (const auto& [path, body] : asks) {
    SCOPED_TRACE(path);
    point_client_at(pec_->name());
    const auto ask = [&, &path = path, &body = body] { return gestor.post_json(path, body); };
    const std::string first = first_table_waited(pec_keywords(), pec_->name(), [&] { (void)ask(); });
    ASSERT_FALSE(first.empty()) << "the route never waited on the PEC's tables";
    const EveryLogCapture logs;
    Answer a;
    {
      const PecDeadlock deadlock(pec_keywords(), pec_->name(), first);
      a = ask();
      EXPECT_TRUE(deadlock.took_first());
    }
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", db::PEC_IMPASSE}})) << a.body;
    EXPECT_TRUE(ended_statements_warned_without_trace(logs, "deadlock detected"));
  }
}

// The agenda's sync stores the ranges it read from the PEC on the own
// database: after a PEC read slow past the request's bound (its tables held
// twice that bound), those writes keep a bound of their own, so the sync
// answers whole and no outage of the own database is told.
TEST_F(RouteBound, TheAgendasWritesAfterASlowPecReadKeepABoundOfTheirOwn) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  point_client_at(agenda_pec_->name());
  db::execute("DELETE FROM public.agenda_vaga WHERE base = '_cidadea'");
  const EveryLogCapture logs;
  std::future<Answer> answer;
  bool waited = false, held_past_the_bound = false;
  {
    const HeldPecTables held(pec_keywords(agenda_pec_->name()), agenda_pec_->name(), HeldPecTables::Ending::none);
    auto watcher = db::Connection::open(pec_keywords(agenda_pec_->name()));
    watcher->set_autocommit(true);  // each look sees the server's activity of its moment
    const auto asked = std::chrono::steady_clock::now();
    answer = std::async(std::launch::async, [&] { return admin.post_form("/painel/agenda/sincronizar", "base=cidadea"); });
    waited = comes_to_wait_on_lock(*watcher, agenda_pec_->name());
    // The tables are held until twice the request's bound has passed, and
    // released whatever the test found, before the answer is awaited.
    held_past_the_bound = waited && answer.wait_until(asked + 4s) == std::future_status::timeout;
  }
  const Answer a = answer.get();
  ASSERT_TRUE(waited) << "the sync never waited on the PEC's tables: " << a.body;
  EXPECT_TRUE(held_past_the_bound) << "answered while the PEC's tables were held: " << a.body;
  EXPECT_EQ(a.status, 200) << a.body;
  json body = a.json_body();  // a key it lacks reads as null
  EXPECT_EQ(body["status"], true) << body.dump();
  EXPECT_EQ(body["inseridas"], 1) << body.dump();  // the one weekly range
  for (const auto& line : logs.at_level("error")) ADD_FAILURE() << line;
}

// The PEC bound of each route that reads the PEC past the request's bound is
// its reads' statement timeout plus a margin of 3 s: 90 s for the
// Inteligência APS and the vaccination active search, 60 s for the booking
// agenda's PEC reads, 30 min for the staff PBF load's stages; every other
// route has the request's bound.
TEST(RouteBounds, EachRouteThatReadsThePecLongerHasItsStatementTimeoutAndAMargin) {
  struct Case {
    const char* method;
    const char* path;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"POST", "/painel/inteligencia/busca_ativa", 93s},
      {"POST", "/painel/inteligencia/busca_ativa/exportar", 93s},
      {"POST", "/painel/inteligencia/busca_ativa/detalhe", 93s},
      {"POST", "/painel/inteligencia/relatorio", 93s},
      {"POST", "/painel/inteligencia/exportar", 93s},
      {"POST", "/painel/pbf_saude/carga_pbf_esus_processamento", 1803s},
      {"GET", "/painel/pbf_saude/carga_pbf_esus_processamento", 1803s},
      {"POST", "/a/{token}/identificar", 63s},
      {"GET", "/painel/agenda/vagas", 63s},
      {"POST", "/painel/inteligencia/campanhas/salvar", 0s},
      {"GET", "/painel/users/list", 0s},
      {"POST", "/login/new_login", 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(web::route_pec_wait(c.method, c.path), c.bound) << c.method << " " << c.path;
}

}  // namespace
}  // namespace quorvel::testing
