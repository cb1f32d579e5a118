/*
 * Takes, tests and reads lock files whose lock is a write lock on byte 0. The acquire path opens
 * the file, retries try_lock until it succeeds or the wait runs out, and only then replaces the
 * text with its own pid line; the LockHandle it returns owns the descriptor, so the lock lasts as
 * long as the handle. lock_file_held and read_lock_pid open the file separately and never take the
 * lock.
 */
#include "loads/scheduler/locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <system_error>
#include <thread>

namespace quorvel::loads {

namespace fs = std::filesystem;

// The source is left with fd_ at -1, so its destructor closes nothing and the lock stays with the
// new handle.
LockHandle::LockHandle(LockHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    // Any lock held so far is released before the new descriptor is taken over.
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void LockHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// One attempt that does not block: F_OFD_SETLK fails at once when another handle holds the byte.
bool try_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void write_all(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    // pwrite may take fewer bytes than asked, so the loop goes on from the offset reached.
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + path);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

LockHandle acquire_single_instance_lock(const std::string& lock_file, double wait_seconds) {
  const fs::path path(lock_file);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Falha ao abrir " + lock_file);
  // The handle owns fd from here, so each later throw closes it.
  LockHandle handle(fd, lock_file);
  const auto start = std::chrono::steady_clock::now();
  while (!try_lock(fd)) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wait_seconds <= 0 || elapsed >= wait_seconds) {
      handle.close();
      throw SchedulerAlreadyRunning(lock_file);
    }
    // A wait of 12 s sleeps about 5, 5 and 2 s, then makes one last attempt.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(5.0, wait_seconds - elapsed)));
  }
  ::fchmod(fd, 0600);
  const std::string line =
      "pid=" + std::to_string(::getpid()) + " started_at=" + local_text(system_clock().current(), "") + "\n";
  // The old text is cut only once the lock is held; cutting it earlier would erase the line of the
  // current holder.
  if (::ftruncate(fd, 0) != 0) throw std::system_error(errno, std::generic_category(), "Falha ao gravar " + lock_file);
  write_all(fd, line, lock_file);
  return handle;
}

std::string carga_execution_lock_path(const fs::path& base_dir) {
  std::string configured;
  if (const char* v = std::getenv("QUORVEL_BUILD_CARGA_EXECUTION_LOCK_FILE")) configured = v;
  const size_t a = configured.find_first_not_of(" \t\r\n");
  configured = a == std::string::npos ? "" : configured.substr(a, configured.find_last_not_of(" \t\r\n") - a + 1);
  if (!configured.empty()) return configured;
  return (base_dir / "runtime" / "scheduler" / "carga_execution.lock").string();
}

LockHandle acquire_carga_execution_lock(const fs::path& base_dir, double wait_seconds) {
  return acquire_single_instance_lock(carga_execution_lock_path(base_dir), wait_seconds);
}

bool lock_file_held(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // F_OFD_GETLK places no lock: it sets l_type to F_UNLCK when the lock could be taken and
  // otherwise describes the one in the way. The separate open also makes a lock held by this same
  // process show up.
  const bool ok = ::fcntl(fd, F_OFD_GETLK, &fl) == 0;
  ::close(fd);
  return ok && fl.l_type != F_UNLCK;
}

long read_lock_pid(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string tail(buf, static_cast<size_t>(n));
  static const std::regex shape(R"(^id=\d+\s+started_at=)");
  // The tail lacks the first letter: "pid=412 started_at=..." is read as "id=412 started_at=...".
  // Text of another shape gives 0.
  if (!std::regex_search(tail, shape)) return 0;
  static const std::regex pid(R"(\bpid=(\d+))");
  std::smatch m;
  const std::string text = "p" + tail;
  if (!std::regex_search(text, m, pid)) return 0;
  try {
    return std::stol(m[1].str());
  } catch (...) {
    // A number too large for long also reads as 0.
    return 0;
  }
}

}  // namespace quorvel::loads
