// The prison and street-clinic per-person load on a synthetic municipality:
// one report of four months (read from the PEC and written to the care-line
// table) against its fair bare baseline, for P2 and P3: the four month
// statements in a plain libpq loop plus COPY of the rows the load writes into
// a twin of the care-line table with its indexes and constraints (the load
// clears the months and inserts, so the rows are new); then the plans of the
// P2 and P3 statements of the last month. A tenth of the municipality's teams
// is retyped as prison teams, so their persons and pregnancies are the
// family's. The load has no pages: each month counts as one.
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
#include "indicators/care_lines/config.hpp"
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


// The columns the load writes: the care-line ones and the team-group flags.
std::vector<std::string> written_columns() {
  auto out = bench_support::column_names(o::LINHA_CUIDADO_INSERT_COLUMNS());
  for (const auto& c : o::LINHA_CUIDADO_COLUNAS_GI()) out.push_back(c);
  return out;
}

// The month statements in a plain loop, then COPY of the rows the load wrote.
bench_support::BareFigures bare(const EngineWorld& world, const char* chave, const std::vector<o::Dia>& fins,
                                const std::vector<std::string>& ines, const ordered_json& linhas) {
  const auto cols = written_columns();
  bench_support::Bare b(world, {"orvalis_360_linha_cuidado_mun", cols, bench_support::BareWrite::copy, {}},
                        {"SET jit = off"});
  for (const auto& fim : fins) {
    auto q = o::bind_named(o::sql_pessoas("eapp", chave), o::parametros("eapp", fim, ordered_json(ines)));
    if (PGresult* r = b.query(bench_support::bare_statement(q))) PQclear(r);
    ++b.figures.pages;
  }
  const auto t0 = Clock::now();
  std::vector<o::BatchRow> tuples;
  for (const auto& l : linhas) {
    o::BatchRow v;
    for (const auto& c : cols) v.push_back(l.contains(c) ? l[c] : ordered_json(nullptr));
    auto& detalhes = v[o::LINHA_CUIDADO_INSERT_COLUMNS().size() - 1];
    if (!detalhes.is_object()) detalhes = ordered_json::object();
    tuples.push_back(std::move(v));
  }
  b.figures.store += seconds_since(t0);
  b.store(tuples);
  return b.figures;
}

}  // namespace

int bench_main(int argc, char** argv) {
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

  auto params = quorvel::testing::pg_params();
  params["dbname"] = world.pec.name();
  auto pec_conn = db::Connection::open(db::Keywords(params.begin(), params.end()));
  quorvel::pec::Cursor pcur(*pec_conn);
  pcur.execute("SET jit = off");
  const auto ines = o::equipes_do_tipo(pcur, "eapp");
  // The current quadrimestre's months, read the day after the history.
  const auto quad = bench_support::quad();
  const std::vector<std::string>& kMeses = quad.months;
  const std::string amanha = quorvel::testing::queue_day_of(made.end_date);
  const o::Dia hoje{std::chrono::year{std::stoi(amanha.substr(0, 4))},
                    std::chrono::month{static_cast<unsigned>(std::stoi(amanha.substr(5, 2)))},
                    std::chrono::day{static_cast<unsigned>(std::stoi(amanha.substr(8, 2)))}};
  const auto fins = o::fim_das_competencias(kMeses, hoje);

  bench_support::StatementLog log(world);
  for (const char* chave : {"p2_gestacao", "p3_hipertensao_diabetes"}) {
    ordered_json lido;
    const auto paired = bench_support::run_paired(bench_support::rounds_flag(argc, argv), log, [&] {
      bench_support::LoadFigures f;
      const auto t0 = Clock::now();
      auto c = db::connect();
      db::Cursor cur(*c);
      lido = o::ler_quadrimestre(pcur, quad.name, chave, kMeses, hoje);
      f.pec = seconds_since(t0);
      const auto tw = Clock::now();
      f.rows = o::gravar_linhas_especiais(cur, "_mun", quad.name, chave, kMeses, lido["linhas"]);
      c->commit();
      f.local = seconds_since(tw);
      f.wall = seconds_since(t0);
      f.pages = static_cast<int>(kMeses.size());
      f.rss = bench_support::peak_rss_kb();
      return f;
    }, [&] {
      // The rows the load read (the first round's bare, run after its load,
      // writes them too).
      return bare(world, chave, fins, ines, lido["linhas"]);
    });
    bench_support::print_paired(std::string(chave) + " (quatro competencias, leitura e gravacao)", paired,
                                {false, 0, "competencias apagadas e regravadas no lugar"});
  }

  PGconn* plain = PQconnectdb(conninfo(world.pec.name()).c_str());
  PQclear(PQexec(plain, "SET jit = off"));
  for (const char* chave : {"p2_gestacao", "p3_hipertensao_diabetes"})
    bench_support::print_explain(
        plain, chave, bench_support::bare_statement(o::bind_named(o::sql_pessoas("eapp", chave),
                                                                  o::parametros("eapp", fins.back(), ordered_json(ines)))));
  PQfinish(plain);
  pec_conn->rollback();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
