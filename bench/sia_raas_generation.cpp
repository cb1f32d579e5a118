// A month of RAAS for the busiest unit of the synthetic municipality: the
// whole generation (settings, catalogue, unit lookup, totals and rows read
// from the PEC, CID-10 links, care episodes, the file and the answer with
// the editor rows) against the bare totals and rows statements in plain
// libpq calls plus writing the same bytes.
//
//   build/bench/bench_sia_raas_generation [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI; builds its databases
// there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config/files.hpp"
#include "db/scope.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/generation.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/episodes.hpp"
#include "sia/raas/payload.hpp"
#include "sia/raas/pec_rows.hpp"
#include "sia/raas/schema.hpp"
#include "sia/bpai/schema.hpp"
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

double executar(PGconn* c, const std::string& sql, const std::vector<ordered_json>& params, long* linhas) {
  std::vector<std::string> textos;
  for (const auto& v : params) {
    textos.push_back(v.is_string() ? v.get<std::string>() : v.is_boolean() ? (v.get<bool>() ? "true" : "false") : v.dump());
  }
  std::vector<const char*> valores;
  for (const auto& t : textos) valores.push_back(t.c_str());
  const auto t0 = Clock::now();
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(valores.size()), nullptr, valores.data(), nullptr,
                             nullptr, 0);
  const double s = seconds_since(t0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) bench_support::fail("bare: %s", PQerrorMessage(c));
  if (linhas) *linhas = PQntuples(r);
  PQclear(r);
  return s;
}

