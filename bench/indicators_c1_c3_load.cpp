// C1, C2 and C3 loads on a synthetic municipality: each load through the
// scheduled-load route against the bare cost of the same page statements in
// a plain libpq loop plus COPY of the produced rows into a table of the same
// shape; then the cached dashboards.
//
//   build/bench/bench_indicators_c1_c3_load [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "platform/http_router.hpp"
#include "support/engine_world.hpp"
#include "bench_support.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace http = quorvel::http;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::seconds_since;

namespace {

ordered_json body(const std::string& report, long long last_id, bool first, long limit) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", limit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

struct Report {
  const char* key;
  const char* table;
  std::string sql;
  const std::vector<o::BatchColumn>* columns;
  long limit;
};

ordered_json page_params(const Report& r, long long last_id) {
  const auto q = bench_support::quad();
  return {{"quadrimestre", q.name}, {"startQuad", q.start}, {"endQuad", q.end},
          {"startQuadRaw", q.start_raw},  {"endQuadRaw", q.end_raw},    {"limit", r.limit},
          {"last_id", last_id},        {"co_ibge", "3550308"},      {"perfil_eap_ines", ordered_json::array()},
          {"perfil_esf_ines", ordered_json::array()}, {"c2_cds_puericultura_ids", ordered_json::array()}};
}

// The same page statements in a plain libpq loop (text results kept as
// they come); the rows that carry a key are new to the quadrimestre (the
// first page cleared the open months), so they are COPYed into the twin.
bench_support::BareFigures bare(const EngineWorld& world, const Report& r) {
  bench_support::Bare b(world, {r.table, bench_support::column_names(*r.columns), bench_support::BareWrite::copy, {}},
                        bench_support::load_page_pec_session());
  const auto cols = bench_support::column_names(*r.columns);
  bench_support::bare_pages(
      b, r.limit, [&](long long last_id) { return bench_support::bare_statement(o::bind_named(r.sql, page_params(r, last_id))); },
      [&](PGresult* res, long long last_id) {
        bench_support::BarePage p;
        p.scanned = bench_support::first_row_number(res, "__page_total_rows", 0);
        p.next = bench_support::first_row_number(res, "__page_next_last_id", last_id);
        p.copy = bench_support::copy_text(res, cols, "order_by", p.rows);
        return p;
      });
  return b.figures;
}

}  // namespace

int main(int argc, char** argv) {
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_orvalis_c1_table(cur, "_mun");
    o::ensure_orvalis_c2_table(cur, "_mun");
    o::ensure_orvalis_c3_table(cur, "_mun");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  const Report reports[] = {
      {"c1_mais_acesso", "orvalis_360_c1_mun", o::c1_page_sql(), &o::C1_INSERT_COLUMNS(), 15000},
      {"c2_cuidado_infantil", "orvalis_360_c2_mun", o::c2_page_sql(), &o::C2_INSERT_COLUMNS(), 2000},
      {"c3_gestacao_puerperio", "orvalis_360_c3_mun", o::c3_page_sql(), &o::C3_INSERT_COLUMNS(), 2000}};
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  for (const auto& r : reports) {
    auto run = bench_support::measured_load(log, [&] {
      return bench_support::run_scheduled_load(
          *sched, [&](long long last_id, bool first) { return body(r.key, last_id, first, r.limit); });
    });
    bench_support::print_load(r.key, run, bare(world, r), {false, 0, "linhas gravadas no lugar, sem publicacao"});
    std::fflush(stdout);
  }
  auto pub = world.app("public");
  for (const auto& r : reports) {
    auto read = body(r.key, 0, false, 100);
    read["page_cache"] = true;
    EngineWorld::post(*pub, "/orvalis360", read);  // builds and stores the summary
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", read);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) std::fprintf(stderr, "painel: %s\n", a.text.c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms\n", r.key, p95(ms));
  }
  return 0;
}
