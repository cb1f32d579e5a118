// The PBF load end to end on a synthetic municipality with Bolsa Família
// imports: every stage in batches through the pipeline the runners use,
// against the bare cost of the same load, and the p95 of a staff NIS search
// over the loaded rows.
//
// The bare load runs each stage's own page statement, page by page with the
// same limit and parameters, in a plain libpq loop (text results kept as they
// come), with the own-database reads those statements need: the
// beneficiaries' documents (once per stage instead of once per page) and, for
// VINCULO, the key cache build. Then it pays the physical cost of the rows
// the load wrote: the final rows of the beneficiary, citizen and follow-up
// tables, in pages of the load's limit, COPYed into a staging table and
// upserted on the load's keys into twins of those tables with all their
// indexes and constraints. It skips what the pipeline adds around them:
// control records, the per-batch connections, value conversion and the
// beneficiaries' status updates.
//
// Both sides count the same rows, those the load leaves in the three tables
// (which the bare writes), and every round must load the same rows (each
// stage as many as the bare reads of it and as in the first round, none of
// the tables empty): a round that read nothing fails the benchmark. Where
// the aim is missed, the excess is split by stage (the load's stage against
// the bare's reads of it), the load's control work outside the stages and,
// with a minus sign, the bare's writes.
//
//   build/bench/bench_pbf_load [--pessoas 100000] [--seed 1] [--limit 10000] [--rodadas 3] [--pec-modelo NOME]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/schema.hpp"
#include "pbf/search.hpp"
#include "pbf/stages.hpp"
#include "pbf/step.hpp"
#include "pbf/values.hpp"
#include "support/engine_world.hpp"

namespace db = quorvel::db;
namespace pbf = quorvel::pbf;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;

namespace {

const char* kBase = "_mun";
// The PBF period of the municipality's last day (the complete municipality
// imports its beneficiary file); set once the municipality is made.
std::string kVigencia;
const char* kIbge = "3550308";

struct StageFigures {
  long long rows = 0;
  int pages = 0;
  double seconds = 0;
};

struct BareFigures {
  long long rows = 0;
  int pages = 0;
  double pec = 0, local = 0;
  double seconds() const { return pec + local; }
};

bool reads_pec(const std::string& stage) { return stage != "VINCULO" && stage != "ACOMP"; }

// Every stage through the pipeline, batch after batch, as a manual load does.
std::map<std::string, StageFigures> pipeline_load(const db::Row& config, long long limit) {
  std::map<std::string, StageFigures> out;
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    StageFigures& f = out[stage];
    const auto ts = Clock::now();
    for (;;) {
      const long long last = pbf::_pbf_int(pbf::_pbf_control_get(kBase, kVigencia, stage)["last_id"]);
      pbf::_pbf_control_start(kBase, kVigencia, stage);
      const auto r = pbf::run_stage_batch(config, kBase, kVigencia, stage, last, limit, kIbge);
      pbf::_pbf_control_finish(kBase, kVigencia, stage, std::max(last, r.next_last_id), r.total.value_or(0),
                               r.has_more, stage + " processados com sucesso");
      f.rows += r.total.value_or(0);
      ++f.pages;
      if (!r.has_more) break;
    }
    f.seconds = seconds_since(ts);
  }
  return out;
}

PGresult* run(PGconn* conn, const pbf::PageStatement& st, const std::string& sql) {
  std::vector<std::optional<std::string>> texts;
  for (const auto& p : st.params) texts.push_back(p.text());
  std::vector<const char*> values;
  for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
}

// The highest page key of a result and its number of distinct keys.
std::pair<long long, long long> page_keys(PGresult* res, const std::string& key, long long last_id) {
  const int col = PQfnumber(res, key.c_str());
  std::set<long long> keys;
  long long next = last_id;
  for (int i = 0; col >= 0 && i < PQntuples(res); ++i) {
    if (PQgetisnull(res, i, col)) continue;
    const long long k = std::atoll(PQgetvalue(res, i, col));
    keys.insert(k);
    next = std::max(next, k);
  }
  return {next, static_cast<long long>(keys.size())};
}

