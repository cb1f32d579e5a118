#include "loads/service/load_service.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "config/installation.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/service/status.hpp"
#include "loads/service/worker.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"
#include "platform/json.hpp"

namespace quorvel::loads {

namespace {

bool allow_remote() {
  const char* v = std::getenv("QUORVEL_V2_CARGA_ALLOW_REMOTE");
  if (!v) return false;
  const std::string s = ascii::lower(ascii::trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "on" || s == "sim";
}

http::Middleware access_guard(bool remote_host) {
  const bool remote_allowed = allow_remote();
  return [remote_host, remote_allowed](http::Request& request, const http::Next& next) {
    if (remote_host && !remote_allowed && !detail::is_loopback_address(request.peer_address))
      return http::Response::json({{"status", false}, {"message", CARGA_ACCESS_DENIED}}, 403);
    if (request.method == "POST") {
      auto presented = request.header(indicators::CARGA_TOKEN_HEADER);
      if (!presented || !indicators::carga_token_matches(*presented))
        return http::Response::json({{"status", false}, {"message", CARGA_ACCESS_DENIED}}, 401);
    }
    return next(request);
  };
}

// The runs a load service killed mid-load left open are closed when the
// next one starts, whether or not it starts the worker (whose own start
// closes them too): under the global load lock, taken without waiting and
// tried again while another load holds it. At this start the service has no
// run of its own yet; the pass spares only the runs of live processes (its
// own opened since, on a retry, and another installation's).
constexpr int kRetrySeconds = 30;

void close_runs_left_open() {
  if (recovery_pass(kRetrySeconds)) return;
  std::thread([] {
    do {
      std::this_thread::sleep_for(std::chrono::seconds(kRetrySeconds));
    } while (!recovery_pass(kRetrySeconds));
  }).detach();
}

}  // namespace

namespace detail {

bool is_loopback_address(const std::string& address) {
  std::string a = address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  return a == "::1" || a.rfind("127.", 0) == 0 || a == "localhost";
}

}  // namespace detail

std::shared_ptr<http::Application> build_carga_app(const std::string& bind_host, int port, bool supervise_worker) {
  indicators::EngineOptions options;
  try {
    options.db_vars = config::load_db_config();
  } catch (const std::exception& e) {
    // Outside the packaged layout the service starts before the setup has
    // written the configuration; each database call reports it meanwhile.
    spdlog::warn("Servico de carga sem configuracao de banco: {}", e.what());
    options.db_vars = nlohmann::ordered_json::object();
  }
  options.handler = indicators::orvalis360;
  options.cors = false;
  options.carga_scheduler_status = [] { return carga_scheduler_status(); };
  std::shared_ptr<http::Application> app(indicators::build_engine_app("scheduler", std::move(options)));
  add_manual_routes(*app);
  app->use_outermost(access_guard(!detail::is_loopback_address(bind_host)));
  if (supervise_worker) {
    const CargaEndpoint endpoint = carga_endpoint_for(bind_host, port);
    app->on_startup([endpoint] {
      close_runs_left_open();
      json record;
      try {
        record = start_carga_scheduler_services(endpoint);
        say("Agendador automatico de cargas: " + quorvel::json::dumps(record));
      } catch (const std::exception& e) {
        record = json{{"running", false}, {"owned", false}, {"pid", nullptr}, {"message", e.what()}};
        say(std::string("Falha ao iniciar agendador automatico de cargas: ") + e.what());
      }
    });
    app->on_shutdown([] {
      shutdown_manual_pools();
      stop_carga_scheduler_services();
    });
  } else {
    app->on_shutdown([] { shutdown_manual_pools(); });
  }
  return app;
}

int main_carga(const http::ServeOptions& options) {
  http::ServeOptions one = options;
  one.workers = 1;  // the load service always runs in a single process
  const std::string host = options.host;
  const int port = options.port;
  return http::serve(one, [host, port] { return build_carga_app(host, port, true); });
}

}  // namespace quorvel::loads
