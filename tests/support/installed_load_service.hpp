// How a test starts the load service as installed (bin/quorvel-carga) on a
// loopback port: the own database of the test's OwnDatabase, a base folder
// of its own, no worker, its output appended to `log`.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "indicators/engine/carga_token.hpp"
#include "loads/service/process.hpp"
#include "platform/http_client.hpp"
#include "support/load_side.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {

inline loads::SpawnOptions installed_load_service(const TempFolder& base, int port, const std::string& secret,
                                                  const std::string& log) {
  loads::SpawnOptions o;
  o.argv = {std::string(QUORVEL_BIN_DIR) + "/quorvel-carga", "--port", std::to_string(port)};
  o.env = loads::current_environment();
  o.env["QUORVEL_V2_APP_BASE_DIR"] = base.path().string();
  o.env["QUORVEL_V2_DB_CONFIG"] = OwnDatabase::config_path().string();
  o.env["QUORVEL_V2_SECRET_KEY"] = secret;
  o.env["QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS"] = "0";
  o.env["QUORVEL_V2_CARGA_PORT"] = std::to_string(port);
  o.env.erase("ORVALIS_APP_MODE");
  o.env.erase("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE");
  o.output_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  o.parent_death_signal = SIGKILL;
  return o;
}

// A POST of the JSON `body` to the service on `port` at `path`, with the
// token the installation's secret `secret` gives.
inline http_client::Request load_service_post(int port, const std::string& path, const std::string& body,
                                              const std::string& secret) {
  http_client::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(indicators::CARGA_TOKEN_HEADER), indicators::carga_token_for(secret)}};
  return req;
}

// Whether the service on `port` answers its health page within a minute.
inline bool load_service_answers(int port) {
  return eventually([&] {
    try {
      return http_client::get_json("http://127.0.0.1:" + std::to_string(port) + "/health").is_object();
    } catch (const std::exception&) {
      return false;
    }
  }, std::chrono::seconds(60));
}

}  // namespace quorvel::testing
