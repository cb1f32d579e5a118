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
  return {{"base", "_mun"},        {"quad", "Q2.2025"},      {"limit", limit},      {"last_id", last_id},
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

struct BareFigures {
  double pec = 0, copy = 0;
  long long rows = 0;
};

// The same page statements in a plain libpq loop (text results kept as
// they come) and COPY of the rows that carry a key into a table of the
// report's shape.
BareFigures bare(const EngineWorld& world, const Report& r) {
  BareFigures f;
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  PGconn* own = PQconnectdb(conninfo(world.own.name()).c_str());
  PQclear(PQexec(own, "DROP TABLE IF EXISTS bare_rows"));
  PQclear(PQexec(own, (std::string("CREATE TABLE bare_rows (LIKE ") + r.table + " INCLUDING DEFAULTS)").c_str()));
  std::string cols;
  for (const auto& c : *r.columns) cols += (cols.empty() ? "" : ", ") + c.name;
  long long last_id = 0;
  for (;;) {
    ordered_json params = {{"quadrimestre", "Q2.2025"}, {"startQuad", "2025-05-01"}, {"endQuad", "2025-08-31"},
                           {"startQuadRaw", 20250501},  {"endQuadRaw", 20250831},    {"limit", r.limit},
                           {"last_id", last_id},        {"co_ibge", "3550308"},      {"perfil_eap_ines", ordered_json::array()},
                           {"perfil_esf_ines", ordered_json::array()}, {"c2_cds_puericultura_ids", ordered_json::array()}};
    auto q = o::bind_named(r.sql, params);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    for (const auto& p : q.params) texts.push_back(p.text().value_or(""));
    for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(q.params[i].is_null() ? nullptr : texts[i].c_str());
    auto t0 = Clock::now();
    PGresult* res = PQexecParams(pec, q.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    f.pec += seconds_since(t0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(res));
      PQclear(res);
      break;
    }
    t0 = Clock::now();
    const int n = PQntuples(res);
    const long long scanned = n ? std::atoll(PQgetvalue(res, 0, PQfnumber(res, "__page_total_rows"))) : 0;
    const long long next = n ? std::atoll(PQgetvalue(res, 0, PQfnumber(res, "__page_next_last_id"))) : last_id;
    std::vector<int> fields;
    for (const auto& c : *r.columns) fields.push_back(PQfnumber(res, c.name.c_str()));
    const int key = PQfnumber(res, "order_by");
    std::string data;
    long long rows = 0;
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(res, i, key)) continue;
      for (std::size_t j = 0; j < fields.size(); ++j) {
        if (j) data.push_back('\t');
        if (fields[j] < 0 || PQgetisnull(res, i, fields[j])) {
          data += "\\N";
          continue;
        }
        for (const char* c = PQgetvalue(res, i, fields[j]); *c; ++c) {
          if (*c == '\\' || *c == '\t' || *c == '\n') data.push_back('\\');
          data.push_back(*c == '\t' ? 't' : *c == '\n' ? 'n' : *c);
        }
      }
      data.push_back('\n');
      ++rows;
    }
    PQclear(res);
    if (rows) {
      PQclear(PQexec(own, ("COPY bare_rows (" + cols + ") FROM STDIN").c_str()));
      PQputCopyData(own, data.data(), static_cast<int>(data.size()));
      PQputCopyEnd(own, nullptr);
      while ((res = PQgetResult(own))) {
        if (PQresultStatus(res) != PGRES_COMMAND_OK) std::fprintf(stderr, "COPY: %s\n", PQresultErrorMessage(res));
        PQclear(res);
      }
      f.rows += rows;
    }
    f.copy += seconds_since(t0);
    if (scanned < r.limit || next <= last_id) break;
    last_id = next;
  }
  PQfinish(pec);
  PQfinish(own);
  return f;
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
  for (const auto& r : reports) {
    auto f = bench_support::run_scheduled_load(
        *sched, [&](long long last_id, bool first) { return body(r.key, last_id, first, r.limit); });
    auto b = bare(world, r);
    std::printf("%s: %d paginas, %lld linhas, parede %.2f s (PEC %.2f s, banco proprio %.2f s), RSS max %ld KiB; "
                "bare %.2f s (PEC %.2f s + COPY %.2f s, %lld linhas); razao %.2f (meta <= 1.25)\n",
                r.key, f.pages, f.rows, f.wall, f.pec, f.local, f.rss, b.pec + b.copy, b.pec, b.copy, b.rows,
                f.wall / std::max(1e-9, b.pec + b.copy));
    bench_support::print_load_miss(r.key, f.wall, f.pec, f.local, b.pec, b.copy);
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
