/*
 * Takes and frees the lock through fcntl on a descriptor that FileLock owns. acquire opens the
 * file, makes sure byte 0 exists and retries a non-blocking request until it succeeds or `wait`
 * gives up. Destroying the handle drops the lock silently, whereas release reports an unlock
 * error.
 */
#include "sia/catalogue/lock.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::sia {

namespace {

[[noreturn]] void raise_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

int lock_byte(int fd, short type) {
  // Zero-initialised because OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLock::release() {
  if (fd_ < 0) return;
  int rc = lock_byte(fd_, F_UNLCK);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw std::system_error(err, std::generic_category(), "unlock");
}

std::optional<FileLock> acquire(const std::filesystem::path& path, bool blocking, const LockWait& wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) raise_errno("open " + path.string());
  // Owns the descriptor from here on, so every throw or empty return below closes it.
  FileLock handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_errno("fstat " + path.string());
  if (st.st_size == 0) {
    const char zero = 0;
    if (::write(fd, &zero, 1) != 1) raise_errno("write " + path.string());
  }
  for (;;) {
    if (lock_byte(fd, F_WRLCK) == 0) return handle;
    if (errno != EACCES && errno != EAGAIN && errno != EDEADLK) raise_errno("lock " + path.string());
    if (!blocking) return std::nullopt;
    if (wait.stopping && wait.stopping()) return std::nullopt;
    // Checked after a try, so an `until` already past still gets one attempt.
    if (wait.until && std::chrono::steady_clock::now() >= *wait.until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace quorvel::sia
