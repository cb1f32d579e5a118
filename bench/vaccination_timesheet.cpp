// A vaccination active-search page and a time-sheet month on a synthetic
// municipality, each against its bare statements run on a plain libpq
// connection (the same SQL and parameters, without the PEC layer, the
// metadata cache and the assembly of the answer).
//
//   build/bench/bench_vaccination_timesheet [--pessoas 100000] [--seed 1] [--runs 5]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
// Prints the median wall time of each operation, of its bare statements and
// their ratio (aim: within 1.3).
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "timesheet/metadata.hpp"
#include "timesheet/report.hpp"
#include "timesheet/vocabulary.hpp"
#include "vaccination/search.hpp"

namespace db = quorvel::db;
namespace t = quorvel::timesheet;
namespace v = quorvel::vaccination;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes its own copy, so sorting leaves the caller's samples in run order. An even count gives the
// upper of the two middle values: four samples give x[2], the third smallest. No samples give 0,
// which the ratios printed at the end guard against.
double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x.empty() ? 0 : x[x.size() / 2];
}

// Owns one libpq connection from constructor to destructor; pass it by reference, since a copy
// would finish the same connection again.
struct Bare {
  PGconn* c = nullptr;
  explicit Bare(const std::string& dbname) {
    auto kw = quorvel::testing::pg_params();
    kw["dbname"] = dbname;
    std::string info;
    for (const auto& [k, val] : kw) info += k + "='" + val + "' ";
    c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
  }
  ~Bare() { PQfinish(c); }
  // Runs one statement with text parameters; gives its row count.
  int run(const std::string& sql, const db::Params& params) {
    // texts owns the bytes that values points into, so it must outlive the PQexecParams call. The
    // pointers are taken in a second pass, once texts has stopped growing, because a reallocation
    // would leave them dangling.
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(params.size());
    for (const auto& p : params) texts.push_back(p.text().value_or(""));
    // A null parameter is sent as a null pointer, which libpq passes as SQL NULL. Its empty entry
    // in texts only keeps the two indexes aligned.
    for (std::size_t i = 0; i < params.size(); ++i) values.push_back(params[i].is_null() ? nullptr : texts[i].c_str());
    // With no type list the server infers each parameter's type from the SQL. The final 0 asks for
    // text results, which the plan printing below relies on.
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    // Only statements that return rows pass: a plain command ends in PGRES_COMMAND_OK and throws
    // here.
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      // Copied before PQclear, which frees the result's message.
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    const int n = PQntuples(r);
    if (std::getenv("QUORVEL_BENCH_EXPLAIN") && sql.rfind("EXPLAIN", 0) == 0)
      for (int i = 0; i < n; ++i) std::printf("%s\n", PQgetvalue(r, i, 0));
    PQclear(r);
    return n;
  }
};

}  // namespace

