// The look at a session whose server has sent nothing for a while: an answer
// that comes while the look is under way keeps its session (a change made
// is told whole, never as a failure); a look's open is given the server's
// own connect bound, so a server whose new connections are slow but within
// it is served at its pace and never told silent, while one that leaves a
// look's open unanswered its whole bound still is; a change whose answer a
// cut lost is told as one whose commit cannot be known; and a statement the
// own database ends at its statement timeout is told as a busy database,
// never as one away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <libpq-fe.h>

#include "db/connection.hpp"
#include "db/error_text.hpp"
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

// The own database behind a relay of the test's own (its connections may be
// slowed or stopped), a table `retida` of it and a session of its own
// (straight to the server) that can hold that table.
class DbSessionLook : public ::testing::Test {
protected:
  void SetUp() override {
    direct->set_autocommit(true);
    direct->exec("CREATE TABLE retida (v int)");
    notice.opened(notice.asking());
  }

  db::Keywords straight() const {
    return {{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())}, {"dbname", own.name()},
            {"user", "postgres"}};
  }
  // A PEC connection through the relay, as the PEC layer opens one (its own
  // connect bound given).
  std::unique_ptr<db::Connection> pec(const std::string& connect_timeout = "10") const {
    return db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(relay.port())},
                                 {"dbname", own.name()}, {"user", "postgres"}, {"connect_timeout", connect_timeout}},
                                db::Origin::pec);
  }
  void hold_table() {
    holder->exec("BEGIN");
    holder->exec("LOCK TABLE retida IN ACCESS EXCLUSIVE MODE");
  }
  void release_table() { holder->exec("ROLLBACK"); }
  // Whether backend `pid` waits on a lock.
  bool waits_on_lock(int pid) {
    return !direct->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = 'Lock'", {pid})
                .rows.empty();
  }
  bool session_alive(int pid) {
    return !direct->exec("SELECT 1 FROM pg_stat_activity WHERE pid = $1", {pid}).rows.empty();
  }
  long long rows_of(int v) {
    return direct->exec("SELECT count(*)::int AS n FROM retida WHERE v = $1", {v}).rows.at(0)["n"].get<long long>();
  }

  quorvel::testing::OwnCluster cluster;
  quorvel::testing::LoopbackRelay relay{cluster.port()};
  std::string relayed = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres";
  ScopedEnv uri{"QUORVEL_TEST_PG_URI", relayed.c_str()};
  quorvel::testing::OwnDatabase own{"qolhar"};
  ScopedEnv pool_env{"QUORVEL_V2_DB_POOL", nullptr};
  std::unique_ptr<db::Connection> direct = db::Connection::open(straight());
  std::unique_ptr<db::Connection> holder = db::Connection::open(straight());
  db::OutageNotice& notice = db::own_database_outage();
};

// A statement on a held table, its session looked at while the look's new
// connection is slow to open (its first bytes held 1.8 s, within the
// server's own connect bound); the table is let go once the look's
// connection is under way, so that the answer comes while the look opens
// and lies on the statement's own socket, the server showing its session
// idle. The session is kept and the answer read whole: the own database's
// change in autocommit made once and told done, the PEC's read answered.
TEST_F(DbSessionLook, AnAnswerThatComesDuringTheLookKeepsItsSession) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<db::Connection>()> open;
    const char* sql;
    int written;  // the row the statement writes (0: a read)
  } cases[] = {
      {"the own database, a change in autocommit", [] { return db::connect(); }, "INSERT INTO retida VALUES (41)", 41},
      {"a PEC read", [this] { return pec(); }, "SELECT count(*)::int AS n FROM retida", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = c.open();
    session->set_autocommit(true);
    session->exec("SELECT 1");
    const int pid = PQbackendPID(session->native());
    hold_table();
    relay.slow_opens(1800ms);
    const int taken = relay.taken();
    auto ran = std::async(std::launch::async, [&]() -> std::optional<db::DbError> {
      const db::WaitBound bound(60s);
      try {
        session->exec(c.sql);
      } catch (const db::DbError& e) {
        return e;
      }
      return std::nullopt;
    });
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return waits_on_lock(pid); }, 1min, 20ms));
    // The look's own connection taken, still held: the answer now comes during it.
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() > taken; }, 1min, 5ms));
    release_table();
    const auto failure = ran.get();
    relay.slow_opens(0ms);
    EXPECT_FALSE(failure) << failure->what();
    EXPECT_TRUE(session_alive(pid)) << "the session whose answer came was ended";
    if (c.written != 0) {
      EXPECT_EQ(rows_of(c.written), 1);
    }
    EXPECT_FALSE(session->closed());
  }
}

