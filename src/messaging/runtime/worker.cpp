#include "messaging/runtime/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/error.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/failure_trace.hpp"
#include "platform/program_end.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

std::atomic<bool> g_stop{false};

// The pause between two tries while the own database is away.
constexpr std::chrono::seconds DATABASE_RETRY{1};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The watch over the stop (see StopWatch); none before main starts it.
std::atomic<platform::StopWatch*> g_watch{nullptr};

// Only async-signal-safe work here: the main loop notices the flag and the
// stop's watch starts counting its bound.
extern "C" void request_stop(int signum) {
  g_stop.store(true);
  char msg[80];
  int n = std::snprintf(msg, sizeof msg, "[whatsapp-worker] Sinal %d recebido; encerrando.\n", signum);
  if (n > 0) (void)!::write(1, msg, static_cast<size_t>(n));
  if (platform::StopWatch* watch = g_watch.load()) watch->arm();
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The worker's own bound on its stop, QUORVEL_BUILD_WHATSAPP_STOP_SECONDS
// whole seconds (60 when unset or unreadable, 1 at the least), counted from
// the stop's start (the signal, or the end of the main loop): past it,
// whatever step the stop is in, the process ends with one line saying what
// it left, instead of going on waiting or tearing down beneath it.
std::chrono::seconds stop_bound() {
  const char* raw = std::getenv(STOP_SECONDS_ENV);
  const std::string text = _safe(std::string(raw ? raw : ""));
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return DEFAULT_STOP_BOUND;
  return std::chrono::seconds(std::max(1L, std::stol(text)));
}

// The step the stop is in, and what a cut there leaves undone.
enum class StopStep : int { turn, threads, final_status, lock };
std::atomic<int> g_step{static_cast<int>(StopStep::turn)};

void enter(StopStep step) { g_step.store(static_cast<int>(step)); }

const char* left_undone(StopStep step) {
  switch (step) {
    case StopStep::turn:
      return "a volta do worker esperava o banco; o status final nao foi gravado";
    case StopStep::threads:
      return "tarefas ainda em andamento; o status final nao foi gravado";
    case StopStep::final_status:
      return "a gravacao do status final esperava o banco; o status final nao foi gravado";
    case StopStep::lock:
      return "a liberacao da trava de lider esperava o banco";
  }
  return "";
}

// The line of a stop cut short: the status row it leaves reads stale once
// its heartbeat is 120 s old; the leader lock goes with the process's connection.
void tell_cut(std::chrono::seconds bound) {
  std::fprintf(stderr,
               "[whatsapp-worker] A parada passou de %lld s: %s; o processo termina sem esperar (status 1). O "
               "registro de status fica como estava ate seu batimento envelhecer (120 s) e a trava de lider sai "
               "com a conexao.\n",
               static_cast<long long>(bound.count()), left_undone(static_cast<StopStep>(g_step.load())));
}

// The stop's steps, each within a share of the bound counted from the
// stop's start: the threads until two thirds of it (their passes' waits end
// at half of it); then the final status, the leader lock's release and the
// process's end (its registered steps), one after the other, the end kept a
// margin before the watch, which stays the last resort.
struct StopShares {
  std::chrono::steady_clock::time_point threads_end, status_end, lock_end, end_by;
};

StopShares stop_shares(const platform::StopWatch& watch) {
  using std::chrono::milliseconds;
  const milliseconds bound = watch.bound();
  const auto deadline = watch.deadline();
  const milliseconds margin = std::min<milliseconds>(std::chrono::seconds(1), bound / 20);
  const milliseconds end = std::min<milliseconds>(platform::END_STEPS_BOUND, bound / 12);
  const milliseconds lock = std::min<milliseconds>(std::chrono::seconds(2), bound / 12);
  StopShares s;
  s.threads_end = deadline - bound + bound * 2 / 3;
  s.end_by = deadline - margin;
  s.lock_end = s.end_by - end;
  s.status_end = std::max(s.threads_end, s.lock_end - lock);
  return s;
}

// A turn of the main loop waits on the database at most this long (the lock's
// check and the heartbeat's write): a database that does not answer is then
// waited for as one that is away.
constexpr std::chrono::seconds TURN_WAITS{10};

// True when the threads ended within their share of the bound; otherwise
// the stop waited to its share's end for a pass under way and left it
// (named in the runtime's lines), which is its cut.
bool stop_threads_within(WhatsAppRuntime& rt, platform::StopWatch& watch) {
  enter(StopStep::threads);
  watch.arm();
  return rt.stop_threads(stop_shares(watch).threads_end);
}

}  // namespace

double heartbeat_seconds() {
  const char* raw = std::getenv(HEARTBEAT_ENV);
  const std::string text = _safe(std::string(raw ? raw : ""));
  if (text.empty()) return 30.0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    throw std::invalid_argument(std::string("Valor invalido para ") + HEARTBEAT_ENV + ": " + text);
  }
  // Zero or less would write without pausing.
  return v > 0 ? v : 1.0;
}

