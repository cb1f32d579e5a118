// B1 to B6 end to end on a synthetic municipality: the load through the
// scheduled-load route (pages, the list-only family refresh and the
// aggregates of the last page) against the bare cost of the same page
// statements in a plain libpq loop plus COPY of the produced rows; the peak
// RSS after the B1 load, which runs first and holds the population refresh;
// then the cached dashboards and B1 population list pages.
//
//   build/bench/bench_indicators_oral_health_load [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/oral_health/b4_groups.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/denominators.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "indicators/oral_health/queries.hpp"
#include "pec/session.hpp"
#include "platform/http_router.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/synthetic_oral_health.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace http = quorvel::http;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::peak_rss_kb;
using bench_support::current_rss_kb;
using bench_support::seconds_since;

namespace {

constexpr long LIMIT = 5000;

ordered_json body(const std::string& report, long long last_id, bool first, long limit) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", limit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

ordered_json statement_params(const std::string& report, long long last_id) {
  const auto q = bench_support::quad();
  ordered_json p = o::saude_bucal_params(report, q.name, q.start, q.end, LIMIT, last_id, "3550308");
  o::add_tipos_efetivos_params(p, o::EffectiveTypeLists{});
  return p;
}

// The tuples of records as the load writes them, into the twin (COPYed when
// new, upserted otherwise).
void store_records(bench_support::Bare& b, const db::Rows& rows) {
  const auto t0 = Clock::now();
  const auto tuples = o::build_nominal_insert_values(rows);
  b.figures.store += seconds_since(t0);
  b.store(tuples);
}

// The same page statements in a plain libpq loop, the rows decoded into
// records as the load reads them and written into a twin of the nominal
// table as the load writes them; then the list-only family and the linked people
// the aggregates read. PEC and store are split by phase as the load splits
// its PEC and own-database time: the PEC is the page statement and the
// decoding of its rows, the store everything after (the family's PEC reads
// included).
bench_support::BareFigures bare(const EngineWorld& world, const std::string& report) {
  bench_support::Bare b(world, {"orvalis_360_bucal_nominal_mun", o::saude_bucal_nominal_insert_cols(),
                                bench_support::BareWrite::upsert, {"quadrimestre", "report", "competencia", "source_key"}, true},
                        bench_support::load_page_pec_session());
  const std::string sql = o::saude_bucal_nominal_query_sql(report);
  bench_support::bare_pages(
      b, LIMIT, [&](long long last_id) { return bench_support::bare_statement(o::bind_named(sql, statement_params(report, last_id))); },
      [&](PGresult* res, long long last_id) {
        const auto t_read = Clock::now();
        db::Rows rows = bench_support::result_records(res, {"detalhes", "equipes_referencia"},
                                                      {"order_by", "__page_total_rows", "__page_next_last_id"});
        const auto progress = o::metadata_row_progress(rows, last_id);
        rows.erase(std::remove_if(rows.begin(), rows.end(), [](const db::Row& r) { return r["order_by"].is_null(); }),
                   rows.end());
        for (auto& r : rows) {
          r.erase("__page_total_rows");
          r.erase("__page_next_last_id");
        }
        // The load's PEC phase ends once its rows are records; the page
        // loop times the whole decode with the store, so this part moves.
        const double read = seconds_since(t_read);
        b.figures.pec += read;
        b.figures.store -= read;
        const auto tuples = o::build_nominal_insert_values(rows);
        return bench_support::BarePage{bench_support::copy_text(tuples), static_cast<long long>(tuples.size()),
                                       progress.first, progress.second};
      });
  // The list-only family and the linked people the aggregates read, through
  // a plain connection to the PEC database. The load does this after its
  // page's writes, in its own-database phase (the PEC reads inside it
  // included), so the whole of it is timed as the store here.
  if (report == o::BUCAL_B1 || report == o::BUCAL_B2 || report == o::BUCAL_B4) {
    const auto q = bench_support::quad();
    auto kw = quorvel::testing::pg_params();
    kw["dbname"] = world.pec.name();
    auto pec = db::Connection::open(kw);
    quorvel::pec::Cursor cur(*pec);
    const double store_before = b.figures.store;
    const auto t_phase = Clock::now();
    if (report == o::BUCAL_B1) {
      o::stream_saude_bucal_b1_populacao_nominal_rows(*pec, q.name, q.start, q.end, "3550308",
                                                      [&](db::Rows&& rows) { store_records(b, rows); });
    } else {
      db::Rows family = report == o::BUCAL_B2
                            ? o::fetch_saude_bucal_b2_passiveis_nominal_rows(cur, q.name, q.end, "3550308")
                            : o::fetch_saude_bucal_b4_denominador_nominal_rows(cur, q.name, q.start, q.end, "3550308");
      for (auto& r : family) {
        r.erase("ord_ano");
        r.erase("ord_mes");
      }
      store_records(b, family);
    }
    if (report != o::BUCAL_B2) o::fetch_saude_bucal_vinculo_denominadores(cur, report, q.start, q.end, "3550308");
    pec->rollback();
    // As B4's last page does: the list's groups kept with their mark (here
    // in twins of the kept tables).
    if (report == o::BUCAL_B4) {
      auto c = db::connect();
      db::Cursor own(*c);
      own.execute("CREATE TABLE IF NOT EXISTS bare_b4_grupos (LIKE public.orvalis_360_bucal_b4_grupos_mun INCLUDING ALL)");
      own.execute("CREATE TABLE IF NOT EXISTS bare_b4_marca (LIKE public.orvalis_360_bucal_b4_marca_mun INCLUDING ALL)");
      o::keep_b4_groups_in(own, b.twin(), "bare_b4_grupos", "bare_b4_marca", q.name);
      c->commit();
    }
    b.figures.store = store_before + seconds_since(t_phase);
  }
  return b.figures;
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld fatos cidadao, %ld odonto, %ld atividades em %.1f s\n", made.pessoas,
              made.cidadao_pec, made.odonto, made.atividades, made.seconds);
  {
    std::string values;
    for (const auto& ine : quorvel::testing::synthetic_esb_20h_by_operator(world.pec.name()))
      values += (values.empty() ? "" : ", ") + std::string("('mun', '") + ine + "', 'esb_i_20h')";
    world.own_exec("CREATE TABLE IF NOT EXISTS public.orvalis_360_equipe_enquadramento (id BIGSERIAL PRIMARY KEY, base "
                   "TEXT NOT NULL, nu_ine TEXT NOT NULL, grupo TEXT NOT NULL DEFAULT '', profile_key TEXT NOT NULL, "
                   "UNIQUE (base, nu_ine))");
    if (!values.empty())
      world.own_exec("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES " + values);
  }
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  const int rounds = bench_support::rounds_flag(argc, argv);
  for (const char* report : {o::BUCAL_B1, o::BUCAL_B2, o::BUCAL_B3, o::BUCAL_B4, o::BUCAL_B5, o::BUCAL_B6}) {
    const long rss_before = peak_rss_kb();
    const auto paired = bench_support::run_paired(
        rounds, log,
        [&] {
          return bench_support::run_scheduled_load(
              *sched, [&](long long last_id, bool first) { return body(report, last_id, first, LIMIT); });
        },
        [&] { return bare(world, report); });
    const long long family = std::stoll(world.own_scalar(
        std::string("SELECT COUNT(*) FROM orvalis_360_bucal_nominal_mun WHERE report = '") + report +
        "' AND source_key ~ '^(pop|aptb2|den):'"));
    bench_support::print_paired(std::string(report) + " (" + std::to_string(family) + " linhas de lista, RSS antes " +
                                    std::to_string(rss_before) + " KiB)",
                                paired, {false, 0, "linhas gravadas no lugar; agregados refeitos na ultima pagina"});
  }
  auto pub = world.app("public");
  for (const char* report : {o::BUCAL_B1, o::BUCAL_B4}) {
    auto read = body(report, 0, false, 100);
    read["page_cache"] = true;
    EngineWorld::post(*pub, "/orvalis360", read);
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", read);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) bench_support::fail("painel (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms\n", report, p95(ms));
  }
  {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto list = body(o::BUCAL_B1, 0, false, 100);
      list["origem"] = "nominal";
      list["length"] = 25;
      list["start"] = (i % 5) * 25;
      list["formData"] = {{"nominalModeForm", "populacao_b1"}};
      list["order"] = ordered_json::array({{{"column", i % 6}, {"dir", i % 2 ? "desc" : "asc"}}});
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", list);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) bench_support::fail("lista (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("lista da populacao B1: p95 %.0f ms; RSS atual %ld KiB\n", p95(ms), current_rss_kb());
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
