// C1, C2 and C3 loads on a synthetic municipality: each load through the
// scheduled-load route against the bare cost of the same page statements in
// a plain libpq loop plus COPY of the produced rows into a table of the same
// shape; then the cached dashboards.
//
//   build/bench/bench_indicators_c1_c3_load [--pessoas 100000] [--seed 1] [--rodadas 3] [--pec-modelo NOME]
//                                           [--explain [--forma]]
//
// --pec-modelo copies the municipality kept by bench_pec_synthetic_generator
// --manter NOME (same --pessoas and --seed) instead of building it.
//
// With --explain it runs each report's pages in turn instead and prints
// their times, the plans of the first and the last page and a fingerprint
// of each plan's shape (the same fingerprint at every size: the same plan)
// and of how it reads the tables that grow with the municipality; --forma
// also prints the first page's shape and reads.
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

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/load_request.hpp"
#include "pec/session.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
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

// The parameters the load's page sends: the processing window of a forced
// full quadrimestre, and for C2 and C3 the effective team-type lists (none
// without team profiles, as here).
ordered_json page_params(const Report& r, long long last_id) {
  const auto q = bench_support::quad();
  const auto ctx = o::build_load_context(q.name, 100000, true);
  ordered_json p = {{"quadrimestre", q.name},
                    {"startQuad", ctx.processStartQuad},
                    {"endQuad", ctx.processEndQuad},
                    {"startQuadRaw", ctx.processStartQuadRaw},
                    {"endQuadRaw", ctx.processEndQuadRaw},
                    {"limit", r.limit},
                    {"last_id", last_id},
                    {"co_ibge", "3550308"}};
  if (std::string_view(r.key) != "c1_mais_acesso") o::add_tipos_efetivos_params(p, o::parametros_tipos_efetivos(nullptr));
  return p;
}

// C2's page first reads which CDS consultations of its children prove child
// care, as the load does, and binds their ids.
ordered_json c2_cds_ids(quorvel::pec::Cursor& pcur, const Report& r, long long last_id) {
  const auto ctx = o::build_load_context(bench_support::quad().name, 100000, true);
  o::CdsPuericulturaPage page;
  page.start_quad = ctx.processStartQuad;
  page.end_quad = ctx.processEndQuad;
  page.last_id = last_id;
  page.limit = r.limit;
  return o::carregar_cds_puericultura_ids(pcur, page);
}

// The same page statements in a plain libpq loop (text results kept as
// they come); the rows that carry a key are new to the quadrimestre (the
// first page cleared the open months), so they are COPYed into the twin.
// C2's reading of the CDS records is timed with the PEC.
bench_support::BareFigures bare(const EngineWorld& world, const Report& r) {
  bench_support::Bare b(world, {r.table, bench_support::column_names(*r.columns), bench_support::BareWrite::copy, {}},
                        bench_support::load_page_pec_session());
  const auto cols = bench_support::column_names(*r.columns);
  const bool c2 = std::string_view(r.key) == "c2_cuidado_infantil";
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = world.pec.name();
  auto pec = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor pcur(*pec);
  bench_support::bare_pages(
      b, r.limit,
      [&](long long last_id) {
        ordered_json p = page_params(r, last_id);
        if (c2) {
          const auto t0 = Clock::now();
          p["c2_cds_puericultura_ids"] = c2_cds_ids(pcur, r, last_id);
          pec->rollback();
          b.figures.pec += seconds_since(t0);
        }
        return bench_support::bare_statement(o::bind_named(r.sql, p));
      },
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

int bench_main(int argc, char** argv) {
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
  if (bench_support::has_flag(argc, argv, "--explain")) {
    auto kw = quorvel::testing::pg_params();
    kw["dbname"] = world.pec.name();
    auto pec = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
    quorvel::pec::Cursor pcur(*pec);
    PGconn* plain = PQconnectdb(conninfo(world.pec.name()).c_str());
    for (const auto& sql : bench_support::load_page_pec_session()) PQclear(PQexec(plain, sql.c_str()));
    for (const auto& r : reports) {
      auto statement = [&](long long last_id) {
        ordered_json p = page_params(r, last_id);
        if (std::string_view(r.key) == "c2_cuidado_infantil") p["c2_cds_puericultura_ids"] = c2_cds_ids(pcur, r, last_id);
        return bench_support::bare_statement(o::bind_named(r.sql, p));
      };
      // Every page in turn, timed, for the key of the last one.
      std::vector<std::pair<long long, double>> pages;
      for (long long last_id = 0;;) {
        const auto st = statement(last_id);
        const auto t0 = Clock::now();
        PGresult* res = bench_support::exec_statement(plain, st);
        pages.emplace_back(last_id, seconds_since(t0));
        const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
        const long long scanned = ok ? bench_support::first_row_number(res, "__page_total_rows", 0) : 0;
        const long long next = ok ? bench_support::first_row_number(res, "__page_next_last_id", last_id) : last_id;
        PQclear(res);
        if (scanned < r.limit || next <= last_id) break;
        last_id = next;
      }
      const auto first = bench_support::print_explain(plain, std::string(r.key) + " (primeira pagina)", statement(0));
      std::printf("forma do plano %s, primeira pagina: %s (%zu nos); leituras das tabelas grandes: %s (%zu)\n", r.key,
                  bench_support::plan_fingerprint(first).c_str(), bench_support::plan_shape(first).size(),
                  bench_support::fingerprint(bench_support::plan_reads(first)).c_str(),
                  bench_support::plan_reads(first).size());
      if (pages.size() > 1) {
        const auto last = bench_support::print_explain(
            plain, std::string(r.key) + " (ultima pagina, last_id=" + std::to_string(pages.back().first) + ")",
            statement(pages.back().first));
        std::printf("forma do plano %s, ultima pagina: %s (%zu nos)\n", r.key,
                    bench_support::plan_fingerprint(last).c_str(), bench_support::plan_shape(last).size());
      }
      if (bench_support::has_flag(argc, argv, "--forma")) {
        for (const auto& line : bench_support::plan_shape(first)) std::printf("  %s\n", line.c_str());
        for (const auto& line : bench_support::plan_reads(first)) std::printf("  leitura: %s\n", line.c_str());
      }
      double total = 0, slowest = 0;
      for (const auto& pg : pages) total += pg.second, slowest = std::max(slowest, pg.second);
      std::printf("paginas %s: %zu em %.2f s; primeira %.0f ms, ultima %.0f ms, mais lenta %.0f ms\n", r.key,
                  pages.size(), total, 1000 * pages.front().second, 1000 * pages.back().second, 1000 * slowest);
      std::fflush(stdout);
    }
    pec->rollback();
    PQfinish(plain);
    return bench_support::finish();
  }
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  const int rounds = bench_support::rounds_flag(argc, argv);
  for (const auto& r : reports) {
    const auto paired = bench_support::run_paired(
        rounds, log,
        [&] {
          return bench_support::run_scheduled_load(
              *sched, [&](long long last_id, bool first) { return body(r.key, last_id, first, r.limit); });
        },
        [&] { return bare(world, r); });
    bench_support::print_paired(r.key, paired, {false, 0, "linhas gravadas no lugar, sem publicacao"});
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
      if (a.status != 200) bench_support::fail("painel (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms\n", r.key, p95(ms));
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
