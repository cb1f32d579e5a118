// Reading installation files (the database configuration, the session
// secret) with errors that name the file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::config {

// The whole file; none when it does not exist. Other failures throw
// std::system_error ("Falha ao abrir <path>", "Falha ao ler <path>").
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `target` with `content` through a temporary file of the same
// folder created with `mode` (0600: owner only), written, synced and renamed
// over the target: readers see the old file or the whole new one. Failures
// throw std::system_error naming the file; the temporary file is removed.
void write_file_atomically(const std::filesystem::path& target, const std::string& content, mode_t mode);

// An exclusive lock (flock) on `path` for the life of the object, waited
// for: a folder, or a lock file (created owner-only when missing). Closing
// releases it. Failures throw std::system_error naming the path.
class ExclusiveLock {
public:
  enum class On { folder, file };
  ExclusiveLock(const std::filesystem::path& path, On on);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
  int fd_ = -1;
};

// Throws std::system_error for the current errno: `what` and the path.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path);

}  // namespace quorvel::config
