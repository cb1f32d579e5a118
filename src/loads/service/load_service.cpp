#include "loads/service/load_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "config/installation.hpp"
#include "db/wait_bound.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/carga_token.hpp"
#include "loads/scheduler/console.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/service/route_bound.hpp"
#include "loads/service/stop.hpp"
#include "loads/service/status.hpp"
#include "loads/service/worker.hpp"
#include "pec/borrowed_connection.hpp"
#include "platform/ascii.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/program_end.hpp"
#include "platform/stop_watch.hpp"

namespace quorvel::loads {

namespace {

bool allow_remote() {
  const char* v = std::getenv("QUORVEL_V2_CARGA_ALLOW_REMOTE");
  if (!v) return false;
  const std::string s = ascii::lower(ascii::trim(v));
  return s == "1" || s == "true" || s == "yes" || s == "on" || s == "sim";
}

http::Middleware access_guard(bool remote_host) {
  const bool remote_allowed = allow_remote();
  return [remote_host, remote_allowed](http::Request& request, const http::Next& next) {
    if (remote_host && !remote_allowed && !detail::is_loopback_address(request.peer_address))
      return http::Response::json({{"status", false}, {"message", CARGA_ACCESS_DENIED}}, 403);
    if (request.method == "POST") {
      auto presented = request.header(indicators::CARGA_TOKEN_HEADER);
      if (!presented || !indicators::carga_token_matches(*presented))
        return http::Response::json({{"status", false}, {"message", CARGA_ACCESS_DENIED}}, 401);
    }
    return next(request);
  };
}

// The runs a load service killed mid-load left open are closed when the
// next one starts, whether or not it starts the worker (whose own start
// closes them too): under the global load lock, taken without waiting and
// tried again while another load holds it. At this start the service has no
// run of its own yet; the pass spares only the runs of live processes (its
// own opened since, on a retry, and another installation's).
constexpr int kRetrySeconds = 30;

// The retries of that pass, on a thread of their own that the stop ends and
// joins (a pass under way ends within RECOVERY_PASS_WAITS, inside the loads' time).
struct Retries {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
  bool in_pass = false;  // a pass under way (a pause between two is none)
  bool recovered = false;
  std::thread thread;
};

Retries& retries() {
  static Retries* r = new Retries();
  return *r;
}

void close_runs_left_open() {
  if (recovery_pass(kRetrySeconds)) return;
  Retries& r = retries();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.thread.joinable()) return;
  r.running = true;
  r.recovered = false;
  r.thread = std::thread([&r] {
    bool recovered = false;
    const auto mark = [&r](bool in_pass) {
      std::lock_guard<std::mutex> held(r.lock);
      r.in_pass = in_pass;
    };
    while (!recovered && pause_unless_stopped(kRetrySeconds)) {
      mark(true);
      recovered = recovery_pass(kRetrySeconds);
      mark(false);
    }
    std::lock_guard<std::mutex> held(r.lock);
    r.running = false;
    r.recovered = recovered;
    r.ended.notify_all();
  });
}

// The stop's wait for the retries (told to stop with the loads), until `end`
// at the latest. A pass under way that the stop left undone is its cut, told
// in its line; a retry not begun yet is simply the next start's.
void join_recovery_retries(std::chrono::steady_clock::time_point end) {
  Retries& r = retries();
  std::unique_lock<std::mutex> guard(r.lock);
  if (!r.thread.joinable()) return;
  const bool in_pass = r.in_pass;
  const bool ended = r.ended.wait_until(guard, end, [&r] { return !r.running; });
  const bool recovered = r.recovered || (ended && !in_pass);
  std::thread retrying = std::move(r.thread);
  guard.unlock();
  if (ended) {
    retrying.join();
  } else {
    retrying.detach();  // it goes with the process
  }
  if (recovered) return;
  platform::note_stop_cut();
  say(std::string("Servico de cargas parando: a recuperacao das cargas interrompidas nao terminou (") +
      (ended ? "o banco nao a concluiu a tempo" : "esperava o banco") +
      "); fica para a recuperacao do proximo inicio do servico de cargas.");
}

void start_the_worker(const CargaEndpoint& endpoint) {
  try {
    const json record = start_carga_scheduler_services(endpoint);
    say("Agendador automatico de cargas: " + quorvel::json::dumps(record));
  } catch (const std::exception& e) {
    say(std::string("Falha ao iniciar agendador automatico de cargas: ") + e.what());
  }
}

// The start's own work: the close of the runs left open, then the worker.
void start_service_work(const CargaEndpoint& endpoint) {
  close_runs_left_open();
  start_the_worker(endpoint);
}

// The program's start does that work on a thread of its own once the service
// listens: after a crash the close waits up to 16 s for the keys of the
// ended processes to age past a live process's silence, and meanwhile the
// health page answers and the intake judges each load by the one judgement
// (a load the crashed process held is told under way until it is judged
// ended; a new one waits behind the close for the global load lock). A stop
// that comes meanwhile keeps the worker from starting and does not wait for
// the close: it goes with the process.
struct Startup {
  std::mutex lock;
  bool stopping = false;
  bool done = false;
  std::thread thread;
};

Startup& startup() {
  static Startup* s = new Startup();
  return *s;
}

void start_in_background(const CargaEndpoint& endpoint) {
  Startup& s = startup();
  std::lock_guard<std::mutex> guard(s.lock);
  s.thread = std::thread([endpoint, &s] {
    close_runs_left_open();
    std::lock_guard<std::mutex> held(s.lock);
    if (!s.stopping) start_the_worker(endpoint);
    s.done = true;
  });
}

// The stop's first step: no worker is started from here on; the start's
// thread is joined when it has ended, else left to end with the process.
void end_the_start() {
  Startup& s = startup();
  std::unique_lock<std::mutex> guard(s.lock);
  s.stopping = true;
  if (!s.thread.joinable()) return;
  if (!s.done) {
    s.thread.detach();
    platform::note_stop_cut();
    say("Servico de cargas parando: a recuperacao das cargas interrompidas do inicio ainda corria; fica para a "
        "recuperacao do proximo inicio do servico de cargas.");
    return;
  }
  guard.unlock();
  s.thread.join();
}

// --- the clean stop --------------------------------------------------------------
// The whole stop takes at most QUORVEL_BUILD_CARGA_STOP_SECONDS (12, within
// the 17 s scripts/run gives it): the loads get all of it but the last 5 s
// to end, and the close of what they left gets those 5 s (waiting for the
// own database while it is away), its waits on the database ending a second
// before the whole stop's end. Past that end, whatever step the stop is in,
// the process leaves with a line saying what it left (StopWatch, status 1).
std::chrono::seconds stop_seconds() {
  return std::chrono::seconds(std::max(2LL, env_int("QUORVEL_BUILD_CARGA_STOP_SECONDS", 12)));
}

struct StopTimes {
  std::chrono::steady_clock::time_point loads_end, close_end;
};

// The margin the process's end keeps before the stop's watch.
constexpr std::chrono::seconds END_BEFORE_WATCH{1};

StopTimes stop_times() {
  const std::chrono::seconds total = stop_seconds();
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::seconds close(std::min<long long>(5, total.count() / 2));
  return {now + total - close, now + total};
}

// The step the stop is in, for the line of a stop cut short.
enum class StopStep : int { loads, recovery, ended_processes, own_runs, requests };
std::atomic<int> g_stop_step{static_cast<int>(StopStep::loads)};

void enter(StopStep step) { g_stop_step.store(static_cast<int>(step)); }

const char* step_text(StopStep step) {
  switch (step) {
    case StopStep::loads:
      return "as cargas e o agendador automatico ainda paravam";
    case StopStep::recovery:
      return "a recuperacao das cargas interrompidas esperava o banco";
    case StopStep::ended_processes:
      return "o fechamento das execucoes deixadas pelo agendador automatico esperava o banco";
    case StopStep::own_runs:
      return "o fechamento das execucoes deste processo esperava o banco";
    case StopStep::requests:
      return "um pedido seguia em andamento";
  }
  return "";
}

// What a stop cut short leaves, and who closes it: the runs still open go
// with the process's key and are closed by the next start's recovery.
void tell_cut(std::chrono::seconds bound) {
  say("Servico de cargas parando: a parada passou de " + std::to_string(bound.count()) + " s (" +
      step_text(static_cast<StopStep>(g_stop_step.load())) +
      "); o processo sai sem esperar (status 1). As execucoes ainda abertas deste processo e as deixadas pelo "
      "agendador automatico ficam para a recuperacao do proximo inicio do servico de cargas.");
}

std::chrono::milliseconds until(std::chrono::steady_clock::time_point end) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

// The first steps of the stop: no new load is taken and every load of the
// process is told to stop (the worker's group signalled, waited for within
// the loads' time; its runner ends with it). The processes it ended.
std::vector<long> stop_the_loads(const StopTimes& times, bool supervised) {
  stop_taking_manual_loads();
  std::vector<long> ended;
  if (supervised) {
    try {
      // a second kept for the kill
      ended = stop_carga_scheduler_services(std::max(std::chrono::milliseconds(0),
                                                     until(times.loads_end) - std::chrono::seconds(1)));
    } catch (const std::exception& e) {
      say(std::string("Falha ao parar o agendador automatico de cargas: ") + e.what());
    }
  }
  enter(StopStep::recovery);
  join_recovery_retries(times.loads_end);
  return ended;
}

// The last step: once the loads have ended (or their time is over), the one
// close of what each left: the worker's and its runner's open runs as the
// worker's close tells them, this process's own in the stop's words (with
// `process_leaves`, those still running too: the process leaves right after).
void close_what_the_loads_left(const StopTimes& times, std::vector<long> ended, bool process_leaves) {
  const std::vector<long long> running = wait_for_manual_loads(times.loads_end);
  if (!running.empty()) platform::note_stop_cut();
  // the close, and every wait on the database in it, ends a second before the stop's end
  const auto close_end = times.close_end - std::chrono::seconds(1);
  const db::WaitBound waits(close_end);
  enter(StopStep::ended_processes);
  if (!close_runs_left_by(ended, std::chrono::duration_cast<std::chrono::seconds>(until(close_end)),
                          [] { return true; })) {
    platform::note_stop_cut();
    std::string pids;
    for (const long pid : ended) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    say("Servico de cargas parando: as execucoes deixadas abertas pelo agendador automatico (processo(s) " + pids +
        ") nao foram fechadas (o banco nao respondeu a tempo); ficam para a recuperacao do proximo inicio do "
        "servico de cargas.");
  }
  enter(StopStep::own_runs);
  close_stopped_manual_loads(running, close_end, process_leaves);
}

}  // namespace

