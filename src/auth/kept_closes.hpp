// The sessions a logout ended while the own database could not be written:
// the digests of their ids, refused at once and deleted once the database
// answers again. They are kept in the process's memory and in a file of the
// installation's runtime folder (`sessoes-encerradas`: the owner's only, one
// digest a line, never an id itself), so that every process of the web
// program refuses them and a program started afresh still knows them. The
// file is replaced whole (a temporary file, synced, renamed over it) under a
// lock file around each read-modify-write, and removed once nothing is kept.
// A check stats it and reads it again only when it changed; nothing is read
// while it does not exist. A folder that cannot be written leaves the closes
// in memory alone, said once in the log.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/file_stamp.hpp"

namespace quorvel::auth {

inline constexpr const char* KEPT_CLOSES_FILE = "sessoes-encerradas";
inline constexpr const char* KEPT_CLOSES_LOCK_FILE = "sessoes-encerradas.lock";

class KeptCloses {
public:
  explicit KeptCloses(std::filesystem::path folder);

  // Keeps the close of the session whose id has digest `digest`.
  void keep(const std::string& digest);
  // Whether the close of `digest` is kept, by this process or another.
  bool kept(const std::string& digest);
  // Every close kept, for its row to be deleted.
  std::set<std::string> all();
  // Forgets the closes written (their rows deleted), here and in the file.
  void forget(const std::set<std::string>& written);

private:
  // Reads the file again when it changed (under `mutex_`).
  void refresh();
  // Changes the file's digests under its lock (under `mutex_`).
  template <typename Change>
  void rewrite(const Change& change);
  void tell_memory_only(const std::exception& e);

  std::filesystem::path folder_, file_;
  std::mutex mutex_;
  std::set<std::string> memory_;  // the closes this process kept
  std::set<std::string> file_view_;  // the file's, as last read
  std::optional<file_stamp::Stamp> read_stamp_;
  bool told_ = false;
};

// The installation's (its runtime folder's), never destroyed.
KeptCloses& kept_closes();

}  // namespace quorvel::auth
