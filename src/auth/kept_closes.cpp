#include "auth/kept_closes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/files.hpp"
#include "config/paths.hpp"
#include "platform/log.hpp"

namespace quorvel::auth {

namespace fs = std::filesystem;

namespace {

bool is_digest(const std::string& line) {
  if (line.size() != 64) return false;
  for (const char c : line)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The digests of the file's text, one a line; anything else is skipped.
std::set<std::string> digests_of(const std::string& text) {
  std::set<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (is_digest(line)) out.insert(std::move(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::set<std::string> read_digests(const fs::path& file) { return digests_of(config::read_file(file).value_or("")); }

}  // namespace

KeptCloses::KeptCloses(fs::path folder) : folder_(std::move(folder)), file_(folder_ / KEPT_CLOSES_FILE) {}

void KeptCloses::tell_memory_only(const std::exception& e) {
  if (told_) return;
  told_ = true;
  log::warn_with_trace(*spdlog::default_logger(), e,
                       "Sessoes encerradas sem o banco guardadas so na memoria deste processo: {} nao pode ser usado",
                       file_.string());
}

void KeptCloses::refresh() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      file_view_.clear();
      read_stamp_.reset();
    } else {
      tell_memory_only(std::system_error(errno, std::generic_category(), "Falha ao consultar " + file_.string()));
    }
    return;
  }
  const file_stamp::Stamp stamp = file_stamp::stamp_of(st);
  if (read_stamp_ && *read_stamp_ == stamp) return;
  try {
    file_view_ = read_digests(file_);
    // A file changed within its clock's last tick could change again unseen:
    // it is read again until it is older.
    if (file_stamp::changed_too_recently(st)) {
      read_stamp_.reset();
    } else {
      read_stamp_ = stamp;
    }
  } catch (const std::exception& e) {
    tell_memory_only(e);
  }
}

template <typename Change>
void KeptCloses::rewrite(const Change& change) {
  try {
    fs::create_directories(folder_);
    // One read-modify-write at a time, across the program's processes.
    const config::ExclusiveLock lock(folder_ / KEPT_CLOSES_LOCK_FILE, config::ExclusiveLock::On::file);
    std::set<std::string> digests = read_digests(file_);
    change(digests);
    if (digests.empty()) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) config::throw_errno("Falha ao remover", file_);
    } else {
      std::string text;
      for (const auto& digest : digests) text += digest + "\n";
      config::write_file_atomically(file_, text, 0600);
    }
    file_view_ = std::move(digests);
    read_stamp_.reset();
  } catch (const std::exception& e) {
    tell_memory_only(e);
  }
}

void KeptCloses::keep(const std::string& digest) {
  std::lock_guard guard(mutex_);
  memory_.insert(digest);
  rewrite([&](std::set<std::string>& digests) { digests.insert(digest); });
}

bool KeptCloses::kept(const std::string& digest) {
  std::lock_guard guard(mutex_);
  if (memory_.count(digest) != 0) return true;
  refresh();
  return file_view_.count(digest) != 0;
}

std::set<std::string> KeptCloses::all() {
  std::lock_guard guard(mutex_);
  refresh();
  std::set<std::string> out = memory_;
  out.insert(file_view_.begin(), file_view_.end());
  return out;
}

void KeptCloses::forget(const std::set<std::string>& written) {
  if (written.empty()) return;
  std::lock_guard guard(mutex_);
  for (const auto& digest : written) memory_.erase(digest);
  refresh();
  bool in_file = false;
  for (const auto& digest : written) in_file = in_file || file_view_.count(digest) != 0;
  if (!in_file) return;
  rewrite([&](std::set<std::string>& digests) {
    for (const auto& digest : written) digests.erase(digest);
  });
}

KeptCloses& kept_closes() {
  // Never destroyed: a request still answered while the process exits may ask.
  static auto* guard = new std::mutex();
  static auto* stores = new std::map<fs::path, KeptCloses*>();
  const fs::path folder = config::paths().runtime_dir;
  std::lock_guard lock(*guard);
  KeptCloses*& store = (*stores)[folder];
  if (!store) store = new KeptCloses(folder);
  return *store;
}

}  // namespace quorvel::auth
