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
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {


ordered_json read_body(const std::string& report, ordered_json extra = ordered_json::object()) {
  ordered_json body = {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", 5000}, {"last_id", 0},
                       {"origem", "dashboard"}, {"populacaoIBGE", nullptr}, {"page_cache", true}, {"report", report}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

ordered_json list_body(const std::string& report, long start, ordered_json extra = ordered_json::object()) {
  ordered_json body = read_body(report, {{"origem", "nominal"}, {"limit", 25}, {"draw", 1}, {"start", start},
                                         {"length", 25}, {"search_value", ""}, {"formData", ordered_json::object()},
                                         {"order", ordered_json::array()}});
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// The tables a registered client holds, as the installation prepares them.
void client_tables(EngineWorld& world) {
  db::SchemaMigrationScope scope;
  auto c = db::connect();
  db::Cursor cur(*c);
  const std::string sfx = db::safe_base_suffix(world.base);
  o::ensure_cad_acomp_cache_table(cur, sfx);
  o::ensure_cad_acomp_main_table(cur, sfx);
  o::ensure_orvalis_c1_table(cur, sfx);
  o::ensure_orvalis_c2_table(cur, sfx);
  o::ensure_orvalis_c3_table(cur, sfx);
  o::ensure_orvalis_linha_cuidado_table(cur, sfx);
  o::ensure_integral_tables(cur, sfx);
  c->commit();
  world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                 "ADD COLUMN IF NOT EXISTS equipes_perfil JSONB");
}

bool load_everything(const EngineWorld& world) {
  std::shared_ptr<http::Application> app = world.app("scheduler");
  return quorvel::testing::load_every_report(std::move(app), world.base, "Municipio de teste",
                                             bench_support::quad().name, 3600);
}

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
  if (a.status != 200) std::fprintf(stderr, "%s: HTTP %d %s\n", body.value("report", "").c_str(), a.status,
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
  if (res.stream) res.stream(counter);
  std::printf("CSV %s: %.1f MB, %lld linhas em %.1f s; memoria residente +%ld KB durante o envio (meta: plana)\n",
              report.c_str(), static_cast<double>(counter.bytes) / 1e6, counter.lines, seconds_since(t0),
              std::max(0L, counter.rss_max - before));
}

}  // namespace

int main(int argc, char** argv) {
  EngineWorld world;
  client_tables(world);
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  const auto t0 = Clock::now();
  if (!load_everything(world)) {
    std::fprintf(stderr, "a carga completa nao terminou com sucesso\n");
    return 1;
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
  return 0;
}
