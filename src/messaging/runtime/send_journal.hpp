// The worker's own record of the Cloud API calls whose outcome the own
// database could not take when it came: an accepted message whose history or
// "sent" could not be written, a call that reached the API and brought no
// answer, a refused call whose retry could not be written. Kept in a small
// file of the installation's runtime folder (one per own database, owner
// only), so that it outlives a stop; each outcome is written once the
// database answers and then forgotten, and a message kept here is never
// posted again. Every process of the host that sends for the same database
// shares the file under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// What is known of a call whose outcome could not be written.
enum class KeptOutcome { sent, uncertain, refused };

struct KeptSend {
  KeptOutcome outcome = KeptOutcome::sent;
  std::int64_t queue_id = 0;
  // sent: {status_code, response_body, whatsapp_message_id, sent_history_id}.
  nlohmann::ordered_json result;
  // The history row's columns when it is still to be written, else null.
  nlohmann::ordered_json history;
  // The text to store on the row (uncertain, refused).
  std::string error;
  MessageTask task;
};

class SendJournal {
public:
  // The file of the database named `database` in `folder`.
  void open(const std::filesystem::path& folder, const std::string& database);
  bool opened() const;
  // Adds the entry, synced to the disk before it returns. False when the
  // file could not take it (or none is open): the entry is then kept in this
  // process's memory alone, and `why` says what failed.
  bool keep(const KeptSend& entry, std::string& why);
  // Every entry kept, of this process and of others (unreadable lines skipped).
  std::vector<KeptSend> entries() const;
  // Drops the entries of the queue row.
  void forget(std::int64_t queue_id);
  const std::filesystem::path& file() const { return file_; }

private:
  std::vector<nlohmann::ordered_json> read_locked() const;
  void write_locked(const std::vector<nlohmann::ordered_json>& lines) const;

  mutable std::mutex lock_;
  std::filesystem::path file_, lock_file_;
  // Entries the file could not take.
  std::vector<nlohmann::ordered_json> unwritten_;
};

namespace detail {
nlohmann::ordered_json kept_send_json(const KeptSend& entry);
KeptSend kept_send_from(const nlohmann::ordered_json& j);
}  // namespace detail

}  // namespace quorvel::messaging