// The same load as the bare stage statements plus COPY of their rows.
std::map<std::string, BareFigures> bare_load(const quorvel::testing::EngineWorld& world, const db::Row& config,
                                             long long limit) {
  std::map<std::string, BareFigures> out;
  PGconn* pec_conn = PQconnectdb(conninfo(world.pec.name()).c_str());
  PGconn* own_conn = PQconnectdb(conninfo(world.own.name()).c_str());
  // The load's sessions on both databases run without JIT, and so do these.
  for (PGconn* plain : {pec_conn, own_conn})
    for (const auto& sql : bench_support::load_page_pec_session()) PQclear(PQexec(plain, sql.c_str()));
  auto own = db::connect();
  db::Cursor cur(*own);
  auto esus = pbf::_pbf_connect_esus(config, kBase);  // reads the PEC columns the BENEFICIARIO filter needs
  const auto dates = pbf::_vigencia_dates(kVigencia);
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    BareFigures& f = out[stage];
    const bool pec_stage = reads_pec(stage);
    pbf::StageArgs a{cur, esus.get(), kBase, kVigencia, std::stoll(dates.inicio), std::stoll(dates.fim), 0, limit,
                     kIbge};
    pbf::DocSets docs;
    auto t0 = Clock::now();
    if (pec_stage && stage != "BENEFICIARIO") docs = pbf::_pbf_beneficiary_doc_sets(cur, kBase, kVigencia);
    if (stage == "VINCULO") pbf::_pbf_ensure_vinculo_key_cache(cur, kBase, kVigencia, true);
    own->commit();
    f.local += seconds_since(t0);
    PGconn* conn = pec_stage ? pec_conn : own_conn;
    for (;;) {
      const pbf::PageStatement st =
          pec_stage ? pbf::pbf_pec_page_statement(stage, a, docs) : pbf::pbf_local_page_statement(stage, a);
      const std::string sql = pec_stage ? pbf::_pbf_relax_extra_ibge_filters(st.sql) : st.sql;
      t0 = Clock::now();
      PGresult* res = run(conn, st, sql);
      (pec_stage ? f.pec : f.local) += seconds_since(t0);
      if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        bench_support::fail("bare %s: %s", stage.c_str(), PQresultErrorMessage(res));
        PQclear(res);
        break;
      }
      const auto [next, keys] = page_keys(res, st.key, a.last_id);
      // The rows as the load counts a stage's: ACOMP's page holds a row per
      // follow-up record, and the stage processes its beneficiaries.
      f.rows += stage == "ACOMP" ? keys : PQntuples(res);
      ++f.pages;
      PQclear(res);
      if (keys < limit || next <= a.last_id) break;
      a.last_id = next;
    }
  }
  PQfinish(pec_conn);
  PQfinish(own_conn);
  esus->close();
  own->close();
  return out;
}

struct WrittenTable {
  const char* table;
  std::vector<std::string> key;
};

// The columns of an own-database table that a load fills (generated keys left out).
std::vector<std::string> filled_columns(PGconn* own, const std::string& table) {
  const char* values[] = {table.c_str()};
  PGresult* r = PQexecParams(own,
                             "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND "
                             "table_name = $1 AND is_identity = 'NO' AND COALESCE(column_default, '') NOT LIKE "
                             "'nextval%' ORDER BY ordinal_position",
                             1, nullptr, values, nullptr, nullptr, 0);
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
  PQclear(r);
  return out;
}

// The final rows of `table` as COPY text, one string per `limit` rows (not timed).
std::vector<std::pair<std::string, long long>> table_pages(PGconn* own, const std::string& table,
                                                           const std::vector<std::string>& cols, long long limit) {
  std::string list;
  for (const auto& c : cols) list += (list.empty() ? "" : ", ") + ("\"" + c + "\"");
  std::vector<std::pair<std::string, long long>> pages;
  PQclear(PQexec(own, ("COPY (SELECT " + list + " FROM public." + table + ") TO STDOUT").c_str()));
  char* line = nullptr;
  int n;
  while ((n = PQgetCopyData(own, &line, 0)) > 0) {
    if (pages.empty() || pages.back().second >= limit) pages.emplace_back("", 0);
    pages.back().first.append(line, static_cast<std::size_t>(n));
    ++pages.back().second;
    PQfreemem(line);
  }
  while (PGresult* r = PQgetResult(own)) PQclear(r);
  return pages;
}

