// HTTP server over Boost.Beast: I/O threads accept and parse, handlers run
// on a worker pool (but those of routes that never block, answered on the
// I/O thread). No module outside src/platform includes Beast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::http {

class Application;  // router + middleware chain (http_router.hpp)

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::string log_level = "info";
  int workers = 1;        // processes sharing the port, each building its own application
  bool access_log = true;
  // The prefix under which the application is served, when a proxy in front
  // strips it from the paths; every request carries it (Request::root_path).
  std::string root_path;

  // Accept, parse and write, and answer the routes that never block
  // (Route::never_blocks); 0: one per core.
  int io_threads = 0;
  // false: every request goes to a worker, never_blocks routes too (to compare).
  bool answer_on_io_threads = true;
  int worker_threads = 32;  // run handlers (which may block)
  // Run the handlers of routes that wait for turns of their own
  // (Route::waits_for_turns); those routes bound their own waits. A waiting
  // handler only sleeps on its route's lock, so there may be more of these
  // than the tries the staff sign-in lets wait at once (its rooms, the tries
  // waiting for their address's checks and the delayed ones: 512 by
  // default), and those tries never queue for a worker. They are started as
  // such requests come, up to this many, and one idle for
  // `turn_worker_rest` leaves: the process holds only those its waiting
  // tries need.
  int turn_worker_threads = 640;
  std::chrono::milliseconds turn_worker_rest{10000};
  std::size_t max_header_bytes = 16 * 1024;  // request line + fields; over it: 431
  // An answer whose header block would pass this, or one of whose fields
  // passes the 64 KiB the HTTP framing takes, never goes out as it is: the
  // client gets the server's own 500 in its place and the log says why. No
  // answer of the system means to send that much header (the reverse
  // proxies in front take 4 to 8 KiB of it).
  std::size_t max_answer_header_bytes = 32 * 1024;
  // Body limit of a route that declares none (Route::max_body_bytes); over it: 413.
  std::uint64_t max_body_bytes = 1ull << 20;
  // Request bodies held in memory by all requests in progress; a request
  // whose body would pass it is answered 503.
  std::uint64_t body_memory_budget = 256ull << 20;
  // An upload route's body stays in memory up to this size, then goes to a
  // temporary file.
  std::size_t upload_memory_bytes = 4u << 20;
  // Memory taken by large bodies goes back to the system after the request.
  // Blocks of at least `own_mapping_bytes` (request bodies, their parts) are
  // mapped on their own and unmapped when freed: glibc's M_MMAP_THRESHOLD,
  // process-wide, set when the server starts (0: the allocator's own rule,
  // which raises that threshold past each large block freed, so that later
  // bodies stay in its pools for good). After a request whose body reached
  // `trim_after_body_bytes` (or whose handler built that much from it), and
  // after a burst that held a quarter of the body budget once it is over, the
  // allocator's free pages go back (malloc_trim).
  std::size_t own_mapping_bytes = 1u << 20;
  std::uint64_t trim_after_body_bytes = 1u << 20;
  std::chrono::milliseconds idle_timeout{5000};  // keep-alive connection waiting for its next request
  std::chrono::milliseconds read_timeout{30000};   // no progress while a request body arrives
  // Total time for one request's header and body, however steadily it trickles in.
  std::chrono::milliseconds request_read_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};  // no progress while an answer goes out
  std::chrono::milliseconds shutdown_timeout{30000};  // in-flight requests may finish within it
  // `serve`'s process ends by itself (status 1) once its stop has lasted
  // `shutdown_timeout` and this margin, whatever its threads are doing; a
  // leader ends its workers that are still running 10 s past `shutdown_timeout`.
  std::chrono::milliseconds stop_margin{5000};
  // The stop bounds every database wait of the process by the share of the
  // step it is in (the requests' and their tasks' waits by the handlers'
  // end, the stop hooks' by theirs), not only those of its request workers:
  // for a process that ends with its server (`serve` sets it).
  bool stop_bounds_every_wait = false;
  // A streamed body is written by its handler's worker as fast as the handler
  // makes it, never at the client's pace: bytes beyond `stream_buffer_bytes`
  // held in memory wait for a slow client in an unlinked temporary file, and
  // the I/O thread sends them from there, so that the worker goes back to
  // other requests as soon as the body is made. Those files hold at most
  // `stream_spill_budget` bytes for the whole server.
  std::size_t stream_buffer_bytes = 256 * 1024;
  std::uint64_t stream_spill_budget = 2ull << 30;
  // With the files full, a body function waits for its client (holding its
  // worker) only while fewer than this many do so; the answer of one more is
  // cut short (the client sees it incomplete). 0: a quarter of worker_threads.
  int stream_waiting_workers = 0;
  // Open connections in total and per peer address; a connection over a cap
  // is closed at once (and counted in the log once a minute). The total is
  // also held below the open-file limit minus `descriptor_reserve`.
  std::size_t max_connections = 16384;
  std::size_t max_connections_per_peer = 512;
  std::size_t descriptor_reserve = 256;  // files, database connections, logs of the rest of the process
  // Peers the per-peer cap does not apply to (the trusted reverse proxies).
  std::function<bool(std::string_view peer)> uncapped_peer;
  // With `workers` > 1 every worker that dies is replaced. One that had told
  // it serves is replaced at once, while fewer than five replaced workers
  // died within a minute; any other death (before serving, in such a burst,
  // a fork that failed) is a quick one, replaced after a pause of
  // `replace_pause` doubled with each quick death since the last calm
  // minute, up to `replace_pause_most`. `crash_loop_deaths` workers in a row
  // that die before serving (no worker telling it serves meanwhile) end the
  // program: its line, its workers stopped, status 1.
  std::chrono::milliseconds replace_pause{1000};
  std::chrono::milliseconds replace_pause_most{30000};
  int crash_loop_deaths = 5;
};

