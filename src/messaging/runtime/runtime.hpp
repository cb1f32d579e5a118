// The WhatsApp messaging runtime: the process-wide object `runtime` that owns
// the messaging tables, the runtime settings (the webhook verification token),
// the SISREG catalogue and the send-rule tables it seeds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/queue.hpp"
#include "messaging/runtime/send_journal.hpp"
#include "messaging/runtime/settings.hpp"

namespace quorvel::db {
class Connection;
class Cursor;
}

namespace quorvel::messaging {

// The wait of a stop for the message in flight before it names the threads
// still working (it goes on waiting for them).
inline constexpr std::chrono::seconds STOP_WAIT{40};

namespace detail {
// The stop wait now (STOP_WAIT unless a test replaced it).
std::chrono::milliseconds stop_wait();
// Replaces the stop wait (the worker program sets it from its own stop bound;
// tests); zero or less restores STOP_WAIT.
void _definir_espera_de_parada(std::chrono::milliseconds wait);
// The longest one pass of a runtime thread (a message sent, a detection
// run, the integrations read) waits on its databases: three quarters of the
// stop wait, so that a pass under way when the stop comes ends inside it.
std::chrono::milliseconds pass_waits();
}  // namespace detail

// Key of the webhook verification token in `wpp_runtime_settings`.
inline constexpr const char* WEBHOOK_VERIFY_TOKEN_KEY = "whatsapp_verify_token";

// The appointment status rule table: created or upgraded, its indexes
// rebuilt, then the default rules written again (needs schema changes).
void _ensure_agenda_status_rules();
// The default rules written again with their built-in meaning, switched on
// (rows only; the table must exist).
void _restore_default_agenda_status_rules();

class WhatsAppRuntime {
public:
  WhatsAppRuntime() = default;
  WhatsAppRuntime(const WhatsAppRuntime&) = delete;
  WhatsAppRuntime& operator=(const WhatsAppRuntime&) = delete;

  // Prepares the database once per process (through initialize_database).
  void ensure_database();
  // Inside a schema migration scope: creates and upgrades the messaging
  // tables, repairs old history rows, stores a webhook verification token when
  // none is stored and runs the send-rule seeders. Outside it: only checks that
  // the installed schema is current. Marks the database ready on success.
  void initialize_database();
  bool database_ready() const { return database_ready_.load(); }
  // Forgets readiness (tests, or after the process switched databases).
  void reset_database_ready() { database_ready_.store(false); }

  // ---- Lifecycle ----
  // Prepares the database, takes the leader lock on a connection of its own
  // and, when it got it, writes the outcomes kept in the journal, settles the
  // rows other senders left "sending" past their call's bound, resets the
  // "queued" rows, restores the stored queue and starts the sender and the
  // three schedulers. False (logged "Runtime
  // WhatsApp nao iniciado: outro processo ja envia.") when another process
  // holds the lock: this one then serves the routes only.
  bool start();
  // Stops the threads (joining them, the message in flight included; past
  // STOP_WAIT the threads still working are logged) and releases the leader lock.
  void stop();
  // The two halves of stop(), for a holder that writes its last status
  // between them.
  // True when every thread ended within the stop wait (none had to be waited for past it).
  // A thread still working at `leave_after` (a program's stop whose share for
  // its threads is over) is named in a line and left to the process's end.
  bool stop_threads(std::chrono::steady_clock::time_point leave_after = std::chrono::steady_clock::time_point::max());
  // The leader lock on a connection of its own, taken without waiting:
  // false when another session holds it, true when it is held now (also
  // when this runtime held it already). start() uses a lock taken here.
  bool acquire_leader_lock();
  // Unlocks and closes the lock's connection; never fails.
  void release_leader_lock();
  bool started() const { return started_.load(); }
  // Its stop began (and no start came after it).
  bool stop_requested() const { return stopping_.load(); }
  // Throws when the leader lock's connection no longer answers.
  void check_leader_lock();
  // While held the sender takes no message and the queue stays as it is
  // (the leader lock was lost with the own database and is not held again
  // yet); the schedulers go on.
  void hold_sending(bool held) { sending_held_.store(held); }
  bool sending_held() const { return sending_held_.load(); }
  // Writes the outcomes kept in the journal (this process's and those of
  // others of the host for the same database); stops at the first the
  // database does not take. True when none is left.
  bool record_kept_sends();
  // Settles the rows left "sending" past GRAPH_CALL_BOUND by any sender:
  // "sent" when the sent history holds the message, else failed as a
  // message that may have been sent, told on the console.
  void settle_abandoned_sends(const std::vector<std::shared_ptr<Integration>>& integrations);
  // The status answer of the routes.
  nlohmann::ordered_json status();
  nlohmann::ordered_json worker_status(double stale_seconds = WORKER_STALE_SECONDS);
  void update_worker_status(const std::string& status = "running",
                            const std::optional<nlohmann::ordered_json>& details = std::nullopt);
  nlohmann::ordered_json _worker_status_payload();

  // ---- Queue and sender ----
  // Stores the task (or merges it with its active row) and schedules it in
  // this process's queue; without a started runtime the row is handed over
  // as "pending" to the sending process instead.
  void push(MessageTask task);
  // The sender's own push: stores and schedules here, started or not.
  void push_local(MessageTask task);
  MessageQueue& queue() { return queue_; }
  // One sender turn over the most urgent entry (waits up to `wait` for one);
  // returns the pause to keep before the next turn, none when nothing came.
  std::optional<std::chrono::seconds> send_next(std::chrono::milliseconds wait);
  int _retry_delay_seconds(int attempts) const;
  int _send_rate_wait_seconds();