namespace detail {

bool is_loopback_address(const std::string& address) {
  std::string a = address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  return a == "::1" || a.rfind("127.", 0) == 0 || a == "localhost";
}

}  // namespace detail

namespace {

std::shared_ptr<http::Application> build_app(const std::string& bind_host, int port, bool supervise_worker,
                                             bool own_stop) {
  indicators::EngineOptions options;
  try {
    options.db_vars = config::load_db_config();
  } catch (const std::exception& e) {
    // Outside the packaged layout the service starts before the setup has
    // written the configuration; each database call reports it meanwhile.
    spdlog::warn("Servico de carga sem configuracao de banco: {}", e.what());
    options.db_vars = nlohmann::ordered_json::object();
  }
  options.handler = indicators::orvalis360;
  options.cors = false;
  options.carga_scheduler_status = [] { return carga_scheduler_status(); };
  std::shared_ptr<http::Application> app(indicators::build_engine_app("scheduler", std::move(options)));
  add_manual_routes(*app);
  app->use_outermost(service_route_bound());
  app->use_outermost(access_guard(!detail::is_loopback_address(bind_host)));
  if (supervise_worker) {
    const CargaEndpoint endpoint = carga_endpoint_for(bind_host, port);
    if (own_stop)
      app->on_startup([endpoint] { start_in_background(endpoint); });
    else
      app->on_startup([endpoint] { start_service_work(endpoint); });
  }
  if (own_stop) return app;
  app->on_shutdown([supervise_worker] {
    const StopTimes times = stop_times();
    close_what_the_loads_left(times, stop_the_loads(times, supervise_worker), false);
  });
  return app;
}

// SIGTERM and SIGINT, whichever thread they reach, wake the main thread
// through a pipe.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int signal_number) {
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t written = ::write(g_stop_pipe[1], &byte, 1);
}

