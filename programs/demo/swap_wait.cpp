// The demo PEC's swap waits for the loads of the demo client: putting the new
// PEC in place ends every session of the old one, which would cut short a
// load reading it (the load service's night round, say). The wait ends with
// the load, or with the demo's stop (SIGINT or SIGTERM), which leaves the old
// PEC in use.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "demo/demo.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::demo {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> stop_signal{0};

void note_stop(int signo) { stop_signal.store(signo); }

// SIGINT and SIGTERM noted rather than ending the program while it lives;
// the dispositions before it are put back at its end.
class StopWatch {
public:
  StopWatch() {
    stop_signal.store(0);
    struct sigaction noted {};
    noted.sa_handler = note_stop;
    sigemptyset(&noted.sa_mask);
    ::sigaction(SIGINT, &noted, &before_int_);
    ::sigaction(SIGTERM, &noted, &before_term_);
  }
  ~StopWatch() {
    ::sigaction(SIGINT, &before_int_, nullptr);
    ::sigaction(SIGTERM, &before_term_, nullptr);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  int stopped() const { return stop_signal.load(); }

private:
  struct sigaction before_int_ {};
  struct sigaction before_term_ {};
};

}  // namespace

std::optional<std::string> demo_load_running() {
  if (!db::table_exists("cd_clientes") || !db::table_exists("carga_quorvel_clientes")) return std::nullopt;
  const auto client = db::fetch_one("SELECT base FROM public.cd_clientes WHERE alias = $1", {CLIENT_ALIAS});
  if (!client) return std::nullopt;
  // An open client row counts while its run's load lives, by the one
  // judgement of a run's end: a run whose process died without closing it
  // holds nothing.
  const bool signs = db::table_exists(settings::PROCESS_SIGNS_TABLE);
  const auto run = db::fetch_one(
      "SELECT e.id_execucao, e.tarefa FROM public.carga_quorvel_execucoes e JOIN public.carga_quorvel_clientes c "
      "ON c.id_execucao = e.id_execucao WHERE c.status IN ('running', 'pending') "
      "AND ltrim(c.base, '_') = ltrim($1, '_') AND NOT " + settings::ended_run_sql("e", signs) +
          " ORDER BY e.started_at, e.id_execucao LIMIT 1",
      {text(*client, "base")});
  if (!run) return std::nullopt;
  return text(*run, "tarefa") + " (execução " + text(*run, "id_execucao") + ")";
}

int wait_for_demo_loads(const std::function<bool()>& hold) {
  StopWatch stop;
  const auto started = Clock::now();
  auto said = started - std::chrono::hours(1);
  while (true) {
    std::optional<std::string> load;
    try {
      load = demo_load_running();
      if (!load && hold()) return 0;
    } catch (const std::exception& e) {
      // The own database away now is waited for (its outage told once by
      // the process's notice); anything else ends the step.
      if (!db::put_off_by_outage(e)) throw;
    }
    if (load && Clock::now() - said >= std::chrono::seconds(60)) {
      const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
      say("PEC novo pronto; a troca espera a carga " + *load + " do cliente " + CLIENT_ALIAS +
          " terminar sobre o PEC atual (" + std::to_string(s) + " s).");
      said = Clock::now();
    }
    for (int i = 0; i < 10; ++i) {
      if (const int signo = stop.stopped()) return signo;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace quorvel::demo
