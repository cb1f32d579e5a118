// The per-process idle pool: switches, LIFO reuse, probe and pruning on an
// injected clock, reset of returned connections, application name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"
#include "support/log_capture.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using quorvel::testing::OwnDatabase;
using quorvel::testing::ScopedEnv;
using quorvel::testing::StatementLog;

namespace {

long long backend_pid(db::Connection& c) {
  auto r = c.exec("SELECT pg_backend_pid() AS p");
  c.rollback();
  return r.rows.at(0).at("p").get<long long>();
}

std::string show(db::Connection& c, const std::string& setting) {
  auto r = c.exec("SELECT current_setting($1) AS v", {setting});
  c.rollback();
  return r.rows.at(0).at("v").get<std::string>();
}

// Waits until the server no longer lists the backend.
bool backend_gone(long long pid) {
  auto probe = db::connect();
  probe->set_autocommit(true);
  for (int i = 0; i < 100; ++i) {
    auto r = probe->exec("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", {pid});
    if (r.rows[0]["n"] == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class DbPool : public ::testing::Test {
protected:
  OwnDatabase own;
  ScopedEnv pool_env{"QUORVEL_V2_DB_POOL", nullptr};
  ScopedEnv max_env{"QUORVEL_V2_DB_POOL_OCIOSAS", nullptr};
  ScopedEnv role_env{"QUORVEL_V2_PROCESS_ROLE", "quorvel-teste"};
  double now = 1000.0;
  db::PoolQuorvel pool;

  void SetUp() override {
    pool.set_clock([this] { return now; });
  }
  size_t idle() { return pool.situacao()["ociosas"].get<size_t>(); }
};

TEST(DbPoolSwitches, FollowTheEnvironmentAtEveryCall) {
  struct OnCase {
    const char* value;
    bool on;
  };
  for (const OnCase& c : std::vector<OnCase>{{nullptr, true},
                                             {"", true},
                                             {"1", true},
                                             {"yes", true},
                                             {"0", false},
                                             {"false", false},
                                             {"nao", false},
                                             {" OFF \t", false},
                                             {"Não", false},
                                             {"NÃO", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("QUORVEL_V2_DB_POOL", c.value);
    EXPECT_EQ(db::PoolQuorvel::ativo(), c.on);
  }
  struct CapCase {
    const char* value;
    int cap;
  };
  db::PoolQuorvel p;
  for (const CapCase& c : std::vector<CapCase>{{nullptr, 6},
                                               {"0", 1},
                                               {"-3", 1},
                                               {"40", 32},
                                               {" 8 ", 8},
                                               {"+4", 4},
                                               {"abc", 6},
                                               {"8.5", 6},
                                               {"", 6},
                                               {"99999999999999999999", 32}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("QUORVEL_V2_DB_POOL_OCIOSAS", c.value);
    EXPECT_EQ(p.maximo(), c.cap);
  }
}

TEST_F(DbPool, FreshPoolStatus) { EXPECT_EQ(pool.situacao().dump(), R"({"ociosas":0,"maximo":6,"ativo":true})"); }

TEST_F(DbPool, LendsTheLastReturnedFirstWithoutProbingFreshEntries) {
  auto a = pool.emprestar();
  auto b = pool.emprestar();
  const auto pa = backend_pid(*a), pb = backend_pid(*b);
  ASSERT_NE(pa, pb);
  pool.devolver(std::move(a));
  pool.devolver(std::move(b));
  EXPECT_EQ(idle(), 2u);

  now += 2.0;  // exactly 2 s idle: lent without a probe
  StatementLog log;
  auto first = pool.emprestar();
  auto second = pool.emprestar();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(backend_pid(*first), pb);
  EXPECT_EQ(backend_pid(*second), pa);
  EXPECT_EQ(idle(), 0u);
}

TEST_F(DbPool, ProbesAfterTwoSecondsAndReplacesADeadEntry) {
  auto c = pool.emprestar();
  const auto pid = backend_pid(*c);
  pool.devolver(std::move(c));

  now += 2.5;
  StatementLog log;
  c = pool.emprestar();
  // The probe's own bound is told to the server with it.
  EXPECT_THAT(log.take(),
              ::testing::ElementsAre("BEGIN", ::testing::StartsWith("SELECT set_config('statement_timeout', '"),
                                     "SELECT 1", "ROLLBACK"));
  EXPECT_EQ(backend_pid(*c), pid);
  pool.devolver(std::move(c));

  // The server ends the idle connection; the probe notices and the same
  // borrow opens a new one.
  own.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  ASSERT_TRUE(backend_gone(pid));
  now += 3.0;
  c = pool.emprestar();
  EXPECT_NE(backend_pid(*c), pid);
  EXPECT_EQ(idle(), 0u);
}

// A fresh entry the server ended (its restart, a terminated backend) is not
// lent: the farewell waiting on its socket makes the pool probe it, and the
// same borrow opens a new connection. A fresh entry the server is silent on
// is still lent without a probe.
TEST_F(DbPool, AFreshEntryTheServerEndedIsReplacedByTheSameBorrow) {
  auto c = pool.emprestar();
  const auto pid = backend_pid(*c);
  pool.devolver(std::move(c));
  own.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  ASSERT_TRUE(backend_gone(pid));

  now += 0.5;
  c = pool.emprestar();
  const auto fresh = backend_pid(*c);
  EXPECT_NE(fresh, pid);
  EXPECT_EQ(idle(), 0u);
  pool.devolver(std::move(c));

  now += 0.5;
  StatementLog log;
  c = pool.emprestar();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(backend_pid(*c), fresh);
}

TEST_F(DbPool, ClosesEntriesIdleForMoreThanThreeHundredSeconds) {
  auto c = pool.emprestar();
  const auto pid = backend_pid(*c);
  pool.devolver(std::move(c));
  now += 300.0;  // still lendable
  c = pool.emprestar();
  EXPECT_EQ(backend_pid(*c), pid);
  pool.devolver(std::move(c));

  now += 300.5;  // the borrower's scan closes it
  c = pool.emprestar();
  EXPECT_NE(backend_pid(*c), pid);
  EXPECT_TRUE(backend_gone(pid));

  auto d = pool.emprestar();
  pool.devolver(std::move(c));
  now += 100;
  pool.devolver(std::move(d));
  now += 200.5;  // the first is past the limit, the second is not
  EXPECT_EQ(pool.podar(), 1);
  EXPECT_EQ(idle(), 1u);
  now += 100;
  EXPECT_EQ(pool.podar(), 1);
  EXPECT_EQ(idle(), 0u);
}

TEST_F(DbPool, TheCapClosesSurplusReturns) {
  ScopedEnv cap("QUORVEL_V2_DB_POOL_OCIOSAS", "1");
  auto a = pool.emprestar();
  auto b = pool.emprestar();
  const auto pb = backend_pid(*b);
  pool.devolver(std::move(a));
  pool.devolver(std::move(b));
  EXPECT_EQ(idle(), 1u);
  EXPECT_TRUE(backend_gone(pb));
}

TEST_F(DbPool, AReturnedConnectionComesBackClean) {
  auto c = pool.emprestar();
  const auto pid = backend_pid(*c);
  c->set_autocommit(true);
  c->exec("CREATE TEMP TABLE tmp_sujeira (id int)");
  c->exec("SET statement_timeout = '7s'");
  c->exec("SELECT pg_advisory_lock(4242)");
  c->set_autocommit(false);
  c->exec("INSERT INTO tmp_sujeira VALUES (1)");
  EXPECT_THROW(c->exec("SELECT 1 / 0"), db::DbError);  // a failed request
  ASSERT_TRUE(c->in_transaction());

  StatementLog log;
  pool.devolver(std::move(c));
  // the watch over the client, which DISCARD ALL takes back, asked again with it
  EXPECT_THAT(log.take(),
              ::testing::ElementsAre("ROLLBACK", "DISCARD ALL", "SET client_connection_check_interval = 2000"));
  ASSERT_EQ(idle(), 1u);

  c = pool.emprestar();
  EXPECT_EQ(backend_pid(*c), pid);
  EXPECT_FALSE(c->in_transaction());
  EXPECT_FALSE(c->autocommit());
  auto r = c->exec(
      "SELECT to_regclass('pg_temp.tmp_sujeira') AS tmp, current_setting('statement_timeout') AS st,"
      " (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()) AS locks,"
      " current_setting('lock_timeout') AS lt, current_setting('application_name') AS app");
  EXPECT_EQ(r.rows[0].dump(),
            R"({"tmp":null,"st":"0","locks":0,"lt":"5min","app":"quorvel-aps:db:quorvel-teste"})");
}

// A plan made with every JIT threshold at zero on the session of `c`:
// whether the server compiled it.
bool compiled_at_any_cost(PGconn* c) {
  for (const char* sql : {"SET jit_above_cost = 0", "SET jit_inline_above_cost = 0", "SET jit_optimize_above_cost = 0"})
    PQclear(PQexec(c, sql));
  PGresult* r = PQexec(c, "EXPLAIN (ANALYZE, FORMAT JSON) SELECT sum(g) FROM generate_series(1, 1000) AS g WHERE g % 7 = 3");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string plan = ok ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
  PQclear(r);
  EXPECT_TRUE(ok) << plan;
  return plan.find("\"JIT\"") != std::string::npos;
}

// The system's statements are planned anew on every call, and a compile
// would cost more than most of them take: with the database set to JIT on,
// no statement of an own-database session is compiled, neither when it is
// opened nor after its return discards the session's state, nor on a
// connection of its own; a plain session of the same database compiles the
// same plan (the server can).
TEST_F(DbPool, OwnSessionsRunWithoutJitWhateverTheDatabaseSets) {
  own.exec("ALTER DATABASE " + own.name() + " SET jit = on");
  PGconn* plain = PQconnectdb(own.database().uri().c_str());
  ASSERT_EQ(PQstatus(plain), CONNECTION_OK) << PQerrorMessage(plain);
  EXPECT_TRUE(compiled_at_any_cost(plain));
  PQfinish(plain);

  auto c = pool.emprestar();
  c->set_autocommit(true);
  EXPECT_FALSE(compiled_at_any_cost(c->native()));
  pool.devolver(std::move(c));  // DISCARD ALL
  c = pool.emprestar();
  c->set_autocommit(true);
  EXPECT_FALSE(compiled_at_any_cost(c->native()));
  pool.devolver(std::move(c));
  auto own_connection = db::connect();
  own_connection->set_autocommit(true);
  EXPECT_FALSE(compiled_at_any_cost(own_connection->native()));
}

TEST_F(DbPool, PoolConnectionsCarryTheApplicationNameAndKeepalives) {
  auto c = pool.emprestar();
  EXPECT_EQ(show(*c, "application_name"), "quorvel-aps:db:quorvel-teste");
  std::map<std::string, std::string> opts;
  PQconninfoOption* info = PQconninfo(c->native());
  for (auto* o = info; o && o->keyword; ++o) {
    if (o->val) opts[o->keyword] = o->val;
  }
  PQconninfoFree(info);
  EXPECT_EQ(opts["keepalives"], "1");
  EXPECT_EQ(opts["keepalives_idle"], "30");
  EXPECT_EQ(opts["keepalives_interval"], "10");
  EXPECT_EQ(opts["keepalives_count"], "3");

  // The name is worked out once per pool.
  ScopedEnv other("QUORVEL_V2_PROCESS_ROLE", "outro-papel");
  auto d = pool.emprestar();
  EXPECT_EQ(show(*d, "application_name"), "quorvel-aps:db:quorvel-teste");

  ScopedEnv longer("QUORVEL_V2_PROCESS_ROLE", std::string(60, 'r').c_str());
  db::PoolQuorvel fresh;
  EXPECT_EQ(fresh.nome_do_processo(), ("quorvel-aps:db:" + std::string(60, 'r')).substr(0, 63));
  EXPECT_EQ(show(*fresh.emprestar(), "application_name"), fresh.nome_do_processo());

  ScopedEnv unset("QUORVEL_V2_PROCESS_ROLE", nullptr);
  db::PoolQuorvel by_program;
  EXPECT_EQ(by_program.nome_do_processo(), "quorvel-aps:db:db_pg_tests");
}

TEST_F(DbPool, PoolingOffOpensAndClosesEveryConnection) {
  ScopedEnv off("QUORVEL_V2_DB_POOL", "off");
  auto c = pool.emprestar();
  EXPECT_EQ(show(*c, "application_name"), "");
  const auto pid = backend_pid(*c);
  pool.devolver(std::move(c));
  EXPECT_EQ(idle(), 0u);
  EXPECT_FALSE(pool.manutencao_ativa());
  EXPECT_TRUE(backend_gone(pid));
}

TEST_F(DbPool, ClosedAndForeignConnectionsAreNeverKept) {
  auto c = pool.emprestar();
  c->close();
  pool.devolver(std::move(c));
  EXPECT_EQ(idle(), 0u);

  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = own.name();
  pool.devolver(db::Connection::open(kw));
  EXPECT_EQ(idle(), 0u);
  EXPECT_FALSE(pool.manutencao_ativa());
}

TEST_F(DbPool, AReplacementFactoryMakesThePoolStepAside) {
  int calls = 0;
  db::set_connect_factory([&](const db::Keywords& extras) {
    EXPECT_TRUE(extras.empty());
    ++calls;
    auto kw = quorvel::testing::pg_params();
    kw["dbname"] = own.name();
    kw["application_name"] = "fabrica";
    return db::Connection::open(kw);
  });
  auto c = pool.emprestar();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(show(*c, "application_name"), "fabrica");
  pool.devolver(std::move(c));
  EXPECT_EQ(idle(), 0u);
  db::set_connect_factory(nullptr);
  c = pool.emprestar();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(show(*c, "application_name"), "quorvel-aps:db:quorvel-teste");
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) return true;
  }
  return false;
}

TEST_F(DbPool, AKeptReturnStartsTheMaintenanceThreadAndCloseAllEmptiesTheList) {
  auto c = pool.emprestar();
  const auto pid = backend_pid(*c);
  EXPECT_FALSE(pool.manutencao_ativa());
  pool.devolver(std::move(c));
  EXPECT_TRUE(pool.manutencao_ativa());
  EXPECT_TRUE(thread_named("quorvel-db-pool"));

  pool.fechar_tudo();
  EXPECT_EQ(idle(), 0u);
  EXPECT_TRUE(backend_gone(pid));
  c = pool.emprestar();
  EXPECT_NE(backend_pid(*c), pid);
  EXPECT_TRUE(pool.manutencao_ativa());
}

// A forked copy of the process (a worker of the web program) inherits the
// pool's maintenance thread as an object, never as a thread: its first kept
// return starts one of its own, which tells its outages' ends in turn.
TEST_F(DbPool, AForkedCopyStartsAMaintenanceThreadOfItsOwn) {
  pool.devolver(pool.emprestar());
  ASSERT_TRUE(pool.manutencao_ativa());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      if (pool.manutencao_ativa() || thread_named("quorvel-db-pool")) code = 2;  // the parent's, not here
      pool.devolver(pool.emprestar());
      if (code == 0 && !(pool.manutencao_ativa() && thread_named("quorvel-db-pool"))) code = 3;
    } catch (...) {
      code = 4;
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the parent's thread taken for its own; 3: none started; 4: failed";
  EXPECT_TRUE(pool.manutencao_ativa());
}

TEST_F(DbPool, TheProcessPoolReportsThroughTheModuleFunctions) {
  db::fechar_pool();
  EXPECT_EQ(db::situacao_do_pool()["ociosas"], 0);
  db::fetch_one("SELECT 1");
  EXPECT_EQ(db::situacao_do_pool()["ociosas"], 1);
  db::fechar_pool();
  EXPECT_EQ(db::situacao_do_pool()["ociosas"], 0);
}

constexpr const char* kPassword = "senha-do-servidor";

// A server of the test's own that asks for a password, with the installation
// on it; the role's password is set back at the end, for the database's
// removal.
class DbPoolOnAServerThatAsksForAPassword : public ::testing::Test {
protected:
  void TearDown() override {
    try {
      admin("senha-nova")->exec(std::string("ALTER ROLE postgres PASSWORD '") + kPassword + "'");
    } catch (...) {
      // Already set back.
    }
  }
  // A session of the server's superuser on its own database, signed in with `password`.
  std::unique_ptr<db::Connection> admin(const std::string& password = kPassword) const {
    auto c = db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                   {"dbname", "postgres"}, {"user", "postgres"}, {"password", password}});
    c->set_autocommit(true);
    return c;
  }
  // Every other client session of the server ended by it, as an operator
  // or a pooler ends them, once none is left.
  static void end_other_sessions(db::Connection& admin) {
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
               "backend_type = 'client backend'");
    const auto others = [&] {
      return admin.exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                        "backend_type = 'client backend'").rows.at(0)["n"].get<int>();
    };
    for (int i = 0; i < 600 && others() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(others(), 0);
  }
  // The outage notice's lines among what `told` caught.
  static std::vector<std::string> notice_lines(const quorvel::testing::LogCapture& told) {
    std::vector<std::string> lines;
    for (const auto& entry : told.entries())
      if (entry.find("|Banco de dados do Quorvel APS ") != std::string::npos) lines.push_back(entry);
    return lines;
  }

  quorvel::testing::OwnCluster cluster{kPassword};
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  OwnDatabase own{"qsenha"};
  ScopedEnv pool_env{"QUORVEL_V2_DB_POOL", nullptr};
  ScopedEnv role_env{"QUORVEL_V2_PROCESS_ROLE", "quorvel-teste"};
};

// The role's password changed under a running pool, its connections cut by
// the server while the login is refused (their backends terminated), then
// the password set back: one refusal of the login, told once when it begins
// and once when it ends, counting every request refused meanwhile, the cut's
// among them, and lasting from the first refusal, not from the cut.
TEST_F(DbPoolOnAServerThatAsksForAPassword, ARefusedLoginCutByTheServerIsOneRefusal) {
  using std::chrono::steady_clock;
  namespace t = quorvel::testing;
  double now = 1000.0;
  db::PoolQuorvel pool;
  pool.set_clock([&now] { return now; });
  auto admin = this->admin();
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());  // nothing told from before
  t::LogCapture told(spdlog::default_logger());
  // What a route does with what it could not serve.
  const auto refused = [](const std::function<void()>& work) {
    try {
      work();
      ADD_FAILURE() << "served";
    } catch (const std::exception& e) {
      EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
    }
  };

  auto in_use = pool.emprestar();
  pool.devolver(pool.emprestar());  // one rested
  admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
  const auto first_asked = steady_clock::now();
  auto rested = pool.emprestar();       // lent as it is: it was let in before
  refused([&] { pool.emprestar(); });  // a new one: the login refused
  const auto first_refused = steady_clock::now();
  pool.devolver(std::move(rested));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the refusal lasts

  end_other_sessions(*admin);
  refused([&] { in_use->exec("SELECT 1"); });  // a session the server ended
  now += 3.0;                                   // the rested one probed: ended, and a new one refused
  refused([&] { pool.emprestar(); });
  {
    const auto lines = notice_lines(told);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(std::string("error|") + t::LOGIN_REFUSAL_BEGUN, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << lines[0];
  }

  admin->exec(std::string("ALTER ROLE postgres PASSWORD '") + kPassword + "'");
  const auto mended = steady_clock::now();
  auto back = pool.emprestar();  // opens: the refusal ends
  const auto ended = steady_clock::now();
  told.stop();
  const auto lines = notice_lines(told);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(std::string("info\\|") + t::LOGIN_REFUSAL_ENDED +
                                                        "([0-9]+) s: 3 pedido\\(s\\) recusados nesse tempo\\.")))
      << lines[1];
  // From the first refusal: at least what the test saw of it, at most what it asked.
  const auto whole_seconds = [](steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  EXPECT_GE(std::stoll(m[1]), whole_seconds(mended - first_refused)) << lines[1];
  EXPECT_LE(std::stoll(m[1]), whole_seconds(ended - first_asked)) << lines[1];
}

// The role's password changed and its sessions ended by the server while
// nothing is told yet: the cut is the first the process sees of it, and its
// one look at a new connection finds the login refused, so the cut is
// counted under that refusal (told once, with the refusal's own failure),
// never as the database away, and the refusal's end counts it.
TEST_F(DbPoolOnAServerThatAsksForAPassword, ASessionCutWhileNothingIsToldIsOneRefusalOfTheLoginItFinds) {
  namespace t = quorvel::testing;
  db::PoolQuorvel pool;
  auto admin = this->admin();
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());  // nothing told from before
  auto in_use = pool.emprestar();
  t::LogCapture told(spdlog::default_logger());
  admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
  end_other_sessions(*admin);
  ASSERT_FALSE(notice.away() || notice.login_refused());
  try {
    in_use->exec("SELECT 1");
    ADD_FAILURE() << "served";
  } catch (const std::exception& e) {
    EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
  }
  EXPECT_TRUE(notice.login_refused());
  {
    const auto lines = notice_lines(told);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(std::string("error|") + t::LOGIN_REFUSAL_BEGUN, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("password authentication failed"), std::string::npos) << lines[0];
  }
  admin->exec(std::string("ALTER ROLE postgres PASSWORD '") + kPassword + "'");
  pool.devolver(pool.emprestar());  // opens: the refusal ends
  told.stop();
  const auto lines = notice_lines(told);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("info\\|") + t::LOGIN_REFUSAL_ENDED +
                                                    "[0-9]+ s: 1 pedido\\(s\\) recusados nesse tempo\\.")))
      << lines[1];
}

