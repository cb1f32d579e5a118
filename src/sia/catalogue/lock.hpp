// The one exclusion primitive of the catalogue store: an exclusive lock on
// byte 0 of a file, owned by the open handle (an OFD lock), so it excludes
// threads of one process and other processes alike and is freed when the
// handle closes or its process ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorvel::sia {

class FileLock {
public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }
  // Unlocks byte 0 and closes the handle; the handle is closed even when the
  // unlock fails, whose error then propagates.
  void release();

private:
  int fd_ = -1;
};

// How long a blocking acquire waits for a lock another handle holds: until
// `until` passes, and no longer than `stopping` (asked at every try) lets it.
struct LockWait {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::function<bool()> stopping;
};

// Opens (creating, mode 0600) the file, gives an empty file one zero byte and
// locks byte 0. Blocking waits polling every 25 ms as `wait` says (none once
// it gave up); not blocking returns none when another handle holds the lock.
std::optional<FileLock> acquire(const std::filesystem::path& path, bool blocking = true, const LockWait& wait = {});

}  // namespace quorvel::sia
