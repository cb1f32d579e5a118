/*
 * Refreshes one client after another under two locks, the pass's own and then the shared load
 * lock. run_lotacoes_pass fills in the missing hooks and paths, takes the locks and calls
 * pass_body, which checks the window and the daily start, opens the run, loads the clients and
 * closes the run. Both work on one PassState, from which the clean-up learns what is still open
 * after a throw. The state file holds the clients attempted in the current window occurrence, and
 * a pass leaves those out.
 */
#include "loads/runners/lotacoes_pass.hpp"

#include <cstdio>

#include "config/paths.hpp"
#include "db/query.hpp"
#include "loads/runners/bookkeeping.hpp"
#include "loads/runners/task_runner.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/scheduler/locks.hpp"
#include "loads/scheduler/state_file.hpp"
#include "loads/scheduler/windows.hpp"
#include "loads/service/stop.hpp"
#include "loads/tracking/runs.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

namespace {

// Kept outside pass_body so that it outlives a throw. A run_id of 0 means that no run was opened;
// finished is set only after manual_finish_execution has returned, so a close that throws is tried
// again by the clean-up as an error.
struct PassState {
  long long run_id = 0;
  bool finished = false;
  bool scheduler_started = false;
  std::string run_status = "success";
  std::string run_message;
  long long success = 0, ignored = 0;
  std::vector<std::string> errors;
};

std::string local_date(const Clock& clock) {
  const LocalTime t = to_local(clock.current(), clock.zone);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// A loader that returns false gives no reason, so the text is read from the client's row of this
// run. A missing row, a message that is not text and a failing query all give "", and the caller
// puts its general text there.
std::string stored_message(long long run_id, const std::string& base) {
  try {
    auto row = db::fetch_one("SELECT message FROM public.carga_quorvel_clientes WHERE id_execucao = $1 AND base = $2",
                             {run_id, base});
    if (row && (*row)["message"].is_string()) return (*row)["message"].get<std::string>();
  } catch (...) {
  }
  return "";
}

int pass_body(const LotacoesPass& pass, const LotacoesHooks& h, const std::string& state_file, PassState& st) {
  const Clock& clock = h.clock;
  if (!is_within_execution_window(pass.execution_window, clock)) return 0;
  if (!should_start_scheduler(state_file, 0, pass.force, pass.daily_start_time, clock).allowed) return 0;
  const auto rows = runner_client_rows(pass.bases);
  // Fixed once before the loop, so that the checks and marks of this pass all name the same window
  // occurrence, however long the loads take.
  const WindowOccurrence occurrence = fix_window_occurrence(pass.execution_window, clock);
  std::vector<json> pending;
  for (const auto& r : rows) {
    const std::string base = r["base"].is_string() ? r["base"].get<std::string>() : "";
    if (!was_client_attempted(state_file, base, occurrence)) pending.push_back(r);
  }
  // The cap counts only clients still to do: of 10 rows with 4 attempted, a cap of 5 keeps 5 of
  // the other 6. A cap of 0 or less is no cap.
  if (pass.max_clients > 0 && static_cast<long long>(pending.size()) > pass.max_clients)
    pending.resize(static_cast<size_t>(pass.max_clients));
  if (pending.empty()) return 0;

  // The run is opened before the start is written to the state file, so a run that cannot be
  // registered leaves no start recorded there.
  st.run_id = manual_start_execution(LOTACOES_TASK, local_date(clock), true, "");
  if (st.run_id == 0) throw std::runtime_error("Nao foi possivel registrar Lotações ativas no Quorvel de Cargas.");
  mark_scheduler_start(state_file, 0, pass.daily_start_time, clock);
  st.scheduler_started = true;

  for (size_t i = 0; i < pending.size(); ++i) {
    const json& row = pending[i];
    const std::string base = row["base"].is_string() ? row["base"].get<std::string>() : "";
    const std::string stored_name = row.value("nome", json(nullptr)).is_string() ? row["nome"].get<std::string>() : "";
    const std::string name = stored_name.empty() ? base : stored_name;
    auto mark = [&](const std::string& status, const std::string& message) {
      mark_client_attempted(state_file, base, occurrence, status, message, clock);
    };
    if (!is_within_execution_window(pass.execution_window, clock)) {
      st.run_status = "partial";
      break;
    }
    stop_point();
    mark("started", name);
    try {
      const ManualClient client = runner_client_from_row(row);
      // True is a success, no value an ignored client, false a failure.
      const std::optional<bool> outcome = h.load(st.run_id, client);
      if (outcome && *outcome) {
        ++st.success;
        mark("success", "Lotações ativas atualizadas.");
      } else if (!outcome) {
        ++st.ignored;
        mark("ignored", "Cliente ignorado.");
      } else {
        std::string message = stored_message(st.run_id, client.base.empty() ? base : client.base);
        if (message.empty()) message = "Falha na carga de lotações ativas.";
        st.errors.push_back(base + ": " + message);
        mark("error", message);
      }
    } catch (const LoadStopped&) {
      // A stop is not this client's failure: it goes up to run_lotacoes_pass and is not added to
      // the errors.
      throw;
    } catch (const std::exception& e) {
      const std::string message = e.what();
      st.errors.push_back(base + ": " + message);
      manual_client_report(st.run_id, LOTACOES_TASK, base, name, LOTACOES_TASK, "error", message);
      manual_client_finish(st.run_id, LOTACOES_TASK, base, name, "error", message);
      mark("error", message);
    }
    if (i + 1 < pending.size() && pass.client_sleep > 0) h.sleep(pass.client_sleep);
  }

  std::string quorvel_status;
  int result = 0;
  // run_status goes to the state file, quorvel_status to the run record. With 3 successes and 1
  // error they are "error" and "partial"; with 0 successes and 2 ignored, "partial" and "skipped".
  if (!st.errors.empty()) {
    st.run_status = "error";
    st.run_message = "Lotações ativas: " + std::to_string(st.success) + " sucesso(s), " +
                     std::to_string(st.errors.size()) + " erro(s).";
    quorvel_status = st.success > 0 ? "partial" : "error";
    result = 1;
  } else if (st.run_status == "partial" || st.ignored > 0) {
    st.run_status = "partial";
    st.run_message = "Lotações ativas: " + std::to_string(st.success) + " sucesso(s), " +
                     std::to_string(st.ignored) + " ignorado(s).";
    quorvel_status = st.success > 0 ? "partial" : "skipped";
  } else {
    st.run_status = "success";
    st.run_message = "Lotações ativas atualizadas.";
    quorvel_status = "success";
  }
  manual_finish_execution(st.run_id, quorvel_status, st.run_message);
  st.finished = true;
  return result;
}

}  // namespace

int run_lotacoes_pass(const LotacoesPass& pass, const LotacoesHooks& hooks_in) {
  LotacoesHooks h = hooks_in;
  // A clock that has either a time source or a zone counts as given and is kept.
  if (!h.clock.now && h.clock.zone.empty()) h.clock = system_clock();
  if (!h.sleep) h.sleep = [](double s) { pause_unless_stopped(s); };
  if (!h.load) {
    h.load = [](long long run_id, const ManualClient& c) -> std::optional<bool> {
      if (!manual_jobs().profissionais) throw std::runtime_error("Carga de lotações ativas indisponivel nesta versao.");
      return manual_jobs().profissionais(run_id, c);
    };
  }
  const std::string state_file =
      pass.state_file.empty() ? default_state_path("lotacoes_ativas_scheduler") : pass.state_file;
  const std::string lock_file = pass.lock_file.empty() ? default_lock_path("lotacoes_ativas_scheduler") : pass.lock_file;
  LockHandle own;
  try {
    own = acquire_single_instance_lock(lock_file, 0);
  } catch (const SchedulerAlreadyRunning&) {
    return CARGA_BUSY_EXIT_CODE;
  }
  PassState st;
  LockHandle global;
  auto clean_up = [&] {
    if (st.run_id != 0 && !st.finished) {
      try {
        close_open_client_rows(st.run_id, st.run_message);
        manual_finish_execution(st.run_id, "error", st.run_message);
      } catch (...) {
      }
    }
    // The destructor closes the locks after the state file is written, and also when
    // mark_scheduler_finish throws.
    struct Release {
      LockHandle& g;
      LockHandle& o;
      ~Release() {
        g.close();
        o.close();
      }
    } release{global, own};
    if (st.scheduler_started) mark_scheduler_finish(state_file, st.run_status, st.run_message, h.clock);
  };
  int result = 0;
  try {
    try {
      // Nothing is started yet here, so the clean-up for a busy global lock only releases the
      // locks.
      global = acquire_carga_execution_lock(config::paths().base_dir, h.execution_lock_wait);
    } catch (const SchedulerAlreadyRunning& e) {
      say(std::string(e.what()) + ". Outra carga automatica esta em andamento.");
      clean_up();
      return CARGA_BUSY_EXIT_CODE;
    }
    result = pass_body(pass, h, state_file, st);
  } catch (const LoadStopped&) {
    // its process stops: the pass ends at the client it was to begin, told as the stop
    st.run_status = "error";
    st.run_message = service_stopped_message();
    clean_up();
    return 1;
  } catch (const std::exception& e) {
    st.run_status = "error";
    st.run_message = e.what();
    clean_up();
    throw;
  }
  clean_up();
  return result;
}

}  // namespace quorvel::loads