int main() {
  double heartbeat_s = 0;
  try {
    heartbeat_s = heartbeat_seconds();
  } catch (const std::exception& e) {
    // A setting that cannot be read stops the worker before it takes the lock or writes a status.
    std::fprintf(stderr, "[whatsapp-worker] %s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
  const auto heartbeat = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(heartbeat_s));
  const std::chrono::seconds bound = stop_bound();
  // The message in flight gets two thirds of the bound (40 of the 60 s).
  detail::_definir_espera_de_parada(std::chrono::duration_cast<std::chrono::milliseconds>(bound) * 2 / 3);
  platform::StopWatch watch(bound, [bound] { tell_cut(bound); });
  g_watch.store(&watch);
  // No signal reaches the watch once it is gone; the process's end after
  // it (its threads' steps, the last lines) keeps the stop's deadline.
  const std::unique_ptr<platform::StopWatch, void (*)(platform::StopWatch*)> unwatch(
      &watch, [](platform::StopWatch* w) {
        g_watch.store(nullptr);
        platform::end_program_by(stop_shares(*w).end_by);
      });
  install_signal_handlers();
  auto& rt = runtime();
  std::string final_status = "stopped";
  json final_details = {{"message", "Worker encerrado."}};
  int code = 0;
  // Whether this worker holds the leader lock: only its holder writes the status row.
  bool held = false;
  try {
    // `up`: the lock held on a live connection, the runtime started and the
    // status written. Until then every turn (the start, and each retry while
    // the own database is away or refuses the login) takes the lock again; another worker that
    // took it meanwhile makes this one stand down as at its start.
    bool up = false, announced = false;
    auto next = std::chrono::steady_clock::now();
    while (!g_stop.load()) {
      if (std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      try {
        if (up) {
          const db::WaitBound turn(TURN_WAITS);
          rt.check_leader_lock();
          rt.update_worker_status("running");
          // A cut another thread met, the lock's session spared.
          if (cut_mended()) say("[whatsapp-worker] Trava de lider conferida depois do corte; envio segue.");
        } else {
          rt.ensure_database();
          if (held) {
            try {
              rt.check_leader_lock();
            } catch (const std::exception&) {
              rt.release_leader_lock();
              held = false;
            }
          }
          if (!held && !(held = rt.acquire_leader_lock())) {
            say("[whatsapp-worker] Outro worker dedicado ja esta ativo; encerrando esta instancia.");
            if (rt.started()) stop_threads_within(rt, watch);
            return 0;
          }
          if (!rt.started()) {
            rt.update_worker_status("starting", json{{"message", "Worker dedicado iniciando."}});
            rt.start();
          }
          rt.update_worker_status("running");
          rt.hold_sending(false);
          up = true;
          if (!announced) say("[whatsapp-worker] Worker dedicado iniciado.");
          if (cut_mended()) say("[whatsapp-worker] Trava de lider guardada de novo numa nova conexao; envio retomado.");
          announced = true;
        }
        next = std::chrono::steady_clock::now() + heartbeat;
      } catch (const std::exception& e) {
        // Anything but the own database that cannot be used now is fatal:
        // away (down, restarting, the session lost, a wait past its
        // deadline) or refusing the configuration's login (mended there, or
        // the role's password set back), it is waited for, the queue kept
        // and the sender held, since the lock may be gone with it. Either is
        // told once by the process's outage notice, as every other thread of
        // the worker tells it, and its end once a connection opens again;
        // each pass meanwhile is only counted. The status row says the
        // worker is back by its next beat. A connection cut on the way, the
        // server answering, is waited for the same way (the lock may have
        // gone with its session: checked, and taken again, by the next turn),
        // told once, by whichever thread meets it first, as a warning
        // without a trace (no outage of the database is begun by it).
        if (!put_off_by_database(e)) throw;
        up = false;
        rt.hold_sending(true);
        next = std::chrono::steady_clock::now() + DATABASE_RETRY;
      }
    }
    // The stop begins: its threads are told at once (their share of the
    // bound), the lock checked only with the final status.
    watch.arm();
  } catch (const std::exception& e) {
    final_status = "error";
    final_details = {{"message", e.what()}};
    std::fprintf(stderr, "[whatsapp-worker] Erro fatal: %s\n%s\n", e.what(), log::failure_trace(e).c_str());
    std::fflush(stderr);
    code = 1;
  }
  // Every step from here on is under the stop's bound, its waits on the
  // database under the bound's deadline. The last status is written while
  // the lock is still held (its connection answers), never over another
  // worker's row.
  // A stop that cut anything ends with status 1, each cut named in its line.
  if (!stop_threads_within(rt, watch)) code = 1;
  const StopShares shares = stop_shares(watch);
  if (held) {
    enter(StopStep::final_status);
    const db::WaitBound status_waits(shares.status_end);
    try {
      rt.check_leader_lock();
      rt.update_worker_status(final_status, final_details);
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "[whatsapp-worker] Parada: o status final (%s) nao foi gravado: %s. O registro de status fica "
                   "como estava ate seu batimento envelhecer (120 s).\n",
                   final_status.c_str(), e.what());
      std::fflush(stderr);
      code = 1;
    }
  }
  enter(StopStep::lock);
  {
    const db::WaitBound lock_waits(shares.lock_end);
    rt.release_leader_lock();
  }
  return code;
}

}  // namespace quorvel::messaging
