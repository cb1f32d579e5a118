// The libpq wrapper: typed rows, bound parameters, errors, transaction mode,
// connection keywords and the lock timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sys/socket.h>

#include <exception>
#include <future>
#include <optional>
#include <functional>
#include <future>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "db/schema_gate.hpp"
#include "config/database_file.hpp"
#include "platform/caller_watch.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::OwnCluster;
using quorvel::testing::OwnDatabase;
using quorvel::testing::ScopedEnv;
using quorvel::testing::StatementLog;

namespace {

class DbConnection : public ::testing::Test {
protected:
  OwnDatabase own;
  std::unique_ptr<db::Connection> conn = db::connect();

  ordered_json value(const std::string& expr) {
    auto r = conn->exec("SELECT " + expr + " AS v");
    conn->rollback();
    return r.rows.at(0).at("v");
  }
};

struct TypedCase {
  const char* expr;
  ordered_json expected;
};

// For files that must show stored figures exactly, numeric cells can come
// as the server's text, and a result names its numeric columns either way.
TEST_F(DbConnection, NumericCellsAsExactTextOnRequest) {
  const std::string sql = "SELECT 12.50::numeric AS a, (-3.10)::numeric(6,2) AS b, 7::int4 AS c, 'x' AS d";
  auto plain = conn->exec(sql);
  EXPECT_EQ(plain.rows.at(0).at("a"), 12.5);
  EXPECT_EQ(plain.numeric_columns, (std::vector<std::string>{"a", "b"}));
  conn->set_numeric_text(true);
  auto exact = conn->exec(sql);
  EXPECT_EQ(exact.rows.at(0).at("a"), "12.50");
  EXPECT_EQ(exact.rows.at(0).at("b"), "-3.10");
  EXPECT_EQ(exact.rows.at(0).at("c"), 7);
  EXPECT_EQ(exact.numeric_columns, (std::vector<std::string>{"a", "b"}));
  conn->set_numeric_text(false);
  EXPECT_EQ(conn->exec(sql).rows.at(0).at("a"), 12.5);
  conn->rollback();
}

TEST_F(DbConnection, RowsAreTypedByColumnOid) {
  const std::vector<TypedCase> cases = {
      {"1::int2", 1},
      {"(-2147483648)::int4", -2147483648LL},
      {"9007199254740993::int8", 9007199254740993LL},
      {"1.5::float4", 1.5},
      {"0.1::float8", 0.1},
      {"'Infinity'::float8", std::numeric_limits<double>::infinity()},
      {"12.00::numeric", 12},
      {"12.50::numeric", 12.5},
      {"0.1::numeric", 0.1},
      {"-0.000123::numeric", -0.000123},
      {"123456789012345678901234567890::numeric", "123456789012345678901234567890"},
      {"100000000000000000000::numeric", 1e20},
      {"1234567890.12345678901234::numeric", "1234567890.12345678901234"},
      {"0.1000000000000000055511151231257827::numeric", "0.1000000000000000055511151231257827"},
      {"'NaN'::numeric", "NaN"},
      {"(SELECT SUM(x) FROM (VALUES (1::int8), (2::int8)) s(x))", 3},
      {"true", true},
      {"false", false},
      {"'{\"b\": 1, \"a\": [1, \"x\"]}'::json", ordered_json::parse(R"({"b": 1, "a": [1, "x"]})")},
      {"'{\"k\": null}'::jsonb", ordered_json::parse(R"({"k": null})")},
      {"'2024-02-29'::date", "2024-02-29"},
      {"'2024-02-29 13:45:01.5'::timestamp", "2024-02-29T13:45:01.5"},
      {"'infinity'::timestamp", "infinity"},
      {"'13:45'::time", "13:45:00"},
      {"'São José'::text", "São José"},
      {"'x'::varchar(3)", "x"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"ARRAY[1,2]", "{1,2}"},
      {"NULL::int4", nullptr},
      {"NULL::jsonb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(value(c.expr), c.expected);
  }
  conn->exec("SET TIME ZONE INTERVAL '-03:00' HOUR TO MINUTE");
  EXPECT_EQ(value("'2024-01-02 10:00:00+00'::timestamptz"), "2024-01-02T07:00:00-03:00");
  conn->exec("SET TIME ZONE INTERVAL '+05:30' HOUR TO MINUTE");
  EXPECT_EQ(value("'2024-01-02 10:00:00.25+00'::timestamptz"), "2024-01-02T15:30:00.25+05:30");
}

TEST_F(DbConnection, RowsKeepColumnOrderAndLastValueOfARepeatedLabel) {
  auto r = conn->exec("SELECT 3 AS z, 1 AS a, 2 AS m, 4 AS a");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].dump(), R"({"z":3,"a":4,"m":2})");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"z", "a", "m", "a"}));
  EXPECT_TRUE(r.has_rows);
  EXPECT_EQ(r.affected, 1);
}

