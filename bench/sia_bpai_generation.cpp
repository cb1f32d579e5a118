// A month of BPA-I for the busiest unit of the synthetic municipality: the
// whole generation (settings, catalogue, unit lookup, the production read
// through the PEC pool, swaps, CID-10 links, the file and the answer with
// the editor rows) against the bare production statement in a plain libpq
// call plus writing the same bytes; and the peak RSS while the answer with
// the row editor's JSON is built and written out.
//
//   build/bench/bench_sia_bpai_generation [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI; builds its databases
// there and drops them at the end.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config/files.hpp"
#include "db/scope.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"
#include "sia/bpai/generation.hpp"
#include "sia/bpai/production_query.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/catalogue/store.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/engine_world.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

struct Bare {
  double pec_s = 0, write_s = 0;
  long rows = 0;
};

Bare bare(const quorvel::testing::EngineWorld& world, const quorvel::sia::ConsultaProducao& q, const std::string& bytes,
          const fs::path& pasta) {
  Bare b;
  PGconn* c = PQconnectdb(bench_support::conninfo(world.pec.name()).c_str());
  std::vector<std::string> textos;
  for (const auto& v : quorvel::sia::parametros_producao(q)) {
    textos.push_back(v.is_string() ? v.get<std::string>() : v.is_boolean() ? (v.get<bool>() ? "true" : "false") : v.dump());
  }
  std::vector<const char*> valores;
  for (const auto& t : textos) valores.push_back(t.c_str());
  const std::string sql = quorvel::sia::sql_producao_esus();
  const auto t0 = Clock::now();
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(valores.size()), nullptr, valores.data(), nullptr,
                             nullptr, 0);
  b.pec_s = seconds_since(t0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) bench_support::fail("bare: %s", PQerrorMessage(c));
  b.rows = PQntuples(r);
  PQclear(r);
  PQfinish(c);
  const auto t1 = Clock::now();
  quorvel::config::write_file_atomically(pasta / "BPAI_BARE.txt", bytes, 0600);
  b.write_s = seconds_since(t1);
  return b;
}

}  // namespace

int bench_main(int argc, char** argv) {
  quorvel::testing::EngineWorld world;
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  // The complete municipality holds the BPA-I production; the month is the
  // last whole one of its history.
  const auto mes = bench_support::whole_month();
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);

  const quorvel::testing::TempDir folder;
  const fs::path& pasta = folder.path();
  ::setenv("RAAS_CATALOG_DIR", (pasta / "catalogo").c_str(), 1);
  ::setenv("BPA_OUTPUT_DIR", (pasta / "saida").c_str(), 1);
  {
    quorvel::db::SchemaMigrationScope scope;
    quorvel::sia::_ensure_bpa_table(world.base);
    quorvel::sia::_ensure_bpai_cid10_table();
  }
  world.own_exec("INSERT INTO public.bpa_entidade_config" + world.base +
                 " (id, nome_orgao_origem, sigla_orgao_origem, cgccpf, nome_orgao_destino) VALUES (1, "
                 "'SECRETARIA MUNICIPAL DE SAUDE', 'SMS', '12345678000195', 'SECRETARIA ESTADUAL')");
  // The engine world's client registry is a minimal one; the generator also looks clients up by alias.
  world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS alias TEXT");
  world.own_exec("UPDATE public.rl_integrador" + world.base +
                 " SET password = 'nao-usada' WHERE COALESCE(password, '') = ''");
  quorvel::sia::Tabelas tabelas;
  for (auto& [k, v] : quorvel::test::bdsia_tables({mes.name})) tabelas.emplace_back(k, v);
  quorvel::sia::salvar_membros(world.base, tabelas);

  const std::string unidade = world.pec_scalar(
      "SELECT co_dim_unidade_saude FROM tb_fat_proced_atend_proced WHERE co_dim_tempo BETWEEN " +
      std::to_string(mes.start_raw) + " AND " + std::to_string(mes.end_raw) + " "
      "GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 1");
  const auto pedido = quorvel::sia::GerarBpaRequest::from_json(
      {{"cliente", world.base}, {"ano", mes.year}, {"mes", mes.month}, {"unidade_id", std::stoll(unidade)}});

  // The first run warms the pool and the catalogue; the figures are the best of three.
  quorvel::sia::RespostaGeracao r = quorvel::sia::gerar_bpa(pedido);
  if (r.status != 200) {
    bench_support::fail("geracao (%d): %s", r.status, r.body.dump().substr(0, 300).c_str());
    return bench_support::finish();
  }
  double melhor = 1e9;
  const long rss_antes = bench_support::peak_rss_kb();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    r = quorvel::sia::gerar_bpa(pedido);
    if (r.status != 200) bench_support::fail("geracao (%d): %s", r.status, r.body.dump().substr(0, 300).c_str());
    const std::string json = quorvel::json::dumps(r.body);
    melhor = std::min(melhor, seconds_since(t0));
    if (i == 0) std::printf("resposta JSON: %zu bytes\n", json.size());
  }
  const long rss_pico = bench_support::peak_rss_kb();

  const std::string bytes = [&] {
    std::ifstream in(r.body["arquivo_servidor"].get<std::string>(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  quorvel::sia::ConsultaProducao q;
  q.start_raw = mes.start_raw;
  q.end_raw = mes.end_raw;
  q.cmp_value = mes.name;
  q.unidade_id = std::stoll(unidade);
  q.unidade_cnes = r.body["unidade_cnes"].get<std::string>();
  q.co_ibge = "3550308";
  Bare b{1e9, 1e9, 0};
  for (int i = 0; i < 3; ++i) {
    Bare x = bare(world, q, bytes, pasta);
    if (x.pec_s + x.write_s < b.pec_s + b.write_s) b = x;
  }
  std::printf("unidade %s: %lld linhas no arquivo, %lld ignoradas, %zu bytes; geracao %.2f s; bare %.2f s (SQL %.2f s "
              "com %ld linhas + gravacao %.3f s); razao %.2f (meta <= 1.5); RSS max %ld KiB (antes %ld KiB)\n",
              unidade.c_str(), r.body["total_linhas"].get<long long>(), r.body["total_ignorados"].get<long long>(),
              bytes.size(), melhor, b.pec_s + b.write_s, b.pec_s, b.rows, b.write_s,
              melhor / std::max(1e-9, b.pec_s + b.write_s), rss_pico, rss_antes);
  quorvel::pec::fechar_tudo();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
