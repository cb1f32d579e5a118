// M1 and M2 end to end on a synthetic municipality: the load through the
// scheduled-load route against the bare cost of the same page statements in
// a plain libpq loop plus COPY of the produced rows; then the cached
// dashboard, an M1 list page and the CSV of the largest list.
//
//   build/bench/bench_indicators_emulti_load [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
// Prints pages, rows, wall time, PEC time, own-database time and peak RSS per
// report, the ratio load/bare, the p95 of the dashboard and list reads and
// the memory of the CSV export.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/periods.hpp"
#include "indicators/emulti/queries.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "platform/http_router.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace http = quorvel::http;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::Counter;
using bench_support::current_rss_kb;
using bench_support::p95;
using bench_support::peak_rss_kb;
using bench_support::seconds_since;

namespace {

ordered_json body(const std::string& report, long long last_id, bool first, long limit) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", limit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

// The same page statements in a plain libpq loop, the rows decoded into
// records as the load reads them and their tuples written into a twin of the
// nominal table as the load writes them (COPYed when new, upserted on the
// load's key otherwise).
bench_support::BareFigures bare(const EngineWorld& world, const std::string& report, long limit) {
  bench_support::Bare b(world, {"orvalis_360_emulti_nominal_mun", o::saude_bucal_nominal_insert_cols(),
                                bench_support::BareWrite::upsert, {"quadrimestre", "report", "competencia", "source_key"}, true},
                        bench_support::load_page_pec_session());
  const std::string sql = o::emulti_nominal_query_sql(report);
  bench_support::bare_pages(
      b, limit,
      [&](long long last_id) {
        return bench_support::bare_statement(
            o::bind_named(sql, o::emulti_params(report, bench_support::quad().name, bench_support::quad().start,
                                                bench_support::quad().end, limit, last_id, "3550308")));
      },
      [&](PGresult* res, long long last_id) {
        const db::Rows rows = bench_support::result_records(res, {"detalhes"}, {"order_by"});
        const auto progress = o::page_progress_from_ordered_rows(rows, last_id);
        const auto tuples = o::build_nominal_insert_values(rows);
        return bench_support::BarePage{bench_support::copy_text(tuples), static_cast<long long>(tuples.size()),
                                       progress.first, progress.second};
      });
  return b.figures;
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld fatos cidadao, %ld atendimentos, %ld odonto, %ld atividades, %ld "
              "participacoes, %ld cuidados em %.1f s (meta < 120 s)\n",
              made.pessoas, made.cidadao_pec, made.atendimentos, made.odonto, made.atividades, made.participacoes,
              made.cuidados, made.seconds);
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  const int rounds = bench_support::rounds_flag(argc, argv);
  for (const char* report : {o::EMULTI_M1, o::EMULTI_M2}) {
    // The page sizes of the manual generation: 3000 source records for M1, 15000 for M2.
    const long limit = o::manual_report_limit(report);
    const auto paired = bench_support::run_paired(
        rounds, log,
        [&] {
          return bench_support::run_scheduled_load(
              *sched, [&](long long last_id, bool first) { return body(report, last_id, first, limit); });
        },
        [&] { return bare(world, report, limit); });
    bench_support::print_paired(report, paired,
                                {false, 0, "linhas gravadas no lugar; o agregado e refeito na ultima pagina"});
  }
  auto pub = world.app("public");
  for (const char* report : {o::EMULTI_M1, o::EMULTI_M2}) {
    auto read = body(report, 0, false, 100);
    read["page_cache"] = true;
    EngineWorld::post(*pub, "/orvalis360", read);  // builds and stores the summary
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", read);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) bench_support::fail("painel (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms (meta < 30 ms)\n", report, p95(ms));
  }
  {
    std::vector<double> ms;
    const auto months = bench_support::quad().months;
    for (int i = 0; i < 40; ++i) {
      auto list = body(o::EMULTI_M1, 0, false, 100);
      list["origem"] = "nominal";
      list["length"] = 25;
      list["start"] = (i % 5) * 25;
      list["formData"] = {{"competenciaForm", months[i % 4]}};
      list["order"] = ordered_json::array({{{"column", i % 10}, {"dir", i % 2 ? "desc" : "asc"}}});
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", list);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) bench_support::fail("lista (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("lista M1: p95 %.0f ms (meta < 1000 ms)\n", p95(ms));
  }
  {
    auto list = body(o::EMULTI_M2, 0, false, 100);
    list["origem"] = "nominal";
    list["export_csv"] = true;
    http::Request r;
    r.method = "POST";
    r.target = "/orvalis360";
    r.body = list.dump();
    r.headers.add("content-type", "application/json");
    r.parse_target_and_cookies();
    Counter counter;
    const long before = current_rss_kb();
    auto t0 = Clock::now();
    auto res = pub->handle(r);
    bench_support::send_csv(res, counter);
    std::printf("CSV M2: %lld linhas, %.1f MiB em %.2f s; RSS %ld KiB antes, %ld KiB no maximo durante o envio\n",
                counter.lines - 1, static_cast<double>(counter.bytes) / (1 << 20), seconds_since(t0), before,
                counter.rss_max);
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
