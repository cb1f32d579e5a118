// Cost of the audit log page over a large trail.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do): a
// database of its own is installed, 1.5 million audit rows are spread over
// the last 30 days among 40 clients, and it is dropped at the end.
//
// Figures: one whole page (search, summary, choice lists and the markup) for
// the global administrator and for a manager of one client, against the bare
// audit queries of the same request. Aim: under 300 ms and under 20 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/audit.hpp"
#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "web/admin/audit_page.hpp"

namespace auth = quorvel::auth;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

const int kRows = bench_support::sized(1500000, 20000);
constexpr int kClients = 40;

void prepare_trail() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  auth::ensure_audit_schema();
  db::execute(
      "INSERT INTO public.quorvel_usuario_log (ocorrido_em, acao, login, nome, id_cliente, cliente, pagina, ip, detalhe) "
      "SELECT NOW() - (g % 2592000) * INTERVAL '1 second', "
      "(ARRAY['login','pagina','logout','login_falha','acesso_negado','incidente'])[1 + g % 6], "
      "'user' || (g % 900), 'Usuário ' || (g % 900), 1 + g % $2, 'Cidade ' || (1 + g % $2), "
      "'pagina_' || (g % 30), '10.0.' || (g % 250) || '.1', 'detalhe ' || g FROM generate_series(1, $1) g",
      {kRows, kClients});
  // As autovacuum leaves a settled table: statistics and the visibility map.
  auto conn = db::connect();
  conn->set_autocommit(true);
  conn->exec("VACUUM ANALYZE public.quorvel_usuario_log");
}

ordered_json admin_context() { return {{"nivel_de_acesso", 1}, {"query_params", ordered_json::object()}}; }
ordered_json manager_context() {
  return {{"nivel_de_acesso", 3},
          {"cliente", "Cidade 7"},
          {"clientes_usuario", ordered_json::array({{{"id_cliente", 7}, {"nome", "Cidade 7"}}})},
          {"query_params", ordered_json::object()}};
}

void BM_AuditPage(benchmark::State& state) {
  const ordered_json context = state.range(0) == 1 ? admin_context() : manager_context();
  for (auto _ : state) {
    db::RequestConnectionScope scope;
    benchmark::DoNotOptimize(quorvel::web::_hydrate_log_users_template("<style></style>", context));
  }
}
BENCHMARK(BM_AuditPage)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

void BM_BareAuditQueries(benchmark::State& state) {
  const bool global = state.range(0) == 1;
  const auth::ClientScope scope = global ? auth::ClientScope() : auth::ClientScope(std::vector<long long>{7});
  const std::string cliente = global ? "" : "Cidade 7";
  for (auto _ : state) {
    db::RequestConnectionScope request;
    auth::SearchQuery q;
    q.cliente = cliente;
    q.allowed_client_ids = scope;
    benchmark::DoNotOptimize(auth::summary_and_options(30, scope, cliente));
    benchmark::DoNotOptimize(auth::search(q));
  }
}
BENCHMARK(BM_BareAuditQueries)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(bench_support::min_time(2.0));

// The global summary's count by action alone, and its plan: over the whole
// period every row of the trail is read (1.5 million index or table entries).
// The summary reads it down the narrow action index (sequential reading
// switched off for that statement); beside it, the planner's own choice.
void print_count_split() {
  const std::string count_sql =
      "SELECT acao, COUNT(*) AS total FROM public.quorvel_usuario_log WHERE ocorrido_em >= NOW() - ($1::text || ' "
      "days')::interval GROUP BY acao ORDER BY acao";
  const auto run = [&](bool index_only, const std::string& prefix) {
    db::Rows rows;
    db::cursor(false, [&](db::Cursor& cur) {
      if (index_only) cur.execute("SET LOCAL enable_seqscan = off");
      rows = cur.execute(prefix + count_sql, {std::string("30")}).fetchall();
    });
    return rows;
  };
  for (const bool index_only : {true, false}) {
    const double count = bench_support::median_ms(7, [&] {
      db::RequestConnectionScope request;
      benchmark::DoNotOptimize(run(index_only, ""));
    });
    std::printf("  do resumo, a contagem por acao sobre %d linhas (%s) leva %.1f ms sozinha; o plano:\n", kRows,
                index_only ? "como o resumo a faz, so pelo indice de acoes" : "plano escolhido pelo servidor", count);
    db::RequestConnectionScope request;
    for (const auto& row : run(index_only, "EXPLAIN (ANALYZE, BUFFERS) "))
      for (const auto& [k, v] : row.items()) std::printf("    %s\n", v.get<std::string>().c_str());
  }
}

