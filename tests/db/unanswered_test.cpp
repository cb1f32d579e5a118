// A database that does not answer (every process of its server held still,
// while the host's kernel still takes the connections): an open and a
// statement end by the thread's deadline, or outside any by the default
// waits, with an error told as the own database away (as the PEC's own
// cause for a PEC, an open whose connection it took as not answering); the
// connection is dropped, and a rested connection's probe in the pool ends by
// its own short bound and is replaced by a new connection. Once a new one
// could not be opened and the outage is told, every borrow is refused at
// once and the pool's maintenance thread alone looks for the end. A
// connection the network stopped carrying in use, its server answering, is
// found cut within seconds and replaced, a read sent again; never an outage.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <string>

#include <libpq-fe.h>

#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "db/wait_bound.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"

namespace db = quorvel::db;
using namespace std::chrono_literals;
using quorvel::testing::ScopedEnv;

namespace {

class DbUnanswered : public ::testing::Test {
protected:
  // The server held still after `before` ran; `wait` then runs on a thread of
  // its own. Its failure, once it ended (the server goes on again only after
  // that, so a wait that ends only with it fails the test).
  std::optional<db::DbError> failure_while_held(const std::function<void()>& wait) {
    cluster.pause();
    auto ended = std::async(std::launch::async, [&]() -> std::optional<db::DbError> {
      try {
        wait();
      } catch (const db::DbError& e) {
        return e;
      }
      return std::nullopt;
    });
    const bool in_time = ended.wait_for(120s) == std::future_status::ready;
    cluster.resume();
    EXPECT_TRUE(in_time) << "the wait ended only when the server answered again";
    return ended.get();
  }

  // A PEC-like connection to the same server, opened as the PEC layer opens one.
  std::unique_ptr<db::Connection> pec() const {
    return db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                 {"dbname", own.name()}, {"user", "postgres"}},
                                db::Origin::pec);
  }

  quorvel::testing::OwnCluster cluster;
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  quorvel::testing::OwnDatabase own{"qsemresposta"};
  ScopedEnv pool_env{"QUORVEL_V2_DB_POOL", nullptr};
};

