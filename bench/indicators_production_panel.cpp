// The production panel end to end on a synthetic municipality: a full
// generation through the scheduled-load route (first page, following pages,
// finishing request with its publication) against the bare cost of the same
// source statements in a plain libpq loop plus COPY of their rows and the
// summary row the last page prepares; the plans
// (EXPLAIN ANALYZE, BUFFERS) of the first and a middle page of the
// attendance and appointment sources; and the p95 of the cached summary.
// Beside the ratio it prints the load's time outside SQL (split two ways)
// against half of what it was before the pages read their source rows into
// plain records.
//
//   build/bench/bench_indicators_production_panel [--pessoas 100000] [--seed 1] [--explain]
//
// With --explain it also prints the plans of the bare's slowest page and of
// the first and a middle page of the attendance and appointment sources.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/calendar.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/manual/page_driver.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/sources.hpp"
#include "indicators/production_panel/storage.hpp"
#include "pec/session.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long LIMIT = 5000;  // the panel's page size in the load defaults

// A request of the generation as its drivers send it: a page resumes after
// the key the previous page answered and sends back the state it holds (the
// pager adds the load's key).
ordered_json body(bool first, const ordered_json& state, long long last_id = 0) {
  ordered_json b = {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", LIMIT}, {"last_id", last_id},
                    {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", "Resumo"},
                    {"uniqStarted", first ? 1 : 0}};
  if (!state.is_null()) b["state"] = state;
  return b;
}

o::SourceFrameParams frame_params(const EngineWorld& world) {
  o::LoadContext ctx = o::build_load_context(bench_support::quad().name, 100000, true);
  o::SourceFrameParams p;
  p.quad = bench_support::quad().name;
  p.start_quad = ctx.startQuad;
  p.end_quad = ctx.endQuad;
  p.start_quad_raw = ctx.startQuadRaw;
  p.end_quad_raw = ctx.endQuadRaw;
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = world.pec.name();
  auto conn = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor cur(*conn);
  p.scope = o::fiscal_ibge_unit_scope(cur, "3550308");
  conn->rollback();
  return p;
}

struct SlowPage {
  std::string key;
  long long last_id = 0;
  double seconds = 0;
};

struct BareRun {
  bench_support::BareFigures figures;
  std::map<std::string, std::vector<long long>> page_keys;  // resume key of each page, per source
  SlowPage slowest;
};

bench_support::BareStatement source_page(const o::SourceFrameParams& frame, const char* key, long long last_id,
                                        long long limit = LIMIT,
                                        long long upper_key = std::numeric_limits<std::int64_t>::max()) {
  return {o::tarnel_360_source_sql(key, false), o::tarnel_360_source_params(frame, last_id, limit, upper_key)};
}

// The paging key of a source row (its last column).
long long row_key(PGresult* res, int row) { return std::stoll(PQgetvalue(res, row, PQnfields(res) - 1)); }

// COPY text of the first `count` rows, without their paging key.
std::string copy_rows(PGresult* res, int count) {
  std::string data;
  const int columns = PQnfields(res) - 1;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < columns; ++j) {
      if (j) data.push_back('\t');
      if (PQgetisnull(res, i, j)) data += "\\N";
      else bench_support::copy_cell(data, PQgetvalue(res, i, j));
    }
    data.push_back('\n');
  }
  return data;
}

// A source's paging: the key it resumes after and whether it is read to the end.
struct SourceCursor {
  long long last_id = 0;
  bool done = false;
};

