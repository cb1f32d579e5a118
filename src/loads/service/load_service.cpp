#include "loads/service/load_service.hpp"

#include <memory>

#include <spdlog/spdlog.h>

#include "config/installation.hpp"
#include "indicators/engine/app.hpp"
#include "platform/http_router.hpp"

namespace quorvel::loads {

std::shared_ptr<http::Application> build_carga_app() {
  // The manual PBF, production and active-allocation load routes and the
  // load worker join this application as their modules land; until then
  // the engine's health reports that the worker status is unknown.
  indicators::EngineOptions options;
  try {
    options.db_vars = config::load_db_config();
  } catch (const std::exception& e) {
    // Outside the packaged layout the service starts before the setup has
    // written the configuration; each database call reports it meanwhile.
    spdlog::warn("Servico de carga sem configuracao de banco: {}", e.what());
    options.db_vars = nlohmann::ordered_json::object();
  }
  return std::shared_ptr<http::Application>(indicators::build_engine_app("scheduler", std::move(options)));
}

int main_carga(const http::ServeOptions& options) {
  http::ServeOptions one = options;
  one.workers = 1;  // the load service always runs in a single process
  return http::serve(one, [] { return build_carga_app(); });
}

}  // namespace quorvel::loads
