// One month of the time-sheet report ("Relatório de ponto") on the complete
// synthetic municipality: the whole report through the PEC layer, and its
// one summary statement alone on a plain libpq connection (the same SQL and
// parameters), with the statement's plan on request.
//
//   build/bench/bench_timesheet_month [--pessoas 20000] [--seed 1] [--runs 5] [--pec NAME] [--manter]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI. The municipality is made
// in a database of its own and dropped at the end, unless --manter keeps it
// (its name is printed) or --pec names one made before (left as it is). The
// month is the one of the history's last day. QUORVEL_BENCH_EXPLAIN=1 prints
// the statement's plan (EXPLAIN ANALYZE, BUFFERS).
// Aim: the report's month under 2 s at 20,000 persons.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/cleanups.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "timesheet/metadata.hpp"
#include "timesheet/report.hpp"
#include "timesheet/vocabulary.hpp"

namespace db = quorvel::db;
namespace ts = quorvel::timesheet;
namespace qt = quorvel::testing;
using bench_support::BareStatement;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

constexpr double AIM_SECONDS = 2.0;

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x.empty() ? 0 : x[x.size() / 2];
}

}  // namespace

int bench_main(int argc, char** argv) {
  const long pessoas = bench_support::int_flag(argc, argv, "--pessoas", 20000);
  const int seed = bench_support::int_flag(argc, argv, "--seed", 1);
  const int runs = std::max(1, bench_support::int_flag(argc, argv, "--runs", 5));
  std::string given;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--pec")) given = argv[i + 1];
  const bool keep = bench_support::has_flag(argc, argv, "--manter");

  qt::OwnDatabase own("qbponto");
  std::string pec_name = given;
  std::string end_date;
  std::optional<qt::Cleanup> drop;  // the municipality made here, unless --manter keeps it
  if (given.empty()) {
    pec_name = qt::unique_name("qbpontopec");
    qt::Making making;  // a stop meanwhile waits for the database and its drop
    qt::pg_exec("CREATE DATABASE " + pec_name);
    if (!keep) drop.emplace([pec_name] { qt::pg_exec("DROP DATABASE IF EXISTS " + pec_name + " WITH (FORCE)"); });
    making.done();
    qt::SyntheticOptions options;
    options.pessoas = pessoas;
    options.seed = static_cast<std::uint64_t>(seed);
    options.complete = true;
    options.end_date = bench_support::benchmark_end_date();
    const auto t0 = Clock::now();
    const auto made = qt::generate_synthetic_municipality(pec_name, options);
    end_date = made.end_date;
    std::printf("municipio %s: %ld pessoas, %ld atendimentos individuais, gerado em %.1f s\n", pec_name.c_str(),
                made.pessoas, made.atendimentos, seconds_since(t0));
    std::fflush(stdout);
  }

  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::detail::_prepare_esus_conexao_schema();
    qt::create_client_core_tables("_mun");
  }
  auto kw = qt::pg_params();
  db::execute("UPDATE public." + db::client_table("rl_integrador", "_mun") +
                  " SET host = $1, port = $2, sslmode = 'disable', dbname = $3, username = $4, password = $5,"
                  " active = TRUE WHERE descricao = 'e-SUS APS'",
              {kw["host"], std::stoi(kw.count("port") ? kw["port"] : "5432"), pec_name, kw["user"],
               kw.count("password") ? kw["password"] : ""});

  PGconn* bare = PQconnectdb(bench_support::conninfo(pec_name).c_str());
  if (PQstatus(bare) != CONNECTION_OK) {
    bench_support::fail("%s", PQerrorMessage(bare));
    return bench_support::finish();
  }
  if (!given.empty()) {
    PGresult* last = PQexec(bare, "SELECT to_char(to_date(MAX(co_dim_tempo)::TEXT, 'YYYYMMDD'), 'YYYY-MM-DD') FROM "
                                  "tb_fat_atendimento_individual");
    end_date = PQresultStatus(last) == PGRES_TUPLES_OK && PQntuples(last) == 1 ? PQgetvalue(last, 0, 0) : "";
    PQclear(last);
    std::printf("municipio %s (dado), historico ate %s\n", given.c_str(), end_date.c_str());
    if (end_date.size() != 10) {
      bench_support::fail("o municipio dado nao tem atendimentos individuais");
      return bench_support::finish();
    }
  }
  ts::ReportArgs month;
  const std::string month_text = end_date.substr(0, 7);
  month.start = month_text;
  std::vector<double> report_times, statement_times;
  std::string failure;
  for (int r = 0; r < runs && failure.empty(); ++r) {
    // The report's statement alone first, composed from the PEC's metadata.
    const auto config = quorvel::pec::esus_config(nlohmann::ordered_json("_mun"));
    auto conn = quorvel::pec::abrir("_mun", config, "inteligencia_aps");
    auto cur = conn->cursor();
    const auto metadata = ts::_metadata(cur);
    conn->close();
    const auto compiled = ts::_compile_sources(metadata, ts::resolve_month(month_text), std::nullopt,
                                               ts::IdentityLevel::full);
    const std::vector<std::string> dims(ts::DEFAULT_DIMENSIONS.begin(), ts::DEFAULT_DIMENSIONS.end());
    const BareStatement st{ts::number_placeholders(ts::_summary_query(compiled.source_sql, "TRUE", dims, "production")),
                           compiled.params};
    if (r == 0 && std::getenv("QUORVEL_BENCH_EXPLAIN")) bench_support::print_explain(bare, "ponto do mes", st);
    auto s = Clock::now();
    PGresult* res = bench_support::exec_statement(bare, st);
    statement_times.push_back(seconds_since(s));
    if (PQresultStatus(res) != PGRES_TUPLES_OK) bench_support::fail("consulta pura: %s", PQresultErrorMessage(res));
    PQclear(res);
    // The whole report, as the analytics route asks for it.
    s = Clock::now();
    try {
      const auto report = ts::build_report("_mun", month);
      report_times.push_back(seconds_since(s));
      if (r == 0)
        std::printf("ponto de %s: %zu profissionais, producao %lld, distintos no mes %lld\n", month_text.c_str(),
                    report["calendar"]["rows"].size(), report["totals"]["values"]["production"].get<long long>(),
                    report["totals"]["values"]["monthly_distinct"].get<long long>());
    } catch (const std::exception& e) {
      failure = e.what();
      bench_support::fail("relatorio de ponto falhou apos %.1f s: %s", seconds_since(s), e.what());
    }
    std::fflush(stdout);
  }
  PQfinish(bare);
  quorvel::pec::fechar_tudo();
  db::fechar_pool();
  const double m = median(report_times), st = median(statement_times);
  std::printf("relatorio de ponto, um mes: mediana %.3f s em %d rodadas (consulta pura %.3f s)\n", m, runs, st);
  const bool met = failure.empty() && m < AIM_SECONDS;
  if (given.empty())
    std::printf("meta: abaixo de %.1f s com 20000 pessoas (medido com %ld) - %s\n", AIM_SECONDS, pessoas,
                pessoas == 20000 ? (met ? "atingida" : "NAO atingida") : "outro tamanho, so referencia");
  else
    std::printf("meta: abaixo de %.1f s com 20000 pessoas (medido no municipio dado) - %s\n", AIM_SECONDS,
                met ? "abaixo" : "acima");
  if (given.empty() && keep) std::printf("municipio mantido: %s (--pec %s)\n", pec_name.c_str(), pec_name.c_str());
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
