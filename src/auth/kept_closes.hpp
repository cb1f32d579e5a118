// The sessions a logout ended while the own database could not be written:
// the digests of their ids, refused at once and deleted once the database
// answers again. They are kept in the process's memory, in the table every
// process of the web program shares (shared_closes.hpp), and in a file of the
// installation's runtime folder (`sessoes-encerradas`: the owner's only, one
// digest a line, never an id itself), so that a program started afresh still
// knows them. The file is replaced whole (a temporary file of the same
// folder, created new, synced, renamed over it) under a lock file
// (`sessoes-encerradas.lock`) around each read-modify-write, and removed once
// nothing is kept. A check stats it and reads it again only when it changed;
// nothing is read while it does not exist.
//
// Neither name is followed when it is a link, nor opened when it is not a
// regular file (a FIFO, a device: a file opened to look is never waited on),
// nor read past KEPT_CLOSES_MAX_BYTES; the folder is used only when it is a
// folder of the process's own user that others cannot write. A file or
// folder that cannot be used is left as it is and said once in the log, by
// one process of the program (again only after the file was written
// meanwhile); the closes then stay in memory and in the shared table, which
// keep every process refusing them.
//
// A close is kept only where every process of the program sees it: in the
// shared table, or, when the table has no free place, in the file alone
// (read by every process at each check). When neither can take it nothing
// is kept and the caller is told so (the logout refused, its session going
// on): a close is never kept by one process alone, nor does any close make
// another session refused.
//
// A close whose row is deleted but that the file still holds (the file could
// not be rewritten) is remembered in memory as written: still refused, never
// deleted again, and taken out of the file by its next rewrite, tried again
// at most every KEPT_CLOSES_REWRITE_RETRY.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "auth/shared_closes.hpp"
#include "platform/file_stamp.hpp"

namespace quorvel::auth {

inline constexpr const char* KEPT_CLOSES_FILE = "sessoes-encerradas";
inline constexpr const char* KEPT_CLOSES_LOCK_FILE = "sessoes-encerradas.lock";
// The file's size limit (over 16,000 closes); a larger file is not read.
inline constexpr std::size_t KEPT_CLOSES_MAX_BYTES = 1u << 20;
// How long a read-modify-write waits for another process's to end.
inline constexpr std::chrono::seconds KEPT_CLOSES_LOCK_WAIT{10};
// How often a file that still holds closes already written is tried again.
inline constexpr std::chrono::seconds KEPT_CLOSES_REWRITE_RETRY{30};

class KeptCloses {
public:
  // `shared` none: the closes are shared with other processes through the
  // file alone.
  explicit KeptCloses(std::filesystem::path folder, SharedCloses* shared = nullptr,
                      std::chrono::steady_clock::duration rewrite_retry = KEPT_CLOSES_REWRITE_RETRY);

  // Keeps the close of the session whose id has digest `digest`: true when
  // it is kept where every process of the program sees it (without a shared
  // table: in the file, or in this process alone); false when the shared
  // table is full and the file cannot be written, nothing kept.
  bool keep(const std::string& digest);
  // Whether the close of `digest` is kept, by this process or another.
  bool kept(const std::string& digest);
  // Every close kept whose row is still to be deleted.
  std::set<std::string> all();
  // Forgets the closes written (their rows deleted), here and in the file.
  void forget(const std::set<std::string>& written);

private:
  // Reads the file again when it changed (under `mutex_`).
  void refresh();
  // Takes `digests` as the file's (under `mutex_`).
  void seen_in_file(std::set<std::string> digests);
  // Changes the file's digests under its lock (under `mutex_`); whether the
  // file was written.
  template <typename Change>
  bool rewrite(const Change& change);
  void tell_unusable(const std::exception& e);
  // Takes the closes written out of the file when it is time to try again.
  void rewrite_written_when_due();

  std::filesystem::path folder_, file_;
  SharedCloses* shared_;
  std::mutex mutex_;
  std::set<std::string> memory_;  // the closes this process kept
  std::set<std::string> file_view_;  // the file's, as last read
  std::set<std::string> written_;    // of file_view_, the closes whose rows are deleted
  std::chrono::steady_clock::duration rewrite_retry_;
  std::chrono::steady_clock::time_point next_rewrite_{};
  std::optional<file_stamp::Stamp> read_stamp_;
  bool told_ = false;
};

// The installation's (its runtime folder's, with the program's shared
// table), never destroyed.
KeptCloses& kept_closes();

}  // namespace quorvel::auth