// Builds the application once in each worker process.
using AppFactory = std::function<std::shared_ptr<Application>()>;

// Serves until SIGINT/SIGTERM; returns the exit status (0 after a clean stop,
// 1 when the server could not start, with the reason on standard error).
// With `workers` > 1 the parent binds the port and forks that many worker
// processes, each calling `factory`; the parent forwards SIGINT/SIGTERM to
// them and returns once they have stopped (worker processes never return);
// a crash loop of its workers (see `crash_loop_deaths`) ends it with 1.
int serve(const ServeOptions& options, const AppFactory& factory);

// Once the drain is over, the requests still waiting on their handlers are
// answered in the stop's words (503); their connections are closed at most
// this long after.
inline constexpr std::chrono::milliseconds STOP_ANSWERS_LEAVE{500};

// A leader ends the workers still running this long past `shutdown_timeout`.
inline constexpr std::chrono::seconds LEADER_KILL_AFTER_DRAIN{10};

// The longest a stop of `serve` with these options may take, whatever its
// threads wait on: the drain, then the leader's end of a worker still there.
inline std::chrono::milliseconds stop_bound(const ServeOptions& options) {
  return options.shutdown_timeout + LEADER_KILL_AFTER_DRAIN;
}

// The shares of a stop past its drain, within `stop_margin`: the handlers
// still running then have until half of it, their waits until a quarter of
// it (the rest to give their answers up; a handler still running past its
// share is let go, said in the end's line), the application's stop hooks
// until three quarters of it, and the process's end steps (`serve`) until
// 1 s before the watchdog.
inline std::chrono::milliseconds handlers_waits_end_after_drain(const ServeOptions& options) {
  return options.stop_margin / 4;
}
inline std::chrono::milliseconds handlers_end_after_drain(const ServeOptions& options) {
  return options.stop_margin / 2;
}
inline std::chrono::milliseconds stop_hooks_end_after_drain(const ServeOptions& options) {
  return options.stop_margin * 3 / 4;
}

// Raises the soft open-file limit of the process to its hard limit; answers
// the limit in force afterwards. `serve` calls it first.
std::uint64_t raise_open_file_limit();

// One server in this process (what `serve` runs; tests use it directly).
// `workers`, `log_level` are not read here.
class Server {
public:
  Server(std::shared_ptr<Application> app, ServeOptions options);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the application's start hooks, binds host:port (port 0 picks a
  // free one) and starts serving. Throws std::runtime_error with the reason.
  void start();
  // Same, on a listening socket bound elsewhere (the socket is adopted).
  void start_on(int listening_fd);

  std::uint16_t port() const;

  // Graceful stop: no new connections, idle ones closed, in-flight requests
  // finish within `shutdown_timeout` (then their connections are closed),
  // handlers still running are waited for within their share, then the
  // application's stop hooks run within theirs. A step that overruns its
  // share is said in the end's line ("Encerramento do processo N: ... nao
  // terminou em ...") and left running: the server is then never destroyed
  // under it (the process is to end). Idempotent. Call it from outside the
  // server's own threads.
  void stop();

  std::size_t open_connections() const;
  // Connections closed at once because a cap was reached, since the start.
  std::uint64_t refused_connections() const;
  // Request body bytes held in memory right now.
  std::uint64_t body_bytes_in_memory() const;
  // Streamed answer bytes waiting in temporary files for slow clients right now.
  std::uint64_t streamed_bytes_on_disk() const;
  // Times the allocator's free memory went back to the system since the start.
  std::uint64_t memory_returns() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::http
