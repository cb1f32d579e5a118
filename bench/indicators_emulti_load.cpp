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

#include "indicators/emulti/catalogue.hpp"
#include "indicators/emulti/periods.hpp"
#include "indicators/emulti/queries.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/oral_health/nominal_rows.hpp"
#include "bench_support.hpp"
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
  return {{"base", "_mun"},        {"quad", "Q2.2025"},      {"limit", limit},      {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", report},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

struct LoadFigures {
  int pages = 0;
  long long rows = 0;
  double wall = 0, pec = 0, local = 0;
  long rss = 0;
};

LoadFigures load(const http::Application& app, const std::string& report, long limit) {
  LoadFigures f;
  long long last_id = 0;
  const auto t0 = Clock::now();
  for (;;) {
    auto a = EngineWorld::post(app, "/orvalis360/carga-agendada", body(report, last_id, f.pages == 0, limit));
    ++f.pages;
    if (a.status != 200) {
      std::fprintf(stderr, "pagina %d falhou: %s\n", f.pages, a.text.c_str());
      break;
    }
    auto times = o::last_load_page_times();
    f.pec += times.pec;
    f.local += times.local;
    f.rows += a.body["processed_rows"].get<long long>();
    last_id = a.body["last_id"].get<long long>();
    if (a.body["controle_atualizacao"]["status"] == "success") break;
  }
  f.wall = seconds_since(t0);
  f.rss = peak_rss_kb();
  return f;
}

struct BareFigures {
  double pec = 0, copy = 0;
  long long rows = 0;
};

// COPY text of the value tuples.
std::string copy_text(const std::vector<o::BatchRow>& values) {
  std::string data;
  for (const auto& v : values) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) data.push_back('\t');
      if (v[i].is_null()) {
        data += "\\N";
        continue;
      }
      const std::string cell = v[i].is_string() ? v[i].get<std::string>() : v[i].dump();
      for (char c : cell) {
        if (c == '\\' || c == '\t' || c == '\n') data.push_back('\\');
        data.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c);
      }
    }
    data.push_back('\n');
  }
  return data;
}

// The same page statements in a plain libpq loop, and COPY of their rows
// into a table of the nominal shape.
BareFigures bare(const EngineWorld& world, const std::string& report, long limit) {
  BareFigures f;
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  PGconn* own = PQconnectdb(conninfo(world.own.name()).c_str());
  PQclear(PQexec(own, "DROP TABLE IF EXISTS bare_rows"));
  PQclear(PQexec(own, "CREATE TABLE bare_rows (LIKE orvalis_360_emulti_nominal_mun INCLUDING DEFAULTS)"));
  std::string cols;
  for (const auto& c : o::saude_bucal_nominal_insert_cols()) cols += (cols.empty() ? "" : ", ") + c;
  const std::string sql = o::emulti_nominal_query_sql(report);
  long long last_id = 0;
  for (;;) {
    auto q = o::bind_named(sql, o::emulti_params(report, "Q2.2025", "2025-05-01", "2025-08-31", limit, last_id, "3550308"));
    std::vector<std::string> texts;
    std::vector<const char*> values;
    for (const auto& p : q.params) texts.push_back(p.text().value_or(""));
    for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(q.params[i].is_null() ? nullptr : texts[i].c_str());
    auto t0 = Clock::now();
    PGresult* r = PQexecParams(pec, q.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    f.pec += seconds_since(t0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(r));
      PQclear(r);
      break;
    }
    // The rows as records, the way the load reads them.
    db::Rows rows;
    const int n = PQntuples(r), m = PQnfields(r);
    for (int i = 0; i < n; ++i) {
      db::Row row = db::Row::object();
      for (int j = 0; j < m; ++j) {
        const char* name = PQfname(r, j);
        if (PQgetisnull(r, i, j)) row[name] = nullptr;
        else if (std::strcmp(name, "detalhes") == 0) row[name] = ordered_json::parse(PQgetvalue(r, i, j));
        else if (std::strcmp(name, "order_by") == 0) row[name] = std::stoll(PQgetvalue(r, i, j));
        else row[name] = PQgetvalue(r, i, j);
      }
      rows.push_back(std::move(row));
    }
    PQclear(r);
    auto progress = o::page_progress_from_ordered_rows(rows, last_id);
    t0 = Clock::now();
    auto tuples = o::build_nominal_insert_values(rows);
    if (!tuples.empty()) {
      const std::string data = copy_text(tuples);
      PQclear(PQexec(own, ("COPY bare_rows (" + cols + ") FROM STDIN").c_str()));
      PQputCopyData(own, data.data(), static_cast<int>(data.size()));
      PQputCopyEnd(own, nullptr);
      while ((r = PQgetResult(own))) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "COPY: %s\n", PQresultErrorMessage(r));
        PQclear(r);
      }
      f.rows += static_cast<long long>(tuples.size());
    }
    f.copy += seconds_since(t0);
    if (progress.first < limit || progress.second <= last_id) break;
    last_id = progress.second;
  }
  PQfinish(pec);
  PQfinish(own);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  EngineWorld world;
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld fatos cidadao, %ld atendimentos, %ld odonto, %ld atividades, %ld "
              "participacoes, %ld cuidados em %.1f s (meta < 120 s)\n",
              made.pessoas, made.cidadao_pec, made.atendimentos, made.odonto, made.atividades, made.participacoes,
              made.cuidados, made.seconds);
  auto sched = world.app("scheduler");
  for (const char* report : {o::EMULTI_M1, o::EMULTI_M2}) {
    // The page sizes of the manual generation: 3000 source records for M1, 15000 for M2.
    const long limit = o::manual_report_limit(report);
    auto f = load(*sched, report, limit);
    auto b = bare(world, report, limit);
    std::printf("%s: %d paginas, %lld linhas, parede %.2f s (PEC %.2f s, banco proprio %.2f s), RSS max %ld KiB; "
                "bare %.2f s (PEC %.2f s + COPY %.2f s, %lld linhas); razao %.2f (meta <= 1.25)\n",
                report, f.pages, f.rows, f.wall, f.pec, f.local, f.rss, b.pec + b.copy, b.pec, b.copy, b.rows,
                f.wall / std::max(1e-9, b.pec + b.copy));
    bench_support::print_load_miss(report, f.wall, f.pec, f.local, b.pec, b.copy);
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
      if (a.status != 200) std::fprintf(stderr, "painel: %s\n", a.text.c_str());
    }
    std::printf("%s painel em cache: p95 %.1f ms (meta < 30 ms)\n", report, p95(ms));
  }
  {
    std::vector<double> ms;
    const char* months[] = {"2025-05", "2025-06", "2025-07", "2025-08"};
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
      if (a.status != 200) std::fprintf(stderr, "lista: %s\n", a.text.c_str());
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
    if (res.stream) res.stream(counter);
    std::printf("CSV M2: %lld linhas, %.1f MiB em %.2f s; RSS %ld KiB antes, %ld KiB no maximo durante o envio\n",
                counter.lines - 1, static_cast<double>(counter.bytes) / (1 << 20), seconds_since(t0), before,
                counter.rss_max);
  }
  return 0;
}
