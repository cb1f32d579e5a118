// Integral follow-up on a synthetic municipality: the whole C2 integral
// generation through the scheduled-load route against its fair bare
// baseline (per page the proven child-care ids and the page statement in a
// plain libpq loop, the rows enriched as the load enriches them and upserted
// into a twin of the data table with its indexes and constraints), the
// publication of the generation timed alone, then the nominal list of the
// published generation with one generation in the table and with 120 old
// ones beside it (aim: within 1.2x).
//
//   build/bench/bench_indicators_integral_page [--pessoas 100000] [--seed 1] [--explain]
//
// With --explain it runs the C2 page statement's pages in turn instead, in
// the load page's PEC session and with the server's own JIT setting, and
// prints the plan of the first page in each.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/integral/enrichment.hpp"
#include "indicators/integral/names.hpp"
#include "indicators/integral/page_queries.hpp"
#include "indicators/integral/schema.hpp"
#include "pec/session.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

constexpr long kLimit = 10000;

ordered_json page_body(long long last_id, bool first) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", kLimit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", "c2_acompanhamento_integral"},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

// The C2 page statement of a page as the load binds it.
bench_support::BareStatement page_statement(quorvel::pec::Cursor& cur, long long last_id) {
  const auto q = bench_support::quad();
  const std::string corte = o::iso_date(o::integral_cutoff(ordered_json(q.end)));
  o::CdsPuericulturaPage cds;
  cds.end_quad = q.end;
  cds.last_id = last_id;
  cds.limit = kLimit;
  cds.integral = true;
  cds.data_corte = corte;
  ordered_json params = {{"quadrimestre", q.name}, {"data_corte", corte}, {"end_quad", q.end},
                         {"last_id", last_id},        {"limit", kLimit},           {"co_ibge", "3550308"},
                         {"perfil_eap_ines", ordered_json::array()}, {"perfil_esf_ines", ordered_json::array()},
                         {"c2_cds_puericultura_ids", o::carregar_cds_puericultura_ids(cur, cds)}};
  return bench_support::bare_statement(o::bind_named(o::c2_integral_page_sql(), params));
}

// Every page of the C2 statement timed on a plain connection with the given
// session, then the first page's plan.
void explain(const EngineWorld& world, const std::vector<std::string>& session, const std::string& title) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = world.pec.name();
  auto pec = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor cur(*pec);
  PGconn* plain = PQconnectdb(conninfo(world.pec.name()).c_str());
  for (const auto& sql : session) PQclear(PQexec(plain, sql.c_str()));
  double total = 0;
  long long rows = 0;
  int pages = 0;
  for (long long last_id = 0;; ++pages) {
    const auto st = page_statement(cur, last_id);
    const auto t0 = Clock::now();
    PGresult* res = bench_support::exec_statement(plain, st);
    total += seconds_since(t0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) bench_support::fail("pagina C2 integral: %s", PQresultErrorMessage(res));
    const long long scanned = ok ? bench_support::first_row_number(res, "__page_total_rows", 0) : 0;
    const long long next = ok ? bench_support::first_row_number(res, "__page_next_last_id", last_id) : last_id;
    rows += ok ? PQntuples(res) : 0;
    PQclear(res);
    if (scanned < kLimit || next <= last_id) {
      ++pages;
      break;
    }
    last_id = next;
  }
  std::printf("instrucao da pagina C2 integral (%s): %d paginas, %lld linhas em %.2f s\n", title.c_str(), pages, rows,
              total);
  bench_support::print_explain(plain, "c2_acompanhamento_integral " + title + " (primeira pagina)",
                               page_statement(cur, 0));
  pec->rollback();
  PQfinish(plain);
}

