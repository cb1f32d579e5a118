// Registration and follow-up end to end on a synthetic municipality: the
// load through the scheduled-load route (stage, publication, team cache)
// against the bare cost of the same work in plain SQL (the page statement in
// a plain libpq loop giving each column in its stored form, COPY of its
// rows, then the swap, the statistics and the team cache by the load's own
// statement); the run fails when the two did not publish the same rows and
// the same team cache. Then the publication alone, a page of the nominal
// list, and the CSV of the whole list with the memory it takes.
//
//   build/bench/bench_indicators_cad_acomp_load [--pessoas 100000] [--seed 1] [--limit 5000] [--rodadas 3]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/dispatch/cad_acomp_query.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "platform/http_router.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_municipality.hpp"
#include "teams/team_types.hpp"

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
using bench_support::seconds_since;

namespace {

ordered_json body(long long last_id, bool first, long limit) {
  return {{"base", "_mun"},        {"quad", bench_support::quad().name}, {"limit", limit}, {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", "cad_acomp"},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

const char* kStageColumns[] = {
    "st_recebe_beneficio", "co_seq_cidadao", "nu_cpf", "nu_cns", "nu_nis_pis_pasep", "no_cidadao",
    "st_responsavel_familiar", "nu_cpf_cidadao", "nu_cns_cidadao", "dt_nascimento", "beneficio_fci",
    "nu_cpf_responsavel", "nu_cns_responsavel", "co_dim_tipo_saida_cadastro", "co_seq_fat_cad_individual",
    "co_fat_cidadao_pec", "dt_fcdt", "dt_fci", "nu_ine", "no_equipe", "sg_tipo_equipe", "nu_ms", "nu_cnes",
    "no_unidade_saude", "nu_micro_area", "tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida",
    "fora_area", "mudou_territorio", "obito", "elegivel_indicador", "motivo_inelegibilidade", "count_fai", "count_fv",
    "count_fp", "count_fao", "count_fvdt", "count_fac", "count_mca"};

// The bare's share of the team context the load reads: the eAP 20h and the
// riverside eSF INEs, and the INEs whose profile in force gives their team
// another federal type code (as JSON, INE to code).
struct BareTeams {
  std::vector<std::string> eap20, esfr;
  std::string codes = "{}";
};

BareTeams bare_teams(const std::string& quad) {
  BareTeams t;
  auto c = db::connect();
  db::Cursor cur(*c);
  t.eap20 = o::ines_do_perfil(cur, "_mun", std::string(quorvel::teams::PERFIL_EAP_20), quad);
  t.esfr = o::ines_do_perfil(cur, "_mun", std::string(quorvel::teams::PERFIL_ESFR_40), quad);
  ordered_json codes = ordered_json::object();
  const ordered_json perfis = o::perfis_em_uso(cur, "_mun", quad);
  for (auto it = perfis.begin(); it != perfis.end(); ++it) {
    const std::string code = quorvel::teams::tipo_ms_do_perfil(*it, ordered_json(""));
    if (!code.empty()) codes[it.key()] = code;
  }
  t.codes = codes.dump();
  c->rollback();
  return t;
}

// The page statement with each stage column in its stored form, in plain
// SQL on the PEC: a value null when missing, zero, empty or false; a count
// or the benefit 0 when missing; a flag false when missing; the team's code
// that of its profile in force ($7), else its own.
std::string bare_page_sql() {
  const auto value = [](const std::string& c) {
    return "NULLIF(NULLIF(NULLIF(to_jsonb(q." + c + "), '0'::JSONB), '\"\"'::JSONB), 'false'::JSONB) #>> '{}'";
  };
  std::string cols;
  for (const char* name : kStageColumns) {
    const std::string c = name;
    std::string expr;
    if (c == "st_recebe_beneficio" || c.rfind("count_", 0) == 0) expr = "COALESCE(q." + c + ", 0)";
    else if (c == "nu_ms")
      expr = "NULLIF(COALESCE($7::JSONB ->> BTRIM(q.nu_ine::TEXT), BTRIM(COALESCE(" + value(c) + ", ''))), '')";
    else if (c == "tem_cadastro_individual" || c == "cadastro_sem_saida" || c == "vinculado_equipe_valida" ||
             c == "fora_area" || c == "mudou_territorio" || c == "obito" || c == "elegivel_indicador")
      expr = "COALESCE(q." + c + ", FALSE)";
    else
      expr = value(c);
    cols += ", " + expr + " AS " + c;
  }
  return "SELECT q.total_rows, q.next_last_id" + cols + " FROM (" + o::cad_acomp_page_sql() +
         ") q ORDER BY q.co_seq_cidadao NULLS LAST, q.co_fat_cidadao_pec NULLS LAST";
}

// One statement of the bare's own database; a failure is counted.
void bare_command(bench_support::Bare& b, const std::string& sql, const db::Params& params = {}) {
  PGresult* r = bench_support::exec_statement(b.own(), sql, {sql, params});
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(r));
    ++b.figures.failures;
  }
  PQclear(r);
}

constexpr const char* kBarePublished = "bare_publicada";
constexpr const char* kBareCache = "bare_cache_cad_acomp";

// The publication as the load's last page does it, in plain SQL: the
// filled twin put in place of the bare's published table, its statistics,
// and the team cache of the quadrimestre rewritten from it by the load's
// own statement, with the load's sort memory; one transaction.
void bare_publish(bench_support::Bare& b, const o::CadAcompCacheArgs& args, const BareTeams& teams) {
  const auto t0 = Clock::now();
  const std::string pub = std::string("public.") + kBarePublished, cache = std::string("public.") + kBareCache;
  bare_command(b, "BEGIN");
  bare_command(b, "DROP TABLE IF EXISTS public.bare_publicada_antiga");
  bare_command(b, "ALTER TABLE IF EXISTS " + pub + " RENAME TO bare_publicada_antiga");
  bare_command(b, "ALTER TABLE public.\"" + b.twin() + "\" RENAME TO " + kBarePublished);
  bare_command(b, "DROP TABLE IF EXISTS public.bare_publicada_antiga");
  bare_command(b, "ANALYZE " + pub);
  bare_command(b, "DELETE FROM " + cache + " WHERE cliente = $1 AND quadrimestre = $2", {args.suffix, args.quad});
  // As every session of the own database, without JIT.
  bare_command(b, "SET LOCAL jit = off");
  bare_command(b, "SET LOCAL work_mem = '64MB'");
  bare_command(b, o::cad_acomp_cache_sql(pub, cache), o::cad_acomp_cache_params(args, teams.eap20, teams.esfr));
  bare_command(b, "COMMIT");
  b.figures.store += seconds_since(t0);
}

// The page statement in a plain loop, its rows (new to the stage) in their
// stored form COPYed as they come into a twin of the person table, with its
// indexes; then the publication and the team cache in plain SQL.
bench_support::BareFigures bare(const EngineWorld& world, long limit, const o::CadAcompCacheArgs& args,
                                const BareTeams& teams) {
  const std::vector<std::string> cols(std::begin(kStageColumns), std::end(kStageColumns));
  bench_support::Bare b(world, {"tb_dados_vinculo_acomp_talvane_mun", cols, bench_support::BareWrite::copy, {}},
                        bench_support::load_page_pec_session());
  static const std::string sql = bare_page_sql();
  bench_support::bare_pages(
      b, limit,
      [&](long long last_id) {
        // The quadrimestre's last day ends in April, August or December: a year before is 10000 keys less.
        const auto q = bench_support::quad();
        o::CadAcompPageArgs page{last_id, limit, q.start_raw, q.end_raw, q.end_raw - 10000, "3550308"};
        db::Params params = o::cad_acomp_page_params(page);
        params.emplace_back(teams.codes);
        return bench_support::BareStatement{sql, params};
      },
      [&](PGresult* res, long long last_id) {
        bench_support::BarePage p;
        p.scanned = bench_support::first_row_number(res, "total_rows", 0);
        p.next = bench_support::first_row_number(res, "next_last_id", last_id);
        p.copy = bench_support::copy_text(res, cols, "co_seq_cidadao", p.rows);
        return p;
      });
  bare_publish(b, args, teams);
  return b.figures;
}

void fail_same(const char* what, const std::string& load, const std::string& bare) {
  bench_support::fail("%s: a carga e o bare diferem (carga %s, bare %s)", what, load.c_str(), bare.c_str());
}

// The rows of a table as one fingerprint (md5 of every row's text in the
// given order) with their count.
std::string table_fingerprint(const EngineWorld& world, const std::string& columns, const std::string& table,
                              const std::string& where, const std::string& order) {
  return world.own_scalar("SELECT COUNT(*) || ' linhas, ' || md5(COALESCE(string_agg(t::TEXT, E'\\n' ORDER BY " +
                          order + "), '')) FROM (SELECT " + columns + " FROM " + table + " " + where + ") t");
}

// The load and its bare must have produced the same rows, the same team
// cache and the same counts: a bare that drifts from its load measures
// other work, and the run fails.
void check_same_work(const EngineWorld& world, const bench_support::Paired& paired, const std::string& quad) {
  std::string cols;
  for (const char* c : kStageColumns) cols += std::string(cols.empty() ? "" : ", ") + c;
  const std::string order = "t.co_seq_cidadao, t.co_fat_cidadao_pec NULLS FIRST";
  const std::string load_rows = table_fingerprint(world, cols, "public.tb_dados_vinculo_acomp_talvane_mun", "", order);
  const std::string bare_rows = table_fingerprint(world, cols, std::string("public.") + kBarePublished, "", order);
  const std::string cache_cols =
      "cliente, quadrimestre, no_equipe, nu_ine, qt_fci_atualizado, qt_fci_atrasado, qt_fcdt_atualizado, "
      "qt_fcdt_atrasado, tipo_equipe, parametro, sem_criterio, somente_idosos_ou_criancas, somente_beneficiarios, "
      "idosos_ou_criancas_beneficiarios, insuficientes, nao_acompanhado, nu_micro_area, nu_ine_no_equipe, "
      "nu_cnes_no_unidade_saude, mensal";
  const std::string where = "WHERE quadrimestre = '" + quad + "'";
  const std::string load_cache = table_fingerprint(
      world, cache_cols, "public." + db::quote_ident(o::cad_acomp_cache_table_name("_mun")), where, "t.nu_ine");
  const std::string bare_cache = table_fingerprint(world, cache_cols, std::string("public.") + kBareCache, where, "t.nu_ine");
  std::printf("mesmo trabalho: linhas da carga %s, do bare %s; cache da carga %s, do bare %s\n", load_rows.c_str(),
              bare_rows.c_str(), load_cache.c_str(), bare_cache.c_str());
  if (load_rows != bare_rows) fail_same("linhas publicadas", load_rows, bare_rows);
  if (load_cache != bare_cache) fail_same("cache por equipe", load_cache, bare_cache);
  for (std::size_t i = 0; i < paired.loads.size(); ++i)
    if (paired.loads[i].load.rows != paired.bares[i].rows)
      bench_support::fail("rodada %zu: a carga publicou %lld linhas e o bare gravou %lld", i + 1,
                          paired.loads[i].load.rows, paired.bares[i].rows);
}
}  // namespace

int bench_main(int argc, char** argv) {
  long limit = 5000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--limit")) limit = std::stol(argv[i + 1]);
  }
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_cad_acomp_main_table(cur, "_mun");
    o::ensure_cad_acomp_cache_table(cur, "_mun");
    cur.execute(std::string("CREATE TABLE public.") + kBareCache + " (LIKE public." +
                db::quote_ident(o::cad_acomp_cache_table_name("_mun")) + " INCLUDING ALL)");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld fatos cidadao em %.1f s\n", made.pessoas, made.cidadao_pec, made.seconds);

