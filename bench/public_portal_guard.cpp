// Cost of the public portal guard.
//
// Per public request: the client address, the per-address attempt counter
// and the challenge check (aim: under 2 ms and at most two own-database
// transactions); a public session's validation; a whole PBF sign-in. And the
// challenge's solve time in the page script at the default difficulty, run
// in V8 by node (the engine of Chromium; aim: under 0.5 s on a desktop).
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do): a
// database of its own is created, migrated and dropped at the end; node on
// PATH for the page-script figure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/person_keys.hpp"
#include "bench_support.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "platform/http_router.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/challenge_script.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/sessions.hpp"
#include "settings/store.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace pp = quorvel::public_portal;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

constexpr double T0 = 1900000000.0;

void prepare_database() {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info) VALUES ('Cidade A', 'cidadea', 'cidadea', 'talvane')");
  db::execute(
      "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, cpf_mascara) "
      "VALUES ('_cidadea', 1, $1, 'José da Silva', '***.456.789-**')",
      {quorvel::auth::cpf_hash(Json("cidadea"), Json("12345678909"))});
  quorvel::settings::set_config_value("captcha_publico_bits", "12");
  quorvel::settings::set_config_value("limite_publico_pbf_entrada_ip", "1000000000,600,600");
}

// One issued and solved challenge (the solving is the browser's work, not the guard's).
Json solved(double t0) {
  Json d = pp::emitir_desafio("pbf", "cidadea", std::nullopt, t0);
  return Json{{"captcha", d["desafio"]}, {"captcha_nonce", std::to_string(pp::resolver_desafio(d["sal"], d["bits"]))}};
}

long long commits_of(const std::function<void()>& work) {
  quorvel::testing::StatementLog log;
  work();
  long long n = 0;
  for (const auto& s : log.take()) n += s == "COMMIT";
  return n;
}

void BM_GuardPerPublicRequest(benchmark::State& state) {
  quorvel::http::Request request;
  request.peer_address = "127.0.0.1";
  request.headers.add("X-Forwarded-For", "203.0.113.7");
  std::vector<Json> forms;
  for (int i = 0; i < bench_support::sized(2000, 100); ++i) forms.push_back(solved(T0 + i));
  size_t i = 0;
  auto one = [&] {
    db::RequestConnectionScope scope;
    const std::string ip = pp::ip_do_cliente(request);
    pp::recusar_se_excedeu("pbf_entrada_ip", pp::chave_hash("ip", pp::endereco_de_contagem(ip)), "cidadea", T0 + 10);
    const size_t j = i++ % forms.size();
    pp::verificar_captcha("pbf", "cidadea", forms[j], T0 + 10 + static_cast<double>(j));
  };
  state.counters["transactions"] = static_cast<double>(commits_of(one));
  for (auto _ : state) {
    if (i >= forms.size()) {
      state.PauseTiming();
      db::execute("DELETE FROM public.publico_captcha_uso");
      i = 0;
      state.ResumeTiming();
    }
    one();
  }
}
BENCHMARK(BM_GuardPerPublicRequest)->Unit(benchmark::kMicrosecond)->MinTime(bench_support::min_time(2.0));

void BM_PublicSessionValidation(benchmark::State& state) {
  pp::OpcoesSessao o;
  o.validade_s = 3600;
  const std::string token = pp::criar_sessao(pp::TIPO_PBF, "cidadea", "1", o);
  for (auto _ : state) benchmark::DoNotOptimize(pp::sessao_valida(pp::TIPO_PBF, "cidadea", token));
}
BENCHMARK(BM_PublicSessionValidation)->Unit(benchmark::kMicrosecond);

void BM_PbfSignIn(benchmark::State& state) {
  quorvel::settings::set_config_value("captcha_publico_ativo", "0");
  quorvel::settings::detail::_clear_config_cache();
  const Json dados = {{"cpf", "123.456.789-09"}, {"nome", "JOSÉ DA SILVA"}};
  state.counters["transactions"] = static_cast<double>(commits_of([&] { pp::entrar_profissional("cidadea", dados, "203.0.113.7"); }));
  for (auto _ : state) benchmark::DoNotOptimize(pp::entrar_profissional("cidadea", dados, "203.0.113.7"));
  quorvel::settings::set_config_value("captcha_publico_ativo", "1");
  quorvel::settings::detail::_clear_config_cache();
}
BENCHMARK(BM_PbfSignIn)->Unit(benchmark::kMicrosecond);

// The page script in node: mean solve time of 20 fresh salts at 18 bits.
void BM_PageScriptSolveAt18Bits(benchmark::State& state) {
  const std::string file = "/tmp/bench-porta-publica-" + std::to_string(::getpid()) + ".js";
  {
    std::ofstream out(file);
    out << "var window={};\n" << pp::SCRIPT_DO_DESAFIO
        << "\nconst c=require('crypto');let t=0,n=20;for(let k=0;k<n;k++){const s=c.randomBytes(16).toString('hex');"
           "const a=process.hrtime.bigint();window.portaPublicaDesafio.resolver(s,18);"
           "t+=Number(process.hrtime.bigint()-a)/1e6}console.log((t/n).toFixed(1));\n";
  }
  for (auto _ : state) {
    std::FILE* p = ::popen(("node " + file).c_str(), "r");
    if (!p) {
      state.SkipWithError("node not found");
      break;
    }
    char buf[64] = {0};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    const int status = ::pclose(p);
    if (!read || status != 0) {
      state.SkipWithError("node failed");
      break;
    }
    state.counters["mean_solve_ms"] = std::atof(buf);
  }
  std::remove(file.c_str());
}
BENCHMARK(BM_PageScriptSolveAt18Bits)->Unit(benchmark::kMillisecond)->Iterations(bench_support::iterations(1));

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_public_portal_guard: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-do-benchmark");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbench_portal");
  prepare_database();
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  db::fechar_pool();
  own.reset();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