TEST_F(DbUnanswered, AStatementEndsByItsDeadlineAndDropsItsConnection) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<db::Connection>()> open;
    std::function<void(db::Connection&)> run;
  } cases[] = {
      {"the thread's bound", [] { return db::connect(); },
       [](db::Connection& c) {
         const db::WaitBound bound(1s);
         c.exec("SELECT 1");
       }},
      {"the default wait, no bound given", [] { return db::connect(); },
       [](db::Connection& c) {
         ScopedEnv wait("QUORVEL_V2_DB_WAIT_S", "1");
         c.exec("SELECT $1::int AS v", {1});
       }},
      {"inside a transaction", [] {
         auto c = db::connect();
         c->exec("SELECT 1");
         return c;
       },
       [](db::Connection& c) {
         const db::WaitBound bound(1s);
         c.commit();
       }},
      {"a streamed statement", [] { return db::connect(); },
       [](db::Connection& c) {
         const db::WaitBound bound(1s);
         c.exec_each("SELECT g FROM generate_series(1, 3) g", {}, [](const db::Row&) {});
       }},
      // Past its session's statement timeout and a margin, the server would
      // have ended the statement had it been answering.
      {"the session's statement timeout, no bound given", [] { return db::connect({{"options", "-c statement_timeout=1000"}}); },
       [](db::Connection& c) { c.exec("SELECT $1::int AS v", {1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.open();
    const auto failure = failure_while_held([&] { c.run(*conn); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->unanswered()) << failure->what();
    EXPECT_TRUE(db::own_database_away(*failure)) << failure->what();
    EXPECT_FALSE(failure->is_session_ended()) << failure->what();
    EXPECT_TRUE(conn->closed());
    EXPECT_FALSE(conn->in_transaction());
    // A new connection answers once the server does.
    EXPECT_EQ(db::connect()->exec("SELECT 7 AS v").rows.at(0)["v"], 7);
  }
}

TEST_F(DbUnanswered, AnOpenEndsByTheThreadsBoundOrItsDefaultConnectTimeout) {
  const struct {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"the thread's bound", [] {
         const db::WaitBound bound(1s);
         db::connect();
       }},
      {"no bound, no connect timeout given", [] { db::connect(); }},
      {"the pool's new connection", [] {
         db::PoolQuorvel pool;
         pool.emprestar();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = failure_while_held(c.open);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->unanswered()) << failure->what();
    EXPECT_EQ(failure->sqlstate(), "08001");
    EXPECT_TRUE(db::own_database_away(*failure)) << failure->what();
  }
}

// A rested connection of the pool is probed within its own bound; one the
// database leaves unanswered is dropped, with those that rested as long, and
// a new connection is asked for: only that one failing fails the borrow as
// the outage it is, told once in the log, and its end is told when the
// database answers again.
TEST_F(DbUnanswered, ARestedConnectionLeftUnansweredIsReplacedAndOnlyANewOneFailingBeginsTheOutage) {
  double now = 1000.0;
  db::PoolQuorvel pool;
  pool.set_clock([&now] { return now; });
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());  // nothing told from before
  {
    auto a = pool.emprestar(), b = pool.emprestar();
    pool.devolver(std::move(a));
    pool.devolver(std::move(b));
  }
  now += db::PoolQuorvel::CONFERIR_APOS_S + 1;
  quorvel::testing::LogCapture told(spdlog::default_logger());
  // What the borrow left is read while the server is still held: once it
  // answers again, the pool's watch may open a connection and end the outage.
  nlohmann::ordered_json left;
  const auto failure = failure_while_held([&] {
    const db::WaitBound bound(6s);
    try {
      pool.emprestar();
    } catch (const db::DbError& e) {
      EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
      left = pool.situacao();
      told.stop();
      throw;
    }
  });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->unanswered()) << failure->what();
  EXPECT_EQ(failure->sqlstate(), "08001") << failure->what();  // the new connection's open, not the probe
  EXPECT_EQ(left["ociosas"], 0);  // both rested ones dropped
  told.stop();
  std::vector<std::string> lines;
  for (const auto& entry : told.entries())
    if (entry.find("|Banco de dados do Quorvel APS ") != std::string::npos) lines.push_back(entry);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(quorvel::testing::OUTAGE_BEGUN), std::string::npos) << lines[0];
  notice.opened(notice.asking());
}

// Once a borrow's new connection could not be opened and the outage is
// told, every borrow is refused at once in the outage's words, and the
// maintenance thread alone looks for its end, one connection at a time: the
// end is told once the database answers, no borrow asked. An outage begun
// by a statement cut by its deadline alone refuses nothing at once: the
// next borrow tries, and its connection ends it.
TEST_F(DbUnanswered, AKnownOutageIsToldAtOnceAndTheMaintenanceThreadFindsItsEnd) {
  db::PoolQuorvel pool;
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());
  {
    quorvel::testing::LogCapture told(spdlog::default_logger());
    const db::DbError slow("a statement cut by its deadline", "08006", db::Origin::own, false, true);
    ASSERT_TRUE(db::refused_by_outage(slow));
    ASSERT_TRUE(notice.away());
    EXPECT_FALSE(pool.fora_conhecido());
    pool.devolver(pool.emprestar());  // opens: the outage ends
    EXPECT_FALSE(notice.away());
  }

  quorvel::testing::LogCapture told(spdlog::default_logger());
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& entry : told.entries())
      if (entry.find("|Banco de dados do Quorvel APS ") != std::string::npos) out.push_back(entry);
    return out;
  };
  pool.fechar_tudo();
  cluster.pause();
  try {
    const db::WaitBound bound(3s);
    pool.emprestar();
    ADD_FAILURE() << "a connection opened on the held server";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.unanswered()) << e.what();
    EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
  }
  EXPECT_TRUE(pool.fora_conhecido());
  constexpr int asks = 40;
  std::vector<std::future<std::chrono::steady_clock::duration>> answered;
  for (int i = 0; i < asks; ++i) {
    answered.push_back(std::async(std::launch::async, [&pool] {
      const auto began = std::chrono::steady_clock::now();
      try {
        pool.emprestar();
        ADD_FAILURE() << "a borrow was served while the server is held";
      } catch (const db::DbError& e) {
        EXPECT_TRUE(db::refused_by_outage(e)) << e.what();
        EXPECT_STREQ(db::own_database_text(e), db::BANCO_PROPRIO_INACESSIVEL);
      }
      return std::chrono::steady_clock::now() - began;
    }));
  }
  for (auto& f : answered) EXPECT_LT(f.get(), 3s) << "a borrow waited for the held server again";
  EXPECT_EQ(lines().size(), 1u) << ::testing::PrintToString(lines());

  cluster.resume();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return lines().size() == 2; }, 60s)) << "the end was never told";
  told.stop();
  const auto told_lines = lines();
  ASSERT_EQ(told_lines.size(), 2u) << ::testing::PrintToString(told_lines);
  EXPECT_NE(told_lines[0].find(quorvel::testing::OUTAGE_BEGUN), std::string::npos) << told_lines[0];
  EXPECT_NE(told_lines[1].find(quorvel::testing::OUTAGE_ENDED), std::string::npos) << told_lines[1];
  EXPECT_NE(told_lines[1].find(std::to_string(asks + 1) + " pedido(s) recusados nesse tempo."), std::string::npos)
      << told_lines[1];
  EXPECT_FALSE(pool.fora_conhecido());
  EXPECT_EQ(pool.emprestar()->exec("SELECT 1 AS v").rows.at(0)["v"], 1);
}

