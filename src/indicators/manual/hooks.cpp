/*
 * Passes the events of a manual load to a replaceable set of hooks kept in one process-wide slot.
 * Each call works on its own copy of the set, taken under the mutex, and does nothing when its
 * hook is absent. The run id from manual_start_execution ties the later calls together: with an
 * empty id they are skipped. Recording calls go through guarded, so a failing hook is logged and
 * does not interrupt the load.
 */
#include "indicators/manual/hooks.hpp"

#include <mutex>

#include "indicators/engine/app.hpp"
#include "indicators/engine/log_text.hpp"

namespace quorvel::indicators {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

ManualLoadHooks& hooks_slot() {
  static ManualLoadHooks h;
  return h;
}

// Runs the step at once and turns any exception into a log line. The second handler catches what
// does not derive from std::exception, for which there is no text to log.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger()->error("Falha ao registrar {} da geracao manual: {}", what, error_log_text(e));
  } catch (...) {
    logger()->error("Falha ao registrar {} da geracao manual.", what);
  }
}

}  // namespace

void install_manual_load_hooks(ManualLoadHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

// Returns a copy, so hooks run without the mutex held and may themselves call back into these
// functions without deadlock.
ManualLoadHooks manual_load_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  return hooks_slot();
}

RunId manual_start_execution(const std::string& task, bool clear_previous_log, const std::string& periodo,
                             const std::string& clear_previous_base) {
  const auto h = manual_load_hooks();
  if (!h.start_execution) return std::nullopt;
  // Stays as constructed if the hook throws, because the assignment inside guarded is then never
  // reached.
  RunId id;
  guarded("a execucao", [&] { id = h.start_execution(task, clear_previous_log, periodo, clear_previous_base); });
  return id;
}

void manual_finish_execution(const RunId& id, const std::string& status, const std::string& message) {
  const auto h = manual_load_hooks();
  // Without an id no start was recorded, so there is no execution to close.
  if (!id || !h.finish_execution) return;
  guarded("o fim da execucao", [&] { h.finish_execution(id, status, message); });
}

void manual_client_start(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                         const std::string& message) {
  const auto h = manual_load_hooks();
  if (!id || !h.client_start) return;
  guarded("o cliente", [&] { h.client_start(id, task, base, nome, message); });
}

void manual_client_report(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                          const std::string& report, const std::string& status, const std::string& message) {
  const auto h = manual_load_hooks();
  if (!id || !h.client_report) return;
  guarded("o indicador", [&] { h.client_report(id, task, base, nome, report, status, message); });
}

void manual_client_finish(const RunId& id, const std::string& task, const std::string& base, const std::string& nome,
                          const std::string& status, const std::string& message) {
  const auto h = manual_load_hooks();
  if (!id || !h.client_finish) return;
  guarded("o fim do cliente", [&] { h.client_finish(id, task, base, nome, status, message); });
}

void manual_settle_unrecorded_ends() {
  const auto h = manual_load_hooks();
  if (!h.settle_unrecorded_ends) return;
  guarded("os fins pendentes", [&] { h.settle_unrecorded_ends(); });
}

void manual_close_stale_runs() {
  const auto h = manual_load_hooks();
  if (!h.close_stale_runs) return;
  guarded("as execucoes sem atualizacao", [&] { h.close_stale_runs(); });
}

bool manual_load_stop_requested() {
  const auto h = manual_load_hooks();
  // The hook is tested before it is called, so without one the answer is false, meaning no stop
  // was requested.
  return h.stop_requested && h.stop_requested();
}

}  // namespace quorvel::indicators
