/*
 * Exercises the indicators engine's HTTP application and its guards in-process, by handing
 * requests straight to the application's handle method. The guard tests call the timeout and
 * payload rules as plain functions, and one of them applies a timeout to a real PostgreSQL
 * session. The application tests set environment variables first and then build the app, because
 * mode and origins are expected to follow the environment in force at that point. They then send
 * requests and compare status codes and JSON bodies. The remaining checks cover request state not
 * outliving its request, queued generations running in order, and settings parsing.
 */
#include "indicators/engine/app.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/guards.hpp"
#include "support/pg_test.hpp"

namespace o = quorvel::indicators;
namespace oa = quorvel::indicators;
namespace http = quorvel::http;
using nlohmann::ordered_json;
using quorvel::testing::ScopedEnv;

namespace {

http::Request post(const std::string& path, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.target = path;
  r.body = body;
  r.headers.add("content-type", "application/json");
  // Has to come after the target is assigned, since it works from that field; the GET requests
  // built by hand below keep the same order.
  r.parse_target_and_cookies();
  return r;
}

struct Answer {
  int status;
  ordered_json body;
};

// An empty body becomes a null JSON value instead of a parse error. A non-empty body that is not
// JSON throws here and fails the test.
Answer call(const http::Application& app, http::Request r) {
  auto res = app.handle(r);
  return {res.status, res.body.empty() ? ordered_json() : ordered_json::parse(res.body)};
}

const ordered_json kDbVars = {{"dbname", "x"}, {"dbuser", "u"}};

}  // namespace

