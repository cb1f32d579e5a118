// Reports of the indicator panel loaded for a quadrimestre, as the load
// service's manual generation runs them: the engine application served on
// loopback for the length of the run, its scheduled-load route driven page by
// page. All of them, or a few (a generation of one report leaves the overall
// dashboard as it was); `whole_quad` reloads the closed months too.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "indicators/engine/catalogue.hpp"
#include "indicators/manual/worker.hpp"
#include "platform/http_server.hpp"

namespace quorvel::testing {

inline bool load_reports(std::shared_ptr<http::Application> app, const std::string& base,
                         const std::string& client_name, const std::string& quad,
                         const std::vector<std::string>& reports, long long timeout, bool whole_quad = false) {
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
  run.reports = reports;
  run.force_full_quad = whole_quad;
  run.api_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/orvalis360/carga-agendada";
  run.sleep_seconds = 0;
  run.timeout = timeout;
  const bool ok = indicators::run_manual_indicator_generation(run);
  server.stop();
  return ok;
}

inline bool load_every_report(std::shared_ptr<http::Application> app, const std::string& base,
                              const std::string& client_name, const std::string& quad, long long timeout) {
  return load_reports(std::move(app), base, client_name, quad, indicators::MANUAL_ORVALIS_REPORTS(), timeout);
}

}  // namespace quorvel::testing