  // This runtime's copy of the settings (tests change pacing here).
  Settings& config() { return cfg_; }

  // Plugged pieces. Integrations default to the active rows of
  // wpp_integrations; the rules check passes when unset; a detection source
  // that is unset runs nothing.
  std::function<std::vector<std::shared_ptr<Integration>>()> integrations_loader;
  std::function<void(const MessageTask&)> rules_check;
  std::function<nlohmann::ordered_json()> esus_source, sisreg_source, satisfaction_source;

  // The last result of each detection kind (null before the first run).
  nlohmann::ordered_json last_run(const std::string& kind) const;
  nlohmann::ordered_json run_detection(const std::string& kind);

private:
  void push_task(MessageTask task, bool hand_over);
  void worker_loop();
  void schedule_loop(std::string kind);
  bool wait_stop(std::chrono::milliseconds d);
  void _record_send_attempt();
  void finish_sent(const MessageTask& task, const nlohmann::ordered_json& result);
  // The task back in this process's queue after the retry base delay, unless `requeued` says it is already.
  void keep_due(const MessageTask& task, bool& requeued);
  // This attempt's row, "sending", back to waiting with `error` once the
  // database takes it (kept in the journal until then).
  void keep_refused(const MessageTask& task, const std::string& error, bool& requeued);
  std::vector<std::shared_ptr<Integration>> integrations();

  std::atomic<bool> database_ready_{false};
  std::mutex database_lock_;

  Settings cfg_ = settings();
  MessageQueue queue_;
  std::mutex lock_;  // lifecycle
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sending_held_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> threads_;
  // The names of the last start's threads, each with a flag its thread
  // clears when it ends; replaced as a whole by start.
  struct NamedThread {
    std::string name;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  mutable std::mutex named_threads_lock_;
  std::vector<NamedThread> named_threads_;
  nlohmann::ordered_json living_thread_names() const;
  std::shared_ptr<std::atomic<int>> running_threads_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<db::Connection> lock_conn_;
  std::mutex lock_conn_mutex_;
  std::string started_at_;
  std::deque<std::chrono::steady_clock::time_point> send_attempt_times_;
  mutable std::mutex runs_lock_;
  std::map<std::string, nlohmann::ordered_json> last_runs_;
  // The outcomes of calls the own database could not take when they came.
  SendJournal journal_;
  std::set<std::int64_t> kept_told_;  // the sender's own
  // The backend of the leader lock's session (0: none held): every attempt
  // is fenced by it.
  std::atomic<int> lock_pid_{0};
  // The server's session of the last lock this runtime held (its backend
  // and when that began), under lock_conn_mutex_: a connection given up
  // while the server did not answer leaves that session on the server,
  // holding the lock, until the server sees the connection gone.
  struct LockSession {
    int pid = 0;
    std::string started;
  };
  std::optional<LockSession> last_lock_session_;
  void end_own_earlier_lock_session(db::Connection& conn);
  std::optional<int> fencing_pid() const;
  void open_journal();
  // The attempt's post and what follows it; an outcome that cannot be
  // written is kept in the journal.
  void post_and_record(const MessageTask& task);
  void keep_outcome(KeptSend entry);
  // A call that may have reached the API with no answer known: the row
  // failed with `text` and told on the console, never posted again.
  void settle_uncertain(const MessageTask& task, const std::string& text, const nlohmann::ordered_json& history);
  void mark_uncertain(const MessageTask& task, const std::string& text);
};

// The active integrations with WhatsApp on, tokens opened through the sealed
// accessor; empty when the table is missing.
// The active WhatsApp integrations (all, or those of one phone number id),
// joined to their client by base, alias or name, by integration name;
// integrations of an inactive client are skipped with a log line.
std::vector<std::shared_ptr<Integration>> load_integrations(const std::string& phone_number_id = "");
// The same on the caller's cursor: read (and credentials written back) in
// its transaction.
std::vector<std::shared_ptr<Integration>> load_integrations(db::Cursor& cur, const std::string& phone_number_id);
// Fills a blank e-SUS URL or user from the client's own PEC connection row
// and writes them back; never fails (errors are logged).
std::shared_ptr<Integration> _sync_esus_credentials_from_client_table(std::shared_ptr<Integration> integration);
// The stored form of a credential, and the one reader of it (sealed values
// opened with the local secret-box key, legacy plain values as they are).
std::string seal_credential(const std::string& plain);
std::string open_credential(const std::string& stored);

// The process-wide messaging runtime.
WhatsAppRuntime& runtime();

// Whether `e` is a connection of the own database cut on the way while its
// server answers (a relay or a firewall that dropped it, its session ended
// under a statement and a new connection taken at once): no outage of the
// database. A cut is told once, a warning without a trace, until
// cut_mended(); the pass that met it is put off.
bool connection_cut(const std::exception& e);
void tell_cut(const std::exception& e);
// The cut told is behind (the worker's turn went through again): true when one was told.
bool cut_mended();
// A pass of a runtime thread put off by the own database: cut on the way
// (told as above) or away (db::put_off_by_outage); false for anything else.
bool put_off_by_database(const std::exception& e);

namespace detail {

// A fresh verification token: 32 bytes of the OpenSSL random source as
// URL-safe Base64 without padding (43 characters).
std::string _new_webhook_verify_token();

}  // namespace detail

}  // namespace quorvel::messaging