// A PEC whose new connections are slow (3 s to open, within its own connect
// bound of 10 s) while its session answers a statement of a few seconds: the
// look opens at the PEC's pace and finds the statement working; the answer
// comes whole and no silence is told. One whose look's open waits the whole
// of its own bound unanswered (2 s here, its new connections held) is
// silent: the statement fails at once as unanswered, and it is told.
TEST_F(DbSessionLook, APecIsToldSilentOnlyByALookThatWaitedItsOwnConnectBound) {
  const struct {
    const char* name;
    const char* connect_timeout;
    std::chrono::milliseconds opens_in;
    bool silent;
  } cases[] = {
      {"new connections slower than a short bound, within the PEC's own", "10", 3000ms, false},
      {"new connections held past the PEC's own bound", "2", 600000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = pec(c.connect_timeout);
    std::atomic<int> told{0};
    session->when_silent([&](const db::DbError&) { ++told; });
    session->exec("SELECT 1");
    session->rollback();
    relay.slow_opens(c.opens_in);
    std::optional<db::DbError> failure;
    try {
      const db::Result r = session->exec("SELECT 7 AS v FROM pg_sleep(6)");
      EXPECT_EQ(r.rows.at(0)["v"], 7);
    } catch (const db::DbError& e) {
      failure = e;
    }
    relay.slow_opens(0ms);
    if (c.silent) {
      ASSERT_TRUE(failure) << "answered while its server was silent";
      EXPECT_TRUE(failure->unanswered()) << failure->what();
      EXPECT_EQ(told.load(), 1);
    } else {
      EXPECT_FALSE(failure) << failure->what();
      EXPECT_EQ(told.load(), 0);
    }
  }
}

// A change in autocommit on a held table whose session the network stops
// carrying while it waits: the table let go, the change is made, its answer
// lost on the way. The look finds the session idle and cut: told as a cut
// whose commit cannot be known (never as a failure), the row there.
TEST_F(DbSessionLook, AChangeWhoseAnswerACutLostIsToldAsNotKnownToBeWritten) {
  auto session = db::connect();
  session->set_autocommit(true);
  session->exec("SELECT 1");
  const int pid = PQbackendPID(session->native());
  hold_table();
  auto ran = std::async(std::launch::async, [&]() -> std::optional<db::DbError> {
    const db::WaitBound bound(60s);
    try {
      session->exec("INSERT INTO retida VALUES (43)");
    } catch (const db::DbError& e) {
      return e;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return waits_on_lock(pid); }, 1min, 20ms));
  relay.stall();
  release_table();
  const auto failure = ran.get();
  ASSERT_TRUE(failure) << "answered through a stopped connection";
  EXPECT_TRUE(failure->cut()) << failure->what();
  EXPECT_TRUE(failure->commit_unknown()) << failure->what();
  EXPECT_NE(std::string(failure->what()).find("nao se sabe se foi gravada"), std::string::npos) << failure->what();
  EXPECT_EQ(db::named_cause_text(*failure), std::optional<std::string>(db::BANCO_PROPRIO_GRAVACAO_INCERTA));
  EXPECT_EQ(rows_of(43), 1);
  // What the connection tells of a later statement is no unknown change of its own.
  try {
    session->exec("SELECT 1");
  } catch (const db::DbError& e) {
    EXPECT_FALSE(e.commit_unknown()) << e.what();
  }
}

// A statement of the own database on a table another session holds, ended
// at its statement timeout: the session's own, or the one its caller's
// deadline gave it. Told as a database that took too long (busy), in one
// warning line; no outage begins and nothing is refused as the database away.
TEST_F(DbSessionLook, AStatementEndedAtItsTimeoutIsABusyDatabaseNeverAnOutage) {
  const struct {
    const char* name;
    db::Keywords opened_with;
    std::optional<std::chrono::seconds> deadline;
  } cases[] = {
      {"the session's statement timeout", {{"options", "-c statement_timeout=1000"}}, std::nullopt},
      {"the caller's deadline", {}, 4s},
  };
  hold_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = db::connect(c.opened_with);
    quorvel::testing::LogCapture told(spdlog::default_logger());
    std::optional<db::DbError> failure;
    try {
      std::optional<db::WaitBound> bound;
      if (c.deadline) bound.emplace(*c.deadline);
      session->exec("SELECT count(*) FROM retida");
    } catch (const db::DbError& e) {
      failure = e;
    }
    ASSERT_TRUE(failure) << "answered while its table was held";
    EXPECT_TRUE(failure->is_query_canceled()) << failure->what();
    EXPECT_FALSE(db::own_database_away(*failure));
    EXPECT_FALSE(db::own_database_unavailable(*failure));
    EXPECT_FALSE(db::refused_by_outage(*failure));
    auto logger = std::make_shared<spdlog::logger>("olhar");
    quorvel::testing::LogCapture lines(logger);
    EXPECT_EQ(db::user_error_text(*failure, *logger, "Falha ao listar"), db::BANCO_PROPRIO_DEMOROU);
    ASSERT_EQ(lines.entries().size(), 1u);
    const std::string line = lines.entries()[0];
    EXPECT_EQ(line.rfind("warning|Falha ao listar: canceling statement", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a trace after a busy database's line: " << line;
    told.stop();
    for (const auto& entry : told.entries())
      EXPECT_EQ(entry.find(quorvel::testing::OUTAGE_BEGUN), std::string::npos) << entry;
    EXPECT_FALSE(notice.away());
    session->rollback();
  }
  release_table();
}

}  // namespace
