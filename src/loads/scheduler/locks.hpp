// Lock files: a runner's single-instance lock and the installation's global
// load lock (carga_execution.lock). A lock is an OFD lock on byte 0 of an
// open handle: it belongs to that handle, ends when the handle is closed or
// the process ends, and leaves the rest of the file readable. The holder
// writes "pid=<pid> started_at=<local time>" into the file (owner-only).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

inline constexpr int CARGA_BUSY_EXIT_CODE = 75;

// A lock file held by another handle.
class SchedulerAlreadyRunning : public std::runtime_error {
public:
  explicit SchedulerAlreadyRunning(const std::string& lock_file)
      : std::runtime_error("Outra execucao ja esta em andamento: " + lock_file) {}
};

// An open, locked handle; closing it releases the lock.
class LockHandle {
public:
  LockHandle() = default;
  explicit LockHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LockHandle(LockHandle&& other) noexcept;
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle() { close(); }
  void close();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

private:
  int fd_ = -1;
  std::string path_;
};

// Takes the lock, retrying every 5 s (the last wait shortened) until
// `wait_seconds` have passed; a wait of 0 or less is one attempt. Throws
// SchedulerAlreadyRunning when it stays held, other errors as themselves.
LockHandle acquire_single_instance_lock(const std::string& lock_file, double wait_seconds = 0);
// The global load lock: QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE (trimmed)
// when set, else <base_dir>/runtime/scheduler/carga_execution.lock.
std::string carga_execution_lock_path(const std::filesystem::path& base_dir);
LockHandle acquire_carga_execution_lock(const std::filesystem::path& base_dir, double wait_seconds = 0);

// Whether some handle holds the lock of the file (an OFD lock test; a
// missing file is not held).
bool lock_file_held(const std::string& lock_file);
// The pid written in a lock file (read from byte 1 on), or 0.
long read_lock_pid(const std::string& lock_file);

}  // namespace quorvel::loads
