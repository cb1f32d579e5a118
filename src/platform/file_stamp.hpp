#pragma once
// What one stat says of a file or folder: which one it is (device, inode)
// and its version (modification time, size), so that a cached answer can be
// kept for as long as the same file stands behind it.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>

namespace quorvel::file_stamp {

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  long long mtime_ns = 0;
  std::uintmax_t size = 0;
  bool operator==(const Stamp&) const = default;
};

inline long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

inline Stamp stamp_of(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, mtime_ns_of(st), static_cast<std::uintmax_t>(st.st_size)};
}

// None when the path cannot be stat'ed.
inline std::optional<Stamp> stamp_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Whether it changed in the last seconds: it could change again within the
// same tick of the file system's clock, unseen, so it cannot vouch yet.
inline bool changed_too_recently(const struct stat& st) {
  return st.st_mtim.tv_sec + 2 > static_cast<long long>(std::time(nullptr));
}

}  // namespace quorvel::file_stamp
