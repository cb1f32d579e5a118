#include "messaging/runtime/worker.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/error_text.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/failure_trace.hpp"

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

// Only async-signal-safe work here: the main loop notices the flag.
extern "C" void request_stop(int signum) {
  g_stop.store(true);
  char msg[80];
  int n = std::snprintf(msg, sizeof msg, "[whatsapp-worker] Sinal %d recebido; encerrando.\n", signum);
  if (n > 0) (void)!::write(1, msg, static_cast<size_t>(n));
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The worker's own bound on its stop: a thread still working past it (one
// hung on a peer) ends the process with one line, instead of the process
// going on waiting or tearing down beneath it.
constexpr std::chrono::seconds STOP_BOUND = STOP_WAIT + std::chrono::seconds(20);

class StopBound {
public:
  StopBound()
      : watch_([this] {
          std::unique_lock<std::mutex> g(lock_);
          if (done_cv_.wait_for(g, STOP_BOUND, [this] { return done_; })) return;
          std::fprintf(stderr,
                       "[whatsapp-worker] A parada passou de %lld s com tarefas ainda em andamento; o processo "
                       "termina sem esperar por elas.\n",
                       static_cast<long long>(STOP_BOUND.count()));
          std::fflush(stderr);
          std::fflush(stdout);
          ::_exit(1);
        }) {}
  StopBound(const StopBound&) = delete;
  StopBound& operator=(const StopBound&) = delete;
  ~StopBound() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    watch_.join();
  }

private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watch_;
};

void stop_within_bound(WhatsAppRuntime& rt) {
  StopBound bound;
  rt.stop_threads();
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
          rt.check_leader_lock();
          rt.update_worker_status("running");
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
            if (rt.started()) stop_within_bound(rt);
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
          announced = true;
        }
        next = std::chrono::steady_clock::now() + heartbeat;
      } catch (const std::exception& e) {
        // Anything but the own database that cannot be used now is fatal:
        // away (down, restarting, the session lost) or refusing the
        // configuration's login (mended there, or the role's password set
        // back), it is waited for, the queue kept and the sender held, since
        // the lock may be gone with it. Either is told once by the process's
        // outage notice, as every other thread of the worker tells it, and
        // its end once a connection opens again; each pass meanwhile is only
        // counted. The status row says the worker is back by its next beat.
        if (!db::put_off_by_outage(e)) throw;
        up = false;
        rt.hold_sending(true);
        next = std::chrono::steady_clock::now() + DATABASE_RETRY;
      }
    }
    if (up) {
      try {
        rt.check_leader_lock();
        rt.update_worker_status("running");
      } catch (const std::exception& e) {
        if (!db::own_database_unavailable(e)) throw;
      }
    }
  } catch (const std::exception& e) {
    final_status = "error";
    final_details = {{"message", e.what()}};
    std::fprintf(stderr, "[whatsapp-worker] Erro fatal: %s\n%s\n", e.what(), log::failure_trace(e).c_str());
    std::fflush(stderr);
    code = 1;
  }
  // The last status is written while the lock is still held (its
  // connection answers), never over another worker's row.
  stop_within_bound(rt);
  if (held) {
    try {
      rt.check_leader_lock();
      rt.update_worker_status(final_status, final_details);
    } catch (...) {
    }
  }
  rt.release_leader_lock();
  return code;
}

}  // namespace quorvel::messaging