  const auto q = bench_support::quad();
  const o::LoadContext ctx = o::build_load_context(q.name, 100000, true);
  const o::CadAcompCacheArgs cache_args{"_mun", db::safe_base_suffix("_mun"), q.name, ctx.esf, ctx.eap30, ctx.eap20,
                                        ctx.startQuadDate.substr(0, 10), ctx.end_date.substr(0, 10),
                                        ctx.two_years_ago};
  const BareTeams teams = bare_teams(q.name);
  auto sched = world.app("scheduler");
  bench_support::StatementLog log(world);
  auto paired = bench_support::run_paired(
      bench_support::rounds_flag(argc, argv), log,
      [&] {
        auto f = bench_support::run_scheduled_load(
            *sched, [&](long long last_id, bool first) { return body(last_id, first, limit); });
        f.rows = std::stoll(world.own_scalar("SELECT COUNT(*) FROM tb_dados_vinculo_acomp_talvane_mun"));
        return f;
      },
      [&] { return bare(world, limit, cache_args, teams); });
  check_same_work(world, paired, q.name);
  double swap = 0;
  {
    // The swap alone on a full stage copy: catalogue work, whatever the rows.
    auto c = db::connect();
    db::Cursor cur(*c);
    o::prepare_cad_acomp_stage_table(cur, "_mun");
    cur.execute("INSERT INTO public.tb_dados_vinculo_acomp_talvane_mun_stage SELECT * FROM "
                "public.tb_dados_vinculo_acomp_talvane_mun");
    c->commit();
    const auto tp = Clock::now();
    o::publish_cad_acomp_stage_table(cur, "_mun");
    c->commit();
    swap = seconds_since(tp);
  }
  char how[160];
  std::snprintf(how, sizeof how, "troca da tabela de estagio e indices, medida sozinha; ultima pagina com publicacao %.2f s",
                paired.load().load.last_page);
  bench_support::print_paired("cad_acomp (linhas publicadas)", paired, {true, swap, how});
  auto pub = world.app("public");
  {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      auto list = body(0, false, 100);
      list["origem"] = "nominal";
      list["page_cache"] = nullptr;
      list["draw"] = i + 1;
      list["length"] = 25;
      list["start"] = (i % 5) * 25;
      list["order"] = ordered_json::array({{{"column", i % 10}, {"dir", i % 2 ? "desc" : "asc"}}});
      if (i % 3 == 0) list["chart_filter"] = {{"tipo", "fatorY"}, {"label", "Não Acompanhados"}};
      const auto tp = Clock::now();
      auto a = EngineWorld::post(*pub, "/orvalis360", list);
      ms.push_back(seconds_since(tp) * 1000);
      if (a.status != 200) bench_support::fail("lista (%d): %s", a.status, a.text.substr(0, 300).c_str());
    }
    std::printf("lista cad_acomp: p95 %.0f ms (meta < 1000 ms)\n", p95(ms));
  }
  {
    auto list = body(0, false, 100);
    list["origem"] = "nominal";
    list["page_cache"] = nullptr;
    list["export_csv"] = true;
    http::Request r;
    r.method = "POST";
    r.target = "/orvalis360";
    r.body = list.dump();
    r.headers.add("content-type", "application/json");
    r.parse_target_and_cookies();
    Counter counter;
    const long before = current_rss_kb();
    const auto tp = Clock::now();
    auto res = pub->handle(r);
    bench_support::send_csv(res, counter);
    std::printf("CSV: %lld linhas, %.1f MiB em %.2f s; RSS %ld KiB antes, %ld KiB no maximo durante o envio\n",
                counter.lines - 1, static_cast<double>(counter.bytes) / (1 << 20), seconds_since(tp), before,
                counter.rss_max);
  }
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
