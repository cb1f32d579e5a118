// The prison and street-clinic per-person load on a synthetic municipality:
// one report of four months (read from the PEC and written to the care-line
// table) against the sum of its four bare statements in a plain libpq loop,
// for P2 and P3, then the plans of the P2 and P3 statements of the last
// month. A tenth of the municipality's teams is retyped as prison teams, so
// their persons and pregnancies are the family's.
//
//   build/bench/bench_indicators_special_teams_load [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/special_teams/person_load.hpp"
#include "indicators/special_teams/person_query.hpp"
#include "indicators/special_teams/query_params.hpp"
#include "indicators/special_teams/special_load.hpp"
#include "pec/session.hpp"
#include "support/engine_world.hpp"
#include "support/synthetic_special_teams.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

const std::vector<std::string> kMeses = {"2025-05", "2025-06", "2025-07", "2025-08"};

PGresult* run(PGconn* pec, const std::string& sql, const ordered_json& params, double& seconds) {
  auto q = o::bind_named(sql, params);
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& p : q.params) texts.push_back(p.text().value_or(""));
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(q.params[i].is_null() ? nullptr : texts[i].c_str());
  const auto t0 = Clock::now();
  PGresult* res = PQexecParams(pec, q.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  seconds = seconds_since(t0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) std::fprintf(stderr, "consulta: %s\n", PQresultErrorMessage(res));
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_orvalis_linha_cuidado_table(cur, "_mun");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  const auto casos = quorvel::testing::add_special_team_cases(world.pec.name());
  const std::string tipo = std::to_string(casos.offset + 1);
  world.pec_exec("UPDATE tb_equipe SET tp_equipe = " + tipo + " WHERE co_seq_equipe IN (SELECT co_seq_equipe FROM "
                 "tb_equipe WHERE st_ativo = 1 AND co_seq_equipe <= " + std::to_string(casos.offset) +
                 " ORDER BY co_seq_equipe LIMIT GREATEST(1, (SELECT COUNT(*) FROM tb_equipe) / 10)); ANALYZE");
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s; %s equipes eAPP\n", made.pessoas, made.atendimentos,
              made.seconds,
              world.pec_scalar("SELECT COUNT(*) FROM tb_equipe WHERE st_ativo = 1 AND tp_equipe = " + tipo).c_str());

  PGconn* bare = PQconnectdb(conninfo(world.pec.name()).c_str());
  PQclear(PQexec(bare, "SET jit = off"));
  auto params = quorvel::testing::pg_params();
  params["dbname"] = world.pec.name();
  auto pec_conn = db::Connection::open(db::Keywords(params.begin(), params.end()));
  quorvel::pec::Cursor pcur(*pec_conn);
  pcur.execute("SET jit = off");
  const auto ines = o::equipes_do_tipo(pcur, "eapp");
  const auto fins = o::fim_das_competencias(kMeses, o::Dia{std::chrono::year{2025}, std::chrono::month{9},
                                                            std::chrono::day{1}});

  for (const char* chave : {"p2_gestacao", "p3_hipertensao_diabetes"}) {
    double soma = 0;
    long long linhas_bare = 0;
    for (const auto& fim : fins) {
      double s = 0;
      PGresult* r = run(bare, o::sql_pessoas("eapp", chave), o::parametros("eapp", fim, ordered_json(ines)), s);
      soma += s;
      linhas_bare += PQntuples(r);
      PQclear(r);
    }
    const auto t0 = Clock::now();
    auto c = db::connect();
    db::Cursor cur(*c);
    const auto lido = o::ler_quadrimestre(pcur, "Q2.2025", chave, kMeses,
                                          o::Dia{std::chrono::year{2025}, std::chrono::month{9}, std::chrono::day{1}});
    const auto n = o::gravar_linhas_especiais(cur, "_mun", "Q2.2025", chave, kMeses, lido["linhas"]);
    c->commit();
    const double carga = seconds_since(t0);
    std::printf("%s: carga %.2f s (%lld linhas) contra %.2f s das quatro consultas (%lld linhas); razao %.2f "
                "(meta <= 1.2)\n",
                chave, carga, static_cast<long long>(n), soma, linhas_bare, carga / std::max(1e-9, soma));
    std::fflush(stdout);
  }

  for (const char* chave : {"p2_gestacao", "p3_hipertensao_diabetes"}) {
    double s = 0;
    PGresult* r = run(bare, "EXPLAIN (ANALYZE, BUFFERS) " + o::sql_pessoas("eapp", chave),
                      o::parametros("eapp", fins.back(), ordered_json(ines)), s);
    std::printf("== EXPLAIN %s\n", chave);
    for (int i = 0; i < PQntuples(r); ++i) std::printf("%s\n", PQgetvalue(r, i, 0));
    PQclear(r);
  }
  PQfinish(bare);
  pec_conn->rollback();
  return 0;
}