// A PEC that does not answer is bounded alike and told as the PEC's cause,
// never as the own database away.
TEST_F(DbUnanswered, APecThatDoesNotAnswerIsToldAsThePecsCause) {
  auto conn = pec();
  const auto failure = failure_while_held([&] {
    const db::WaitBound bound(1s);
    conn->exec("SELECT 1");
  });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->from_pec());
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(db::own_database_unavailable(*failure));
  EXPECT_EQ(db::pec_cause_text(*failure), std::string(db::PEC_SEM_RESPOSTA));

  const auto at_open = failure_while_held([&] {
    const db::WaitBound bound(1s);
    pec();
  });
  ASSERT_TRUE(at_open);
  EXPECT_TRUE(at_open->from_pec());
  // The server took the connection and answered nothing: not the address words.
  EXPECT_TRUE(at_open->unanswered());
  EXPECT_TRUE(at_open->reached());
  EXPECT_EQ(db::pec_cause_text(*at_open), std::string(db::PEC_SEM_RESPOSTA));
}

// An open a PEC refuses (nothing listening at its address) keeps the
// address words: the address or the server is the operator's to check.
TEST_F(DbUnanswered, APecOpenRefusedKeepsTheAddressWords) {
  try {
    db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(quorvel::testing::free_port())},
                          {"dbname", "x"}, {"user", "postgres"}, {"connect_timeout", "2"}},
                         db::Origin::pec);
    FAIL() << "a connection opened where nothing listens";
  } catch (const db::DbError& e) {
    EXPECT_FALSE(e.unanswered());
    EXPECT_FALSE(e.reached());
    EXPECT_EQ(db::pec_cause_text(e), std::string(db::PEC_INACESSIVEL));
  }
}

// The own database behind a relay of the test's own, whose connections it
// carries may be stopped while new ones pass (a firewall's idle cut).
class DbBehindARelay : public ::testing::Test {
protected:
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::LoopbackRelay relay{cluster.port()};
  std::string relayed = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres";
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", relayed.c_str()};
  quorvel::testing::OwnDatabase own{"qrepasse"};
  ScopedEnv pool_env{"QUORVEL_V2_DB_POOL", nullptr};
};

// Rested connections the network stopped carrying, the database fine: the
// first one probed fails its probe, goes with the others that rested as
// long, and the borrow gets a new connection; no outage is told.
TEST_F(DbBehindARelay, RestedConnectionsTheNetworkStoppedCarryingAreReplacedWithoutAnOutage) {
  double now = 1000.0;
  db::PoolQuorvel pool;
  pool.set_clock([&now] { return now; });
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());
  {
    auto a = pool.emprestar(), b = pool.emprestar(), c = pool.emprestar();
    pool.devolver(std::move(a));
    pool.devolver(std::move(b));
    pool.devolver(std::move(c));
  }
  ASSERT_EQ(pool.situacao()["ociosas"], 3);
  now += db::PoolQuorvel::CONFERIR_APOS_S + 1;
  relay.stall();
  const int taken = relay.taken();
  quorvel::testing::LogCapture told(spdlog::default_logger());
  auto conn = pool.emprestar();
  EXPECT_EQ(conn->exec("SELECT 7 AS v").rows.at(0)["v"], 7);
  EXPECT_EQ(relay.taken(), taken + 1);       // one new connection
  EXPECT_EQ(pool.situacao()["ociosas"], 0);  // the rested ones gone, only the first probed
  told.stop();
  for (const auto& entry : told.entries())
    EXPECT_EQ(entry.find("|Banco de dados do Quorvel APS "), std::string::npos) << entry;
  EXPECT_FALSE(notice.away());
  EXPECT_FALSE(pool.fora_conhecido());
}

