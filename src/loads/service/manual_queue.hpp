// The manual load queue of the load service: POST /quorvel/pbf-manual,
// /quorvel/lotacoes-ativas-manual and /quorvel/producao-manual check the
// request, open the run record and queue the load on a single-worker pool of
// its kind (at most 32 waiting jobs each); the answer comes at once. Every
// job holds the global load lock while it runs, so one load runs at a time
// in the installation. At the service's stop the routes refuse new loads in
// the stop's words, the queued jobs are dropped, the running ones stop at
// their next batch or client, and once they have ended their runs close in
// the stop's words.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr size_t MANUAL_QUEUE_LIMIT = 32;
inline constexpr const char* MANUAL_QUEUE_FULL = "Fila de cargas manuais cheia.";
inline constexpr const char* MANUAL_LOCK_GAVE_UP = "Carga manual nao iniciada: outra carga esta em execucao.";

// The client record of a manual load.
struct ManualClient {
  long long id_cliente = 0;
  std::string base;  // table-suffix form, leading underscore
  std::string nome;
  long long populacao = 0;
  std::string co_ibge;
  bool ativo = false;
};

// The per-client loads of the other subsystems; each returns true, false, or
// none (client not eligible any more) and writes its own client rows.
struct ManualJobs {
  std::function<std::optional<bool>(long long run_id, const ManualClient&, const std::string& vigencia, long long limit)>
      pbf;
  std::function<std::optional<bool>(long long run_id, const ManualClient&, long long year, long long limit)> producao;
  std::function<std::optional<bool>(long long run_id, const ManualClient&)> profissionais;
};
ManualJobs& manual_jobs();

ManualClient manual_client_info(const std::string& base);
std::optional<std::string> validate_manual_client(const ManualClient& client, bool require_pbf = false,
                                                  bool esus_prechecked = false);
// The clients a load for all clients runs for, in name order, and the
// "<name>: <reason>" of the eligible-looking ones left out.
std::pair<std::vector<ManualClient>, std::vector<std::string>> manual_clients_for_task(bool require_pbf);
long long manual_start_execution(const std::string& task, const std::string& periodo, bool clear_previous_log,
                                 const std::string& clear_previous_base);
void manual_finish_execution(long long run_id, const std::string& status, const std::string& message);

// The three routes, on the load service's application.
void add_manual_routes(http::Application& app);
// Jobs waiting (not running) in the pool of a task ("pbf_saude", "producao", "lotacoes_ativas").
size_t manual_queue_size(const std::string& task);
// --- the clean stop, in its steps -----------------------------------------------
inline constexpr const char* MANUAL_SERVICE_STOPPING =
    "O serviço de cargas está parando: a carga não foi enfileirada. Dispare-a de novo quando ele voltar.";
// Takes no more loads (the routes answer 503 MANUAL_SERVICE_STOPPING), drops
// the queued jobs and asks every load of the process to stop (stop.hpp).
void stop_taking_manual_loads();
// Waits until every load of the process that passed run_with_execution_lock
// (the pools' jobs and a person's loads) has ended, or `deadline`; joins the
// pools' threads that ended. The runs of the loads still running.
std::vector<long long> wait_for_manual_loads(std::chrono::steady_clock::time_point deadline);
// The one close of what the stopped loads left: every run this process
// opened that is still open closes in the stop's words with all it held;
// while the own database is away, tried again until `deadline`. The runs of
// `running` close too when the process leaves right after (`process_leaves`:
// their threads end with it, before they write again), else they are left
// to the next start's recovery.
void close_stopped_manual_loads(const std::vector<long long>& running, std::chrono::steady_clock::time_point deadline,
                                bool process_leaves);
// The three, waiting 5 s for the loads and 5 s for the own database (the
// service's application stopped in this process).
void shutdown_manual_pools();
// After a stop, loads run and are queued again (a new load service in the
// same process: add_manual_routes calls it).
void take_manual_loads_again();
// Runs `job` holding the global load lock, waiting up to
// QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS (3600); on give-up closes the run
// "error" with MANUAL_LOCK_GAVE_UP, at a stop with the stop's words. False
// when it gave up. The load counts as under way for the stop meanwhile.
bool run_with_execution_lock(long long run_id, const std::function<void()>& job);

long long pbf_limit(const json& value);
long long producao_limit(const json& value);
long long producao_year(const json& value);

}  // namespace quorvel::loads