void take_stop_signals() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

int wait_for_stop_signal() {
  unsigned char byte = 0;
  while (true) {
    const ssize_t got = ::read(g_stop_pipe[0], &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno != EINTR) return SIGTERM;
  }
}

// Sets the HTTP server's stop going (its listener closes at once; the
// requests under way get until `end`) and answers whether it has stopped
// by then. The thread that runs it is joined when it has; otherwise the
// process leaves by _exit with it.
class HttpStop {
public:
  explicit HttpStop(http::Server& server) : thread_([this, &server] {
    server.stop();
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
    ended_.notify_all();
  }) {}
  bool join_until(std::chrono::steady_clock::time_point end) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (!ended_.wait_until(guard, end, [this] { return done_; })) return false;
    }
    thread_.join();
    return true;
  }

private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<http::Application> build_carga_app(const std::string& bind_host, int port, bool supervise_worker) {
  return build_app(bind_host, port, supervise_worker, false);
}

int main_carga(const http::ServeOptions& options) {
  http::ServeOptions one = options;
  one.workers = 1;  // the load service always runs in a single process
  auto level = spdlog::level::from_str(options.log_level);
  spdlog::set_level(level == spdlog::level::off && options.log_level != "off" ? spdlog::level::info : level);
  spdlog::info("Limite de arquivos abertos: {}", http::raise_open_file_limit());
  std::shared_ptr<http::Application> app;
  try {
    // a stop that comes while the service starts is kept
    take_stop_signals();
    app = build_app(options.host, options.port, true, true);
  } catch (const std::exception& e) {
    std::cerr << "Falha ao montar a aplicacao: " << e.what() << std::endl;
    return 1;
  }
  const std::chrono::seconds bound = stop_seconds();
  platform::StopWatch watch(bound, [bound] { tell_cut(bound); });
  // The requests under way (a load's page) get the loads' time.
  one.shutdown_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(stop_times().loads_end -
                                                                               std::chrono::steady_clock::now());
  http::Server server(app, one);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "Falha ao iniciar o servidor HTTP: " << e.what() << std::endl;
    return 1;
  }
  spdlog::info("Servidor HTTP em http://{}:{} (pid {})", options.host, server.port(), ::getpid());
  const int signal_number = wait_for_stop_signal();
  watch.arm();
  spdlog::info("Sinal {} recebido; encerrando o servidor HTTP", signal_number);
  const StopTimes times = stop_times();
  say("Servico de cargas parando: novas cargas recusadas; as cargas em andamento param no proximo lote ou pagina.");
  // No page of a load is taken from here on: a person's load stops at its
  // next one, told as the stop (asked before the listener closes, so its
  // driver never takes the closed port for a failure).
  request_loads_stop();
  end_the_start();
  HttpStop http_stop(server);
  std::vector<long> ended = stop_the_loads(times, true);
  close_what_the_loads_left(times, std::move(ended), true);
  enter(StopStep::requests);
  const bool served = http_stop.join_until(std::max(times.loads_end, std::chrono::steady_clock::now()));
  if (!served) {
    platform::note_stop_cut();
    say("Servico de cargas parando: um pedido seguia em andamento; o processo sai sem espera-lo.");
  }
  // What still waits on a client's PEC (a load's page, a job's read the PEC
  // holds on a lock) once the runs are closed in the stop's words is
  // cancelled there, never left waiting on the municipality's server after
  // the process: half a second for the PEC to take the cancel, then its
  // session's socket is shut. A cut of the stop, told in its line.
  if (pec::interromper_consultas_em_andamento(std::chrono::milliseconds(500)) > 0) platform::note_stop_cut();
  // A stop that cut anything (each cut told in its line above) says so in its status.
  const bool cut = platform::stop_cut_anything();
  say(std::string("Servico de cargas parado.") + (cut ? " A parada cortou o que as linhas acima dizem (status 1)." : ""));
  // Ends by the programs' one end: the steps registered for it (the PEC
  // sessions closed and the metering's last write, the pools' threads
  // stopped) within what is left of the stop's bound, a second kept before
  // its watch; no object is destroyed, so a thread that did not end in the
  // stop's time (a page the PEC holds) goes with the process untouched.
  platform::end_program_by(watch.deadline() - END_BEFORE_WATCH);
  platform::end_program(cut ? 1 : 0);
}

}  // namespace quorvel::loads
