// Polling of the Real Time TVs: 50 clients with 40 TVs each, every TV
// polling its data route once per 15 s (about 133 polls a second), through
// the whole web application in this process against one synthetic PEC day.
// Reports the poll p50 and p95 (aim: p95 under 20 ms while the snapshot is
// shared), the own-database statements of one poll (counted), the PEC reads
// per client per minute (aim: at most one per snapshot window, 12 a minute
// with the default 5 s) and, when the aim is missed, where one poll's time
// goes, measured step by step without load. Each client's snapshot is made
// before the timed polls, as in an installation whose TVs were polling
// already. A poll refused in its route's words (busy, or its PEC unable to
// answer now) misses the aim, with its status and message printed; any
// other answer but 200 is a failure.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as the tests do); its
// databases are created and dropped here. QUORVEL_BENCH_SHOW_PLAN prints the
// attendance query's plan also when the aim is met.
//   bench_realtime_tv_polls [--seconds=30] [--clients=50] [--tvs=40]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "pec/pool.hpp"
#include "public_portal/guard.hpp"
#include "public_portal/session_gate.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/payload.hpp"
#include "realtime/queue.hpp"
#include "pec/retries.hpp"
#include "realtime/tv.hpp"
#include "settings/store.hpp"
#include "setup/install.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_realtime.hpp"
#include "web/shell/app.hpp"

namespace db = quorvel::db;
namespace rt = quorvel::realtime;
using Json = nlohmann::ordered_json;

