// Cost of the satisfaction survey dashboard over a year of a 100,000-person
// municipality.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do). The
// synthetic municipality (tests/support) is generated into a PEC database of
// its own (--pessoas, default 100,000), and its last year of individual
// attendances is copied into the own database's survey attendance table the
// way the survey detection copies them; three in ten get a survey with a mix
// of statuses and answers. Generation and copy run in a child process, so the
// peak RSS reported is the dashboard's own.
//
// Figures: the whole dashboard of that year against its bare queries (the
// same survey statement and the same attendance cursor, rows read and
// dropped). Aims: peak RSS under 100 MB, time within 1.5x of the bare queries.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "web/surveys/dashboard.hpp"
#include "web/surveys/survey_query.hpp"

namespace db = quorvel::db;
namespace web = quorvel::web;
using nlohmann::ordered_json;

namespace {

const char* const kClient = "Municipio Sintetico";
// The year of attendances read as survey events: the twelve months up to
// the history's last day (the benchmarks' last day, fixed before the child makes the
// municipality so that both processes read the same year).
std::string kStart, kEnd;

std::unique_ptr<db::Connection> open_db(const std::string& name) {
  auto kw = quorvel::testing::pg_params();
  kw["dbname"] = name;
  return db::Connection::open(db::Keywords(kw.begin(), kw.end()));
}

// In the child: the municipality, then its year of attendances as survey
// events, then the surveys.
void prepare(const std::string& own_name, const std::string& pec_name, long pessoas) {
  quorvel::testing::SyntheticOptions options;
  options.pessoas = pessoas;
  options.complete = true;
  options.end_date = kEnd;
  const auto summary = quorvel::testing::generate_synthetic_municipality(pec_name, options);
  std::printf("synthetic municipality: %ld people, %ld attendances in five years (%.0f s)\n", summary.pessoas,
              summary.atendimentos, summary.seconds);
  auto pec = open_db(pec_name);
  auto own = open_db(own_name);
  const auto rows = pec->exec(
                           "SELECT a.co_seq_fat_atd_ind::text AS id, t.dt_registro::text AS dia, p.no_profissional, "
                           "p.nu_cns, u.no_unidade_saude, u.nu_cnes FROM tb_fat_atendimento_individual a "
                           "JOIN tb_dim_tempo t ON t.co_seq_dim_tempo = a.co_dim_tempo "
                           "JOIN tb_dim_profissional p ON p.co_seq_dim_profissional = a.co_dim_profissional_1 "
                           "JOIN tb_dim_unidade_saude u ON u.co_seq_dim_unidade_saude = a.co_dim_unidade_saude_1 "
                           "WHERE t.dt_registro BETWEEN $1::date AND $2::date",
                           {kStart, kEnd})
                        .rows;
  constexpr std::size_t kBatch = 20000;
  for (std::size_t i = 0; i < rows.size(); i += kBatch) {
    ordered_json batch = ordered_json::array();
    for (std::size_t j = i; j < std::min(rows.size(), i + kBatch); ++j) batch.push_back(rows[j]);
    own->exec(
        "INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id, "
        "paciente_nome, telefone, profissional_nome, profissional_cargo, equipe_nome, unidade_nome, nu_cnes, "
        "atendimento_data, status_atendimento) "
        "SELECT $1, 'atd-' || x.id, 'atendimento', x.id::bigint, 'Paciente ' || x.id, '55819' || lpad(x.id, 8, '0'), "
        "x.no_profissional || ' | Profissional', 'Cargo ' || (x.id::bigint % 5), 'Equipe ' || (x.id::bigint % 40), "
        "x.no_unidade_saude, x.nu_cnes, x.dia::date + ((8 + x.id::bigint % 10) || ' hours')::interval, 'finalizado' "
        "FROM jsonb_to_recordset($2::jsonb) AS x(id text, dia text, no_profissional text, nu_cns text, "
        "no_unidade_saude text, nu_cnes text)",
        {kClient, db::Param(batch.dump())});
    own->commit();
  }
  own->exec(
      "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
      "profissional_nome, unidade_nome, nu_cnes, atendimento_data, status, sent_at, response_at, response_text, "
      "created_at, updated_at) "
      "SELECT integration_name, event_id, telefone, paciente_nome, profissional_nome, unidade_nome, nu_cnes, "
      "atendimento_data, (ARRAY['sent','responded','failed','pending','expired','sent','responded'])[1 + source_id % 7], "
      "atendimento_data + interval '10 minutes', "
      "CASE WHEN source_id % 7 IN (1, 6) THEN atendimento_data + interval '2 hours' END, "
      "CASE WHEN source_id % 7 IN (1, 6) THEN (ARRAY['5', 'Bom (4/5)', 'Nota 3. Comentário: demorou', "
      "'{''mime_type'': ''image/jpeg''}', 'Muito bom atendimento'])[1 + source_id % 5] END, "
      "atendimento_data + interval '5 minutes', atendimento_data + interval '2 hours' "
      "FROM public.wpp_satisfaction_events WHERE source_id % 10 < 3",
      {});
  own->commit();
  own->set_autocommit(true);
  own->exec("VACUUM ANALYZE public.wpp_satisfaction_events");
  own->exec("VACUUM ANALYZE public.wpp_satisfaction_surveys");
  std::printf("survey year: %zu attendances copied\n", rows.size());
}

web::DashboardScope year_scope() {
  web::DashboardScope s;
  s.cliente = kClient;
  s.period = web::_satisfaction_period(quorvel::http::parse_query(std::string("data_inicio=") + kStart +
                                                                  "&data_fim=" + kEnd));
  return s;
}

void BM_SurveyDashboardYear(benchmark::State& state) {
  const web::DashboardScope scope = year_scope();
  long long total = 0;
  for (auto _ : state) {
    db::RequestConnectionScope request;
    const ordered_json d = web::satisfaction_dashboard(scope);
    total = d["summary"]["total"].get<long long>();
  }
  state.counters["rows"] = static_cast<double>(total);
  state.counters["peak_rss_mb"] = static_cast<double>(bench_support::peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_SurveyDashboardYear)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(5.0));

void BM_BareSurveyQueries(benchmark::State& state) {
  const web::DashboardScope scope = year_scope();
  const web::SurveyExpressions e = web::survey_expressions(true);
  long long seen = 0;
  for (auto _ : state) {
    db::RequestConnectionScope request;
    web::SqlParams params;
    const std::string where = web::survey_conditions(e, scope.cliente, scope.period, scope.filters, params);
    benchmark::DoNotOptimize(db::fetch_all("SELECT " + web::survey_columns(e) + " FROM " + e.from + " WHERE " +
                                               where + " ORDER BY " + e.sort + " DESC, s.id DESC LIMIT 5000",
                                           params.bound()));
    seen = 0;
    web::for_each_completed_attendance(scope.cliente, scope.period.data_inicio_ts, scope.period.data_fim_ts, {},
                                       [&](const ordered_json&) { ++seen; }, true);
  }
  state.counters["rows"] = static_cast<double>(seen);
}
BENCHMARK(BM_BareSurveyQueries)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(5.0));

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_web_survey_dashboard: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  long pessoas = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--pessoas") pessoas = std::stol(argv[i + 1]);
  }
  kEnd = bench_support::benchmark_end_date();
  kStart = quorvel::testing::days_before(kEnd, 364);
  quorvel::testing::OwnDatabase own("qbenchsurvey");
  quorvel::testing::TempDatabase pec("qbenchsurveypec");
  {
    db::SchemaMigrationScope migration;
    quorvel::messaging::WhatsAppRuntime().initialize_database();
  }
  own.set_schema_version();
  db::fechar_pool();
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    bench_support::end_with_parent(SIGKILL, parent);
    int code = 0;
    try {
      prepare(own.name(), pec.name(), pessoas);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "preparo falhou: %s\n", ex.what());
      code = 1;
    }
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench_support::fail("the preparation (a child process) failed");
    return bench_support::finish();
  }
  std::printf("rss before the dashboard: %.1f MB\n", static_cast<double>(bench_support::current_rss_kb()) / 1024.0);
  // Drop the --pessoas pair before Google Benchmark reads the arguments.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--pessoas" && i + 1 < argc) {
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  bench_support::initialize_benchmarks(n, args.data());
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