// A connection the network stops carrying while in use (a statement ran on
// it a moment before, too soon for any probe; new connections pass; the
// server fine): the statement sent on it is found cut within seconds, long
// before its bound, and its session ended on the server. A statement that
// began its transaction (a change of rows too: nothing of it was committed)
// and a plain read, in autocommit or after reads of its transaction, are
// sent again on a new session and answer, a change made once; a change in
// autocommit (it may have been made: told as one whose commit cannot be
// known) or a read after a change of its transaction is not sent again and
// fails as a session that ended, never as the database away, and the
// transaction's change is not made; the
// connection's next statement, once its caller rolled back, goes on a new
// session. No outage is told.
TEST_F(DbBehindARelay, AConnectionCutInUseIsReplacedAndAReadSentAgainNeverToldAsAnOutage) {
  auto direct = db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                      {"dbname", own.name()}, {"user", "postgres"}});
  direct->set_autocommit(true);
  direct->exec("CREATE TABLE cortes (v int)");
  const auto session_left = [&](int pid) {
    return !direct->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).rows.empty();
  };
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());
  const struct {
    const char* name;
    std::function<void(db::Connection&)> before;
    std::function<db::Result(db::Connection&)> cut;
    bool sent_again;
    bool commit_unknown = false;
  } cases[] = {
      {"a read outside a transaction",
       [](db::Connection& c) {
         c.exec("SELECT 1");
         c.rollback();
       },
       [](db::Connection& c) { return c.exec("SELECT 7 AS v"); }, true},
      {"a read after reads of its transaction", [](db::Connection& c) { c.exec("SELECT 1"); },
       [](db::Connection& c) { return c.exec("SELECT $1::int AS v", {7}); }, true},
      {"a read in autocommit",
       [](db::Connection& c) {
         c.set_autocommit(true);
         c.exec("SELECT 1");
       },
       [](db::Connection& c) { return c.exec("WITH x AS (SELECT 7 AS v) SELECT v FROM x"); }, true},
      {"a change of rows that begins its transaction",
       [](db::Connection& c) {
         c.exec("SELECT 1");
         c.rollback();
       },
       [](db::Connection& c) {
         auto r = c.exec("INSERT INTO cortes VALUES (7) RETURNING v");
         c.commit();
         return r;
       },
       true},
      {"a change of rows in autocommit",
       [](db::Connection& c) {
         c.set_autocommit(true);
         c.exec("SELECT 1");
       },
       [](db::Connection& c) { return c.exec("INSERT INTO cortes VALUES (8) RETURNING v"); }, false, true},
      {"a read after a change of its transaction", [](db::Connection& c) { c.exec("INSERT INTO cortes VALUES (9)"); },
       [](db::Connection& c) { return c.exec("SELECT 7 AS v"); }, false},
      {"a read after a change of rows and a read in one statement, committed (a signed-in session's check)",
       [](db::Connection& c) {
         c.exec("WITH marca AS (UPDATE cortes SET v = v WHERE v < 0 RETURNING 1) SELECT count(*) AS n FROM marca");
         c.commit();
       },
       [](db::Connection& c) { return c.exec("SELECT 7 AS v"); }, true},
      {"a read on a session whose settings its caller set (sent to the new session first)",
       [](db::Connection& c) {
         c.exec("SET application_name = 'corte-com-nome'");
         c.exec("SELECT set_config('search_path', 'pg_catalog', false)");
         c.commit();
         c.exec("SET work_mem = '3MB'");
         c.rollback();  // not the session's
       },
       [](db::Connection& c) {
         return c.exec("SELECT CASE WHEN current_setting('application_name') = 'corte-com-nome' AND "
                       "current_setting('search_path') = 'pg_catalog' AND current_setting('work_mem') <> '3MB' "
                       "THEN 7 ELSE 0 END AS v");
       },
       true},
      {"a read on a session whose advisory lock was let go",
       [](db::Connection& c) {
         c.set_autocommit(true);
         c.exec("SELECT pg_advisory_lock(4710)");
         c.exec("SELECT pg_advisory_unlock_all()");
       },
       [](db::Connection& c) { return c.exec("SELECT 7 AS v"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = db::connect();
    c.before(*conn);
    const int pid = PQbackendPID(conn->native());
    const int taken = relay.taken();
    relay.stall();
    quorvel::testing::LogCapture told(spdlog::default_logger());
    {
      // Far longer than finding the cut takes: only a wait that ran out would take it.
      const db::WaitBound bound(30s);
      if (c.sent_again) {
        try {
          EXPECT_EQ(c.cut(*conn).rows.at(0)["v"], 7);
        } catch (const db::DbError& e) {
          ADD_FAILURE() << "not sent again: " << e.what();
        }
      } else {
        try {
          c.cut(*conn);
          ADD_FAILURE() << "answered on a cut connection";
        } catch (const db::DbError& e) {
          EXPECT_TRUE(e.cut()) << e.what();
          EXPECT_FALSE(e.unanswered()) << e.what();
          EXPECT_FALSE(db::own_database_unavailable(e)) << e.what();
          EXPECT_EQ(e.commit_unknown(), c.commit_unknown) << e.what();
          EXPECT_EQ(db::named_cause_text(e),
                    std::optional<std::string>(c.commit_unknown ? db::BANCO_PROPRIO_GRAVACAO_INCERTA
                                                                : db::BANCO_PROPRIO_SESSAO_ENCERRADA));
        }
        conn->rollback();
        EXPECT_EQ(conn->exec("SELECT 8 AS v").rows.at(0)["v"], 8);  // a new session
      }
    }
    EXPECT_GT(relay.taken(), taken);
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return !session_left(pid); })) << "the cut session was left";
    told.stop();
    for (const auto& entry : told.entries())
      EXPECT_EQ(entry.find("|Banco de dados do Quorvel APS "), std::string::npos) << entry;
    EXPECT_FALSE(notice.away());
    conn->rollback();
  }
  // The change sent again made once; none of those not sent again.
  const auto rows = direct->exec("SELECT v FROM cortes ORDER BY v").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], 7);
}