namespace {

int seconds = 30, clients = 50, tvs = 40;

namespace pp = quorvel::public_portal;

struct Tv {
  std::string path, cookie, peer, code, token, base;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

quorvel::http::Request poll_request(const Tv& tv) {
  quorvel::http::Request req;
  req.method = "POST";
  req.target = tv.path;
  req.peer_address = tv.peer;
  req.headers.add("cookie", tv.cookie);
  req.headers.add("content-type", "application/json");
  req.body = "{}";
  req.parse_target_and_cookies();
  return req;
}

// The polls not served (200): refused in the poll's own words (the server
// or the PEC busy, or the PEC unable to answer now), or failed; how many of
// each per status and message.
class Unserved {
public:
  void add(const quorvel::http::Response& answer) {
    static const bench_support::RouteWords words = bench_support::busy_words_and({rt::ATUALIZACAO_INDISPONIVEL});
    const bool refused = bench_support::refused_in(answer.body, words);
    const std::string message = bench_support::answer_message(answer.body);
    std::lock_guard g(lock_);
    ++(refused ? refused_ : failed_)[std::to_string(answer.status) + (message.empty() ? "" : " " + message)];
  }
  std::size_t refused() { return total(refused_); }
  std::size_t failed() { return total(failed_); }
  // "3 x 503 <message>; 1 x 500 <message>" of the refused (or the failed).
  std::string text(bool of_refused) {
    std::lock_guard g(lock_);
    std::string out;
    for (const auto& [answer, n] : of_refused ? refused_ : failed_)
      out += (out.empty() ? "" : "; ") + std::to_string(n) + " x " + answer;
    return out;
  }

private:
  std::size_t total(const std::map<std::string, int>& of) {
    std::lock_guard g(lock_);
    std::size_t n = 0;
    for (const auto& [answer, k] : of) n += static_cast<std::size_t>(k);
    return n;
  }
  std::mutex lock_;
  std::map<std::string, int> refused_, failed_;
};

// The medians in ms of one poll's steps, without load, each TV polled once
// (different TVs from one sample to the next, so no counter comes near its
// limit): the link with its client, the session with both counters, the
// dashboard's snapshot, and a whole poll through the application.
struct Steps {
  double link = 0, session = 0, dashboard = 0, whole = 0;
};

Steps measure_steps(const quorvel::http::Application& app, const std::vector<Tv>& all, std::size_t samples) {
  std::vector<double> link, session, dashboard, whole;
  for (std::size_t i = 0; i < samples && 2 * i + 1 < all.size(); ++i) {
    const Tv& tv = all[all.size() - 1 - 2 * i];
    {
      db::RequestConnectionScope scope;
      auto t0 = bench_support::Clock::now();
      const auto read = rt::_cliente_e_leituras(tv.code);
      link.push_back(bench_support::seconds_since(t0) * 1000.0);
      t0 = bench_support::Clock::now();
      const std::vector<pp::Contador> counters = {{"tv_consulta", pp::hash_do_token(tv.token)},
                                                  {"tv_consulta_ip", pp::chave_hash("ip", tv.peer)}};
      pp::sessao_contada(rt::TIPO_SESSAO, tv.base, tv.token, "|" + rt::_vinculo(tv.code), counters);
      session.push_back(bench_support::seconds_since(t0) * 1000.0);
      t0 = bench_support::Clock::now();
      const Json context = {{"base_suffix", tv.base}, {"cliente", read.cliente.value("nome", Json())}, {"row", read.cliente}};
      rt::realtime_dashboard(context, read.lido);
      dashboard.push_back(bench_support::seconds_since(t0) * 1000.0);
    }
    auto req = poll_request(all[all.size() - 2 - 2 * i]);
    const auto t0 = bench_support::Clock::now();
    app.handle(req);
    whole.push_back(bench_support::seconds_since(t0) * 1000.0);
  }
  return {median(link), median(session), median(dashboard), median(whole)};
}

// The median in ms of a dashboard call that computes its snapshot (the PEC
// read and the payload), one client after another with the snapshots forgotten.
double measure_computation(const std::vector<Tv>& all, std::size_t samples) {
  std::vector<double> times;
  for (std::size_t i = 0; i < samples; ++i) {
    const Tv& tv = all[(i * static_cast<std::size_t>(tvs)) % all.size()];
    db::RequestConnectionScope scope;
    const auto read = rt::_cliente_e_leituras(tv.code);
    const Json context = {{"base_suffix", tv.base}, {"cliente", read.cliente.value("nome", Json())}, {"row", read.cliente}};
    rt::detail::_limpar_snapshots();
    const auto t0 = bench_support::Clock::now();
    rt::realtime_dashboard(context, read.lido);
    times.push_back(bench_support::seconds_since(t0) * 1000.0);
  }
  return median(times);
}

// The snapshot computation split into its steps (medians in ms, without
// load): the PEC read (borrowing the pooled session, the attendance query and
// its rows turned into records) and the payload made from those rows.
struct ComputationSteps {
  double read = 0, borrow = 0, query = 0, payload = 0;
  std::size_t rows = 0;
};

ComputationSteps measure_computation_steps(const std::vector<Tv>& all, std::size_t samples) {
  std::vector<double> read, borrow, query, payload;
  std::size_t rows = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const Tv& tv = all[(i * static_cast<std::size_t>(tvs)) % all.size()];
    db::RequestConnectionScope scope;
    const auto link = rt::_cliente_e_leituras(tv.code);
    const Json context = {{"base_suffix", tv.base}, {"row", link.cliente}};
    const Json config = rt::_client_esus_config(context, link.lido.tabela_de_integracao);
    const long long ibge = link.cliente.value("co_ibge", Json()).is_number_integer()
                               ? link.cliente["co_ibge"].get<long long>()
                               : std::stoll(link.cliente.value("co_ibge", std::string("0")));
    quorvel::pec::OpcoesLer opcoes;
    opcoes.motivo = "real_time";
    opcoes.timeout = rt::CONNECT_TIMEOUT_S;
    opcoes.statement_timeout_ms = rt::STATEMENT_TIMEOUT_MS;
    auto t0 = bench_support::Clock::now();
    double borrowed = 0, queried = 0;
    const auto fetched = quorvel::pec::ler(tv.base, rt::MODULO, config, [&](quorvel::pec::Emprestada& c) {
      borrowed = bench_support::seconds_since(t0) * 1000.0;
      const auto t1 = bench_support::Clock::now();
      auto out = rt::_fetch_rows(c, ibge);
      queried = bench_support::seconds_since(t1) * 1000.0;
      return out;
    }, opcoes);
    read.push_back(bench_support::seconds_since(t0) * 1000.0);
    borrow.push_back(borrowed);
    query.push_back(queried);
    t0 = bench_support::Clock::now();
    benchmark::DoNotOptimize(rt::build_payload(fetched));
    payload.push_back(bench_support::seconds_since(t0) * 1000.0);
    rows = fetched.size();
  }
  return {median(read), median(borrow), median(query), median(payload), rows};
}

// The plan of the attendance query on the PEC, as the server reports it.
void print_queue_plan(const Tv& tv) {
  db::RequestConnectionScope scope;
  const auto link = rt::_cliente_e_leituras(tv.code);
  const Json context = {{"base_suffix", tv.base}, {"row", link.cliente}};
  const Json config = rt::_client_esus_config(context, link.lido.tabela_de_integracao);
  const std::string ibge = quorvel::common::to_text(link.cliente.value("co_ibge", Json()));
  quorvel::pec::OpcoesLer opcoes;
  opcoes.motivo = "real_time";
  const auto plan = quorvel::pec::ler(tv.base, rt::MODULO, config, [&](quorvel::pec::Emprestada& c) {
    auto cur = c.cursor();
    cur.execute("EXPLAIN (ANALYZE, BUFFERS) " + rt::_queue_sql("nu_micro_area", true), {ibge});
    return cur.fetchall();
  }, opcoes);
  for (const auto& row : plan)
    for (const auto& [k, v] : row.items()) std::printf("    %s\n", v.get<std::string>().c_str());
}

std::vector<Tv> prepare(const quorvel::testing::PecDatabase& pec) {
  quorvel::setup::_install_schema(quorvel::config::database_kwargs(),
                                  quorvel::setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
  quorvel::entry::use_schema_plan();
  db::run_schema_migrations();
  quorvel::testing::create_realtime_pec_schema(pec.name());
  quorvel::testing::generate_realtime_day(pec.name(), "2611606", 20, 400, 3);
  // As autovacuum leaves a PEC in use: its tables carry statistics.
  pec.exec("ANALYZE");
  const Json s = pec.settings();
  std::vector<Tv> out;
  for (int c = 0; c < clients; ++c) {
    const std::string base = "cidade" + std::to_string(c);
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge) VALUES ($1, $2, $2, "
                "'talvane', TRUE, '2611606')",
                {"Cidade " + std::to_string(c), base});
    {
      db::SchemaMigrationScope scope;
      quorvel::testing::create_client_core_tables(base);
    }
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = $1, port = $2, sslmode = 'disable', dbname = $3, username = $4, password = $5, "
                    "active = TRUE WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["dbname"].get<std::string>(),
                 s["username"].get<std::string>(),
                 s["password"].get<std::string>().empty() ? std::string("trust") : s["password"].get<std::string>()});
    const std::string code = "bench" + std::to_string(100 + c);
    db::execute("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2)",
                {std::string(rt::PREFIXO_LINK) + db::safe_base_suffix(base), code});
    for (int t = 0; t < tvs; ++t) {
      quorvel::public_portal::OpcoesSessao o;
      o.validade_s = 86400;
      const std::string token =
          quorvel::public_portal::criar_sessao(rt::TIPO_SESSAO, db::safe_base_suffix(base), rt::_pessoa_ref(1, code), o);
      out.push_back({rt::_caminho(code) + "/dados", rt::_cookie(code) + "=" + token,
                     "10." + std::to_string(c) + "." + std::to_string(t / 250) + "." + std::to_string(t % 250 + 1),
                     code, token, db::safe_base_suffix(base)});
    }
  }
  return out;
}