// The own database stopped and started again, and its login refused then
// accepted again, while the process's pool has nothing asked of it once the
// outage began (no request after the return): the pool's own look tells the
// end when the database is back, so its line comes with no request and its
// length counts from the first refusal to the return, never to a later
// request that would have been the first to find it back.
TEST_F(DbPoolOnAServerThatAsksForAPassword, TheEndIsToldWhenTheDatabaseIsBackNotAtTheNextRequest) {
  using std::chrono::steady_clock;
  namespace t = quorvel::testing;
  db::PoolQuorvel pool;
  const struct {
    const char* name;
    std::function<void()> begin, end;
    std::string ended;  // the end line, its figure as a group
  } cases[] = {
      {"the server stopped and started again", [&] { cluster.stop(); }, [&] { cluster.start(); },
       std::string(t::OUTAGE_ENDED) + "([0-9]+) s fora do ar"},
      {"the login refused, then accepted again", [&] { admin()->exec("ALTER ROLE postgres PASSWORD 'senha-nova'"); },
       [&] { admin("senha-nova")->exec(std::string("ALTER ROLE postgres PASSWORD '") + kPassword + "'"); },
       std::string(t::LOGIN_REFUSAL_ENDED) + "([0-9]+) s"},
  };
  auto& notice = db::own_database_outage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notice.opened(notice.asking());  // nothing told from before
    pool.devolver(pool.emprestar());  // a connection kept: the pool's maintenance runs
    ASSERT_TRUE(pool.manutencao_ativa());
    t::LogCapture told(spdlog::default_logger());
    c.begin();
    // A request that needs a new connection: refused, and the outage begins.
    try {
      db::connect();
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
    }
    const auto first_refused = steady_clock::now();
    ASSERT_EQ(notice_lines(told).size(), 1u) << ::testing::PrintToString(notice_lines(told));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the outage lasts
    const auto ending = steady_clock::now();
    c.end();
    // Nothing more is asked of the pool: its end is told all the same.
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && (lines = notice_lines(told)).size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto seen = steady_clock::now();
    told.stop();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("info\\|" + c.ended + ": 1 pedido\\(s\\) recusados nesse tempo\\.")))
        << lines[1];
    const auto whole_seconds = [](steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    EXPECT_GE(std::stoll(m[1]), whole_seconds(ending - first_refused)) << lines[1];
    EXPECT_LE(std::stoll(m[1]), whole_seconds(seen - first_refused) + 1) << lines[1];
    EXPECT_FALSE(notice.away() || notice.login_refused());
  }
}

}  // namespace
