#include "update/apply_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace quorvel::update {

namespace {

// Depth of the calling thread's hold on the channel lock.
thread_local int hold_depth = 0;

}  // namespace

ApplyLock ApplyLock::try_take() {
  if (!channel_lock().try_lock()) throw UpdateError(OPERATION_RUNNING);
  if (hold_depth > 0) {  // re-entered by the thread that holds it
    ++hold_depth;
    return ApplyLock(-1, false);
  }
  int fd = -1;
  try {
    const fs::path path = stage_root() / "operation.lock";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      ::close(fd);
      throw UpdateError(OPERATION_RUNNING);
    }
  } catch (...) {
    channel_lock().unlock();
    throw;
  }
  hold_depth = 1;
  return ApplyLock(fd, true);
}

ApplyLock::ApplyLock(ApplyLock&& other) noexcept : fd_(other.fd_), outer_(other.outer_), owns_mutex_(other.owns_mutex_) {
  other.fd_ = -1;
  other.owns_mutex_ = false;
}

ApplyLock::~ApplyLock() {
  if (!owns_mutex_) return;
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases its lock
  --hold_depth;
  channel_lock().unlock();
}

}  // namespace quorvel::update