// Rows handed over as the server's text: each cell as written, NULL told
// apart from the empty text, columns found by name.
TEST_F(DbConnection, TextRowsGiveTheServersTextOfEachCell) {
  const db::TextRows rows =
      conn->exec_text("SELECT * FROM (VALUES (1::BIGINT, 'a\tb', DATE '2025-03-05', ARRAY['X','Y']), "
                      "(2, '', NULL, ARRAY[]::TEXT[])) AS v(n, t, d, c) WHERE n <= $1",
                      {2});
  conn->rollback();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.columns(), 4);
  EXPECT_EQ(rows.column("d"), 2);
  EXPECT_EQ(rows.column("missing"), -1);
  EXPECT_EQ(rows.text(0, 0), "1");
  EXPECT_EQ(rows.text(0, 1), "a\tb");
  EXPECT_EQ(rows.text(0, 2), "2025-03-05");
  EXPECT_EQ(rows.text(0, 3), "{X,Y}");
  EXPECT_FALSE(rows.is_null(1, 1));
  EXPECT_EQ(rows.text(1, 1), "");
  EXPECT_TRUE(rows.is_null(1, 2));
  EXPECT_EQ(rows.text(1, 3), "{}");
  EXPECT_EQ(db::TextRows().size(), 0);
}

// The same rows read as text give, cell by cell and row by row, what the
// records of the statement hold, with the type of each column; a
// connection that keeps numeric cells as text keeps them so in both.
TEST_F(DbConnection, TextRowsGiveTheRecordsOfTheirRows) {
  const std::string sql =
      "SELECT 7::INT4 AS i, 2.5::FLOAT8 AS f, 12.50::NUMERIC(6,2) AS n, TRUE AS b, '{\"a\": [1]}'::JSONB AS j, "
      "TIMESTAMPTZ '2024-01-02 10:00:00+00' AS ts, 'x' AS t, NULL::INT4 AS z";
  conn->exec("SET TIME ZONE 'UTC'");
  for (const bool numeric_text : {false, true}) {
    conn->set_numeric_text(numeric_text);
    const db::Row record = conn->exec(sql).rows.at(0);
    const db::TextRows rows = conn->exec_text(sql);
    conn->rollback();
    EXPECT_EQ(rows.row(0), record) << numeric_text;
    using T = db::ColumnType;
    const std::vector<std::pair<std::string, T>> columns = {
        {"i", T::integer}, {"f", T::real},       {"n", numeric_text ? T::text : T::numeric}, {"b", T::boolean},
        {"j", T::json},    {"ts", T::timestamp}, {"t", T::text},                             {"z", T::integer}};
    for (const auto& [name, type] : columns) {
      const int c = rows.column(name);
      EXPECT_EQ(rows.value(0, c), record.at(name)) << name;
      EXPECT_EQ(rows.type(c), type) << name;
    }
  }
  conn->set_numeric_text(false);
}

