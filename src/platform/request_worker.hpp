// Which threads run request handlers: the HTTP server marks its workers, so
// that code below the routes can tell work that holds a request worker from
// background work.
#pragma once

namespace quorvel::http {

// Whether the calling thread is one of a server's request workers.
bool on_request_worker();
// The request workers of the servers running in this process now.
int running_request_workers();

namespace detail {

// Marks the calling thread as a request worker for its life.
void mark_request_worker();
// A server's workers start (+n) or stop (-n).
void count_request_workers(int delta);

// The calling thread counts as a request worker while it lives (tests that
// run handlers on their own thread).
class AsRequestWorker {
public:
  AsRequestWorker();
  ~AsRequestWorker();
  AsRequestWorker(const AsRequestWorker&) = delete;
  AsRequestWorker& operator=(const AsRequestWorker&) = delete;

private:
  bool before_;
};

}  // namespace detail

}  // namespace quorvel::http
