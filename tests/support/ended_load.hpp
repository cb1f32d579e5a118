// A load of the load service as the own database keeps it, for the pages
// that judge a load control left "running" by the process that ran it: the
// run tables, and one run of a client whose client row loads a report, begun
// and last written a minute ago (past the grace a live process has to take
// its key again), recorded with a process key whose session lock one
// connection of the test holds while that process "lives".
#pragma once

#include <memory>
#include <string>

#include "db/db.hpp"

namespace quorvel::testing {

class RunOfAProcess {
public:
  // A "running" run of `task` and `period` for `base`, its client row and
  // the detail `report` of it "running".
  RunOfAProcess(const std::string& task, const std::string& period, const std::string& base,
                const std::string& report);
  ~RunOfAProcess();
  RunOfAProcess(const RunOfAProcess&) = delete;
  RunOfAProcess& operator=(const RunOfAProcess&) = delete;

  // The process ends without writing its close: nobody holds its key now.
  void end_process();
  // The process's last sign of life was `seconds_ago` seconds ago by the
  // server's clock (a process of old records none).
  void signed_seconds_ago(int seconds_ago);

  // Its run's and client row's times moved back `hours` (a load silent that
  // long on a big PEC, its process untouched).
  void silent_for_hours(int hours);
  // The server ends the session that holds its key (pg_terminate_backend),
  // the process itself frozen meanwhile: the key is free once this returns
  // (false when it never came free).
  bool key_session_ended();
  // A session of its process working for a page of the run's load, holding
  // the run's page lock as a page's own connection does
  // (settings::run_page_lock_key) and the page lock of `report` (of
  // `painel`) for its base: open while the result lives.
  std::unique_ptr<db::Connection> page_session(const std::string& painel, const std::string& report) const;

  // A session of its process that neither holds its key nor works for a
  // page (a pooled connection resting between two pages): it carries the
  // process's key at the end of its application name, as every session of a
  // process does (db::PROCESS_MARK). Open while the result lives.
  std::unique_ptr<db::Connection> resting_session() const;

  long long id = 0;
  long long key = 0;
  std::string base;

private:
  std::unique_ptr<db::Connection> holder_;
};

// Whether the one judgement (settings::ended_run_sql) tells run `id` ended now.
bool run_judged_ended(long long id);

// Waits (up to 30 s) until the own database has been up past the grace a
// live process has to take its key again after a restart, since a run is
// told ended only then; false when it never is.
bool own_database_up_past_the_grace();
// The same for `seconds` (the bound of a silent process's sign of life).
bool own_database_up_past(int seconds);

}  // namespace quorvel::testing