// Every source in turn with the paging of the generation: a page holds up
// to LIMIT rows, the sources read in order into what is left of it; a full
// page never ends inside a key (the rows of its last key go to the next
// page, or, when that key alone fills it, are read whole on this one); a
// source is done when it gives fewer rows than asked. The rows (without
// their paging key) COPYed into a twin of the staging table with its indexes,
// one COPY per page.
BareRun bare(const EngineWorld& world, const o::SourceFrameParams& frame) {
  const std::vector<std::string> cols = {
      "quadrimestre", "mes", "ano", "categoria", "total", "nu_cbo", "no_cbo", "nu_ine", "no_equipe", "nu_cns",
      "no_profissional", "nu_cnes", "no_unidade_saude", "ds_sexo", "ds_local_atendimento", "ds_tipo_atendimento",
      "origem", "responsavel", "dt_atend", "nu_cns_cidadao", "nu_cpf_cidadao", "dt_nascimento", "no_cidadao"};
  bench_support::Bare b(world, {"tarnel_360_staging_mun", cols, bench_support::BareWrite::copy, {}},
                        bench_support::load_page_pec_session());
  BareRun out;
  std::map<std::string, SourceCursor> sources;
  auto query = [&](const char* key, long long last_id, const bench_support::BareStatement& st) {
    PGresult* res = b.query(st);
    if (b.last_query_seconds() > out.slowest.seconds) out.slowest = {key, last_id, b.last_query_seconds()};
    if (b.last_query_seconds() > b.figures.slowest_page) {
      b.figures.slowest_page = b.last_query_seconds();
      b.figures.slowest_key = last_id;
    }
    return res;
  };
  auto all_done = [&] {
    for (const char* key : o::TARNEL_360_SOURCE_KEYS)
      if (!sources[key].done) return false;
    return true;
  };
  while (!all_done() && !b.figures.failures) {
    ++b.figures.pages;
    long long remaining = LIMIT;
    std::string data;
    long long rows = 0;
    for (const char* key : o::TARNEL_360_SOURCE_KEYS) {
      SourceCursor& src = sources[key];
      if (src.done) continue;
      if (remaining <= 0) break;
      out.page_keys[key].push_back(src.last_id);
      // For a single row one more is read: when it belongs to another key,
      // the first key is whole.
      const bool single = remaining == 1;
      PGresult* res = query(key, src.last_id, source_page(frame, key, src.last_id, single ? 2 : remaining));
      if (!res) break;
      const int n = PQntuples(res);
      if (n == 0) {
        src.done = true;
        PQclear(res);
        continue;
      }
      const bool single_key_whole = single && (n == 1 || row_key(res, 1) != row_key(res, 0));
      int keep = single ? 1 : n;
      const long long last_key = row_key(res, keep - 1);
      long long next = last_key;
      if (!single_key_whole && keep >= remaining) {
        while (keep > 0 && row_key(res, keep - 1) == last_key) --keep;
        if (keep > 0) {
          next = row_key(res, keep - 1);
        } else {
          PQclear(res);
          res = query(key, last_key - 1,
                      source_page(frame, key, last_key - 1, std::numeric_limits<std::int64_t>::max(), last_key));
          if (!res) break;
          keep = PQntuples(res);
        }
      } else if (!single_key_whole) {
        src.done = true;
      }
      const auto t1 = Clock::now();
      src.last_id = next;
      data += copy_rows(res, keep);
      rows += keep;
      remaining -= keep;
      PQclear(res);
      b.figures.store += bench_support::seconds_since(t1);
    }
    b.store(data, rows);
  }
  // As the last page does: the cache row the publication swaps in, grouped
  // from the staging rows (here the twin's), under a key of its own.
  const auto t0 = Clock::now();
  {
    auto c = quorvel::db::connect();
    quorvel::db::Cursor cur(*c);
    o::prepare_tarnel_360_summary(cur, "_mun", bench_support::quad().name, "bare", b.twin());
    c->commit();
  }
  b.figures.store += bench_support::seconds_since(t0);
  out.figures = b.figures;
  return out;
}

void explain(const EngineWorld& world, const o::SourceFrameParams& frame, const char* key, long long last_id,
             const std::string& label) {
  PGconn* pec = PQconnectdb(bench_support::conninfo(world.pec.name()).c_str());
  for (const auto& sql : bench_support::load_page_pec_session()) PQclear(PQexec(pec, sql.c_str()));
  bench_support::print_explain(pec, std::string(key) + " " + label + " (last_id=" + std::to_string(last_id) + ")",
                               source_page(frame, key, last_id));
  PQfinish(pec);
}