TEST_F(DbConnection, ParametersTravelBoundInTextForm) {
  conn->exec("CREATE TABLE p (b bool, i int8, d float8, t text, j jsonb, n int4)");
  conn->exec("INSERT INTO p VALUES ($1, $2, $3, $4, $5, $6)",
             {true, 42, 2.5, "it's; DROP TABLE p; --%", db::json_param({{"ç", {1, 2}}}), nullptr});
  auto row = conn->exec("SELECT * FROM p WHERE t = $1", {std::string("it's; DROP TABLE p; --%")}).rows.at(0);
  EXPECT_EQ(row.dump(), R"({"b":true,"i":42,"d":2.5,"t":"it's; DROP TABLE p; --%","j":{"ç":[1,2]},"n":null})");

  std::optional<int> none;
  std::optional<std::string> some = "x";
  auto r = conn->exec("SELECT $1::int AS a, $2::text AS b, $3 AS c", {none, some, db::Param::from_json(ordered_json{{"k", 1}})});
  EXPECT_EQ(r.rows[0].dump(), R"({"a":null,"b":"x","c":"{\"k\":1}"})");
  EXPECT_EQ(db::Param::from_json(7).text(), "7");
  EXPECT_EQ(db::Param::from_json(nullptr).text(), std::nullopt);
  EXPECT_EQ(db::Param(0.1).text(), "0.1");
  // A plain '%' needs no doubling.
  EXPECT_EQ(conn->exec("SELECT 'a%' LIKE $1 AS ok", {"a%"}).rows[0]["ok"], true);
}

TEST_F(DbConnection, ErrorsCarrySqlstateAndThePrimaryMessage) {
  try {
    conn->exec("SELECT 1 / $1::int", {0});
    FAIL() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "22012");
    EXPECT_STREQ(e.what(), "division by zero");
  }
  conn->rollback();
  try {
    conn->exec("SELECT * FROM nada_aqui");
    FAIL() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.undefined_table());
    EXPECT_STREQ(e.what(), "relation \"nada_aqui\" does not exist");
  }
}

TEST_F(DbConnection, TransactionModeSendsBeginBeforeTheFirstStatement) {
  StatementLog log;
  EXPECT_FALSE(conn->in_transaction());
  auto before = conn->round_trips();
  auto exchanges = conn->exchanges();
  conn->exec("SELECT $1::int AS v", {1});
  EXPECT_TRUE(conn->in_transaction());
  conn->exec("SELECT 2");
  conn->commit();
  EXPECT_FALSE(conn->in_transaction());
  conn->exec("SELECT 3");
  conn->rollback();
  conn->rollback();  // nothing open: nothing sent
  EXPECT_THAT(log.take(), ::testing::ElementsAre("BEGIN", "SELECT $1::int AS v", "SELECT 2", "COMMIT", "BEGIN",
                                                 "SELECT 3", "ROLLBACK"));
  EXPECT_EQ(conn->round_trips() - before, 7u);
  EXPECT_EQ(conn->exchanges() - exchanges, 5u);  // each BEGIN travels with its statement

  conn->set_autocommit(true);
  conn->exec("SELECT 4");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_THAT(log.take(), ::testing::ElementsAre("SELECT 4"));
  conn->set_autocommit(false);
  conn->exec("SELECT 5");
  EXPECT_THROW(conn->set_autocommit(true), db::DbError);
}

TEST_F(DbConnection, CommitOfAFailedTransactionIsAnErrorAndKeepsNothing) {
  conn->exec("CREATE TABLE t (id int)");
  conn->commit();
  conn->exec("INSERT INTO t VALUES (1)");
  EXPECT_THROW(conn->exec("SELECT 1 / 0"), db::DbError);
  try {
    conn->commit();
    FAIL() << "commit of an aborted transaction reported success";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "25P02");
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->exec("SELECT count(*) AS n FROM t").rows[0]["n"], 0);
}

TEST_F(DbConnection, TextsOfSeveralStatementsRunWithoutParameters) {
  conn->exec("CREATE TABLE a (x int); CREATE INDEX a_x ON a (x); INSERT INTO a VALUES (1), (2)");
  conn->commit();
  EXPECT_EQ(conn->exec("SELECT count(*) AS n FROM a").rows[0]["n"], 2);
}