// A session that holds what no new session takes again by itself, cut by
// the network while its server answers: the statement fails as a cut that
// names what went with the session, and the connection is never replaced
// behind its owner's back: every later statement fails the same way, no new
// session opened for it. Its server ended the cut session, so a lock it
// held is free for its owner to take again on a connection of its own.
TEST_F(DbBehindARelay, ASessionCutHoldingWhatNoNewSessionTakesAgainIsNeverReplacedAndSaysWhatWentWithIt) {
  auto direct = db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                      {"dbname", own.name()}, {"user", "postgres"}});
  direct->set_autocommit(true);
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());
  const struct {
    const char* name;
    const char* held;  // the statement that leaves it with the session
    const char* told;  // what the failure names
  } cases[] = {
      {"a session advisory lock", "SELECT pg_advisory_lock(4711)", "um bloqueio consultivo (advisory lock)"},
      {"a shared lock a try took", "SELECT pg_try_advisory_lock_shared(4712) AS got", "um bloqueio consultivo"},
      {"a LISTEN", "LISTEN cortes_avisos", "um LISTEN"},
      {"a prepared statement", "PREPARE cortes_sete AS SELECT 7", "uma instrucao preparada"},
      {"a temporary table", "CREATE TEMP TABLE cortes_temporaria (v int)", "uma tabela temporaria"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = db::connect();
    conn->set_autocommit(true);
    conn->exec(c.held);
    const int pid = PQbackendPID(conn->native());
    relay.stall();
    quorvel::testing::LogCapture told(spdlog::default_logger());
    const db::WaitBound bound(30s);
    for (int statement = 0; statement < 2; ++statement) {
      const int taken = relay.taken();
      try {
        conn->exec("SELECT 7 AS v");
        ADD_FAILURE() << "answered on a new session that lacks what the cut one held";
      } catch (const db::DbError& e) {
        EXPECT_TRUE(e.cut()) << e.what();
        EXPECT_TRUE(e.session_state_lost()) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.told), std::string::npos) << e.what();
        EXPECT_FALSE(db::own_database_unavailable(e)) << e.what();
        EXPECT_EQ(db::named_cause_text(e), std::optional<std::string>(db::BANCO_PROPRIO_SESSAO_ENCERRADA));
      }
      if (statement == 1) {
        EXPECT_EQ(relay.taken(), taken) << "a new session was opened for it";
      }
      EXPECT_TRUE(conn->closed());
      conn->rollback();
    }
    EXPECT_TRUE(quorvel::testing::comes_true([&] {
      return direct->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).rows.empty();
    })) << "the cut session was left";
    told.stop();
    for (const auto& entry : told.entries())
      EXPECT_EQ(entry.find("|Banco de dados do Quorvel APS "), std::string::npos) << entry;
    EXPECT_FALSE(notice.away());
  }
  // The locks went with their sessions: free to be taken again.
  EXPECT_EQ(direct->exec("SELECT pg_try_advisory_lock(4711) AND pg_try_advisory_lock(4712) AS got").rows.at(0)["got"],
            true);
}