Bare bare(const quorvel::testing::EngineWorld& world, const quorvel::sia::raas::ConsultaRaas& q,
          const std::string& bytes, const fs::path& pasta) {
  Bare b;
  PGconn* c = PQconnectdb(bench_support::conninfo(world.pec.name()).c_str());
  const auto params = quorvel::sia::raas::parametros_raas(q);
  b.pec_s = executar(c, quorvel::sia::raas::sql_raas_totals(), params, nullptr) +
            executar(c, quorvel::sia::raas::sql_raas_rows(), params, &b.rows);
  PQfinish(c);
  const auto t1 = Clock::now();
  quorvel::config::write_file_atomically(pasta / "RAAS_BARE.txt", bytes, 0600);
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
  ::setenv("RAAS_OUTPUT_DIR", (pasta / "saida").c_str(), 1);
  {
    quorvel::db::SchemaMigrationScope scope;
    quorvel::sia::_ensure_raas_config_table(world.base);
    quorvel::sia::_ensure_bpai_cid10_table();
  }
  world.own_exec("INSERT INTO public.raas_entidade_config" + world.base +
                 " (id, nome_orgao_origem, sigla_orgao_origem, cgccpf, nome_orgao_destino) VALUES (1, "
                 "'SECRETARIA MUNICIPAL', 'SMS', '12345678000195', 'SECRETARIA ESTADUAL')");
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
  const auto pedido = quorvel::sia::raas::GerarRaasRequest::from_json(
      {{"cliente", world.base}, {"ano", mes.year}, {"mes", mes.month}, {"unidade_id", std::stoll(unidade)},
       {"srv", "115"}, {"clf", "002"}});

  // The first run warms the pool and the catalogue; the figures are the best of three.
  quorvel::sia::RespostaGeracao r = quorvel::sia::raas::gerar_raas(pedido);
  if (r.status != 200) {
    bench_support::fail("geracao (%d): %s", r.status, r.body.dump().substr(0, 300).c_str());
    return bench_support::finish();
  }
  double melhor = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    r = quorvel::sia::raas::gerar_raas(pedido);
    if (r.status != 200) bench_support::fail("geracao (%d): %s", r.status, r.body.dump().substr(0, 300).c_str());
    const std::string json = quorvel::json::dumps(r.body);
    melhor = std::min(melhor, seconds_since(t0));
    if (i == 0) std::printf("resposta JSON: %zu bytes\n", json.size());
  }
  const std::string bytes = [&] {
    std::ifstream in(r.body["arquivo_servidor"].get<std::string>(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  quorvel::sia::raas::ConsultaRaas q;
  q.start_raw = mes.start_raw;
  q.end_raw = mes.end_raw;
  q.cmp_value = mes.name;
  q.unidade_cnes = r.body["unidade_cnes"].get<std::string>();
  q.co_ibge = "3550308";
  q.procedimentos_base = r.body["ignored_query_procedures"].get<std::vector<std::string>>();
  Bare b{1e9, 1e9, 0};
  for (int i = 0; i < 3; ++i) {
    Bare x = bare(world, q, bytes, pasta);
    if (x.pec_s + x.write_s < b.pec_s + b.write_s) b = x;
  }
  std::printf("unidade %s: %lld folhas, %lld acoes, %lld consultados, %lld ignorados, %zu bytes; geracao %.2f s; "
              "bare %.2f s (SQL %.2f s com %ld linhas + gravacao %.3f s); razao %.2f (meta <= 1.5)\n",
              unidade.c_str(), r.body["total_pacientes"].get<long long>(),
              r.body["total_procedimentos"].get<long long>(), r.body["total_consultado"].get<long long>(),
              r.body["total_ignorados"].get<long long>(), bytes.size(), melhor, b.pec_s + b.write_s, b.pec_s, b.rows,
              b.write_s, melhor / std::max(1e-9, b.pec_s + b.write_s));
  // Where the time goes: each stage of the run on its own.
  {
    const ordered_json db_esus = quorvel::sia::raas::get_esus_config(world.base);
    const auto t0 = Clock::now();
    auto rows = quorvel::sia::raas::query_raas_rows(db_esus, q);
    const double t_rows = seconds_since(t0);
    const auto t1 = Clock::now();
    quorvel::sia::raas::aplicar_cid10_vinculado(world.base, r.body["unidade_nome"].get<std::string>(), rows, q.start_raw,
                                                q.end_raw);
    const double t_cid = seconds_since(t1);
    const auto t2 = Clock::now();
    const auto linhas = quorvel::sia::raas::preparar_linhas_raas(rows, "115", "002");
    const double t_ep = seconds_since(t2);
    const ordered_json config = quorvel::sia::raas::preparar_config_raas(quorvel::sia::raas::get_raas_config(world.base));
    const auto t3 = Clock::now();
    const ordered_json p = quorvel::sia::raas::build_raas_result_payload(
        world.base, config, linhas, q.cmp_value,
        {std::stoll(unidade), q.unidade_cnes, r.body["unidade_nome"].get<std::string>()}, "115", "002");
    const double t_payload = seconds_since(t3);
    const auto t4 = Clock::now();
    const std::string json = quorvel::json::dumps(p);
    const double t_json = seconds_since(t4);
    std::printf("fases: linhas PEC %.3f s, CID-10 %.3f s, episodios %.3f s, resultado %.3f s, JSON %.3f s\n", t_rows,
                t_cid, t_ep, t_payload, t_json);
    const double bare_s = b.pec_s + b.write_s;
    // What the stages measured one by one leave of the whole run: the
    // settings, catalogue and unit reads, the totals statement and the file
    // written (measured as the difference, as the run does them together).
    const double resto = std::max(0.0, melhor - (t_rows + t_cid + t_ep + t_payload + t_json));
    if (melhor > 1.5 * bare_s)
      std::printf("  meta nao atingida; alem das consultas ao PEC (%.3f s, bare %.3f s) a geracao gasta %.3f s no "
                  "programa: o resultado (ordenacao, avisos por linha, arquivo e linhas do editor, copias JSON de "
                  "cada linha) %.3f s, os episodios %.3f s, a resposta JSON %.3f s e o CID-10 %.3f s; o resto da "
                  "geracao (configuracao, catalogo, unidade, totais e gravacao do arquivo) %.3f s\n",
                  t_rows, b.pec_s, t_cid + t_ep + t_payload + t_json, t_payload, t_ep, t_json, t_cid, resto);
  }
  quorvel::pec::fechar_tudo();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
