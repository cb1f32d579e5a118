#include "loads/service/load_service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "db/db.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/service/manual_queue.hpp"
#include "platform/digest.hpp"
#include "platform/http_router.hpp"
#include "settings/run_recovery.hpp"
#include "support/child_process.hpp"
#include "support/load_clients.hpp"
#include "support/load_side.hpp"
#include "support/own_db.hpp"

namespace l = quorvel::loads;
namespace o = quorvel::indicators;
namespace http = quorvel::http;
namespace t = quorvel::testing;
using quorvel::testing::ScopedEnv;

namespace {

http::Response call(const http::Application& app, const std::string& method, const std::string& path,
                    const std::string& peer, const std::optional<std::string>& token) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.body = "{}";
  r.peer_address = peer;
  r.headers.add("content-type", "application/json");
  if (token) r.headers.add(std::string(o::CARGA_TOKEN_HEADER), *token);
  r.parse_target_and_cookies();
  return app.handle(r);
}

}  // namespace

TEST(LoadService, CallersAuthenticateAndPeersAreChecked) {
  quorvel::testing::OwnDatabase own("qcarga");
  ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-de-teste");
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  const std::string token = quorvel::digest::hmac_sha256_hex("segredo-de-teste", "quorvel-carga-service-v1");
  EXPECT_EQ(o::carga_token_for("segredo-de-teste"), token);
  EXPECT_EQ(o::carga_service_token(), token);

  auto local = l::build_carga_app("127.0.0.1");
  struct Case {
    const char* name;
    std::string method, path, peer;
    std::optional<std::string> token;
    int status;
  } cases[] = {
      {"health is open", "GET", "/health", "127.0.0.1", std::nullopt, 200},
      {"load route without token", "POST", "/orvalis360/carga-agendada", "127.0.0.1", std::nullopt, 401},
      {"load route with a wrong token", "POST", "/orvalis360/carga-agendada", "127.0.0.1", token.substr(1) + "0", 401},
      {"load route with an upper-case token", "POST", "/orvalis360/carga-agendada", "127.0.0.1",
       [&] { std::string t = token; for (auto& c : t) c = static_cast<char>(std::toupper(c)); return t; }(), 401},
      {"load route with the token reaches the engine", "POST", "/orvalis360/carga-agendada", "127.0.0.1", token, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(*local, c.method, c.path, c.peer, c.token);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(nlohmann::ordered_json::parse(res.body)["message"], l::CARGA_ACCESS_DENIED);
    }
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
  }
  // Bound to every address, only loopback peers are served unless remote callers are allowed.
  auto open_bind = l::build_carga_app("0.0.0.0");
  EXPECT_EQ(call(*open_bind, "GET", "/health", "10.1.2.3", std::nullopt).status, 403);
  EXPECT_EQ(call(*open_bind, "GET", "/health", "127.0.0.1", std::nullopt).status, 200);
  {
    ScopedEnv allow("QUORVEL_V2_CARGA_ALLOW_REMOTE", "1");
    auto allowed = l::build_carga_app("0.0.0.0");
    EXPECT_EQ(call(*allowed, "GET", "/health", "10.1.2.3", std::nullopt).status, 200);
    EXPECT_EQ(call(*allowed, "POST", "/orvalis360/carga-agendada", "10.1.2.3", std::nullopt).status, 401);
  }
  EXPECT_TRUE(l::detail::is_loopback_address("::ffff:127.0.0.1"));
  EXPECT_FALSE(l::detail::is_loopback_address("128.0.0.1"));
}

// The service's start closes what a killed service left running, even when
// the new service got the killed one's pid back (pid 1 in a container, a
// reboot's fixed start order): at its start it has opened no run yet, so a
// run with its pid is no run of its own. The runs of a live process (its key's
// lock held, here by a session standing for it) stay.
TEST(LoadService, ItsStartClosesTheRunsAKilledServiceWithTheSamePidLeftRunning) {
  t::LoadClients db;
  t::TempFolder tmp;
  t::BaseDirAt base(tmp.path());
  ScopedEnv lock("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE", tmp.file("carga_execution.lock").c_str());
  // the name the process reads (the programs' start copies the QUORVEL_V2_ form to it)
  ScopedEnv autostart("QUORVEL_BUILD_AUTOSTART_CARGA_SCHEDULERS", "0");
  // a free key is looked at again after a short grace here
  quorvel::settings::detail::set_free_key_grace(std::chrono::milliseconds(200));
  auto live = quorvel::db::connect();
  live->exec("SELECT pg_advisory_lock(4242424242)");
  live->commit();
  const std::string pid = std::to_string(::getpid());
  // 1: left by a service that recorded no key; 2: by one whose key nobody holds; 3: a live process's
  db.own.exec("INSERT INTO public.carga_quorvel_execucoes (id_execucao, tarefa, periodo, status, pid, instancia) VALUES "
              "(1, 'orvalis360', 'Q2.2025', 'running', " + pid + ", NULL), "
              "(2, 'pbf_saude', '202601', 'running', " + pid + ", 4242424243), "
              "(3, 'producao', '2026', 'running', 77, 4242424242)");
  db.own.exec("INSERT INTO public.carga_quorvel_clientes (id_execucao, tarefa, base, nome, status) VALUES "
              "(1, 'orvalis360', '_alfa', 'Alfa', 'running'), (2, 'pbf_saude', '_alfa', 'Alfa', 'running'), "
              "(3, 'producao', '_alfa', 'Alfa', 'running')");

  auto service = l::build_carga_app("127.0.0.1", t::free_port(), true);
  ::testing::internal::CaptureStdout();
  service->startup();
  ::testing::internal::GetCapturedStdout();
  const std::string closed = std::string("error ") + quorvel::settings::INTERRUPTED_ERROR_MESSAGE;
  for (const char* table : {"carga_quorvel_execucoes", "carga_quorvel_clientes"}) {
    std::vector<std::string> seen;
    for (const auto& row : quorvel::db::fetch_all(std::string("SELECT status || ' ' || COALESCE(message, '') AS s FROM "
                                                              "public.") + table + " ORDER BY id_execucao"))
      seen.push_back(row["s"]);
    EXPECT_EQ(seen, (std::vector<std::string>{closed, closed, "running "})) << table;
  }
  service->shutdown();
  l::take_manual_loads_again();  // the process's loads free to run again after the service's stop
  quorvel::settings::detail::set_free_key_grace(std::chrono::seconds(5));
}
