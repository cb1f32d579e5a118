// The message queue: the in-memory priority queue of this process and its
// mirror, one row per message in public.wpp_message_queue (statuses
// "pending", "queued", "deferred", "sending" active; "sent", "failed" final).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

// The leader lock: one sender per database.
inline constexpr int LOCK_NAMESPACE = 47427;
inline constexpr int LOCK_ID = 6000;

// One entry: due instant (0.0 when due now), service priority, appointment
// value, creation value, sequence; the smallest is taken first.
struct QueueEntry {
  double due = 0.0;
  int service_priority = 1;
  double appointment = MISSING_TIME;
  double creation = MISSING_TIME;
  std::uint64_t sequence = 0;
  MessageTask task;

  auto key() const { return std::tie(due, service_priority, appointment, creation, sequence); }
};

// Result of writing a task into the table.
struct PersistResult {
  std::optional<std::int64_t> queue_id;
  std::optional<std::string> not_before;  // local date-time text
  std::string outcome;                    // "queued", "deferred", "sending" or "already_queued"
};

struct StatusChange {
  std::optional<std::string> not_before;  // always written (none clears it)
  std::string error;                      // kept when empty
  nlohmann::ordered_json send_result;     // sent_history_id, whatsapp_message_id
  bool increment_attempts = false;
  std::optional<bool> deferred_by_window;
};

class MessageQueue {
public:
  // Puts the task in, due at `not_before` when that is later than now.
  void enqueue(MessageTask task, const nlohmann::ordered_json& not_before = nullptr);
  // The smallest entry, waiting up to `wait` for one; none when empty.
  std::optional<QueueEntry> take(std::chrono::milliseconds wait);
  size_t size() const;

  // The in-memory id set (ids with an entry or held by the sender).
  bool holds(std::int64_t queue_id) const;
  void release(std::int64_t queue_id);
  std::vector<std::int64_t> held_ids() const;

  // Wakes a waiting take().
  void notify();

private:
  struct Later {
    bool operator()(const QueueEntry& a, const QueueEntry& b) const { return a.key() > b.key(); }
  };
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, Later> heap_;
  std::uint64_t sequence_ = 0;
  mutable std::mutex ids_lock_;
  std::set<std::int64_t> ids_;
};

// Table operations. Each first checks that the table exists.
// `hand_over`: the row is written "pending" (for the sending process) instead
// of "queued".
PersistResult _persist_queue_task(MessageTask& task, const std::optional<std::string>& not_before = std::nullopt,
                                  bool hand_over = false);
void _set_queue_status(std::optional<std::int64_t> queue_id, const std::string& status, const StatusChange& change = {});
int _queue_attempts(std::optional<std::int64_t> queue_id);
// Loads waiting rows of the given integrations (at most 1000, earliest due
// first, none already held) into `queue`; returns how many. `reset_inflight`
// first sets every "queued" row back to "pending"; a "sending" row is never
// reset (see _abandoned_sends).
int _restore_persistent_queue(MessageQueue& queue, const std::vector<std::shared_ptr<Integration>>& integrations,
                              bool reset_inflight = false);
// The rows left "sending" longer than `call_bound` by any sender (none
// held by `queue`), of the given integrations: their call has ended
// wherever it ran, its outcome unknown here.
std::vector<MessageTask> _abandoned_sends(const MessageQueue& queue,
                                          const std::vector<std::shared_ptr<Integration>>& integrations,
                                          std::chrono::seconds call_bound);
struct SendClaim {
  bool lock_held = false;  // the leader lock is still the session's `lock_pid` (always, without one)
  bool claimed = false;    // the row became "sending", attempts + 1
};
// The row taken for an attempt: "sending" only while it still waits
// ("pending", "queued", "deferred") and, given `lock_pid`, while that
// session still holds the leader lock.
SendClaim _claim_for_sending(std::int64_t queue_id, std::optional<int> lock_pid);
nlohmann::ordered_json _backfill_legacy_rule_kind(const nlohmann::ordered_json& params,
                                                  const nlohmann::ordered_json& survey_id,
                                                  const nlohmann::ordered_json& service_type);
// Status -> row count, statuses ascending.
nlohmann::ordered_json _persistent_queue_counts();

}  // namespace quorvel::messaging
