// The state of the load service and of the load worker, and the start and
// stop of the worker by the load service. The web program only observes: it
// probes the service's /health and tests the worker's lock file. "Running"
// means the worker's lock is held (an OFD lock test), never only that a pid
// written in the file exists.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::loads {

using json = nlohmann::ordered_json;

inline constexpr long long WORKER_LOG_ROTATE_BYTES = 20LL * 1024 * 1024;

struct CargaEndpoint {
  std::string host;
  int port = 0;
  std::string health_url;
};
// QUORVEL_V2_CARGA_HOST / ORVALIS_CARGA_HOST and QUORVEL_V2_CARGA_PORT /
// ORVALIS_CARGA_PORT (8101 packaged, 8201 otherwise); a port that is not a
// number throws std::invalid_argument.
CargaEndpoint carga_endpoint_from_env();
// The endpoint of a bound address (0.0.0.0 -> 127.0.0.1, :: -> ::1).
CargaEndpoint carga_endpoint_for(const std::string& bind_host, int port);
const CargaEndpoint& carga_endpoint();  // computed once per process

std::string scheduler_worker_lock_path();
std::string scheduler_log_path();

// Probes the load service's /health (1.5 s); never throws.
json orvalis_carga_status();
json carga_scheduler_status();
// Starts the worker as this process's child (own process group, parent-death
// signal) unless the switch is off or a worker already runs; the child posts
// to `service` (the address this service is bound to). Throws when the start
// fails (the supervisor tries again all the same).
//
// From then on a supervisor thread watches the worker. When it ends without
// this process asking (killed, crashed, any exit), the supervisor closes
// what it and the runner it ran left open (close_runs_left_by on both pids,
// waiting for the own database while it is away) and starts it again: at
// once when it had run QUORVEL_BUILD_CARGA_WORKER_STEADY_SECONDS (300), else
// after QUORVEL_BUILD_CARGA_WORKER_RESTART_SECONDS (5) doubled for each
// quick end in a row, up to QUORVEL_BUILD_CARGA_WORKER_RESTART_MAX_SECONDS
// (300). A worker that leaves because another process holds the worker's
// lock (exit 0) is tried again on the same waits. Each step is a line of the
// service's log; the status says "running", "restarting" or "failed" with
// the last cause ("last_error").
json start_carga_scheduler_services(const CargaEndpoint& service);
// Stops the supervisor, then ends the worker's whole group when this process
// started it (terminate, up to `grace` for the worker to end its runner and
// leave, kill, 1 s). The worker and the runner it ran, once ended: the
// processes whose open runs are to be closed (close_runs_left_by).
std::vector<long> stop_carga_scheduler_services(std::chrono::milliseconds grace = std::chrono::milliseconds(8000));

// The log is renamed to "<log>.1" when it passed `limit` bytes.
void rotate_log(const std::string& path, long long limit = WORKER_LOG_ROTATE_BYTES);

}  // namespace quorvel::loads
