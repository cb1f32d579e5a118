// Cost of the request context and of password checks.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do): a
// database of its own is created with the core schema, an ordinary user with
// page grants, team rows and a Power BI table, and dropped at the end.
//
// Figures printed: statements and waits for the server per require_context
// (inside a request connection scope, as a page request runs it), calls per
// second on 1 and 16 threads, and the time of one password verification in
// the current stored form and in the legacy form.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/auth.hpp"
#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "auth/password_hash.hpp"
#include "support/own_db.hpp"

namespace auth = quorvel::auth;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

ordered_json g_session;
std::string g_current_hash;
const char* kLegacyHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // "test"

void prepare_database() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                    quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.cd_clientes (nome, alias, base, info) VALUES ('Cidade A', 'cidadea', 'cidadea', 'talvane')");
    cur.execute(
        "INSERT INTO public.cd_usuarios (id_perfil, nome, login, senha, responsavel) "
        "VALUES (2, 'Usuaria', 'usuario', $1, 'admin')",
        {std::string(kLegacyHash)});
    cur.execute(
        "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) "
        "SELECT u.id_usuario, c.id_cliente FROM public.cd_usuarios u, public.cd_clientes c "
        "WHERE u.login = 'usuario' AND c.alias IN ('cidadea', 'admin')");
    cur.execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key) "
        "SELECT u.id_usuario, c.id_cliente, k FROM public.cd_usuarios u, public.cd_clientes c, "
        "UNNEST(ARRAY['Orvalis_360', 'BPA_I', 'Relatorio_1', 'Relatorio_2']) AS k "
        "WHERE u.login = 'usuario' AND c.alias = 'cidadea'");
    cur.execute(
        "INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) "
        "SELECT u.id_usuario, c.id_cliente, '000000000' || n, 'Equipe ' || n FROM public.cd_usuarios u, "
        "public.cd_clientes c, generate_series(1, 5) AS n WHERE u.login = 'usuario' AND c.alias = 'cidadea'");
    cur.execute(
        "CREATE TABLE public.powerbi_embed_cidadea (id_embed SERIAL PRIMARY KEY, active_report INTEGER NOT NULL "
        "DEFAULT 1, active INTEGER NOT NULL DEFAULT 1, report_id TEXT NOT NULL DEFAULT '', dataset_id TEXT, "
        "name TEXT NOT NULL DEFAULT '', page TEXT NOT NULL DEFAULT '', config TEXT NOT NULL DEFAULT '')");
    cur.execute(
        "INSERT INTO public.powerbi_embed_cidadea (report_id, name, page, config) "
        "SELECT 'r' || n, 'Relatorio ' || n, 'Relatório ' || n, 'powerbi_embed' FROM generate_series(1, 8) AS n");
  });
  g_session = auth::login_user("usuario", "test", "cidadea");  // rewrites the legacy hash
  g_session["token"] = auth::new_token();
  auth::prune_session_payload(g_session);
  g_current_hash = quorvel::auth::hash_password("test");
}

// Statements and server waits of one require_context inside a request scope.
void report_round_trips() {
  db::RequestConnectionScope scope;
  std::uint64_t trips = 0, waits = 0;
  db::cursor([&](db::Cursor& c) { c.execute("SELECT 1"); });  // borrow the scope's connection
  db::cursor([&](db::Cursor& c) {  // no statement: nothing is sent
    trips = c.connection().round_trips();
    waits = c.connection().exchanges();
  });
  ordered_json session = g_session;
  const auto ctx = auth::require_context(session);
  db::cursor([&](db::Cursor& c) {
    trips = c.connection().round_trips() - trips;
    waits = c.connection().exchanges() - waits;
  });
  std::printf(
      "require_context: %llu statements sent (BEGIN/ROLLBACK included), %llu waits for the server per call; "
      "%zu visible menus, %zu teams\n",
      static_cast<unsigned long long>(trips), static_cast<unsigned long long>(waits), ctx["menus_visiveis"].size(),
      ctx["equipes_permitidas"]["ines"].size());
}

void BM_RequireContext(benchmark::State& state) {
  ordered_json session = g_session;
  for (auto _ : state) {
    db::RequestConnectionScope scope;  // one request
    auto ctx = auth::require_context(session);
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequireContext)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->MinTime(bench_support::min_time(3.0));

void BM_CanAccess(benchmark::State& state) {
  ordered_json session = g_session;
  const auto ctx = auth::require_context(session);
  for (auto _ : state) {
    benchmark::DoNotOptimize(auth::can_access(ctx, "Relatório 2", "powerbi_embed"));
    benchmark::DoNotOptimize(auth::access_incident(ctx, "Relatório 2", "powerbi_embed"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanAccess);

void BM_VerifyPasswordCurrentForm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::auth::verify_password("test", g_current_hash));
}
BENCHMARK(BM_VerifyPasswordCurrentForm)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(10));

void BM_VerifyPasswordLegacyForm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::auth::verify_password("test", kLegacyHash));
}
BENCHMARK(BM_VerifyPasswordLegacyForm);

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_auth_context: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  // Keep enough idle connections for the 16 threads (set before any pool use).
  ::setenv("QUORVEL_V2_DB_POOL_OCIOSAS", "32", 0);
  quorvel::testing::OwnDatabase own("qbenchauth");
  prepare_database();
  std::printf("password form: %s with %d iterations\n", std::string(quorvel::auth::PBKDF2_SCHEME).c_str(),
              quorvel::auth::PBKDF2_ITERATIONS);
  report_round_trips();
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