// A connection its deadline dropped is its database's outage for whatever
// is sent on it later too, as for the statement the deadline cut: the same
// kind of failure, told in its database's words (the own database away, the
// PEC not answering), never a close of no state that nothing counts. A
// request's connection is one such: its next statement meets it.
TEST_F(DbUnanswered, WhatIsSentOnAConnectionItsDeadlineDroppedIsTheSameOutage) {
  const struct {
    const char* name;
    db::Origin origin;
    const char* words;
  } databases[] = {
      {"the own database", db::Origin::own, db::BANCO_PROPRIO_INACESSIVEL},
      {"a PEC", db::Origin::pec, db::PEC_SEM_RESPOSTA},
  };
  const struct {
    const char* name;
    std::function<void(db::Connection&)> send;
  } later[] = {
      {"a statement", [](db::Connection& c) { c.exec("SELECT 1"); }},
      {"a statement with parameters", [](db::Connection& c) { c.exec("SELECT $1::int AS v", {1}); }},
      {"a streamed statement",
       [](db::Connection& c) { c.exec_each("SELECT g FROM generate_series(1, 3) g", {}, [](const db::Row&) {}); }},
  };
  const auto expect_the_outage = [](const db::DbError& e, const char* words) {
    EXPECT_TRUE(e.unanswered()) << e.what();
    EXPECT_EQ(e.sqlstate(), "08006") << e.what();
    EXPECT_EQ(db::named_cause_text(e), std::optional<std::string>(words)) << e.what();
  };
  for (const auto& database : databases) {
    SCOPED_TRACE(database.name);
    auto conn = database.origin == db::Origin::pec ? pec() : db::connect();
    const auto cut = failure_while_held([&] {
      const db::WaitBound bound(1s);
      conn->exec("SELECT 1");
    });
    ASSERT_TRUE(cut);
    expect_the_outage(*cut, database.words);
    for (const auto& send : later) {
      SCOPED_TRACE(send.name);
      try {
        send.send(*conn);
        ADD_FAILURE() << "answered on a dropped connection";
      } catch (const db::DbError& e) {
        expect_the_outage(e, database.words);
        EXPECT_EQ(e.from_pec(), database.origin == db::Origin::pec);
        EXPECT_EQ(db::own_database_unavailable(e), database.origin == db::Origin::own);
      }
    }
  }

  SCOPED_TRACE("a request's connection");
  const db::RequestConnectionScope request;
  db::execute("SELECT 1");  // its connection borrowed
  std::optional<db::DbError> cut, next;
  cluster.pause();
  try {
    const db::WaitBound bound(1s);
    db::execute("SELECT 2");
  } catch (const db::DbError& e) {
    cut = e;
  }
  try {
    db::execute("SELECT 3");
  } catch (const db::DbError& e) {
    next = e;
  }
  cluster.resume();
  ASSERT_TRUE(cut && next);
  expect_the_outage(*cut, db::BANCO_PROPRIO_INACESSIVEL);
  expect_the_outage(*next, db::BANCO_PROPRIO_INACESSIVEL);
}

}  // namespace