// The physical cost of what the load wrote, upserted into twins on its keys.
bench_support::BareFigures fair_writes(const quorvel::testing::EngineWorld& world, long long limit) {
  const WrittenTable tables[] = {{"cd_beneficiario_pec_mun", {"cd_vigencia", "cd_nis"}},
                                 {"cd_cad_cidadao_pec_mun", {"cd_vigencia", "id_registro_cidadao"}},
                                 {"cd_acomp_cidadao_esus_pbf_mun", pbf::PBF_ACOMP_CONFLICT_COLUMNS()}};
  bench_support::BareFigures out;
  PGconn* reader = PQconnectdb(conninfo(world.own.name()).c_str());
  for (const auto& t : tables) {
    const auto cols = filled_columns(reader, t.table);
    bench_support::Bare b(world, {t.table, cols, bench_support::BareWrite::upsert, t.key});
    for (const auto& [data, rows] : table_pages(reader, t.table, cols, limit)) {
      b.store(data, rows);
      ++b.figures.pages;
    }
    out.store += b.figures.store;
    out.rows += b.figures.rows;
    out.pages += b.figures.pages;
    out.failures += b.figures.failures;
  }
  PQfinish(reader);
  return out;
}

// The tables the load fills.
const char* const kWrittenTables[] = {"cd_beneficiario_pec_mun", "cd_cad_cidadao_pec_mun",
                                      "cd_acomp_cidadao_esus_pbf_mun"};

// The rows of each table the load fills.
std::map<std::string, long long> final_rows(const quorvel::testing::EngineWorld& world) {
  std::map<std::string, long long> out;
  for (const char* table : kWrittenTables)
    out[table] = std::atoll(world.own_scalar(std::string("SELECT COUNT(*) FROM public.") + table).c_str());
  return out;
}

// Every round loads the same rows: each stage processes as many as the
// bare reads of it in that round and as in the first round, and the three
// tables end with as many rows as in the first round, none of them empty (a
// round that read nothing, or another round's rows, fails the benchmark).
void same_rows_every_round(const std::vector<std::map<std::string, StageFigures>>& pipelines,
                           const std::vector<std::map<std::string, BareFigures>>& bares,
                           const std::vector<std::map<std::string, long long>>& finals) {
  for (const auto& [table, n] : finals.front())
    if (n == 0) bench_support::fail("rodada 1: a carga deixou %s vazia", table.c_str());
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    for (const auto& [stage, p] : pipelines[i]) {
      const long long bare = bares[i].at(stage).rows, first = pipelines.front().at(stage).rows;
      if (p.rows != bare)
        bench_support::fail("rodada %zu: %s processou %lld linhas, o bare leu %lld", i + 1, stage.c_str(), p.rows,
                            bare);
      else if (p.rows != first)
        bench_support::fail("rodada %zu: %s processou %lld linhas, a rodada 1 %lld", i + 1, stage.c_str(), p.rows,
                            first);
    }
    for (const auto& [table, n] : finals[i]) {
      const long long first = finals.front().at(table);
      if (n != first)
        bench_support::fail("rodada %zu: %s terminou com %lld linhas, a rodada 1 com %lld", i + 1, table.c_str(), n,
                            first);
    }
  }
}

}  // namespace

