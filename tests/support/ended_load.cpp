/*
 * Stages a load run that seems to belong to another process. The constructor locks a random key in
 * a session of its own, then writes running rows that carry the key. The methods then change what
 * can be seen of that process: its lock goes, its last sign or its rows grow older, or more
 * sessions appear under its name. The free functions ask the database whether a run counts as
 * ended, and wait until the server has been up long enough.
 */
#include "support/ended_load.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "config/database_file.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/load_request.hpp"
#include "loads/tracking/schema.hpp"
#include "settings/run_recovery.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {

namespace {

// A session of the own database named `name`, opened as another process
// would open it: with none of the marks this test program's own sessions carry.
std::unique_ptr<db::Connection> session_named(const std::string& name) {
  db::Keywords kw = config::database_kwargs();
  kw["application_name"] = name;
  auto session = db::Connection::open(kw);
  session->exec("SELECT 1");
  session->commit();
  return session;
}

// The name of a session of the process of `key` (db::PROCESS_MARK).
std::string of_process(long long key) {
  return std::string("quorvel-aps:db:quorvel-carga") + db::PROCESS_MARK + std::to_string(key);
}

}  // namespace

// The key is locked before the run's row is written, so the run does not show as running while its
// key is free.
RunOfAProcess::RunOfAProcess(const std::string& task, const std::string& period, const std::string& base,
                             const std::string& report)
    : base(base) {
  {
    db::SchemaMigrationScope scope;
    loads::_ensure_quorvel_tables();
  }
  std::random_device rd;
  key = static_cast<long long>(std::uniform_int_distribution<std::int64_t>(1, INT64_MAX / 2)(rd));
  // the key's session names itself apart, as the process's own does (loads/tracking/instance.cpp)
  holder_ = session_named("quorvel-aps:teste-chave");
  holder_->exec("SELECT pg_advisory_lock($1::BIGINT)", {key});
  // pg_advisory_lock belongs to the session, not the transaction, so the lock outlives this
  // commit.
  holder_->commit();
  const auto run = db::fetch_one_alone(
      "INSERT INTO public.carga_quorvel_execucoes (tarefa, periodo, status, started_at, updated_at, pid, instancia) "
      "VALUES ($1, $2, 'running', now() - interval '1 minute', now() - interval '1 minute', 999999, $3) "
      "RETURNING id_execucao",
      {task, period, key});
  id = run->at("id_execucao").get<long long>();
  // `base` fills both the base and nome columns; detalhes gets a single entry, keyed by `report`,
  // in the running state.
  db::execute(
      "INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status, message, detalhes, "
      "started_at, updated_at) VALUES ($1, $2, $3, $3, 'running', 'Execucao iniciada', jsonb_build_object($4::text, "
      "jsonb_build_object('status', 'running', 'message', 'em execucao')), now() - interval '1 minute', "
      "now() - interval '1 minute')",
      {id, task, base, report});
}

RunOfAProcess::~RunOfAProcess() = default;

void RunOfAProcess::end_process() {
  // unlocked before the session goes, so that nothing waits for the backend's exit
  holder_->exec("SELECT pg_advisory_unlock($1::BIGINT)", {key});
  holder_->commit();
  // holder_ is null from here on, so key_session_ended(), which queries through it, cannot follow.
  holder_.reset();
}

// One row per key: a second call replaces the earlier sign, and may move it back in time.
void RunOfAProcess::signed_seconds_ago(int seconds_ago) {
  db::execute(std::string("INSERT INTO public.") + settings::PROCESS_SIGNS_TABLE +
                  " (instancia, visto_em) VALUES ($1, now() - make_interval(secs => $2::int)) "
                  "ON CONFLICT (instancia) DO UPDATE SET visto_em = EXCLUDED.visto_em",
              {key, seconds_ago});
}

// Shifts the times instead of setting them, so calls add up: 2 hours and then 3 leave the rows 5
// hours older. The process's sign is not touched.
void RunOfAProcess::silent_for_hours(int hours) {
  for (const char* table : {"carga_quorvel_execucoes", "carga_quorvel_clientes"})
    db::execute(std::string("UPDATE public.") + table + " SET started_at = started_at - make_interval(hours => $2), "
                "updated_at = updated_at - make_interval(hours => $2) WHERE id_execucao = $1",
                {id, hours});
}

// Ends the key's session from outside, as a lost connection would, without unlocking first. It
// needs holder_ open and leaves it null.
bool RunOfAProcess::key_session_ended() {
  const auto pid = holder_->exec("SELECT pg_backend_pid() AS pid").rows.at(0)["pid"];
  holder_->commit();
  db::fetch_one_alone("SELECT pg_terminate_backend($1::int)", {pid.get<int>()});
  holder_.reset();
  // pg_terminate_backend only signals the backend, and the lock stays until that backend exits,
  // hence the wait. pg_locks splits a BIGINT key into two halves with objsubid 1: key 4294967298
  // shows as classid 1, objid 2.
  return comes_true(
      [&] {
        // the key in this database: a run of the same number elsewhere on the server is another test's
        return !db::fetch_one_alone("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
                                    "AND ((classid::BIGINT << 32) | objid::BIGINT) = $1"
                                    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
                                    {key})
                    .has_value();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
}

// The locks last as long as the returned session, so the caller keeps it for as long as the page
// should seem to be working.
std::unique_ptr<db::Connection> RunOfAProcess::page_session(const std::string& painel, const std::string& report) const {
  auto page = session_named(of_process(key));
  settings::hold_run_page_lock(*page, id);
  // The two-integer form has a key space apart from the BIGINT one, so this lock cannot collide
  // with the run's key.
  page->exec("SELECT pg_advisory_lock($1::INTEGER, $2::INTEGER)",
             {indicators::REPORT_PAGE_LOCK_NAMESPACE,
              indicators::load_lock_key(indicators::bare_base(base) + "|" + painel + "|" + report)});
  page->commit();
  return page;
}

// Bears the same process name as a page's session but takes no lock.
std::unique_ptr<db::Connection> RunOfAProcess::resting_session() const { return session_named(of_process(key)); }

// `id` must name an existing run, since the row is read without a check.
bool run_judged_ended(long long id) {
  return db::fetch_one("SELECT " + settings::ended_run_sql("e") +
                           " AS ended FROM public.carga_quorvel_execucoes e WHERE id_execucao = $1",
                       {id})
             ->at("ended") == true;
}

bool own_database_up_past_the_grace() { return own_database_up_past(settings::ENDED_PROCESS_GRACE_SECONDS); }

bool own_database_up_past(int seconds) {
  // A server started just now needs `seconds` to qualify; 30 more are allowed on top, so 60 gives
  // up after about 90.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30 + seconds);
  for (;;) {
    const auto row = db::fetch_one("SELECT pg_postmaster_start_time() < now() - make_interval(secs => $1::int) AS up",
                                   {seconds});
    // Tested before the deadline, so at least one query is made however short the wait.
    if (row && row->at("up") == true) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorvel::testing
