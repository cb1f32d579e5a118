// One production batch of 5,000 fact rows (individual attendances spread over
// 5 units, 20 professionals and 12 months) through the loader's batch step
// (control read, PEC window grouped in the PEC, counts and control advance in
// one transaction), against the bare extraction of the same window followed
// by a COPY of its grouped rows into a plain table.
//
//   build/bench/bench_analytics_production_batch [--rows 5000] [--reps 5]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it).
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/production_loader.hpp"
#include "analytics/production_store.hpp"
#include "analytics/schema.hpp"
#include "bench_support.hpp"
#include "db/db.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
namespace db = quorvel::db;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

// Sorts its own copy, so the caller's timings keep their order. With an even count it returns the
// upper of the two middle values: for 4 repetitions it picks index 2. The list must hold at least
// one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Builds the input of COPY in PostgreSQL's text format, one line per row with tabs between the
// fields. The COPY below names no columns, so cols must follow the column order of bare_rows.
std::string copy_text(const db::Rows& rows, const std::vector<std::string>& cols) {
  std::string data;
  for (const auto& r : rows) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
      if (j) data.push_back('\t');
      const auto& v = r[cols[j]];
      if (v.is_null()) {
        // An unescaped \N is how the text format marks NULL; an empty field would be read as an
        // empty string.
        data += "\\N";
        continue;
      }
      // Strings are taken raw, because dump would wrap them in quotes; numbers go out as their
      // JSON text.
      const std::string s = v.is_string() ? v.get<std::string>() : v.dump();
      for (char c : s) {
        // These three characters are syntax in the text format, so each gets a leading backslash.
        // A tab inside a name is sent as \t and does not split the field.
        if (c == '\\' || c == '\t' || c == '\n') data.push_back('\\');
        data.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c);
      }
    }
    data.push_back('\n');
  }
  return data;
}

}  // namespace

int bench_main(int argc, char** argv) {
  long long rows = 5000;
  int reps = 5;
  // The bound keeps argv[i + 1] valid; a flag given last, without a value, is ignored and the
  // default stays.
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::stoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reps")) reps = std::stoi(argv[i + 1]);
  }
  quorvel::testing::AnalyticsWorld world("_bprod", "3550308");
  {
    db::SchemaMigrationScope scope;
    an::_ensure_producao_tables();
  }
  // The key of tb_dim_tempo is the date written as a number, 20250101 for 1 January, so the facts
  // below can compute it without a lookup.
  world.pec_exec(R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge,
  no_localidade_filtro) VALUES (1, 35, '1', 'Cidade', 1, 1, '3550308', 'cidade');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco)
  SELECT g, LPAD(g::TEXT, 7, '0'), 1 FROM generate_series(1, 5) g;
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude)
  SELECT g, LPAD(g::TEXT, 7, '0'), 'UBS ' || g FROM generate_series(1, 5) g;
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) SELECT g, LPAD(g::TEXT, 10, '0'), 'Equipe ' || g FROM generate_series(1, 5) g;
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) SELECT g, LPAD(g::TEXT, 15, '7'), 'Profissional ' || g FROM generate_series(1, 20) g;
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, '225142', 'Médico'), (2, '223565', 'Enfermeiro');
INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro)
  SELECT TO_CHAR(d, 'YYYYMMDD')::BIGINT, d FROM generate_series('2025-01-01'::date, '2025-12-31'::date, '1 day') d;
)SQL");
  // The remainders spread the facts in a repeatable way. Row 365 gets day offset 0, so 2025-01-01,
  // with unit and team 1, professional 6 and CBO 2. As 5 and 2 both divide 20, the professional
  // fixes the unit, team and CBO.
  world.pec_exec("INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_tempo, co_dim_unidade_saude_1, "
                 "co_dim_equipe_1, co_dim_profissional_1, co_dim_cbo_1, co_dim_prof_finalizador_obs, "
                 "co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, "
                 "co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_conduta_manter_observacao, st_nasf, "
                 "co_mchat_risco, co_mchat_rf_risco) SELECT g, TO_CHAR('2025-01-01'::date + (g % 365), 'YYYYMMDD')::BIGINT, "
                 "1 + g % 5, 1 + g % 5, 1 + g % 20, 1 + g % 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0 FROM generate_series(1, " +
                 std::to_string(rows) + ") g");
  world.own.exec("CREATE TABLE bare_rows (co_ficha TEXT, no_ficha TEXT, dt_registro TEXT, no_unidade_saude TEXT, "
                 "no_equipe TEXT, no_profissional TEXT, no_cbo TEXT, qt_registro BIGINT, qt_procedimentos_realizados BIGINT)");
  const std::vector<std::string> cols{"co_ficha",  "no_ficha",        "dt_registro", "no_unidade_saude",
                                      "no_equipe", "no_profissional", "no_cbo",      "qt_registro",
                                      "qt_procedimentos_realizados"};
  const an::FichaProducao& fonte = an::FICHAS_PRODUCAO().front().second;
  // Both connections are opened once, before the loop, so neither measurement includes connecting.
  auto conn = an::_producao_connect_esus(an::_producao_esus_config("bprod"), "bprod");
  PGconn* own = PQconnectdb(bench_support::conninfo(world.own.name()).c_str());

  std::vector<double> full, bare;
  long long groups = 0;
  for (int r = 0; r < reps; ++r) {
    // Clears the year before the clock starts, so that each repetition loads the same batch and
    // does not go on from where the last one left the control.
    an::_producao_reset_year_data("bprod", 2025);
    auto t0 = Clock::now();
    const auto out = an::_producao_process_ficha("bprod", 2025, "FAI", fonte, *conn, rows, "3550308");
    full.push_back(seconds_since(t0));
    groups = out.groups;

    PQclear(PQexec(own, "TRUNCATE bare_rows"));
    t0 = Clock::now();
    const auto batch = an::_producao_fetch_ficha(*conn, "FAI", fonte, "co_seq_fat_atd_ind", 20250101, 20251231, 0, rows,
                                                "3550308");
    // Ends the transaction of the read before the next repetition uses this connection again; its
    // cost counts in the bare time, as does the conversion to COPY text.
    conn->commit();
    const std::string data = copy_text(batch.rows, cols);
    PQclear(PQexec(own, "COPY bare_rows FROM STDIN"));
    PQputCopyData(own, data.data(), static_cast<int>(data.size()));
    PQputCopyEnd(own, nullptr);
    // The server's verdict on the COPY arrives here, and libpq needs the results read until null
    // before the connection takes the next TRUNCATE.
    while (PGresult* copied = PQgetResult(own)) {
      if (PQresultStatus(copied) != PGRES_COMMAND_OK) bench_support::fail("COPY: %s", PQresultErrorMessage(copied));
      PQclear(copied);
    }
    bare.push_back(seconds_since(t0));
  }
  PQfinish(own);
  const double f = median(full), b = median(bare);
  std::printf("lote de producao: %lld linhas, %lld grupos\n", rows, groups);
  // Without groups the times above would compare empty work, so the run is marked as failed.
  if (groups == 0) bench_support::fail("o lote nao agrupou nenhuma linha");
  std::printf("  passo do lote (mediana de %d): %.4f s\n", reps, f);
  std::printf("  extracao + COPY (mediana de %d): %.4f s\n", reps, b);
  // A step of 0.13 s against a bare 0.10 s prints 1.30x. The aim is only printed, so a higher
  // ratio does not fail the run.
  std::printf("  razao: %.2fx (meta <= 1.3x)\n", f / b);
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