int bench_main(int argc, char** argv) {
  long long limit = 10000;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--limit")) limit = std::stoll(argv[i + 1]);
  quorvel::testing::EngineWorld world("_mun", kIbge);
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, kBase);
    });
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  kVigencia = quorvel::testing::pbf_vigencia_of(made.end_date);
  std::printf("gerador: %ld pessoas em %.1f s; %s linhas de beneficiarios no PEC na vigencia %s\n", made.pessoas,
              made.seconds,
              world.pec_scalar("SELECT COUNT(*) FROM tb_cidadao_bolsa_familia WHERE ds_vigencia = '" + kVigencia + "'")
                  .c_str(),
              kVigencia.c_str());

  db::Row config = pbf::_pbf_esus_config(kBase);
  config["active"] = true;
  bench_support::StatementLog log(world);
  // Per timed round, in the order the rounds ran: the load's stages, the
  // rows it left in the three tables, the bare's stages and its writes.
  std::vector<std::map<std::string, StageFigures>> pipelines;
  std::vector<std::map<std::string, long long>> finals;
  std::vector<std::map<std::string, BareFigures>> bares;
  std::vector<bench_support::BareFigures> writes;
  const auto paired = bench_support::run_paired(bench_support::rounds_flag(argc, argv), log, [&] {
    // Every round loads the whole period: the stages resume after their last
    // key, so a round that found the previous round's keys would read nothing.
    pbf::_pbf_reset_vigencia_data(kBase, kVigencia);
    const auto t0 = Clock::now();
    auto pipeline = pipeline_load(config, limit);
    bench_support::LoadFigures f;
    f.wall = seconds_since(t0);
    f.by_source = false;
    for (const auto& [stage, p] : pipeline) f.pages += p.pages;
    f.rss = bench_support::peak_rss_kb();
    // The rows the load leaves, the measure the bare's writes count (not timed).
    auto rows = final_rows(world);
    for (const auto& [table, n] : rows) f.rows += n;
    if (!bench_support::warming_up()) {
      pipelines.push_back(std::move(pipeline));
      finals.push_back(std::move(rows));
    }
    return f;
  }, [&] {
    auto stages = bare_load(world, config, limit);
    auto written = fair_writes(world, limit);
    bench_support::BareFigures total;
    for (const auto& [stage, b] : stages) {
      total.pec += b.pec;
      total.store += b.local;
      total.pages += b.pages;
    }
    total.store += written.store;
    total.rows = written.rows;
    total.failures = written.failures;
    if (!bench_support::warming_up()) {
      bares.push_back(std::move(stages));
      writes.push_back(written);
    }
    return total;
  });
  same_rows_every_round(pipelines, bares, finals);
  const std::size_t m = paired.median;
  std::printf("%-12s %22s %30s %6s\n", "etapa", "pipeline", "bare, leituras (PEC + proprio)", "razao");
  bench_support::ExcessParts parts;
  double in_stages = 0;
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    const auto& p = pipelines[m].at(stage);
    const auto& b = bares[m].at(stage);
    std::printf("%-12s %7lld linhas %3d lote(s) %6.2f s | %7lld linhas %6.2f s (%6.2f + %6.2f) | %5.2f\n",
                stage.c_str(), p.rows, p.pages, p.seconds, b.rows, b.seconds(), b.pec, b.local,
                p.seconds / std::max(1e-9, b.seconds()));
    parts.emplace_back(stage, p.seconds - b.seconds());
    in_stages += p.seconds;
  }
  parts.emplace_back("controle fora das etapas", paired.load().load.wall - in_stages);
  parts.emplace_back("gravacao justa do bare", -writes[m].store);
  std::printf("gravacao justa do bare: %lld linhas finais em %d paginas, upsert nas chaves da carga, %.2f s\n",
              writes[m].rows, writes[m].pages, writes[m].store);
  char label[200];
  std::snprintf(label, sizeof label, "carga PBF completa (%lld beneficiarios, %s acompanhados, %lld registros de "
                "acompanhamento; cada etapa contra as leituras do bare)",
                finals[m].at("cd_beneficiario_pec_mun"),
                world.own_scalar("SELECT COUNT(*) FROM cd_beneficiario_pec_mun WHERE st_acomp = 'SIM'").c_str(),
                finals[m].at("cd_acomp_cidadao_esus_pbf_mun"));
  bench_support::print_paired(label, paired, {false, 0, "linhas gravadas no lugar, sem publicacao"}, parts);

  const auto nis = db::fetch_all("SELECT cd_nis[1] AS nis FROM public.cd_beneficiario_pec_mun WHERE cd_nis <> '{}' "
                                 "ORDER BY id_cd_beneficiario LIMIT 200");
  std::vector<double> ms;
  for (const auto& row : nis) {
    pbf::SearchQuery q;
    q.table = "public.cd_beneficiario_pec_mun";
    q.vigencia = kVigencia;
    q.inicio = pbf::_vigencia_dates(kVigencia).inicio_iso;
    q.values = {{"cd_nis", row["nis"]}, {"draw", 1}};
    const auto tq = Clock::now();
    const auto r = pbf::consultar_pbf(q);
    ms.push_back(seconds_since(tq) * 1000);
    if (r.rows.size() != 1) bench_support::fail("NIS sem linha unica: %zu", r.rows.size());
  }
  std::printf("busca por NIS: %zu consultas, p95 %.1f ms (meta < 50 ms)\n", ms.size(), p95(ms));
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
