// The Orvalis 360 page on a loaded synthetic municipality: every report
// loaded by a manual generation of all reports (the load service's path, page
// by page through the scheduled-load route of an engine on a loopback port),
// then what the page waits for on the public route:
//   - a navigation: the update-control status and the cached overall
//     dashboard, then choosing C1 (its cached dashboard and its first list
//     page); aim p95 < 1 s each;
//   - a list page: C1 and registration pages, ordered, searched and deep in
//     the list; aim p95 < 1 s;
//   - the CSV of the largest list, streamed: bytes, lines and the growth of
//     the resident memory while it is written (aim: flat, a few MB).
// The browser's own drawing of the answers is not in these times.
//
//   build/bench/bench_web_orvalis_dashboard [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "loaded_municipality.hpp"
#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "indicators/manual/worker.hpp"
#include "platform/http_server.hpp"
#include "support/engine_world.hpp"
#include "support/manual_load.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace http = quorvel::http;
using bench_support::Clock;
using bench_support::client_tables;
using bench_support::list_body;
using bench_support::load_everything;
using bench_support::read_body;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {


// p95 in milliseconds of `rounds` runs of `step`, which posts one or more requests.
template <typename Step>
double timed(int rounds, Step step) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    step();
    ms.push_back(seconds_since(t0) * 1000);
  }
  return p95(ms);
}

void post_ok(const http::Application& app, const ordered_json& body) {
  auto a = EngineWorld::post(app, "/orvalis360", body);
  if (a.status != 200) bench_support::fail("%s: HTTP %d %s", body.value("report", "").c_str(), a.status,
                                    a.text.substr(0, 300).c_str());
}

void csv_of(const http::Application& app, const std::string& report) {
  http::Request r;
  r.method = "POST";
  r.target = "/orvalis360";
  r.body = list_body(report, 0, {{"export_csv", true}}).dump();
  r.headers.add("content-type", "application/json");
  r.peer_address = "127.0.0.1";
  r.parse_target_and_cookies();
  const long before = bench_support::current_rss_kb();
  const auto t0 = Clock::now();
  http::Response res = app.handle(r);
  bench_support::Counter counter;
  bench_support::send_csv(res, counter);
  std::printf("CSV %s: %.1f MB, %lld linhas em %.1f s; memoria residente +%ld KB durante o envio (meta: plana)\n",
              report.c_str(), static_cast<double>(counter.bytes) / 1e6, counter.lines, seconds_since(t0),
              std::max(0L, counter.rss_max - before));
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  client_tables(world);
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  const auto t0 = Clock::now();
  if (!load_everything(world)) {
    bench_support::fail("a carga completa nao terminou com sucesso");
    return bench_support::finish();
  }
  std::printf("carga completa (38 relatorios): %.1f s\n", seconds_since(t0));

  auto pub = world.app("public");
  const double nav = timed(20, [&] {
    post_ok(*pub, read_body("geral", {{"action", "controle_atualizacao"}, {"painel", "orvalis_360"}}));
    post_ok(*pub, read_body("geral"));
  });
  const double c1 = timed(20, [&] {
    post_ok(*pub, read_body("c1_mais_acesso"));
    post_ok(*pub, list_body("c1_mais_acesso", 0));
  });
  std::printf("navegacao (controle + dashboard geral em cache) p95 %.1f ms; escolher C1 (dashboard + 1a pagina) p95 "
              "%.1f ms (meta < 1000)\n",
              nav, c1);

  const long rows = db::fetch_one("SELECT COUNT(*)::BIGINT AS n FROM public.orvalis_360_c1_mun WHERE quadrimestre = $1",
                                  {bench_support::quad().name})
                        ->value("n", 0L);
  struct Case {
    const char* name;
    ordered_json body;
  };
  const std::vector<Case> cases = {
      {"C1 primeira pagina", list_body("c1_mais_acesso", 0)},
      {"C1 por nome", list_body("c1_mais_acesso", 0, {{"order", {{{"column", 2}, {"dir", "asc"}}}}})},
      {"C1 busca", list_body("c1_mais_acesso", 0, {{"search_value", "maria"}})},
      {"C1 ultima pagina", list_body("c1_mais_acesso", std::max(0L, rows - 25))},
      {"cad_acomp primeira pagina", list_body("cad_acomp", 0)},
      {"cad_acomp busca", list_body("cad_acomp", 0, {{"search_value", "silva"}})},
  };
  for (const auto& c : cases) {
    std::printf("pagina da lista, %s: p95 %.1f ms (meta < 1000)\n", c.name, timed(20, [&] { post_ok(*pub, c.body); }));
  }
  csv_of(*pub, "c1_mais_acesso");
  csv_of(*pub, "cad_acomp");
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