int bench_main(int argc, char** argv) {
  long pessoas = 100000;
  std::uint64_t seed = 1;
  int runs = 5;
  // Reads flag and value in pairs. A last flag without a value is ignored: "--runs 3 --seed" sets
  // runs to 3 and leaves seed at 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pessoas")) pessoas = std::stol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = std::stoull(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }
  quorvel::testing::OwnDatabase own("qbvac");
  quorvel::testing::TempDatabase pec("qbvacpec");
  quorvel::testing::SyntheticOptions options;
  options.pessoas = pessoas;
  options.seed = seed;
  options.complete = true;  // with the vaccination and time-sheet extension
  options.end_date = bench_support::benchmark_end_date();
  const auto t0 = Clock::now();
  const auto made = quorvel::testing::generate_synthetic_municipality(pec.name(), options);
  std::printf("municipio: %ld pessoas, %ld atendimentos, gerado em %.1f s\n", made.pessoas, made.atendimentos,
              seconds_since(t0));

  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::detail::_prepare_esus_conexao_schema();
    quorvel::testing::create_client_core_tables("_mun");
  }
  auto kw = quorvel::testing::pg_params();
  // Points the client's e-SUS APS connection at the generated database, the same one Bare opens,
  // so both sides of each ratio read the same data.
  db::execute("UPDATE public." + db::client_table("rl_integrador", "_mun") +
                  " SET host = $1, port = $2, sslmode = 'disable', dbname = $3, username = $4, password = $5,"
                  " active = TRUE WHERE descricao = 'e-SUS APS'",
              {kw["host"], std::stoi(kw.count("port") ? kw["port"] : "5432"), pec.name(), kw["user"],
               kw.count("password") ? kw["password"] : ""});

  // Declared after pec, so it is destroyed first and its session is gone before that database is
  // dropped.
  Bare bare(pec.name());
  // A vaccination page: the first 25 of the people still to find.
  v::SearchArgs search;
  search.imunobiologico = "Hepatite B";
  search.data_referencia = made.end_date;
  std::vector<double> page_times, page_bare;
  for (int r = 0; r < runs; ++r) {
    auto s = Clock::now();
    const auto result = v::build_busca_ativa("_mun", search);
    page_times.push_back(seconds_since(s));
    // Printed after the sample is taken, so the output costs nothing in the figures.
    if (r == 0) {
      std::printf("busca ativa: %lld elegiveis, %lld vacinados, pagina de %zu\n",
                  result["totals"]["elegiveis"].get<long long>(), result["totals"]["vacinados"].get<long long>(),
                  result["table"]["rows"].size());
    }
    // Planning stays outside the clock. The totals, the count and the first page are then timed
    // together as one sample, to set against one whole build_busca_ativa call.
    const auto plan = v::plan_busca_ativa(search);
    s = Clock::now();
    bare.run(plan.totals_sql, plan.params);
    bare.run(plan.count_sql, plan.params);
    const auto [sql, params] = v::page_statement(plan, plan.page_size, 0);
    bare.run(sql, params);
    page_bare.push_back(seconds_since(s));
  }

  // A time-sheet month: the last month of the history.
  t::ReportArgs month;
  // The first seven characters of a YYYY-MM-DD date leave YYYY-MM, the month that resolve_month
  // receives below.
  month.start = made.end_date.substr(0, 7);
  std::vector<double> month_times, month_bare;
  for (int r = 0; r < runs; ++r) {
    auto s = Clock::now();
    const auto report = t::build_report("_mun", month);
    month_times.push_back(seconds_since(s));
    if (r == 0) {
      std::printf("ponto: %zu profissionais, producao %lld\n", report["calendar"]["rows"].size(),
                  report["totals"]["values"]["production"].get<long long>());
    }
    // The bare statement, composed outside the clock from the same metadata.
    const auto config = quorvel::pec::esus_config(nlohmann::ordered_json("_mun"));
    auto conn = quorvel::pec::abrir("_mun", config, "inteligencia_aps");
    auto cur = conn->cursor();
    const auto metadata = t::_metadata(cur);
    conn->close();
    const auto range = t::resolve_month(month.start);
    const auto compiled = t::_compile_sources(metadata, range, std::nullopt, t::IdentityLevel::full);
    const std::vector<std::string> dims(t::DEFAULT_DIMENSIONS.begin(), t::DEFAULT_DIMENSIONS.end());
    // Numbered only once the whole query is composed, since PQexecParams expects $1, $2 and so on,
    // in the order of compiled.params.
    const std::string sql = t::number_placeholders(t::_summary_query(compiled.source_sql, "TRUE", dims, "production"));
    // EXPLAIN ANALYZE really executes the query, so it runs before the clock starts.
    if (r == 0 && std::getenv("QUORVEL_BENCH_EXPLAIN")) bare.run("EXPLAIN ANALYZE " + sql, compiled.params);
    s = Clock::now();
    bare.run(sql, compiled.params);
    month_bare.push_back(seconds_since(s));
  }
  // The pooled PEC connections close before the local database objects are destroyed on return, as
  // PostgreSQL normally refuses to drop a database that still has sessions.
  quorvel::pec::fechar_tudo();
  const double p = median(page_times), pb = median(page_bare), m = median(month_times), mb = median(month_bare);
  // A page of 0.26 s over statements of 0.20 s prints 1.30. With --runs 0 both medians are 0 and
  // the ratio prints as 0 instead of dividing by zero.
  std::printf("pagina de vacinacao: %.3f s, consultas puras %.3f s, razao %.2f\n", p, pb, pb > 0 ? p / pb : 0);
  std::printf("mes do ponto:        %.3f s, consulta pura  %.3f s, razao %.2f\n", m, mb, mb > 0 ? m / mb : 0);
  db::fechar_pool();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
