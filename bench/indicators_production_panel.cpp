// The production panel end to end on a synthetic municipality: a full
// generation through the scheduled-load route (first page, following pages,
// finishing request with its publication) against the bare cost of the same
// source statements in a plain libpq loop plus COPY of their rows; the plans
// (EXPLAIN ANALYZE, BUFFERS) of the first and a middle page of the
// attendance and appointment sources; and the p95 of the cached summary.
//
//   build/bench/bench_indicators_production_panel [--pessoas 100000] [--seed 1] [--explain]
//
// --explain prints the plans; the signatures of the page answers and of the
// published rows let two builds be compared for identical results.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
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
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/sources.hpp"
#include "pec/session.hpp"
#include "platform/digest.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long LIMIT = 5000;  // the panel's page size in the load defaults
const char* QUAD = "Q2.2025";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1))];
}

std::string conninfo(const std::string& dbname) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = dbname;
  std::string out;
  for (const auto& [k, v] : kw) out += k + "='" + v + "' ";
  return out;
}

ordered_json body(bool first, const ordered_json& state) {
  ordered_json b = {{"base", "_mun"},        {"quad", QUAD},           {"limit", LIMIT},      {"last_id", 0},
                    {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", "Resumo"},
                    {"uniqStarted", first ? 1 : 0}};
  if (!state.is_null()) b["state"] = state;
  return b;
}

o::SourceFrameParams frame_params(const EngineWorld& world) {
  o::LoadContext ctx = o::build_load_context(QUAD, 100000, true);
  o::SourceFrameParams p;
  p.quad = QUAD;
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

struct Exec {
  PGresult* result;
  double seconds;
};

Exec run(PGconn* c, const std::string& sql, const db::Params& params) {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& p : params) texts.push_back(p.text().value_or(""));
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(params[i].is_null() ? nullptr : texts[i].c_str());
  const auto t0 = Clock::now();
  PGresult* r =
      PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  return {r, seconds_since(t0)};
}

struct BareFigures {
  double pec = 0, copy = 0;
  long long rows = 0;
  std::map<std::string, std::vector<long long>> page_keys;  // last key of each full page, per source
};

// Every source in turn, in pages of LIMIT rows, with the paging of the
// generation; the rows (without their paging key) copied into a staging twin.
BareFigures bare(const EngineWorld& world, const o::SourceFrameParams& frame, bool jit_off = false) {
  BareFigures f;
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  if (jit_off) PQclear(PQexec(pec, "SET jit = off"));  // as the generation runs its source statements
  PGconn* own = PQconnectdb(conninfo(world.own.name()).c_str());
  PQclear(PQexec(own, "DROP TABLE IF EXISTS bare_rows"));
  PQclear(PQexec(own, "CREATE TABLE bare_rows (LIKE tarnel_360_staging_mun INCLUDING DEFAULTS)"));
  const std::string cols =
      "quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, no_profissional, "
      "nu_cnes, no_unidade_saude, ds_sexo, ds_local_atendimento, ds_tipo_atendimento, origem, responsavel, "
      "dt_atend, nu_cns_cidadao, nu_cpf_cidadao, dt_nascimento, no_cidadao";
  for (const char* key : o::TARNEL_360_SOURCE_KEYS) {
    const std::string sql = o::tarnel_360_source_sql(key, false);
    long long last_id = 0;
    for (;;) {
      auto e = run(pec, sql, o::tarnel_360_source_params(frame, last_id, LIMIT, std::numeric_limits<std::int64_t>::max()));
      f.pec += e.seconds;
      if (PQresultStatus(e.result) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "bare %s: %s\n", key, PQresultErrorMessage(e.result));
        PQclear(e.result);
        break;
      }
      const int n = PQntuples(e.result), m = PQnfields(e.result);
      const auto t0 = Clock::now();
      std::string data;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j + 1 < m; ++j) {  // the last column is the paging key
          if (j) data.push_back('\t');
          if (PQgetisnull(e.result, i, j)) {
            data += "\\N";
            continue;
          }
          for (const char* c = PQgetvalue(e.result, i, j); *c; ++c) {
            if (*c == '\\' || *c == '\t' || *c == '\n') data.push_back('\\');
            data.push_back(*c == '\t' ? 't' : *c == '\n' ? 'n' : *c);
          }
        }
        data.push_back('\n');
      }
      if (n > 0) {
        PQclear(PQexec(own, ("COPY bare_rows (" + cols + ") FROM STDIN").c_str()));
        PQputCopyData(own, data.data(), static_cast<int>(data.size()));
        PQputCopyEnd(own, nullptr);
        while (PGresult* r = PQgetResult(own)) {
          if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "COPY: %s\n", PQresultErrorMessage(r));
          PQclear(r);
        }
      }
      f.copy += seconds_since(t0);
      f.rows += n;
      const long long last = n ? std::stoll(PQgetvalue(e.result, n - 1, m - 1)) : last_id;
      PQclear(e.result);
      if (n < LIMIT) break;
      f.page_keys[key].push_back(last);
      last_id = last;
    }
  }
  PQfinish(pec);
  PQfinish(own);
  return f;
}

