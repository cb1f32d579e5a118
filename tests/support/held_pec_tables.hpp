// Every table of a PEC database held by a session of its own while the hold
// lives (LOCK TABLE ... IN ACCESS EXCLUSIVE MODE), as another system holding
// the municipality's tables does: a statement that reads one waits on its
// lock. Where the PEC's own limit is to end it, the hold can end each such
// statement on the server as that limit does (57014, the connection going
// on): an operator's cancel of the waiting backend, found in
// pg_stat_activity. A PEC's lock timeout (55P03) is given by the database's
// own setting (ALTER DATABASE ... SET lock_timeout), read by every session
// opened after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing {

class HeldPecTables {
public:
  enum class Ending { none, cancel };

  // `keywords` reach the PEC database `dbname` (its owner's login).
  HeldPecTables(const db::Keywords& keywords, const std::string& dbname, Ending ending) : dbname_(dbname) {
    holder_ = db::Connection::open(keywords);
    const auto tables = holder_->exec(
        "SELECT string_agg(format('%I.%I', schemaname, tablename), ', ' ORDER BY tablename) AS t FROM pg_tables"
        " WHERE schemaname = 'public'");
    holder_->exec("LOCK TABLE " + tables.rows.at(0)["t"].get<std::string>() + " IN ACCESS EXCLUSIVE MODE");
    if (ending != Ending::cancel) return;
    watcher_ = db::Connection::open(keywords);
    watcher_->set_autocommit(true);
    ender_ = std::thread([this] {
      // Bounded by the hold's life: each look within the watcher's own
      // statement, one every 20 ms until the hold ends.
      while (!stop_.load()) {
        int n = 0;
        bool broken = false;
        try {
          const auto r = watcher_->exec(
              "WITH w AS (SELECT a.pid, (SELECT l.relation::regclass::text FROM pg_locks l WHERE l.pid = a.pid"
              " AND NOT l.granted AND l.locktype = 'relation' LIMIT 1) AS t FROM pg_stat_activity a"
              " WHERE a.datname = $1 AND a.pid <> pg_backend_pid() AND a.wait_event_type = 'Lock')"
              " SELECT t, pg_cancel_backend(pid) FROM w",
              {dbname_});
          std::lock_guard guard(m_);
          for (const auto& row : r.rows) {
            if (row["t"].is_string()) waited_.push_back(row["t"].get<std::string>());
            ++n;
          }
        } catch (const std::exception&) {
          broken = true;
        }
        {
          std::lock_guard<std::mutex> g(m_);
          ended_ += n;
          ++looks_;
          ender_over_ = broken;
        }
        looked_.notify_all();
        if (broken) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~HeldPecTables() {
    stop_.store(true);
    if (ender_.joinable()) ender_.join();
    try {
      holder_->rollback();
    } catch (...) {
    }
  }
  HeldPecTables(const HeldPecTables&) = delete;
  HeldPecTables& operator=(const HeldPecTables&) = delete;

  // How many statements waiting on the tables the hold ended, its look under
  // way counted too: a statement the look ended may have returned to its
  // caller before the look's own answer came back, so this waits for that
  // look (within its own statement; half a minute at most on a busy machine).
  int ended() const {
    std::unique_lock<std::mutex> g(m_);
    const std::uint64_t after = looks_ + 1;
    looked_.wait_for(g, std::chrono::seconds(30), [&] { return looks_ >= after || ender_over_ || !watcher_; });
    return ended_;
  }
  // The tables those statements waited on, in the order they were ended.
  std::vector<std::string> waited() const {
    std::lock_guard guard(m_);
    return waited_;
  }

private:
  std::string dbname_;
  std::vector<std::string> waited_;
  std::unique_ptr<db::Connection> holder_, watcher_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable looked_;
  int ended_ = 0;
  std::uint64_t looks_ = 0;
  bool ender_over_ = false;
  std::thread ender_;
};

namespace detail {

// Runs `look` on a thread of its own every 20 ms until it returns true or
// throws, or the object ends (which waits for the thread).
class Looking {
public:
  explicit Looking(std::function<bool()> look)
      : thread_([this, look = std::move(look)] {
          try {
            while (!stop_.load() && !look()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          } catch (const std::exception&) {
          }
        }) {}
  ~Looking() {
    stop_.store(true);
    thread_.join();
  }
  Looking(const Looking&) = delete;
  Looking& operator=(const Looking&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace detail

// A deadlock of a statement of ours with a session of the PEC's own, made
// certain: the hold takes every table of the PEC but `first` (the table the
// statement locks first, as HeldPecTables::waited() names it), so the
// statement takes `first` and waits on the next one; then the hold asks for
// `first` itself, each waiting on the other. The hold waits for its deadlock
// check far longer than the PEC's 1 s default, so the PEC's detection ends
// the statement (40P01), never the hold. Its session ends with the object,
// and its locks with it.
class PecDeadlock {
public:
  PecDeadlock(const db::Keywords& keywords, const std::string& dbname, const std::string& first)
      : holder_(locking_all_but(keywords, first)), watcher_(db::Connection::open(keywords)) {
    watcher_->set_autocommit(true);
    // Bounded by the hold's life; the hold's own ask is granted once the PEC
    // has ended the statement that held `first`.
    taker_ = std::make_unique<detail::Looking>([this, dbname, first] {
      const auto r = watcher_->exec("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1"
                                    " AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'",
                                    {dbname});
      if (r.rows.at(0)["n"].get<int>() == 0) return false;
      holder_->exec("LOCK TABLE " + first + " IN ACCESS EXCLUSIVE MODE");
      taken_.store(true);
      return true;
    });
  }

  // Whether the hold took `first` after a statement waited on it (granted
  // once the statement's transaction ended, which may come after its
  // answer: waited for, within a minute).
  bool took_first() const {
    for (int i = 0; i < 3000 && !taken_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return taken_.load();
  }

private:
  static std::unique_ptr<db::Connection> locking_all_but(const db::Keywords& keywords, const std::string& first) {
    auto holder = db::Connection::open(keywords);
    holder->exec("SET deadlock_timeout = '10min'");
    const auto others = holder->exec(
        "SELECT string_agg(format('%I.%I', schemaname, tablename), ', ' ORDER BY tablename) AS t FROM pg_tables"
        " WHERE schemaname = 'public' AND format('%I.%I', schemaname, tablename)::regclass <> $1::regclass",
        {first});
    holder->exec("LOCK TABLE " + others.rows.at(0)["t"].get<std::string>() + " IN ACCESS EXCLUSIVE MODE");
    return holder;
  }

  std::unique_ptr<db::Connection> holder_, watcher_;
  std::atomic<bool> taken_{false};
  std::unique_ptr<detail::Looking> taker_;  // ends first: it uses both connections
};

// The table the statement made by `ask` waits on first when every table of
// the PEC is held (its statement then ended as a statement timeout ends it):
// the `first` of a PecDeadlock. Empty when it never waited.
inline std::string first_table_waited(const db::Keywords& keywords, const std::string& dbname,
                                      const std::function<void()>& ask) {
  const HeldPecTables held(keywords, dbname, HeldPecTables::Ending::cancel);
  ask();
  // The hold's look that ended the statement may still be on its way back.
  for (int i = 0; i < 3000 && held.waited().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto waited = held.waited();
  return waited.empty() ? std::string() : waited.front();
}

// Whether the statements the PEC ended while `logs` captured (their server
// message holding `ended`) are each told by a warning without a trace, and no
// line was written at error level.
inline ::testing::AssertionResult ended_statements_warned_without_trace(const EveryLogCapture& logs,
                                                                        const std::string& ended = "canceling statement") {
  for (const auto& line : logs.at_level("error")) return ::testing::AssertionFailure() << "an error line: " << line;
  bool warned = false;
  for (const auto& line : logs.entries()) {
    if (line.find(ended) == std::string::npos) continue;
    if (line.find("Traceback") != std::string::npos) return ::testing::AssertionFailure() << "with a trace: " << line;
    warned = warned || line.rfind("warning|", 0) == 0;
  }
  if (!warned) return ::testing::AssertionFailure() << "no warning names the statement the PEC ended";
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::testing