// Each level's page against its bare queries, and (an aim missed) each bare
// query alone: what the page's time is spent on.
void print_ratios() {
  for (const int level : {1, 3}) {
    const bool global = level == 1;
    const ordered_json context = global ? admin_context() : manager_context();
    const auth::ClientScope scope = global ? auth::ClientScope() : auth::ClientScope(std::vector<long long>{7});
    const std::string cliente = global ? "" : "Cidade 7";
    const double page = bench_support::median_ms(15, [&] {
      db::RequestConnectionScope request;
      benchmark::DoNotOptimize(quorvel::web::_hydrate_log_users_template("<style></style>", context));
    });
    const auto timed = [&](const std::function<void()>& f) {
      return bench_support::median_ms(15, [&] {
        db::RequestConnectionScope request;
        f();
      });
    };
    auth::SearchQuery q;
    q.cliente = cliente;
    q.allowed_client_ids = scope;
    const double search = timed([&] { benchmark::DoNotOptimize(auth::search(q)); });
    const double summary = timed([&] { benchmark::DoNotOptimize(auth::summary(30, scope, cliente)); });
    const double choices = timed([&] { benchmark::DoNotOptimize(auth::options(scope)); });
    // What the page reads: both in one pass within a scope, one after the other over the whole trail.
    const double both = timed([&] { benchmark::DoNotOptimize(auth::summary_and_options(30, scope, cliente)); });
    // The page takes its total from the summary: its search reads the page of rows only.
    auth::SearchQuery known = q;
    known.known_total = auth::summary(30, scope, cliente)["total"].get<long long>();
    const double rows = timed([&] { benchmark::DoNotOptimize(auth::search(known)); });
    const double aim = global ? 300 : 20;
    std::printf("nivel %d, pagina: mediana %.1f ms; consultas bare: %.1f ms (%.2fx) (meta: abaixo de %.0f ms)\n", level,
                page, search + both, page / (search + both), aim);
    std::printf("  resumo e listas de escolha como a pagina os le: %.1f ms (cada um sozinho: resumo %.1f ms, listas "
                "%.1f ms)\n",
                both, summary, choices);
    if (page >= aim) {
      std::printf("  meta nao atingida; so as consultas da pagina: resumo e listas de escolha %.1f ms, pagina de linhas "
                  "%.1f ms; a marcacao e o resto %.1f ms\n",
                  both, rows, page - (both + rows));
      if (global) {
        print_count_split();
      } else {
        // A manager's summary and lists come from one grouping of every row
        // of the client (the summary's rows counted apart), then of those few
        // groups: the cost is per row read, not per row shown.
        db::RequestConnectionScope request;
        const auto counted = db::fetch_one(
            "SELECT COUNT(*) FILTER (WHERE ocorrido_em >= NOW() - interval '30 days' AND cliente = $2) AS periodo, "
            "COUNT(*) AS todas FROM public.quorvel_usuario_log WHERE id_cliente = ANY($1::bigint[])",
            {std::string("{7}"), cliente});
        const double in_period = static_cast<double>(counted->at("periodo").get<long long>());
        const double all_time = static_cast<double>(counted->at("todas").get<long long>());
        std::printf("  resumo e listas agrupam numa leitura %.0f linhas do cliente (%.0f do periodo), %.2f us por linha: "
                    "a contagem exata le cada linha\n",
                    all_time, in_period, 1000.0 * both / std::max(1.0, all_time));
        for (const auto& row : db::fetch_all(
                 "EXPLAIN (ANALYZE, BUFFERS) SELECT GROUPING(acao, login, cliente), acao, login, cliente, SUM(n) "
                 "FROM (SELECT acao, login, cliente, COUNT(*) FILTER (WHERE ocorrido_em >= (SELECT NOW() - interval "
                 "'30 days') AND cliente = $2) AS n FROM public.quorvel_usuario_log WHERE id_cliente = "
                 "ANY($1::bigint[]) GROUP BY 1, 2, 3) porcao GROUP BY GROUPING SETS ((acao), (login), (cliente)) "
                 "ORDER BY 1, 2, 3, 4",
                 {std::string("{7}"), cliente}))
          for (const auto& [k, v] : row.items()) std::printf("    %s\n", v.get<std::string>().c_str());
      }
    }
  }
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_web_audit_page: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::testing::OwnDatabase own("qbenchaudit");
  prepare_trail();
  std::printf("trilha de auditoria: %d linhas em 30 dias, %d clientes\n", kRows, kClients);
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  print_ratios();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
