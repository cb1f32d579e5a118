// Registration and follow-up end to end on a synthetic municipality: the
// load through the scheduled-load route (stage, publication, team cache)
// against the bare cost of the same page statement in a plain libpq loop
// plus COPY of its rows; the publication alone; a page of the nominal list;
// and the CSV of the whole list with the memory it takes.
//
//   build/bench/bench_indicators_cad_acomp_load [--pessoas 100000] [--seed 1] [--limit 5000]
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
#include "indicators/engine/schema.hpp"
#include "indicators/publication/cad_acomp.hpp"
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

// The page statement in a plain loop, its rows (new to the stage) COPYed as
// they come into a twin of the person table, with its indexes.
bench_support::BareFigures bare(const EngineWorld& world, long limit) {
  const std::vector<std::string> cols(std::begin(kStageColumns), std::end(kStageColumns));
  bench_support::Bare b(world, {"tb_dados_vinculo_acomp_talvane_mun", cols, bench_support::BareWrite::copy, {}},
                        bench_support::load_page_pec_session());
  bench_support::bare_pages(
      b, limit,
      [&](long long last_id) {
        // The quadrimestre's last day ends in April, August or December: a year before is 10000 keys less.
        const auto q = bench_support::quad();
        o::CadAcompPageArgs args{last_id, limit, q.start_raw, q.end_raw, q.end_raw - 10000, "3550308"};
        return bench_support::BareStatement{o::cad_acomp_page_sql(), o::cad_acomp_page_params(args)};
      },
      [&](PGresult* res, long long last_id) {
        bench_support::BarePage p;
        p.scanned = bench_support::first_row_number(res, "total_rows", 0);
        p.next = bench_support::first_row_number(res, "next_last_id", last_id);
        p.copy = bench_support::copy_text(res, cols, "co_seq_cidadao", p.rows);
        return p;
      });
  return b.figures;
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
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld fatos cidadao em %.1f s\n", made.pessoas, made.cidadao_pec, made.seconds);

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
      [&] { return bare(world, limit); });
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