// The TVs of a running installation have been polling for a while: each
// client's snapshot and PEC session are made before the timed polls. (From a
// cold start every client's first poll waits for its PEC, and those past the
// anonymous callers' share of the process are answered busy at once.)
void warm_up(const quorvel::http::Application& app, const std::vector<Tv>& all) {
  for (std::size_t c = 0; c < all.size(); c += static_cast<std::size_t>(tvs)) {
    auto req = poll_request(all[c]);
    if (const auto answer = app.handle(req); answer.status != 200)
      bench_support::fail("a consulta de preparo da TV respondeu %d: %s", answer.status,
                          bench_support::answer_message(answer.body).c_str());
  }
}

void BM_TvPolls(benchmark::State& state, const std::vector<Tv>* all) {
  quorvel::entry::register_subsystems();
  quorvel::web::BuildOptions options;
  options.setup_required = [] { return false; };
  auto app = quorvel::web::build_app(options);
  for (auto _ : state) {
    warm_up(*app, *all);
    const double rate = static_cast<double>(all->size()) / 15.0;
    const auto total = static_cast<std::size_t>(rate * seconds);
    std::atomic<std::size_t> next{0};
    Unserved unserved;
    std::mutex lock;
    std::vector<double> latencies;
    latencies.reserve(total);
    const auto reads_before = rt::leituras_do_pec();
    const auto start = bench_support::Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
      workers.emplace_back([&] {
        std::vector<double> mine;
        for (std::size_t i = next++; i < total; i = next++) {
          // Polls leave on schedule: the i-th at i / rate seconds.
          const auto due = start + std::chrono::duration_cast<bench_support::Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(i) / rate));
          std::this_thread::sleep_until(due);
          // Clients take turns, so each client's TVs spread over the whole interval.
          const std::size_t round = i / static_cast<std::size_t>(clients);
          const std::size_t client = i % static_cast<std::size_t>(clients);
          const Tv& tv = (*all)[(client * tvs + round % tvs) % all->size()];
          auto req = poll_request(tv);
          const auto t0 = bench_support::Clock::now();
          const auto answer = app->handle(req);
          mine.push_back(bench_support::seconds_since(t0) * 1000.0);
          if (answer.status != 200) unserved.add(answer);
        }
        std::lock_guard g(lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& w : workers) w.join();
    const double elapsed = bench_support::seconds_since(start);
    const double reads = static_cast<double>(rt::leituras_do_pec() - reads_before);
    const double p50 = median(latencies), p95 = bench_support::p95(latencies);
    state.counters["polls_per_s"] = static_cast<double>(latencies.size()) / elapsed;
    state.counters["poll_p50_ms"] = p50;
    state.counters["poll_p95_ms"] = p95;
    state.counters["pec_reads_per_client_min"] = reads / clients / (elapsed / 60.0);
    state.counters["failed_polls"] = static_cast<double>(unserved.failed());
    state.counters["refused_polls"] = static_cast<double>(unserved.refused());
    // The own-database statements of one poll served from a fresh snapshot:
    // six polls of TVs of one client in a row; the fewest is the poll's own
    // count, the most includes the 30 s settings cache's renewal when one
    // of them met it (once per 30 s, not once per poll).
    std::vector<std::string> statements;
    std::size_t most = 0;
    for (std::size_t k = 0; k < 6 && k < all->size(); ++k) {
      Tv probe = (*all)[k];
      probe.peer = "10.250.0." + std::to_string(k + 1);
      auto req = poll_request(probe);
      quorvel::testing::StatementLog log;
      app->handle(req);
      auto sent = log.take();
      most = std::max(most, sent.size());
      if (k == 0 || sent.size() < statements.size()) statements = std::move(sent);
    }
    if (std::getenv("QUORVEL_BENCH_SHOW_STATEMENTS"))
      for (const auto& s : statements) std::fprintf(stderr, "%s\n", s.substr(0, 160).c_str());
    state.counters["own_db_statements_per_poll"] = static_cast<double>(statements.size());
    std::printf("consulta da TV (%d TVs x %d clientes, %.0f consultas/s em %.0f s, %zu recusadas, %zu falhas): "
                "p50 %.2f ms, p95 %.2f ms (meta: p95 < 20 ms, todas servidas)\n",
                tvs, clients, static_cast<double>(latencies.size()) / elapsed, elapsed, unserved.refused(),
                unserved.failed(), p50, p95);
    if (unserved.refused())
      std::printf("  recusadas nas palavras da rota: %s\n", unserved.text(true).c_str());
    if (unserved.failed())
      bench_support::fail("%zu de %zu consultas da TV falharam: %s", unserved.failed(), latencies.size(),
                          unserved.text(false).c_str());
    if (latencies.empty()) bench_support::fail("nenhuma consulta da TV foi feita");
    std::printf("comandos no banco proprio por consulta (contados, BEGIN/COMMIT/DISCARD incluidos): %zu "
                "(a mais cara de 6 seguidas: %zu, com a renovacao do cache de configuracoes de 30 s)\n",
                statements.size(), most);
    std::printf("leituras do PEC por cliente por minuto: %.1f (meta: <= %.0f)\n", reads / clients / (elapsed / 60.0),
                60.0 / rt::SNAPSHOT_SEGUNDOS_PADRAO);
    const Steps steps = measure_steps(*app, *all, 200);
    std::printf("uma consulta sem carga (mediana): inteira %.2f ms = link e cliente %.2f ms + sessao e contadores "
                "%.2f ms + painel (instantaneo) %.2f ms + programa (rota, middleware, JSON) %.2f ms\n",
                steps.whole, steps.link, steps.session, steps.dashboard,
                std::max(0.0, steps.whole - steps.link - steps.session - steps.dashboard));
    const double computation = measure_computation(*all, 20);
    const double computing_share = latencies.empty() ? 0.0 : 100.0 * reads / static_cast<double>(latencies.size());
    std::printf("calculo do instantaneo (leitura do PEC e painel, mediana sem carga): %.2f ms; %.1f%% das consultas "
                "da carga esperaram por um calculo (%.0f leituras do PEC em %zu consultas)\n",
                computation, computing_share, reads, latencies.size());
    const ComputationSteps split = measure_computation_steps(*all, 20);
    std::printf("  dos quais leitura do PEC %.2f ms (sessao emprestada %.2f ms, consulta da fila e suas %zu linhas em "
                "registros %.2f ms, devolucao %.2f ms) + painel montado das linhas %.2f ms\n",
                split.read, split.borrow, split.rows, split.query, std::max(0.0, split.read - split.borrow - split.query),
                split.payload);
    if ((p95 >= 20.0 && split.read >= split.payload) || std::getenv("QUORVEL_BENCH_SHOW_PLAN")) {
      std::printf("  o plano da consulta da fila no PEC:\n");
      print_queue_plan(all->front());
    }
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = -1;
    if (unserved.refused())
      std::printf("meta nao atingida: %zu consultas recusadas (as que esperam pelo PEC alem da parte dos chamadores "
                  "anonimos do processo sao recusadas de imediato)\n",
                  unserved.refused());
    if (p95 >= 20.0) {
      std::printf("meta nao atingida: sem carga uma consulta leva %.2f ms, dos quais %.2f ms no banco proprio "
                  "(%zu comandos); sob carga p50 %.2f ms e p95 %.2f ms (%.1fx a mediana), carga media de 1 min "
                  "da maquina %.1f em %u nucleos\n",
                  steps.whole, steps.link + steps.session + steps.dashboard, statements.size(), p50, p95,
                  p50 > 0 ? p95 / p50 : 0.0, load[0], std::thread::hardware_concurrency());
      if (computing_share >= 5.0)
        std::printf("  %.1f%% (>= 5%%) das consultas esperam o calculo do instantaneo (uma leitura do PEC por "
                    "cliente por janela, %.2f ms sem carga), entao o p95 e o tempo desse calculo sob carga, "
                    "nao o do banco proprio nem o do programa\n",
                    computing_share, computation);
      else
        std::printf("  menos de 5%% das consultas esperam o calculo do instantaneo: o resto do p95 e espera por "
                    "CPU e pelo banco compartilhados com as %.0f consultas/s e com o resto da maquina\n",
                    static_cast<double>(latencies.size()) / elapsed);
    } else if (!unserved.refused()) {
      std::printf("meta atingida\n");
    }
  }
}

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_realtime_tv_polls: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--clients=", 10) == 0) clients = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--tvs=", 6) == 0) tvs = std::atoi(argv[i] + 6);
    else rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-do-benchmark");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbench_rt");
  auto pec = std::make_unique<quorvel::testing::PecDatabase>("qbench_rtpec");
  const auto all = prepare(*pec);
  benchmark::RegisterBenchmark("TvPolls", BM_TvPolls, &all)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  bench_support::initialize_benchmarks(rest_argc, rest.data());
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  quorvel::pec::fechar_tudo();
  db::fechar_pool();
  pec.reset();
  own.reset();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
