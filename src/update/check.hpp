// The update check: the daily cadence, the check record (check.json) under
// its byte lock (check.lock), and the cheap question of the panel.
#pragma once

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

namespace quorvel::update {

using json = nlohmann::ordered_json;

inline constexpr std::chrono::hours CHECK_INTERVAL{24};
inline constexpr std::chrono::hours CHECK_RETRY_INTERVAL{1};

// Asks the feed (no lock, no record): the unavailable answer for a source
// run, else the check answer.
json check_update();
// The stored record, repaired and with "available" recomputed, or {}.
json read_last_check(bool report_storage_errors = false);
bool cached_update_available();
bool check_is_due(const json& state, std::chrono::system_clock::time_point now);
// The storage-error answer for an UpdateError or a file error.
json update_storage_error(const std::exception& error);
json run_update_check(bool force = false);
// The periodic entry (none for a source run).
std::optional<json> check_update_daily();

// The check lock: an exclusive, non-blocking lock on the first byte of
// check.lock that a second handle of the same process does not get either.
class CheckFileLock {
public:
  CheckFileLock();  // throws UpdateError / std::system_error
  ~CheckFileLock();
  CheckFileLock(const CheckFileLock&) = delete;
  CheckFileLock& operator=(const CheckFileLock&) = delete;
  bool acquired() const { return acquired_; }
  // Releases and closes now; throws std::system_error when the unlock fails.
  void release();

private:
  int fd_ = -1;
  bool acquired_ = false;
};

}  // namespace quorvel::update