TEST(OrvalisGuardas, StatementTimeoutClamping) {
  auto sched = post("/orvalis360/carga-agendada", "{}");
  auto pub = post("/orvalis360", "{}");
  // Positive values are held between 1000 and 86400000 ms (24 hours): 500 rises to 1000, and true
  // counts as 1 and so also gives 1000. Numbers lose their fraction (1500.9 gives 1500), while
  // text must be a whole number once trimmed, so "1.5" gives 0. Digits too large for 64 bits land
  // on the upper limit. Zero, negative, null and unreadable values give 0, meaning no timeout is
  // applied.
  struct Case {
    ordered_json value;
    std::int64_t expected;
  } cases[] = {
      {500, 1000},       {0, 0},           {-5, 0},          {nullptr, 0},         {"abc", 0},
      {"120000", 120000}, {" 1500 ", 1500}, {1500.9, 1500},  {true, 1000},         {1000000000, 86400000},
      {"1.5", 0},        {ordered_json::array({1}), 0},      {"99999999999999999999999", 86400000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(o::request_statement_timeout_ms(sched, {{"statement_timeout_ms", c.value}}), c.expected) << c.value.dump();
  // A valid 5000 still gives 0 here, because the field is honoured only on the scheduler route.
  EXPECT_EQ(o::request_statement_timeout_ms(pub, {{"statement_timeout_ms", 5000}}), 0);
  // The route is recognised behind a path prefix and with repeated trailing slashes.
  EXPECT_TRUE(o::is_scheduler_route(post("/x/orvalis360/carga-agendada///", "")));
}

TEST(OrvalisGuardas, StatementTimeoutOnConnection) {
  // Declared before the connection, so it is destroyed after it.
  quorvel::testing::TempDatabase tdb("s8tmo");
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = tdb.name();
  auto conn = quorvel::db::Connection::open(quorvel::db::Keywords(kw.begin(), kw.end()));
  quorvel::db::Cursor cur(*conn);
  cur.execute("SHOW statement_timeout");
  auto before = (*cur.fetchone())["statement_timeout"];
  // Zero leaves the session's setting as it was; it does not switch the timeout off.
  o::apply_request_statement_timeout(cur, 0);
  cur.execute("SHOW statement_timeout");
  EXPECT_EQ((*cur.fetchone())["statement_timeout"], before);
  o::apply_request_statement_timeout(cur, 1000);
  cur.execute("SHOW statement_timeout");
  // PostgreSQL prints 1000 ms in its largest whole unit, hence "1s".
  EXPECT_EQ((*cur.fetchone())["statement_timeout"], "1s");
  EXPECT_THROW(cur.execute("SELECT pg_sleep(3)"), quorvel::db::DbError);
}

TEST(OrvalisGuardas, SchedulerPayloadRule) {
  const char* kAcoes = "Ações de consulta do painel nao sao permitidas no endpoint de carga agendada.";
  const char* kDash = "Apenas cargas de dashboard sao permitidas no endpoint de carga agendada.";
  const char* kCache = "Consultas de cache do painel devem usar o endpoint publico.";
  // When an action is present it decides alone: it is trimmed but compared case-sensitively.
  // Without one, origem must be "dashboard". A page_cache request is then refused only if the flag
  // is the boolean true, the report is not GERAL and warm_dashboard_cache is not set; the number 1
  // does not count as true.
  struct Case {
    const char* body;
    const char* refusal;  // nullptr = accepted
  } cases[] = {
      {R"({"action":"controle_atualizacao"})", kAcoes},
      {R"({"action":" gerar_indicador "})", nullptr},
      {R"({"action":"Gerar_indicador"})", kAcoes},
      {R"({"origem":"nominal"})", kDash},
      {R"({})", kDash},
      {R"({"origem":"dashboard"})", nullptr},
      {R"({"origem":"dashboard","page_cache":true,"report":"c1_mais_acesso"})", kCache},
      {R"({"origem":"dashboard","page_cache":true,"report":"GERAL"})", nullptr},
      {R"({"origem":"dashboard","page_cache":true,"report":"c1_mais_acesso","warm_dashboard_cache":true})", nullptr},
      {R"({"origem":"dashboard","page_cache":1,"report":"c1_mais_acesso"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = o::scheduler_payload_rejection(ordered_json::parse(c.body));
    if (c.refusal) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, c.refusal);
    } else {
      EXPECT_FALSE(r) << c.body << " -> " << r.value_or("");
    }
  }
}

TEST(OrvalisApp, ModesAndRoutes) {
  const char* kCargaOff = "Endpoint de carga agendada indisponivel neste servico.";
  const char* kPublicOff = "Endpoint publico indisponivel neste servico de carga.";
  // The variable is trimmed and lower-cased, and a known mode wins over the host argument, so
  // "site" on a scheduler host gives "site". Unset, empty or unknown values such as "dev" fall
  // back to the host.
  struct Case {
    const char* env;  // ORVALIS_APP_MODE, nullptr = unset
    const char* host;
    const char* mode;
  } cases[] = {
      {nullptr, "public", "public"}, {" Scheduler ", "public", "scheduler"}, {"carga", "public", "carga"},
      {"site", "scheduler", "site"}, {"dev", "scheduler", "scheduler"},      {"", "public", "public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("ORVALIS_APP_MODE", c.env);
    oa::EngineOptions opts;
    opts.db_vars = kDbVars;
    opts.carga_scheduler_status = [] { return ordered_json{{"running", true}, {"message", "ok"}}; };
    auto app = oa::build_engine_app(c.host, opts);
    http::Request h;
    h.method = "GET";
    h.target = "/health";
    h.parse_target_and_cookies();
    auto health = call(*app, h);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["mode"], c.mode);
    const bool sched = o::is_scheduler_mode(c.mode);
    EXPECT_EQ(health.body.contains("carga_scheduler"), sched);
    if (!sched) {
      // The exact size shows that nothing about the scheduler is added to the public health
      // answer, even though a status callback is configured.
      EXPECT_EQ(health.body.size(), 2u);
    }

    // A malformed body tells the two outcomes apart: a route switched off answers 404 before the
    // body matters, while an active one tries to parse it and answers 400.
    auto pub = call(*app, post("/orvalis360", "not json"));
    auto carga = call(*app, post("/orvalis360/carga-agendada/", "not json"));
    if (sched) {
      EXPECT_EQ(pub.status, 404);
      EXPECT_EQ(pub.body["message"], kPublicOff);
      EXPECT_EQ(carga.status, 400);
      EXPECT_EQ(carga.body["error"], "Parâmetros inválidos");
      auto bad = call(*app, post("/orvalis360/carga-agendada", R"({"action":"listar"})"));
      EXPECT_EQ(bad.status, 400);
      EXPECT_EQ(bad.body["status"], false);
      // This payload passes the guard, and since no handler is set in the options the request ends
      // in 501.
      auto ok = call(*app, post("/orvalis360/carga-agendada", R"({"origem":"dashboard"})"));
      EXPECT_EQ(ok.status, 501);
      EXPECT_EQ(ok.body["status"], false);
    } else {
      EXPECT_EQ(carga.status, 404);
      EXPECT_EQ(carga.body["message"], kCargaOff);
      EXPECT_EQ(pub.status, 400);
      auto ok = call(*app, post("/orvalis360", R"({"action":"dashboard"})"));
      EXPECT_EQ(ok.status, 501);
      EXPECT_EQ(ok.body["status"], false);
    }
    EXPECT_EQ(call(*app, post("/orvalis360/outra", "{}")).status, 404);
  }
}

TEST(OrvalisApp, HealthFailureAndRequestState) {
  ScopedEnv env("ORVALIS_APP_MODE", "scheduler");
  oa::EngineOptions opts;
  opts.db_vars = kDbVars;
  // A status callback that throws must not break the health check: the answer stays 200, with
  // running false and the error text in the message.
  opts.carga_scheduler_status = []() -> ordered_json { throw std::runtime_error("sem lock"); };
  std::vector<std::string> seen;
  // Records the teams it sees, dirties the request state and then throws, so the checks below also
  // prove the cleanup on the failing path.
  opts.handler = [&](http::Request&, const ordered_json&) -> http::Response {
    seen = o::current_allowed_equipes();
    o::mutable_request_state().perfis_quad = "Q1.2025";
    throw std::runtime_error("falha do despachante");
  };
  auto app = oa::build_engine_app("scheduler", opts);
  http::Request h;
  h.method = "GET";
  h.target = "/health";
  h.parse_target_and_cookies();
  auto health = call(*app, h);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["carga_scheduler"]["running"], false);
  EXPECT_EQ(health.body["carga_scheduler"]["message"], "Falha ao verificar agendador automatico: sem lock");
  // The repeated "1" is dropped, so the handler sees the teams 1 and 2.
  auto r = call(*app, post("/orvalis360/carga-agendada", R"({"origem":"dashboard","equipes_permitidas":["1","1","2"]})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  // Nothing of the request leaks into code outside it.
  EXPECT_TRUE(o::current_allowed_equipes().empty());
  EXPECT_EQ(o::request_state().perfis_quad, "");

  // Manual generations run one after another, without the request's state.
  std::vector<std::string> order;
  std::vector<bool> scoped;
  {
    o::RequestScope scope;
    o::set_team_scope({"1"});
    auto first = oa::manual_generation_executor().post([&] {
      // The pause keeps the first task busy while the second is queued; if they ran side by side,
      // "b" would be recorded first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      order.push_back("a");
      scoped.push_back(!o::current_allowed_equipes().empty());
    });
    EXPECT_TRUE(first);
    std::promise<void> done;
    oa::manual_generation_executor().post([&] {
      order.push_back("b");
      done.set_value();
    });
    // Both tasks write to plain vectors without a lock. Waiting for the second, which signals
    // after its write, means both have finished before the vectors are read.
    done.get_future().wait();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scoped, std::vector<bool>{false});
}

TEST(OrvalisApp, SettingsAndCors) {
  {
    // Zero workers is raised to 1, and an empty timeout gives the default of 1800.
    ScopedEnv a("ORVALIS_CARGA_MANUAL_WORKERS", "0");
    ScopedEnv b("ORVALIS_CARGA_MANUAL_TIMEOUT", "");
    ScopedEnv c("ORVALIS_CARGA_MANUAL_SLEEP", "0.5");
    auto s = oa::read_engine_settings("public", ordered_json::object());
    EXPECT_EQ(s.carga_manual_workers, 1);
    EXPECT_EQ(s.carga_manual_default_timeout, 1800);
    EXPECT_DOUBLE_EQ(s.carga_manual_sleep_seconds, 0.5);
    // Comparing the dumped text also fixes the key order, and shows that name, user and password
    // stay null while host, port and sslmode have defaults.
    EXPECT_EQ(s.db_local.dump(),
              R"({"host":"localhost","port":5432,"dbname":null,"user":null,"password":null,"sslmode":"prefer"})");
    EXPECT_TRUE(s.cors_origins.empty());
  }
  {
    ScopedEnv a("ORVALIS_CARGA_MANUAL_WORKERS", "65");  // no upper bound of its own
    EXPECT_EQ(oa::read_engine_settings("public", ordered_json::object()).carga_manual_workers, 65);
  }
  {
    ScopedEnv a("ORVALIS_CARGA_MANUAL_WORKERS", "x");
    // Text that is not a number is an error here, not a reason to use the default.
    EXPECT_THROW(oa::read_engine_settings("public", ordered_json::object()), std::invalid_argument);
  }
  // Trailing characters make the whole port invalid; a clean numeric text is stored as a number.
  EXPECT_THROW(oa::db_local_from({{"dbport", "54x"}}), std::invalid_argument);
  EXPECT_EQ(oa::db_local_from({{"dbport", "6543"}})["port"], 6543);

  // The list is split at commas and trimmed. The "*" entry does not open access to every origin:
  // the unlisted one below gets no allow header.
  ScopedEnv origins("ORVALIS_CORS_ORIGINS", "https://painel.exemplo, *");
  oa::EngineOptions opts;
  opts.db_vars = kDbVars;
  auto app = oa::build_engine_app("public", opts);
  for (const char* origin : {"https://painel.exemplo", "https://outro.exemplo"}) {
    http::Request h;
    h.method = "GET";
    h.target = "/health";
    h.headers.add("origin", origin);
    h.parse_target_and_cookies();
    auto res = app->handle(h);
    auto allow = res.headers.get("access-control-allow-origin");
    if (std::string(origin) == "https://painel.exemplo") {
      ASSERT_TRUE(allow);
      EXPECT_EQ(*allow, origin);
    } else {
      EXPECT_FALSE(allow);
    }
  }
}
