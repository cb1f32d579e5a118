// Every report of the indicator panel loaded for a quadrimestre, as the load
// service's manual generation of all reports runs it: the engine application
// served on loopback for the length of the run, its scheduled-load route
// driven page by page.
#pragma once

#include <memory>
#include <string>

#include "indicators/manual/worker.hpp"
#include "platform/http_server.hpp"

namespace quorvel::testing {

inline bool load_every_report(std::shared_ptr<http::Application> app, const std::string& base,
                              const std::string& client_name, const std::string& quad, long long timeout) {
  http::ServeOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.access_log = false;
  http::Server server(std::move(app), so);
  server.start();
  indicators::ManualRun run;
  run.base = base;
  run.client_name = client_name;
  run.population = 20000;
  run.quad = quad;
  run.reports = indicators::MANUAL_ORVALIS_REPORTS();
  run.api_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
  run.sleep_seconds = 0;
  run.timeout = timeout;
  const bool ok = indicators::run_manual_indicator_generation(run);
  server.stop();
  return ok;
}

}  // namespace quorvel::testing