TEST_F(DbConnection, ExecEachStreamsRowsAndSurvivesAConsumerError) {
  std::vector<long long> seen;
  conn->exec_each("SELECT g AS v FROM generate_series(1, $1::int) g", {5},
                  [&](const db::Row& r) { seen.push_back(r["v"].get<long long>()); });
  EXPECT_EQ(seen, (std::vector<long long>{1, 2, 3, 4, 5}));
  EXPECT_THROW(conn->exec_each("SELECT g FROM generate_series(1, 1000000) g", {},
                               [](const db::Row&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  conn->rollback();
  EXPECT_EQ(conn->exec("SELECT 7 AS v").rows[0]["v"], 7);
}

TEST_F(DbConnection, ExecEachCancelsAStreamThatGoesOnAfterItsConsumerFailed) {
  // A stream with no end in sight (the set is made row by row in the
  // select list, never stored): read to its end after the consumer's
  // failure, it would never return.
  EXPECT_THROW(conn->exec_each("SELECT generate_series(1, 1000000000000::bigint) AS g", {},
                               [](const db::Row&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  conn->rollback();
  EXPECT_EQ(conn->exec("SELECT 7 AS v").rows[0]["v"], 7);
}

TEST_F(DbConnection, ConnectMergesExtraKeywordsAndRefusesTheRowShape) {
  auto named = db::connect({{"application_name", "teste-extra"}});
  EXPECT_EQ(named->exec("SHOW application_name").rows[0]["application_name"], "teste-extra");
  EXPECT_THROW(db::connect({{"dbname", own.name() + "_inexistente"}}), db::DbError);
  EXPECT_THROW(db::connect({{"row_factory", "tuple"}}), std::invalid_argument);
  // A direct connection carries no application name of the pool.
  EXPECT_EQ(conn->exec("SHOW application_name").rows[0]["application_name"], "");
}

TEST_F(DbConnection, OwnConnectionsCarryALockTimeoutExceptInsideMigrations) {
  EXPECT_EQ(value("current_setting('lock_timeout')"), "5min");
  {
    ScopedEnv env("QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "1500");
    EXPECT_EQ(db::connect()->exec("SHOW lock_timeout").rows[0]["lock_timeout"], "1500ms");
    auto extra = db::connect({{"options", "-c lock_timeout=7s"}});
    EXPECT_EQ(extra->exec("SHOW lock_timeout").rows[0]["lock_timeout"], "7s");
  }
  {
    ScopedEnv env("QUORVEL_V2_DB_LOCK_TIMEOUT_MS", "not a number");
    EXPECT_EQ(db::lock_timeout_ms(), 300000);
  }
  db::SchemaMigrationScope migration;
  EXPECT_EQ(db::connect()->exec("SHOW lock_timeout").rows[0]["lock_timeout"], "0");
}

// The server is told the deadline of its caller: a statement held on a lock
// past what is left of its caller's wait is ended by the server itself
// (57014, the statement timeout's state, told to the caller as a wait that
// ran out, and as a database that took too long: busy, never its outage), and no
// session is left waiting on the server once the answer came; the
// connection goes on, and the session keeps the timeout it had. In every
// mode a statement is sent: in a transaction or in autocommit, with bound
// parameters or by the simple protocol, streamed.
// A table of its own (public.retida) held by another session, and each way
// a statement on it is sent.
struct HeldTable {
  explicit HeldTable(db::Connection& owner) {
    owner.exec("CREATE TABLE public.retida (id int)");
    owner.commit();
    holder->exec("LOCK TABLE public.retida IN ACCESS EXCLUSIVE MODE");
  }
  // Sessions of the database (other than the holder's) waiting on a lock.
  int waiting() {
    auto watcher = db::connect();
    return watcher
        ->exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = current_database()"
               " AND wait_event_type = 'Lock'")
        .rows.at(0)["n"]
        .get<int>();
  }
  void release() { holder->rollback(); }

  struct Sent {
    const char* name;
    bool autocommit;
    bool streamed;
    db::Params params;
    std::string sql() const {
      return params.empty() ? "SELECT count(*) AS n FROM public.retida"
                            : "SELECT count(*) AS n FROM public.retida WHERE id <> $1";
    }
    // Runs the statement on `session` in its mode; the failure it met.
    std::optional<db::DbError> run(db::Connection& session) const {
      try {
        if (streamed) session.exec_each(sql(), params, [](const db::Row&) {});
        else session.exec(sql(), params);
      } catch (const db::DbError& e) {
        return e;
      }
      return std::nullopt;
    }
  };

  // In a transaction or in autocommit, with bound parameters or by the
  // simple protocol, streamed.
  static std::vector<Sent> every_way() {
    return {
        {"transaction, bound parameters", false, false, {0}},
        {"transaction, simple protocol", false, false, {}},
        {"autocommit, bound parameters", true, false, {0}},
        {"autocommit, simple protocol", true, false, {}},
        {"transaction, streamed", false, true, {0}},
    };
  }

  std::unique_ptr<db::Connection> holder = db::connect();
};

TEST_F(DbConnection, AStatementPastItsCallersDeadlineIsEndedByTheServer) {
  HeldTable table(*conn);
  const auto cases = HeldTable::every_way();
  auto waiting = [&] { return table.waiting(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = db::connect({{"options", "-c statement_timeout=600000"}});
    session->set_autocommit(c.autocommit);
    std::optional<db::DbError> failure;
    {
      const db::WaitBound caller(std::chrono::seconds(4));
      failure = c.run(*session);
    }
    ASSERT_TRUE(failure.has_value()) << "the statement came back while its table was held";
    EXPECT_TRUE(failure->is_query_canceled()) << failure->sqlstate() << " " << failure->what();
    // to its caller a wait that ran out, its database busy (it answered), never away
    EXPECT_TRUE(failure->unanswered());
    EXPECT_FALSE(db::own_database_away(*failure));
    EXPECT_EQ(db::named_cause_text(*failure), std::optional<std::string>(db::BANCO_PROPRIO_DEMOROU));
    EXPECT_EQ(waiting(), 0) << "a session is still waiting on the server";
    EXPECT_FALSE(session->closed());
    session->rollback();
    EXPECT_EQ(session->exec("SHOW statement_timeout").rows.at(0)["statement_timeout"], "10min");
    session->rollback();
  }
  table.release();
}

// A statement on a PEC whose caller leaves (its request's client closed the
// connection) is cancelled on the server while the table it waits on is
// still held, in every mode a statement is sent; to its caller it is no
// wait that ran out (no outage of the PEC), and the connection counts as
// closed, so that it never serves another borrower. Nothing is begun for a
// caller that has left, and a caller that stays is never cut.
TEST_F(DbConnection, APecStatementWhoseCallerLeftIsCancelledOnItsServer) {
  HeldTable table(*conn);
  const auto cases = HeldTable::every_way();
  const auto pec = [] { return db::Connection::open(quorvel::config::database_kwargs(), db::Origin::pec); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = pec();
    session->set_autocommit(c.autocommit);
    const auto caller = std::make_shared<quorvel::platform::CallerWatch>();
    auto ran = std::async(std::launch::async, [&] {
      const quorvel::platform::CallerScope scope(caller);
      return c.run(*session);
    });
    bool waited = false;
    for (int i = 0; i < 3000 && !waited; ++i) {
      waited = table.waiting() == 1;
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waited) << "the statement never waited on the table";
    ASSERT_TRUE(caller->leave());
    const bool ended = ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) table.release();  // the statement then ends, and the test with it
    ASSERT_TRUE(ended) << "still waiting on the server";
    const auto failure = ran.get();
    ASSERT_TRUE(failure.has_value()) << "the statement came back while its table was held";
    EXPECT_TRUE(failure->is_query_canceled()) << failure->sqlstate() << " " << failure->what();
    EXPECT_FALSE(failure->unanswered());
    EXPECT_EQ(table.waiting(), 0) << "a session is still waiting on the server";
    EXPECT_TRUE(session->closed());

    // A caller that has left begins nothing more, on any session.
    auto next = pec();
    std::optional<db::DbError> refused;
    {
      const quorvel::platform::CallerScope scope(caller);
      const db::WaitBound bound(std::chrono::seconds(5));
      refused = c.run(*next);
    }
    ASSERT_TRUE(refused.has_value()) << "a statement was begun for a caller that had left";
    EXPECT_TRUE(refused->is_query_canceled()) << refused->what();
    EXPECT_FALSE(refused->unanswered()) << refused->what();
    EXPECT_FALSE(next->closed());
  }
  table.release();
  // A caller that stays has its statement answered.
  auto session = pec();
  const quorvel::platform::CallerScope scope(std::make_shared<quorvel::platform::CallerWatch>());
  EXPECT_EQ(session->exec("SELECT count(*)::int AS n FROM public.retida").rows.at(0)["n"], 0);
  EXPECT_FALSE(session->closed());
}

// Every session asks a server that can watch its clients to look at them
// every 2 s, so that a statement whose process was killed ends there; a
// connection given back to the pool keeps asking it after the reset that
// takes every setting back, in a transaction or out of one.
TEST_F(DbConnection, EverySessionAsksItsServerToWatchItsClient) {
  const auto interval = [](db::Connection& c) {
    auto v = c.exec("SHOW client_connection_check_interval").rows.at(0)["client_connection_check_interval"];
    c.rollback();
    return v;
  };
  EXPECT_EQ(interval(*conn), "2s");
  EXPECT_EQ(interval(*db::Connection::open(quorvel::config::database_kwargs(), db::Origin::pec)), "2s");
  conn->exec("SET lock_timeout = '9s'");
  conn->commit();
  conn->reset_for_pool();
  EXPECT_EQ(interval(*conn), "2s");
  EXPECT_EQ(value("current_setting('lock_timeout')"), "5min");
  conn->exec("SELECT 1");
  ASSERT_TRUE(conn->in_transaction());
  conn->reset_for_pool();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(interval(*conn), "2s");
}

// Within a bound the server's limit is what is left of it less a margin; a
// timeout the caller set that ends sooner is kept; past the bound, a
// transaction the bound shortened goes back to the timeout its caller gave
// it, and a session in autocommit never had its own changed.
TEST_F(DbConnection, TheServersLimitIsTheBoundsWhileItLastsAndTheCallersAfter) {
  auto setting_ms = [](db::Connection& c) {
    return c.exec("SELECT setting::int AS ms FROM pg_settings WHERE name = 'statement_timeout'")
        .rows.at(0)["ms"]
        .get<int>();
  };
  for (bool autocommit : {false, true}) {
    SCOPED_TRACE(autocommit ? "autocommit" : "transaction");
    auto session = db::connect();
    session->set_autocommit(autocommit);
    session->set_statement_timeout(90000, autocommit ? db::Connection::TimeoutScope::session
                                                     : db::Connection::TimeoutScope::transaction);
    {
      const db::WaitBound caller(std::chrono::seconds(10));
      const int bounded = setting_ms(*session);
      EXPECT_GT(bounded, 5000);
      EXPECT_LE(bounded, 8000);
    }
    {
      const db::WaitBound caller(std::chrono::seconds(600));
      EXPECT_EQ(setting_ms(*session), 90000);  // the caller's ends sooner
    }
    EXPECT_EQ(setting_ms(*session), 90000);
    EXPECT_EQ(session->known_statement_timeout(), 90000);
    if (!autocommit) {
      session->rollback();
      EXPECT_EQ(setting_ms(*session), 0);
    }
  }
}

TEST_F(DbConnection, AConnectionEndedByTheServerFailsInsteadOfHanging) {
  for (bool with_params : {false, true}) {
    SCOPED_TRACE(with_params);
    auto victim = db::connect();
    const auto pid = victim->exec("SELECT pg_backend_pid() AS p").rows[0]["p"].get<long long>();
    victim->rollback();
    own.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
    if (with_params) EXPECT_THROW(victim->exec("SELECT $1::int", {1}), db::DbError);
    else EXPECT_THROW(victim->exec("SELECT 1"), db::DbError);
    EXPECT_TRUE(victim->closed());
    EXPECT_THROW(victim->exec("SELECT 1"), db::DbError);
  }
}

// A session of the own database the server ended is told as no outage
// (db::own_session_ended) only while the server goes on: its backend
// terminated by an operator, or ended by the server's idle-session timeout;
// ended by the server's stop, it is the database away.
// A stream that goes on after its consumer failed is cancelled; a cancel
// the server does not take (its main process held still while the session
// streams on) is given up within its bound: the connection is closed and
// the consumer's failure told, instead of a wait on the cancel for ever.
TEST(DbStreamCancel, ACancelTheServerDoesNotTakeIsGivenUpAndItsConnectionClosed) {
  OwnCluster cluster;
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  {
    OwnDatabase own;
    auto conn = db::connect();
    conn->exec("SELECT 1");
    cluster.pause_main();
    auto run = std::async(std::launch::async, [&]() -> std::string {
      try {
        conn->exec_each("SELECT generate_series(1, 1000000000000::bigint) AS g", {},
                        [](const db::Row&) { throw std::invalid_argument("consumidor"); });
        return "no failure";
      } catch (const std::invalid_argument& e) {
        return e.what();
      } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
      }
    });
    const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    cluster.resume();  // a cancel still waiting is taken, and the stream ends before the test does
    EXPECT_EQ(run.get(), "consumidor");
    EXPECT_TRUE(ended) << "the stream waited on a cancel the server did not take";
  }
  db::fechar_pool();
}

TEST(DbSessionEnded, ASessionTheServerEndedIsNoOutageOnlyWhileTheServerGoesOn) {
  OwnCluster cluster;
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  auto own = std::make_unique<OwnDatabase>();
  const auto gone = [](long long pid) {
    auto watcher = db::connect();
    watcher->set_autocommit(true);
    for (int i = 0; i < 3000; ++i) {
      if (watcher->exec("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", {pid}).rows.at(0)["n"] == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const struct {
    const char* name;
    std::function<void(db::Connection&, long long)> end;
    bool told_ended;
  } ends[] = {
      {"its backend terminated",
       [&](db::Connection&, long long pid) {
         own->exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
         ASSERT_TRUE(gone(pid));
       },
       true},
      {"an idle-session timeout",
       [&](db::Connection& victim, long long pid) {
         victim.exec("SET idle_session_timeout = '50ms'");
         victim.commit();
         ASSERT_TRUE(gone(pid));
       },
       true},
      {"the server's stop", [&](db::Connection&, long long) { cluster.stop(); }, false},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    auto victim = db::connect();
    const auto pid = victim->exec("SELECT pg_backend_pid() AS p").rows[0]["p"].get<long long>();
    victim->rollback();
    end.end(*victim, pid);
    try {
      victim->exec("SELECT 1");
      ADD_FAILURE() << "the ended session answered";
    } catch (const db::DbError& e) {
      EXPECT_EQ(db::own_session_ended(e), end.told_ended) << e.sqlstate() << " " << e.what();
    }
  }
  cluster.start();
  db::fechar_pool();
  own.reset();
  db::own_database_outage().opened(db::own_database_outage().asking());  // back, for the tests that follow
}

TEST_F(DbConnection, ClosedConnectionRefusesStatements) {
  conn->close();
  EXPECT_TRUE(conn->closed());
  EXPECT_THROW(conn->exec("SELECT 1"), db::DbError);
}

// A connection that cannot be opened is a refused login only when the server
// refuses the login; a server shutting down, stopped, or ending the session
// after the login (its backend terminated while it waits to read the
// database's row) is out of reach, on the own database's side (waited for)
// and on the PEC's. Each state is the server's own, on a cluster of the
// test's that asks for a password over TCP; the message keeps libpq's
// default form.
TEST(DbConnectFailure, OnlyTheServersRefusalOfTheLoginIsARefusedLogin) {
  OwnCluster cluster("senha-do-servidor");
  auto keywords = [&](const std::string& password) {
    return db::Keywords{{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())}, {"dbname", "postgres"},
                        {"user", "postgres"},  {"password", password}};
  };
  const db::Keywords good = keywords("senha-do-servidor");
  // Opens until an opening fails (a stop is signalled before it is in
  // force) and throws that failure.
  auto failing_open = [](const db::Keywords& kw, db::Origin origin) {
    for (int i = 0; i < 3000; ++i) {
      db::Connection::open(kw, origin)->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // The opening's backend, past the login, waits on the catalog of
  // databases another session holds, and is terminated there.
  auto terminated_after_login = [&](db::Origin origin) {
    auto holder = db::Connection::open(good);
    holder->exec("LOCK TABLE pg_catalog.pg_database IN ACCESS EXCLUSIVE MODE");
    std::exception_ptr failure;
    std::thread opening([&] {
      try {
        db::Connection::open(good, origin);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    int ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
      ended = holder
                  ->exec("SELECT count(pg_terminate_backend(pid))::int AS n FROM pg_locks WHERE NOT granted "
                         "AND relation = 'pg_catalog.pg_database'::regclass")
                  .rows.at(0)["n"]
                  .get<int>();
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    holder->rollback();
    opening.join();
    if (failure) std::rethrow_exception(failure);
  };
  std::unique_ptr<db::Connection> session;
  // The stop asked for in force (a smart stop ends by itself once its last
  // session has gone, and then there is no server left to stop).
  auto stopped = [&] {
    try {
      cluster.stop();
    } catch (const std::exception&) {
    }
  };
  const auto nothing = [] {};
  const struct {
    const char* name;
    std::function<void()> enter;
    std::function<void(db::Origin)> open;
    std::function<void()> leave;
    const char* told;  // what the server or libpq said
    bool refused;
  } states[] = {
      {"a wrong password", nothing, [&](db::Origin o) { db::Connection::open(keywords("outra-senha"), o); }, nothing,
       "FATAL:  password authentication failed for user \"postgres\"", true},
      {"the session ended after the login", nothing, terminated_after_login, nothing,
       "FATAL:  terminating connection due to administrator command", false},
      {"shutting down", [&] { session = db::Connection::open(good); cluster.stop_when_idle(); },
       [&](db::Origin o) { failing_open(good, o); }, [&] { session.reset(); stopped(); },
       "FATAL:  the database system is shutting down", false},
      {"stopped (fast)", [&] { cluster.start(); cluster.stop(); }, [&](db::Origin o) { db::Connection::open(good, o); },
       [&] { cluster.start(); }, "Connection refused", false},
      {"stopped (immediate)", [&] { cluster.kill(); }, [&](db::Origin o) { db::Connection::open(good, o); }, nothing,
       "Connection refused", false},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    state.enter();
    for (const db::Origin origin : {db::Origin::own, db::Origin::pec}) {
      try {
        state.open(origin);
        ADD_FAILURE() << "opened";
      } catch (const db::DbError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(state.told));
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("LOCATION")));
        EXPECT_EQ(e.sqlstate(), "08001");
        EXPECT_EQ(e.is_authentication_failure(), state.refused);
        if (origin == db::Origin::own) {
          EXPECT_EQ(db::own_database_away(e), !state.refused);
        } else {
          EXPECT_EQ(db::pec_cause_text(e), state.refused ? db::PEC_LOGIN_RECUSADO : db::PEC_INACESSIVEL);
        }
      }
    }
    state.leave();
  }
}

// A server that takes the connection and never answers: the opening gives
// up once its connect timeout has passed, as out of reach, instead of
// waiting for ever.
TEST(DbConnectFailure, AServerThatNeverAnswersEndsAtTheConnectTimeout) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const db::Keywords kw{{"host", "127.0.0.1"}, {"port", std::to_string(ntohs(address.sin_port))},
                        {"dbname", "postgres"}, {"user", "postgres"}, {"sslmode", "disable"}, {"connect_timeout", "2"}};
  try {
    db::Connection::open(kw);
    ADD_FAILURE() << "opened";
  } catch (const db::DbError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("timeout expired"));
    EXPECT_TRUE(e.is_connection_failure());
    EXPECT_FALSE(e.is_authentication_failure());
    EXPECT_TRUE(db::own_database_away(e));
  }
  ::close(listener);
}

}  // namespace
