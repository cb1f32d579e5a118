// The PBF load end to end on a synthetic municipality with Bolsa Família
// imports: every stage in batches through the pipeline the runners use, its
// time per stage, and the p95 of a staff NIS search over the loaded rows.
//
//   build/bench/bench_pbf_load [--pessoas 100000] [--seed 1] [--limit 10000]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "pbf/control.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/schema.hpp"
#include "pbf/search.hpp"
#include "pbf/step.hpp"
#include "pbf/values.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_pbf.hpp"

namespace db = quorvel::db;
namespace pbf = quorvel::pbf;
using bench_support::Clock;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;

int main(int argc, char** argv) {
  long long limit = 10000;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--limit")) limit = std::stoll(argv[i + 1]);
  quorvel::testing::EngineWorld world("_mun", "3550308");
  {
    db::SchemaMigrationScope scope;
    db::cursor(true, [](db::Cursor& cur) {
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, "_mun");
    });
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  quorvel::testing::add_synthetic_pbf(world.pec.name(), "202501");
  std::printf("gerador: %ld pessoas em %.1f s; %s linhas de beneficiarios no PEC\n", made.pessoas, made.seconds,
              world.pec_scalar("SELECT COUNT(*) FROM tb_cidadao_bolsa_familia WHERE ds_vigencia = '202501'").c_str());

  db::Row config = pbf::_pbf_esus_config("_mun");
  config["active"] = true;
  const auto t0 = Clock::now();
  for (const auto& stage : pbf::PBF_MANUAL_STAGE_ORDER()) {
    const auto ts = Clock::now();
    long long rows = 0, batches = 0;
    for (;;) {
      const long long last = pbf::_pbf_int(pbf::_pbf_control_get("_mun", "202501", stage)["last_id"]);
      pbf::_pbf_control_start("_mun", "202501", stage);
      const auto r = pbf::run_stage_batch(config, "_mun", "202501", stage, last, limit, "3550308");
      pbf::_pbf_control_finish("_mun", "202501", stage, std::max(last, r.next_last_id), r.total.value_or(0), r.has_more,
                               stage + " processados com sucesso");
      rows += r.total.value_or(0);
      ++batches;
      if (!r.has_more) break;
    }
    std::printf("%-12s %8lld linhas em %3lld lote(s): %.2f s\n", stage.c_str(), rows, batches, seconds_since(ts));
  }
  std::printf("carga PBF completa: %.2f s; %s beneficiarios, %s acompanhados, %s registros de acompanhamento\n",
              seconds_since(t0), world.own_scalar("SELECT COUNT(*) FROM cd_beneficiario_pec_mun").c_str(),
              world.own_scalar("SELECT COUNT(*) FROM cd_beneficiario_pec_mun WHERE st_acomp = 'SIM'").c_str(),
              world.own_scalar("SELECT COUNT(*) FROM cd_acomp_cidadao_esus_pbf_mun").c_str());

  const auto nis = db::fetch_all("SELECT cd_nis[1] AS nis FROM public.cd_beneficiario_pec_mun WHERE cd_nis <> '{}' "
                                 "ORDER BY id_cd_beneficiario LIMIT 200");
  std::vector<double> ms;
  for (const auto& row : nis) {
    pbf::SearchQuery q;
    q.table = "public.cd_beneficiario_pec_mun";
    q.vigencia = "202501";
    q.inicio = "2025-01-01";
    q.values = {{"cd_nis", row["nis"]}, {"draw", 1}};
    const auto tq = Clock::now();
    const auto r = pbf::consultar_pbf(q);
    ms.push_back(seconds_since(tq) * 1000);
    if (r.rows.size() != 1) std::fprintf(stderr, "NIS sem linha unica: %zu\n", r.rows.size());
  }
  std::printf("busca por NIS: %zu consultas, p95 %.1f ms (meta < 50 ms)\n", ms.size(), p95(ms));
  return 0;
}