void explain(const EngineWorld& world, const o::SourceFrameParams& frame, const char* key, long long last_id,
             const char* label) {
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  PQclear(PQexec(pec, "SET jit = off"));  // the generation's session setting
  auto e = run(pec, "EXPLAIN (ANALYZE, BUFFERS) " + o::tarnel_360_source_sql(key, false),
               o::tarnel_360_source_params(frame, last_id, LIMIT, std::numeric_limits<std::int64_t>::max()));
  std::printf("--- %s %s (last_id=%lld) ---\n", key, label, last_id);
  if (PQresultStatus(e.result) != PGRES_TUPLES_OK) std::printf("%s\n", PQresultErrorMessage(e.result));
  for (int i = 0; i < PQntuples(e.result); ++i) std::printf("%s\n", PQgetvalue(e.result, i, 0));
  PQclear(e.result);
  PQfinish(pec);
}

// Where the generation spends what the bare does not: the bare reads each
// source in whole pages, while a generation page that a source fills leaves
// the rest of the page (a row) to the next source, whose fixed cost per
// statement is measured here (two rows from its start); the rest is the own
// database (batch writes, control record), the answers and the publication.
void explain_gap(const EngineWorld& world, const o::SourceFrameParams& frame, int pages, long long statements,
                 const BareFigures& b, double wall, double publication) {
  long long bare_statements = 0;
  for (const char* key : o::TARNEL_360_SOURCE_KEYS) bare_statements += 1 + static_cast<long long>(b.page_keys.count(key) ? b.page_keys.at(key).size() : 0);
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  PQclear(PQexec(pec, "SET jit = off"));
  std::string fixed;
  double fixed_sum = 0;
  for (const char* key : o::TARNEL_360_SOURCE_KEYS) {
    auto e = run(pec, o::tarnel_360_source_sql(key, false),
                 o::tarnel_360_source_params(frame, 0, 2, std::numeric_limits<std::int64_t>::max()));
    PQclear(e.result);
    fixed += std::string(fixed.empty() ? "" : ", ") + key + " " + std::to_string(static_cast<int>(e.seconds * 1000)) + " ms";
    fixed_sum += e.seconds;
  }
  PQfinish(pec);
  const long long extra = std::max(0LL, statements - bare_statements);
  const double tails = static_cast<double>(extra) * fixed_sum / static_cast<double>(o::TARNEL_360_SOURCE_KEYS.size());
  const double bare_total = b.pec + b.copy;
  std::printf("consultas PEC das fontes: geracao %lld em %d paginas, bare %lld; custo fixo de uma consulta de 2 linhas: "
              "%s\n", statements, pages, bare_statements, fixed.c_str());
  std::printf("diferenca geracao - bare: %.2f s = consultas de complemento ~%.2f s (%lld x media do custo fixo) + "
              "publicacao %.2f s + o resto ~%.2f s (gravacao dos lotes e do controle no banco proprio, conversao das linhas "
              "lidas, agrupamento e respostas das paginas)\n",
              wall - bare_total, tails, extra, publication, std::max(0.0, wall - bare_total - tails - publication));
  if (wall > 1.25 * bare_total)
    std::printf("meta de razao nao atingida: o excedente medido acima e o tempo gasto alem do bare (as consultas de "
                "complemento sao exigidas pela paginacao da geracao, que o bare nao reproduz)\n");
}

}  // namespace

