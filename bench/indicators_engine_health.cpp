// Engine /health latency while long engine requests are in flight.
//
// Serves the indicator engine's application on loopback, keeps 16 requests
// busy in a handler that waits on the database (pg_sleep), and measures the
// latency of GET /health meanwhile. The health answer must not queue behind
// the long requests. Needs a PostgreSQL server: QUORVEL_TEST_PG_URI (as
// scripts/test sets it, or any local server).
//   build/bench/bench_indicators_engine_health
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/app.hpp"
#include "platform/http_client.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "support/pg_test.hpp"

namespace {

using Clock = std::chrono::steady_clock;

quorvel::db::Keywords server_keywords() {
  quorvel::db::Keywords kw;
  for (const auto& [k, v] : quorvel::testing::pg_params()) kw[k] = v;
  return kw;
}

}  // namespace

int bench_main(int, char**) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_indicators_engine_health: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  const auto keywords = server_keywords();
  quorvel::indicators::EngineOptions options;
  options.db_vars = nlohmann::ordered_json::object();
  std::shared_ptr<quorvel::http::Application> app(quorvel::indicators::build_engine_app("scheduler", options));
  // A long request of the engine's own kind: it holds a worker while the
  // database works.
  app->router().post("/bench/lento", [keywords](quorvel::http::Request&) {
    auto conn = quorvel::db::Connection::open(keywords);
    conn->exec("SELECT pg_sleep(2)");
    return quorvel::http::Response::json({{"status", true}});
  });

  quorvel::http::ServeOptions serve;
  serve.host = "127.0.0.1";
  serve.port = 0;
  quorvel::http::Server server(app, serve);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::atomic<bool> stop{false};
  std::atomic<int> long_failed{0};
  std::vector<std::thread> long_requests;
  for (int i = 0; i < 16; ++i) {
    long_requests.emplace_back([&] {
      while (!stop) {
        quorvel::http_client::Request r;
        r.method = "POST";
        r.url = base + "/bench/lento";
        r.body = "{}";
        try {
          if (quorvel::http_client::send(r).status != 200) ++long_failed;
        } catch (const std::exception&) {
          ++long_failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all 16 in flight

  std::vector<double> ms;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    quorvel::http_client::get_json(base + "/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(ms.back());
  }
  stop = true;
  for (auto& t : long_requests) t.join();
  server.stop();

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("engine /health with 16 long requests in flight: %zu answers, median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              ms.size(), pct(0.5), pct(0.95), ms.back());
  std::printf("aim: median under 5 ms\n");
  if (long_failed.load()) bench_support::fail("%d of the long requests failed", long_failed.load());
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
