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
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
              "SELECT count(*)::int AS n FROM (SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = $1"
              " AND pid <> pg_backend_pid() AND wait_event_type = 'Lock') c",
              {dbname_});
          n = r.rows.at(0)["n"].get<int>();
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

private:
  std::string dbname_;
  std::unique_ptr<db::Connection> holder_, watcher_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable looked_;
  int ended_ = 0;
  std::uint64_t looks_ = 0;
  bool ender_over_ = false;
  std::thread ender_;
};

// Whether the statements the PEC ended while `logs` captured are each told
// by a warning without a trace, and no line was written at error level.
inline ::testing::AssertionResult ended_statements_warned_without_trace(const EveryLogCapture& logs) {
  for (const auto& line : logs.at_level("error")) return ::testing::AssertionFailure() << "an error line: " << line;
  bool warned = false;
  for (const auto& line : logs.entries()) {
    if (line.find("canceling statement") == std::string::npos) continue;
    if (line.find("Traceback") != std::string::npos) return ::testing::AssertionFailure() << "with a trace: " << line;
    warned = warned || line.rfind("warning|", 0) == 0;
  }
  if (!warned) return ::testing::AssertionFailure() << "no warning names the statement the PEC ended";
  return ::testing::AssertionSuccess();
}

}  // namespace quorvel::testing
