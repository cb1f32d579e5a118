#pragma once

// The background preparer of the funding summaries: an in-memory queue of
// (client suffix, quadrimestre) targets, one worker thread per process and a
// session advisory lock so that only one process prepares at a time.
// Preparing a target brings its overall cache row to the current rule
// version and rebuilds the monthly summaries its teams show.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "funding/engine_port.hpp"

namespace quorvel::funding {

inline constexpr int LOCK_NAMESPACE = 47428;
inline constexpr int LOCK_ID = 1;
inline constexpr double SCAN_INTERVAL_SECONDS = 300;
inline constexpr double RETRY_SECONDS = 60;
inline constexpr std::size_t MAX_PENDING = 256;
inline constexpr int BATCH_SIZE = 4;
// The bound of each step of a pass on the database: well inside the web
// program's stop (its drain and margin), which joins the pass.
inline constexpr int STEP_WAIT_SECONDS = 10;
inline constexpr const char* PREPARER_THREAD_NAME = "quorvel-finance-cache";

struct PassResult {
  bool locked = false;
  int prepared = 0;
  int failed = 0;
};

using PrepareKey = std::pair<std::string, std::string>;  // (base suffix, quadrimestre)

// Whether the target's overall row and monthly summaries are complete,
// preparing them on the way. A quadrimestre without an overall row but with a
// successful load gets its row built first.
bool _prepare_target(const std::string& base, const std::string& period);

class SummaryPreparer : public FinanceCachePreparer, public std::enable_shared_from_this<SummaryPreparer> {
public:
  using Clock = std::function<double()>;  // monotonic seconds
  using Target = std::function<bool(const std::string&, const std::string&)>;

  // `clock` and `target` default to the steady clock and _prepare_target.
  explicit SummaryPreparer(Clock clock = {}, Target target = {});
  ~SummaryPreparer() override;  // waits for its worker (none left running)
  SummaryPreparer(const SummaryPreparer&) = delete;
  SummaryPreparer& operator=(const SummaryPreparer&) = delete;

  bool request_prepare(const Json& base, const Json& period) override;
  PassResult prepare_once(bool scan = false, int limit = BATCH_SIZE);
  // Starts the worker unless a live one exists.
  void start();
  // Asks the worker to end and wakes it; does not wait.
  void stop();
  bool running() const;
  // Waits at most `seconds` for a stopped worker to leave its loop (shutdown
  // uses it so that no pass is still open while the process winds down).
  bool wait_stopped(double seconds);
  // Asks the worker to end and waits until its thread has: the target in
  // hand is finished, the rest dropped. Asked from the worker itself, only
  // asks.
  void stop_and_join();

  std::vector<PrepareKey> _take_ready(int limit);
  void _retry(const PrepareKey& key);
  // Queues the most recent quadrimestre of every active client and every
  // client's current quadrimestre, in that order.
  void _discover(db::Cursor& cur);
  // The queue in order, with each ready time.
  std::vector<std::pair<PrepareKey, double>> pending() const;

private:
  struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void raise();
    void clear();
    bool is_set();
    void wait_for(double seconds);
  };

  void run();
  void put_locked(const PrepareKey& key, double ready, bool keep_existing);
  bool any_ready();

  Clock clock_;
  Target target_;
  mutable std::mutex guard_;
  std::vector<std::pair<PrepareKey, double>> pending_;
  bool running_ = false;
  std::condition_variable ended_;
  bool scanned_ = false;
  double last_scan_ = 0.0;
  Event wake_;
  Event stop_;
  std::thread worker_;
};

// The process's preparer (created on first use, never destroyed).
std::shared_ptr<SummaryPreparer> summary_preparer();

}  // namespace quorvel::funding