// Per page: the proven child-care ids and the page statement, as the load
// reads them; the rows with a key enriched and upserted into the twin.
bench_support::BareFigures bare(const EngineWorld& world) {
  bench_support::Bare b(world, {"orvalis_360_c2_integral_mun", bench_support::column_names(o::C2_INTEGRAL_INSERT_COLUMNS()),
                                bench_support::BareWrite::upsert, {"generation_id", "quadrimestre", "order_by"}},
                     bench_support::load_page_pec_session());
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = world.pec.name();
  auto pec = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor cur(*pec);
  for (const auto& sql : bench_support::load_page_pec_session()) cur.execute(sql);
  const o::Date cutoff = o::integral_cutoff(ordered_json(bench_support::quad().end));
  bench_support::bare_pages(
      b, kLimit,
      [&](long long last_id) {
        // The proven child-care ids are read from the PEC with the statement.
        const auto t0 = Clock::now();
        auto st = page_statement(cur, last_id);
        b.figures.pec += seconds_since(t0);
        return st;
      },
      [&](PGresult* res, long long last_id) {
        bench_support::BarePage p;
        p.scanned = bench_support::first_row_number(res, "__page_total_rows", 0);
        p.next = bench_support::first_row_number(res, "__page_next_last_id", last_id);
        std::vector<o::BatchRow> tuples;
        for (auto& row : bench_support::result_records(res, {}, {"order_by", "__page_total_rows", "__page_next_last_id"})) {
          if (row.value("order_by", ordered_json()).is_null()) continue;
          ordered_json out = o::c2_integral_enrich(row, cutoff);
          out["generation_id"] = "bare";
          out["published"] = false;
          tuples.push_back(o::batch_row(out, o::C2_INTEGRAL_INSERT_COLUMNS()));
        }
        p.rows = static_cast<long long>(tuples.size());
        p.copy = bench_support::copy_text(tuples);
        return p;
      });
  pec->rollback();
  return b.figures;
}

double list_p95(const quorvel::http::Application& app) {
  ordered_json body = page_body(0, false);
  body["origem"] = "nominal";
  body["formData"] = {{"elegibilidadeForm", "todos"}};
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    auto a = EngineWorld::post(app, "/orvalis360", body);
    ms.push_back(seconds_since(t0) * 1000);
    if (a.status != 200) bench_support::fail("lista (%d): %s", a.status, a.text.substr(0, 300).c_str());
  }
  return p95(ms);
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_integral_tables(cur, "_mun");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  if (bench_support::has_flag(argc, argv, "--explain")) {
    explain(world, {}, "JIT do servidor");
    explain(world, bench_support::load_page_pec_session(), "sessao da pagina de carga");
    return bench_support::finish();
  }
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  const auto paired = bench_support::run_paired(
      bench_support::rounds_flag(argc, argv), log,
      [&] {
        return bench_support::run_scheduled_pages(
            *sched,
            [&](int page, const ordered_json& previous) {
              ordered_json b = page_body(previous.is_null() ? 0 : previous.value("last_id", 0LL), page == 0);
              if (!previous.is_null()) b["state"] = previous.value("state", ordered_json());
              return b;
            },
            [&](const ordered_json& a) {
              return a.value("controle_atualizacao", ordered_json::object()).value("status", "") == "success";
            });
      },
      [&] { return bare(world); });
  const auto& run = paired.load();
  // The publication is the flip of the published flag in the last page:
  // the server time of those statements, or the last page when the server
  // keeps no statement counts.
  const double publication = run.costs_available ? bench_support::statements_seconds(run.costs, "SET published")
                                                 : run.load.last_page;
  bench_support::print_paired(
      "c2_acompanhamento_integral (geracao inteira)", paired,
      {true, publication, run.costs_available ? "troca da geracao publicada: as instrucoes SET published da ultima pagina"
                                              : "ultima pagina inteira, com a troca da geracao"});

  auto pub = world.app("public");
  // One generation: the earlier rounds' generations go.
  world.own_exec("DELETE FROM orvalis_360_c2_integral_mun WHERE NOT published; ANALYZE orvalis_360_c2_integral_mun;");
  const double one = list_p95(*pub);
  // 120 old generations of the same rows beside the published one.
  std::string columns, values;
  for (const auto& c : o::C2_INTEGRAL_INSERT_COLUMNS()) {
    columns += (columns.empty() ? "" : ", ") + c.name;
    values += (values.empty() ? "" : ", ") +
              (c.name == "generation_id" ? std::string("'antiga-' || g")
                                         : c.name == "published" ? std::string("FALSE") : c.name);
  }
  world.own_exec("INSERT INTO orvalis_360_c2_integral_mun (" + columns + ") SELECT " + values +
                 " FROM orvalis_360_c2_integral_mun, generate_series(1, 120) g WHERE published;"
                 "ANALYZE orvalis_360_c2_integral_mun;");
  const double many = list_p95(*pub);
  std::printf("lista nominal p95: 1 geracao %.1f ms; 120 geracoes antigas %.1f ms; razao %.2f (meta <= 1.2)\n", one,
              many, many / std::max(1e-9, one));
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
