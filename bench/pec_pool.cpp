// Pooled PEC borrowing under contention: 32 threads over two module labels
// against one client (borrow, SELECT 1, give back), compared with the same
// queries on 3 hand-held sessions per module label.
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create two
// throwaway databases). Run: build/bench/bench_esus_conexao
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "pec/connection.hpp"
#include "settings/store.hpp"
#include "db/migrations/runner.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;

namespace {

// With the labels split by thread parity, 16 threads share each label, so in the hand-held run 16
// threads compete for 3 sessions and up to 13 wait at a time.
constexpr int THREADS = 32;
constexpr int POR_MODULO = 3;

quorvel::testing::OwnDatabase* own = nullptr;
quorvel::testing::PecDatabase* pec = nullptr;
// Filled once in bench_main before any benchmark thread starts; the threads then read it without a
// lock.
esus::Registro config;

// Even threads get bench_a and odd ones bench_b. BM_HandHeld picks its set by the same parity, so
// both benchmarks split their threads alike. A one-thread run has index 0 and uses bench_a alone.
const char* modulo_de(int thread) { return thread % 2 ? "bench_b" : "bench_a"; }

// Sessions held by hand: a fixed set per module label, lent one at a time.
class Fixas {
public:
  // Opens the sessions up front, which keeps connection cost out of the timed loop.
  explicit Fixas(const db::Keywords& kw) {
    for (int i = 0; i < POR_MODULO; ++i) livres_.push_back(db::Connection::open(kw));
  }
  // Blocks until a session is free, with no timeout, then moves it to the caller, who must pass it
  // to devolver or the set shrinks for good. The last one returned goes out first, so a lone
  // thread keeps reusing the same session.
  std::unique_ptr<db::Connection> tomar() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !livres_.empty(); });
    auto c = std::move(livres_.back());
    livres_.pop_back();
    return c;
  }
  void devolver(std::unique_ptr<db::Connection> c) {
    {
      std::lock_guard lk(m_);
      livres_.push_back(std::move(c));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex. One session came back, so one waiter is enough.
    cv_.notify_one();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<db::Connection>> livres_;
};

std::unique_ptr<Fixas> fixas[2];

void BM_Pool(benchmark::State& state) {
  const char* modulo = modulo_de(state.thread_index());
  long long emprestimos = 0, reusos = 0;
  for (auto _ : state) {
    auto c = esus::abrir("bench", config, modulo);
    auto row = c->cursor().execute("SELECT 1 AS x").fetchone();
    benchmark::DoNotOptimize(row);
    reusos += c->reaproveitada() ? 1 : 0;
    ++emprestimos;
    c->close();
  }
  state.SetItemsProcessed(state.iterations());
  // Each thread computes its own percentage and the library averages them unweighted: two threads
  // at 90 and 100 show 95, however many borrows each made.
  state.counters["reuso_pct"] = benchmark::Counter(emprestimos ? 100.0 * reusos / emprestimos : 0.0,
                                                   benchmark::Counter::kAvgThreads);
  state.counters["queries_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HandHeld(benchmark::State& state) {
  Fixas& f = *fixas[state.thread_index() % 2];
  for (auto _ : state) {
    auto c = f.tomar();
    auto r = c->exec("SELECT 1 AS x");
    benchmark::DoNotOptimize(r);
    f.devolver(std::move(c));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queries_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One thread shows the cost of a borrow itself; 32 threads the contention.
BENCHMARK(BM_HandHeld)->Threads(1)->UseRealTime()->MinTime(bench_support::min_time(2.0));
// Wall time matters here: a thread blocked waiting for a session uses almost no CPU, so CPU time
// would hide the contention.
BENCHMARK(BM_Pool)->Threads(1)->UseRealTime()->MinTime(bench_support::min_time(2.0));
BENCHMARK(BM_HandHeld)->Threads(THREADS)->UseRealTime()->MinTime(bench_support::min_time(3.0));
BENCHMARK(BM_Pool)->Threads(THREADS)->UseRealTime()->MinTime(bench_support::min_time(3.0));

}  // namespace

int bench_main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_pec_pool: set QUORVEL_TEST_PG_URI to a PostgreSQL server\n");
    return 2;
  }
  own = new quorvel::testing::OwnDatabase("qbench");
  pec = new quorvel::testing::PecDatabase("qbenchpec");
  own->set_schema_version();
  {
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::detail::_prepare_esus_conexao_schema();
  }
  pec->generate_municipality(10, 42);
  config = pec->settings();
  // Index i serves as the thread parity here too, so fixas[i] gets the settings of the label that
  // pool threads of that parity use.
  for (int i = 0; i < 2; ++i) {
    db::Keywords kw = esus::keywords_de(esus::kwargs_de(config, modulo_de(i)));
    // The same session settings as the pool's sessions.
    kw["options"] = "-c default_transaction_read_only=on -c statement_timeout=" +
                    std::to_string(esus::STATEMENT_TIMEOUT_INICIAL_MS);
    kw["client_encoding"] = "UTF8";
    fixas[i] = std::make_unique<Fixas>(kw);
  }

  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();

  std::printf("\nPool status after the run:\n");
  for (auto& r : esus::situacao()) std::printf("  %s\n", r.dump().c_str());
  auto m = esus::_retirar_medicoes();
  double emp = 0, reu = 0, ab = 0, esp = 0;
  // Adds up each figure across all keys, giving one total for both labels. With 200 borrows, 190
  // reuses and 50 ms of summed waiting, the line shows 95.00% and a mean wait of 0.250 ms.
  for (auto& [k, vals] : m)
    for (auto& [n, v] : vals) {
      if (n == "emprestimos") emp += v;
      if (n == "reusos") reu += v;
      if (n == "aberturas") ab += v;
      if (n == "espera_ms_soma") esp += v;
    }
  std::printf("Metering: %.0f borrows, %.0f reuses (%.2f%%), %.0f openings, mean wait %.3f ms\n", emp, reu,
              emp ? 100.0 * reu / emp : 0.0, ab, emp ? esp / emp : 0.0);
  // Sessions are let go before the databases: PostgreSQL refuses a plain DROP DATABASE while
  // others are connected to it.
  fixas[0].reset();
  fixas[1].reset();
  esus::fechar_tudo();
  delete pec;
  delete own;
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
