// How a test starts the load service as installed (bin/quorvel-carga) on a
// loopback port: the own database of the test's OwnDatabase, a base folder
// of its own, no worker, its output appended to `log`; and such a service
// running for the length of a test.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "indicators/engine/carga_token.hpp"
#include "loads/service/process.hpp"
#include "platform/http_client.hpp"
#include "support/child_process.hpp"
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

// The load service of installed_load_service started on a port of its own
// with the installation's secret `secret` and `env` on top of its
// environment (its own URL set), its output in its folder's service.log; it
// is stopped when the test ends, frozen or not (SIGCONT, SIGTERM, a SIGKILL
// after 40 s).
struct RunningLoadService {
  TempFolder tmp;
  int port = free_port();
  pid_t pid = 0;

  explicit RunningLoadService(const std::string& secret, const std::map<std::string, std::string>& env = {}) {
    loads::SpawnOptions o = installed_load_service(tmp, port, secret, tmp.file("service.log"));
    o.env["QUORVEL_V2_CARGA_API_URL"] = url();
    for (const auto& [k, v] : env) o.env[k] = v;
    pid = loads::spawn_process(o);
    ::close(o.output_fd);
  }
  ~RunningLoadService() {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    if (loads::wait_for(pid, std::chrono::seconds(40)).timed_out) {
      ::kill(pid, SIGKILL);
      loads::wait_for(pid, std::chrono::seconds(10));
    }
  }
  RunningLoadService(const RunningLoadService&) = delete;
  RunningLoadService& operator=(const RunningLoadService&) = delete;

  // Its scheduled-load route, where a manual indicator load is sent too.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada"; }
  std::string log() const { return read_text(tmp.file("service.log")); }
};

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
