/*
 * Holds a per-thread worker mark and a process-wide atomic count; neither updates the other.
 */
#include "platform/request_worker.hpp"

#include <atomic>

namespace quorvel::http {

namespace {

thread_local bool request_worker = false;
std::atomic<int> running{0};

}  // namespace

bool on_request_worker() { return request_worker; }

int running_request_workers() { return running.load(); }

namespace detail {

void mark_request_worker() { request_worker = true; }

void count_request_workers(int delta) { running.fetch_add(delta); }

// Saves the earlier mark, which the destructor puts back, so nested objects on one thread leave it
// as they found it.
AsRequestWorker::AsRequestWorker() : before_(request_worker) { request_worker = true; }

AsRequestWorker::~AsRequestWorker() { request_worker = before_; }

}  // namespace detail

}  // namespace quorvel::http
