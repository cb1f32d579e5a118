// C4 to C7 loads on a synthetic municipality: the people each care line
// finds, each load through the scheduled-load route against the bare cost
// of the same page statement in a plain libpq loop plus COPY of its rows,
// the cost of the first candidate page against a late one (a keyset page
// reads only its own persons, so the two should cost alike), and the
// cached dashboards.
//
//   build/bench/bench_indicators_care_lines_load [--pessoas 100000] [--seed 1] [--rodadas 3]
//                                                [--pec-modelo NOME] [--relatorios c6_pessoa_idosa,...] [--explain]
//
// With --explain it prints the plan of each report's first page instead.
// --relatorios keeps only the reports named (comma-separated); --pec-modelo
// copies the municipality kept by bench_pec_synthetic_generator --manter NOME
// instead of building it.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/person_choice.hpp"
#include "indicators/care_lines/queries.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

constexpr long kLimit = 5000;

// The text after a flag on the command line (`--name TEXT`), or "".
std::string text_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (flag == argv[i]) return argv[i + 1];
  return "";
}

ordered_json body(const std::string& report, long long last_id, bool first, long limit) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", limit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

ordered_json params(const std::string& report, long long last_id, long limit) {
  const auto q = bench_support::quad();
  o::LinhaCuidadoPage p{report, q.name, q.start, q.end, q.start_raw, q.end_raw, limit, last_id, "3550308", q.start, q.end};
  ordered_json out = o::linha_cuidado_params(p);
  out["perfil_eap_ines"] = ordered_json::array();
  out["perfil_esf_ines"] = ordered_json::array();
  return out;
}

// One page statement on a plain connection; the result is the caller's.
PGresult* run_page(PGconn* pec, const std::string& report, long long last_id, long limit, double& seconds) {
  auto q = o::bind_named(o::linha_cuidado_query_sql(report), params(report, last_id, limit));
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& p : q.params) texts.push_back(p.text().value_or(""));
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(q.params[i].is_null() ? nullptr : texts[i].c_str());
  const auto t0 = Clock::now();
  PGresult* res = PQexecParams(pec, q.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  seconds = seconds_since(t0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) bench_support::fail("pagina: %s", PQresultErrorMessage(res));
  return res;
}

// The same pages in a plain loop, their rows written into a twin of the
// care-line table as the load writes them: COPYed straight in when new,
// upserted on the load's key otherwise.
bench_support::BareFigures bare(const EngineWorld& world, const std::string& report) {
  const auto cols = o::linha_cuidado_insert_cols();
  bench_support::Bare b(world,
                        {"orvalis_360_linha_cuidado_mun", cols, bench_support::BareWrite::upsert,
                         {"quadrimestre", "report", "competencia", "order_by"}, true},
                        bench_support::load_page_pec_session());
  bench_support::bare_pages(
      b, kLimit,
      [&](long long last_id) {
        return bench_support::bare_statement(o::bind_named(o::linha_cuidado_query_sql(report), params(report, last_id, kLimit)));
      },
      [&](PGresult* res, long long last_id) {
        bench_support::BarePage p;
        p.scanned = bench_support::first_row_number(res, "__page_total_rows", 0);
        p.next = bench_support::first_row_number(res, "__page_next_last_id", last_id);
        p.copy = bench_support::copy_text(res, cols, cols[8].c_str(), p.rows);  // skips the page's all-null row
        return p;
      });
  // As the load's last page does: the lists' person choice worked out and
  // kept with its mark (here in a twin of the kept-choice table).
  const auto t0 = Clock::now();
  {
    auto c = db::connect();
    db::Cursor cur(*c);
    cur.execute("CREATE TABLE IF NOT EXISTS bare_escolha (LIKE public.orvalis_360_linha_escolha_mun INCLUDING ALL)");
    o::keep_linha_cuidado_choice_in(cur, b.twin(), "bare_escolha", bench_support::quad().name, report,
                                    o::riverside_ines(cur, "_mun", bench_support::quad().name));
    c->commit();
  }
  b.figures.store += seconds_since(t0);
  return b.figures;
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_orvalis_linha_cuidado_table(cur, "_mun");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  std::vector<const char*> reports = {o::C4_DIABETES, o::C5_HIPERTENSAO, o::C6_PESSOA_IDOSA, o::C7_PREVENCAO_CANCER};
  if (const std::string only = text_flag(argc, argv, "--relatorios"); !only.empty())
    reports.erase(std::remove_if(reports.begin(), reports.end(),
                                 [&](const char* r) { return ("," + only + ",").find("," + std::string(r) + ",") == std::string::npos; }),
                  reports.end());
  if (bench_support::has_flag(argc, argv, "--explain")) {
    PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
    PQclear(PQexec(pec, "SET jit = off"));
    for (const char* r : reports)
      bench_support::print_explain(pec, r, bench_support::bare_statement(o::bind_named(o::linha_cuidado_query_sql(r), params(r, 0, 1000))));
    PQfinish(pec);
    return bench_support::finish();
  }
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  const int rounds = bench_support::rounds_flag(argc, argv);
  for (const char* r : reports) {
    const auto paired = bench_support::run_paired(
        rounds, log,
        [&] {
          return bench_support::run_scheduled_load(
              *sched, [&](long long last_id, bool first) { return body(r, last_id, first, kLimit); });
        },
        [&] { return bare(world, r); });
    const std::string people = world.own_scalar(
        "SELECT COUNT(DISTINCT order_by) FROM orvalis_360_linha_cuidado_mun WHERE report = '" + std::string(r) + "'");
    bench_support::print_paired(std::string(r) + " (" + people + " pessoas)", paired,
                                {false, 0, "linhas gravadas no lugar, sem publicacao"});
  }

  // Page 1 against a page late in the keys, 1000 persons each, three runs.
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  PQclear(PQexec(pec, "SET jit = off"));
  const long long late = std::atoll(world.pec_scalar("SELECT (MAX(co_seq_fat_cidadao_pec) * 0.8)::BIGINT FROM "
                                                     "tb_fat_cidadao_pec").c_str());
  for (const char* r : reports) {
    double first = 1e9, later = 1e9;
    for (int i = 0; i < 3; ++i) {
      double s = 0;
      PQclear(run_page(pec, r, 0, 1000, s));
      first = std::min(first, s);
      PQclear(run_page(pec, r, late, 1000, s));
      later = std::min(later, s);
    }
    std::printf("%s pagina de 1000 pessoas: primeira %.3f s, apos a chave %lld %.3f s (razao %.2f)\n", r, first, late,
                later, later / std::max(1e-9, first));
  }
  PQfinish(pec);

  auto pub = world.app("public");
  for (const char* r : reports) {
    auto read = body(r, 0, false, 100);
    read["page_cache"] = true;
    EngineWorld::post(*pub, "/orvalis360", read);  // builds and stores the summary
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      auto t0 = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", read);
      ms.push_back(seconds_since(t0) * 1000);
      if (a.status != 200) bench_support::fail("painel (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms\n", r, p95(ms));
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