// The load's time outside SQL in each round, split as the excess line
// splits it: the wall minus the pages' PEC and own-database phases, and the
// wall minus the server time of every statement the load ran.
struct OutsideSql {
  double phases = 0, server = 0;
};

OutsideSql outside_sql(const bench_support::LoadRun& run) {
  double server = 0;
  for (const auto& c : run.costs) server += c.seconds;
  return {run.load.wall - run.load.pec - run.load.local, run.load.wall - server};
}

// Measured on the build whose pages kept every source row as a JSON record
// (the median round of three; the server figure needs pg_stat_statements).
struct OutsideSqlBefore {
  long pessoas;
  double phases, server;
};
constexpr OutsideSqlBefore OUTSIDE_SQL_BEFORE[] = {{20000, 3.32, 5.51}, {100000, 28.18, 39.14}};

// The median of each figure over the rounds, its spread, and the aim of at
// most half the figure measured before at the same size (none at other sizes).
void print_outside_sql(const bench_support::Paired& p, long pessoas) {
  auto spread = [&](double OutsideSql::*field) {
    std::vector<double> v;
    for (const auto& run : p.loads) v.push_back(outside_sql(run).*field);
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  const OutsideSqlBefore* before = nullptr;
  for (const auto& b : OUTSIDE_SQL_BEFORE)
    if (b.pessoas == pessoas) before = &b;
  auto line = [&](const char* what, double OutsideSql::*field, double measured_before) {
    const auto v = spread(field);
    std::printf("  fora do SQL da carga (%s) em %zu rodadas: mediana %.2f s (min %.2f, max %.2f)", what, p.loads.size(),
                v[1], v[0], v[2]);
    if (before)
      std::printf("; meta <= %.2f s (metade dos %.2f s medidos antes) %s\n", measured_before / 2, measured_before,
                  bench_support::spread_verdict(v[0], v[1], v[2], measured_before / 2, true, true));
    else
      std::printf("; sem medida anterior a %ld pessoas para a meta\n", pessoas);
  };
  line("parede menos as fases PEC e banco proprio das paginas", &OutsideSql::phases, before ? before->phases : 0);
  if (p.load().costs_available)
    line("parede menos o tempo das consultas no servidor", &OutsideSql::server, before ? before->server : 0);
}

}  // namespace

