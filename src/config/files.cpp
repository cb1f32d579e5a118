/*
 * Reads, locks and replaces files through POSIX calls, turning failures into std::system_error
 * with the path in the message. Because throw_errno takes its code from errno, the failure paths
 * save errno before cleaning up and restore it before throwing.
 */
#include "config/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvel::config {

namespace fs = std::filesystem;

// Call this straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

ExclusiveLock::ExclusiveLock(const fs::path& path, On on) {
  // A folder can only be opened for reading, which is enough for flock. O_CLOEXEC matters because
  // a program started by exec would otherwise inherit the descriptor and could keep the lock held.
  fd_ = on == On::folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno("Falha ao abrir", path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    const int err = errno;
    ::close(fd_);
    errno = err;
    throw_errno("Falha ao bloquear", path);
  }
}

// A lock file stays on disk after the release.
ExclusiveLock::~ExclusiveLock() { ::close(fd_); }

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("Falha ao abrir", path);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      errno = err;
      throw_errno("Falha ao ler", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void write_file_atomically(const fs::path& target, const std::string& content, mode_t mode) {
  // The same folder keeps both names on one file system, which rename needs to be atomic. mkostemp
  // replaces the X characters in place, so tmpl then holds the real name.
  std::string tmpl = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("Falha ao criar", target.parent_path());
  // Only for failures while fd is still open. After close has been tried, the code below cleans up
  // by itself so as not to close the number twice.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = err;
    throw_errno(what, target);
  };
  // Sets the exact mode, regardless of the umask, before any content is written.
  if (::fchmod(fd, mode) != 0) fail("Falha ao proteger");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Falha ao gravar");
    }
    // write may accept only part of the data, so the next round goes on from done.
    done += static_cast<size_t>(n);
  }
  // The content is flushed to disk before the rename, so that a crash does not leave the target's
  // name on unwritten data.
  if (::fsync(fd) != 0) fail("Falha ao gravar");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    errno = err;
    throw_errno("Falha ao gravar", target);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    errno = err;
    throw_errno("Falha ao gravar", target);
  }
}

}  // namespace quorvel::config