int main(int argc, char** argv) {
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
  int pages = 0;
  long long rows = 0;
  std::string answers;  // what every page answered, less its control record (it carries times)
  long long pec_statements = 0;  // source statements of the pages: one per source whose entry moved
  ordered_json state;
  std::string generation;
  const auto t0 = Clock::now();
  for (;;) {
    auto a = EngineWorld::post(*sched, "/orvalis360/carga-agendada", body(pages == 0, state));
    ++pages;
    if (a.status != 200) {
      std::fprintf(stderr, "pagina %d falhou: %s\n", pages, a.text.c_str());
      return 1;
    }
    rows += a.body["count_rows"].get<long long>();
    ordered_json page_state = a.body["state"];
    for (auto& [k, v] : page_state.items()) {
      if (v.is_object()) v.erase("generation_id");  // new for every generation
      const ordered_json before = state.is_object() && state.contains(k) ? state[k] : ordered_json::object();
      if (before.value("last_id", ordered_json(0)) != v.value("last_id", ordered_json(0)) ||
          before.value("done", false) != v.value("done", false))
        ++pec_statements;
    }
    // Rows of one key may come in any order, so the groups are compared as a set.
    std::vector<std::string> groups;
    for (const auto& g : a.body["data"]) groups.push_back(g.dump());
    std::sort(groups.begin(), groups.end());
    for (const auto& g : groups) answers += g;
    answers += page_state.dump() + a.body["last_id"].dump() + "\n";
    state = a.body["state"];
    generation = o::fiscal_generation_id_from_state(state);
    if (o::every_source_done(state)) break;
  }
  ordered_json fin = body(false, state);
  fin["page_cache"] = true;
  fin["finalize_fiscal_load"] = true;
  fin["generation_id"] = generation;
  const auto t_fin = Clock::now();
  auto published = EngineWorld::post(*sched, "/orvalis360/carga-agendada", fin);
  const double publication = seconds_since(t_fin);
  const double wall = seconds_since(t0);
  if (published.status != 200) {
    std::fprintf(stderr, "publicacao falhou: %s\n", published.text.c_str());
    return 1;
  }
  const auto frame = frame_params(world);
  auto b = bare(world, frame);
  auto b_nojit = bare(world, frame, true);
  std::printf("geracao: %d paginas, %lld linhas, %.2f s com a publicacao, RSS max %ld KiB; bare %.2f s (PEC %.2f s + "
              "COPY %.2f s, %lld linhas); razao %.2f (meta <= 1.25)\n",
              pages, rows, wall, peak_rss_kb(), b.pec + b.copy, b.pec, b.copy, b.rows,
              wall / std::max(1e-9, b.pec + b.copy));
  std::printf("bare com a sessao da geracao (jit desligado): %.2f s (PEC %.2f s + COPY %.2f s); razao %.2f (meta <= 1.25)\n",
              b_nojit.pec + b_nojit.copy, b_nojit.pec, b_nojit.copy, wall / std::max(1e-9, b_nojit.pec + b_nojit.copy));

  // Signatures that two builds must share: the page answers and the
  // published rows (every stored column but the id and the insert day; rows
  // of one key may come in any order, so they are taken as a set).
  std::printf("assinaturas: paginas %s | linhas publicadas %s\n", quorvel::digest::sha256_hex(answers).substr(0, 16).c_str(),
              world.own_scalar("SELECT left(md5(string_agg(r, E'\\n' ORDER BY r)), 16) FROM (SELECT concat_ws('|', "
                               "quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, "
                               "no_profissional, nu_cnes, no_unidade_saude, ds_sexo, ds_local_atendimento, "
                               "ds_tipo_atendimento, origem, responsavel, dt_atend, nu_cns_cidadao, nu_cpf_cidadao, "
                               "dt_nascimento, no_cidadao) AS r FROM tarnel_360_mun) s").c_str());
  explain_gap(world, frame, pages, pec_statements, b_nojit, wall, publication);

  bool with_plans = false;
  for (int i = 1; i < argc; ++i) with_plans = with_plans || std::strcmp(argv[i], "--explain") == 0;
  for (const char* key : {"FAI", "AGD"}) {
    if (!with_plans) break;
    explain(world, frame, key, 0, "primeira pagina");
    const auto& keys = b.page_keys[key];
    if (!keys.empty()) explain(world, frame, key, keys[keys.size() / 2], "pagina do meio");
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
    ms.push_back(seconds_since(s) * 1000);
    if (a.status != 200) std::fprintf(stderr, "resumo: %s\n", a.text.c_str());
  }
  std::printf("resumo em cache: p95 %.1f ms (meta < 30 ms)\n", p95(ms));
  return 0;
}