int bench_main(int argc, char** argv) {
  EngineWorld world;
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  std::printf("PEC: %s agendamentos, %s eventos de auditoria, %s visitas, %s doses, %s procedimentos\n",
              world.pec_scalar("SELECT COUNT(*) FROM tb_agendado").c_str(),
              world.pec_scalar("SELECT COUNT(*) FROM tb_auditoria_evento").c_str(),
              world.pec_scalar("SELECT COUNT(*) FROM tb_fat_visita_domiciliar").c_str(),
              world.pec_scalar("SELECT COUNT(*) FROM tb_fat_vacinacao_vacina").c_str(),
              world.pec_scalar("SELECT COUNT(*) FROM tb_fat_proced_atend").c_str());

  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  std::string generation;
  std::vector<double> publications;  // per round, in the order the rounds ran
  const auto frame = frame_params(world);
  BareRun b;
  const auto paired = bench_support::run_paired(bench_support::rounds_flag(argc, argv), log, [&] {
    ordered_json state;
    long long last_id = 0;
    auto f = bench_support::run_scheduled_pages(
        *sched, [&](int page, const ordered_json&) { return body(page == 0, state, last_id); },
        [&](const ordered_json& a) {
          state = a["state"];
          last_id = o::manual_response_int(a, {"last_id"}, last_id);
          generation = o::fiscal_generation_id_from_state(state);
          return o::every_source_done(state);
        },
        "count_rows");
    // The publishing request, as the drivers send it: the summary alone,
    // without the pages' state.
    ordered_json fin = body(true, nullptr);
    fin["page_cache"] = true;
    fin["summary_only"] = true;
    fin["finalize_fiscal_load"] = true;
    fin["generation_id"] = generation;
    const auto tp = Clock::now();
    auto published = EngineWorld::post(*sched, "/orvalis360/carga-agendada", fin);
    const double publication = bench_support::seconds_since(tp);
    if (!bench_support::warming_up()) publications.push_back(publication);
    // The publication's time is in the wall; its request reads no source, so
    // the pages counted are those that do, as the bare's are.
    f.wall += publication;
    if (published.status != 200) {
      bench_support::fail("publicacao falhou (%d): %s", published.status, published.text.substr(0, 300).c_str());
      f.failed = true;
    }
    f.rss = bench_support::peak_rss_kb();
    return f;
  }, [&] {
    b = bare(world, frame);
    return b.figures;
  });
  auto sorted = publications;
  std::sort(sorted.begin(), sorted.end());
  char how[200];
  std::snprintf(how, sizeof how, "pedido final: troca das tabelas de estagio e da linha de resumo preparada; %zu rodadas de %.3f a %.3f s",
                sorted.size(), sorted.front(), sorted.back());
  bench_support::print_paired("geracao do painel de producao (com a publicacao)", paired,
                              {true, publications[paired.median], how});
  print_outside_sql(paired, made.pessoas);
  std::printf("  da parede, a leitura das respostas das paginas pelo proprio chamador (fora da aplicacao): %.2f s na "
              "rodada mediana\n",
              paired.load().load.caller);
  {
    // The peak is the whole process's (the generator of the municipality included).
    const long rss = paired.load().load.rss;
    const long aim = 300L * 1000 * 1000 / 1024;
    std::printf("memoria residente max %ld KiB (meta < 300 MB = %ld KiB) %s\n", rss, aim,
                rss < aim ? "atingida" : "NAO atingida");
    // The summary cache row the publication swaps in, grouped from the
    // staging rows on the last page (the bare prepares the same from its twin).
    for (const auto& c : paired.load().costs)
      if (c.database != "PEC" && c.query.rfind("WITH src AS", 0) == 0)
        std::printf("  preparo do resumo na ultima pagina: %lld x %.2f s no servidor (agrupamento e documento "
                    "JSONB das linhas de estagio)\n",
                    c.calls, c.seconds);
  }
  std::printf("pagina mais lenta do bare: %s apos a chave %lld, %.3f s\n", b.slowest.key.c_str(), b.slowest.last_id,
              b.slowest.seconds);
  std::fflush(stdout);

  if (bench_support::has_flag(argc, argv, "--explain")) {
    explain(world, frame, b.slowest.key.c_str(), b.slowest.last_id, "pagina mais lenta");
    for (const char* key : {"FAI", "AGD"}) {
      explain(world, frame, key, 0, "primeira pagina");
      const auto& keys = b.page_keys[key];
      if (keys.size() > 1) explain(world, frame, key, keys[keys.size() / 2], "pagina do meio");
    }
  }

  auto pub = world.app("public");
  ordered_json read = body(false, nullptr);
  read["page_cache"] = true;
  read["summary_only"] = true;
  EngineWorld::post(*pub, "/orvalis360", read);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto s = Clock::now();
    auto a = EngineWorld::post(*pub, "/orvalis360", read);
    ms.push_back(bench_support::seconds_since(s) * 1000);
    if (a.status != 200) bench_support::fail("resumo (%d): %s", a.status, a.text.substr(0, 300).c_str());
  }
  const double summary_p95 = bench_support::p95(ms);
  std::printf("resumo em cache: p95 %.1f ms (meta < 30 ms) %s\n", summary_p95,
              summary_p95 < 30 ? "atingida" : "NAO atingida");
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
