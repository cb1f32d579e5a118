// The manual load queue of the load service: POST /quorvel/pbf-manual,
// /quorvel/lotacoes-ativas-manual and /quorvel/producao-manual check the
// request, open the run record and queue the load on a single-worker pool of
// its kind (at most 32 waiting jobs each); the answer comes at once. Every
// job holds the global load lock while it runs, so one load runs at a time
// in the installation. At shutdown the pools stop taking jobs and drop the
// queued ones; a running job ends with the process and the next recovery
// closes its run.
#pragma once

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
// Stops taking jobs and drops the queued ones (shutdown).
void shutdown_manual_pools();
// Runs `job` holding the global load lock, waiting up to
// QUORVEL_BUILD_MANUAL_LOCK_WAIT_SECONDS (3600); on give-up closes the run
// "error" with MANUAL_LOCK_GAVE_UP. False when it gave up.
bool run_with_execution_lock(long long run_id, const std::function<void()>& job);

long long pbf_limit(const json& value);
long long producao_limit(const json& value);
long long producao_year(const json& value);

}  // namespace quorvel::loads
