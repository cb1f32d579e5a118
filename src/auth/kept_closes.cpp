#include "auth/kept_closes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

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

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err = errno) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// A descriptor closed with the object.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// The folder, opened without following a link at its name; refused when it
// is not a folder of this user's that others cannot write. None when it
// does not exist.
std::optional<int> open_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("Falha ao abrir a pasta (sem seguir um link no nome)", folder);
  }
  Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("Falha ao consultar", folder);
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("A pasta " + folder.string() + " pertence a outro usuario");
  if ((st.st_mode & S_IWOTH) != 0)
    throw std::runtime_error("A pasta " + folder.string() + " pode ser alterada por qualquer usuario");
  return held.release();
}

std::runtime_error not_regular(const fs::path& path) {
  return std::runtime_error(path.string() + " nao e um arquivo comum");
}

// A regular file's descriptor opened in `folder` without following a link
// and without waiting; anything else at the name (a link, a FIFO, a device)
// is refused without being opened. None when the name holds nothing and
// `flags` do not create.
std::optional<int> open_regular(int folder, const fs::path& path, int flags, mode_t mode = 0600) {
  const std::string name_text = path.filename().string();
  const char* name = name_text.c_str();
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) throw not_regular(path);
  } else if (errno != ENOENT) {
    fail("Falha ao consultar", path);
  } else if (!(flags & O_CREAT)) {
    return std::nullopt;
  }
  // What the name holds may change meanwhile: the open follows no link and
  // waits on nothing, and what it opened is looked at again.
  const int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ENOENT && !(flags & O_CREAT)) return std::nullopt;
    if (errno == ELOOP) throw not_regular(path);
    fail("Falha ao abrir", path);
  }
  Fd held(fd);
  if (::fstat(fd, &st) != 0) fail("Falha ao consultar", path);
  if (!S_ISREG(st.st_mode)) throw not_regular(path);
  return held.release();
}

struct Read {
  std::set<std::string> digests;
  std::optional<struct stat> st;  // none: no file
};

// The file's digests, read within its size limit.
Read read_closes(int folder, const fs::path& file) {
  Read out;
  const auto fd = open_regular(folder, file, O_RDONLY);
  if (!fd) return out;
  const Fd held(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) fail("Falha ao consultar", file);
  const auto too_large = [&] {
    return std::runtime_error(file.string() + " passa de " + std::to_string(KEPT_CLOSES_MAX_BYTES) + " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > KEPT_CLOSES_MAX_BYTES) throw too_large();
  std::string text(KEPT_CLOSES_MAX_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(*fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Falha ao ler", file);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > KEPT_CLOSES_MAX_BYTES) throw too_large();
  text.resize(got);
  out.digests = digests_of(text);
  out.st = st;
  return out;
}

// The lock file's exclusive lock for the object's life, waited for within
// KEPT_CLOSES_LOCK_WAIT.
class FileLock {
public:
  FileLock(int folder, const fs::path& path) : fd_(*open_regular(folder, path, O_RDWR | O_CREAT)) {
    const auto until = std::chrono::steady_clock::now() + KEPT_CLOSES_LOCK_WAIT;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) fail("Falha ao bloquear", path);
      if (std::chrono::steady_clock::now() > until) fail("Falha ao bloquear (ocupado por outro processo)", path);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

private:
  Fd fd_;
};

// Replaces the file with `text`: a temporary file of the same folder created
// new (never a name that exists, never through a link), synced and renamed
// over it.
void write_closes(int folder, const fs::path& file, const std::string& text) {
  if (text.size() > KEPT_CLOSES_MAX_BYTES)
    throw std::runtime_error(file.string() + " passaria de " + std::to_string(KEPT_CLOSES_MAX_BYTES) + " bytes");
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
  const std::string temp = file.filename().string() + suffix;
  const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("Falha ao criar", file.parent_path() / temp);
  const auto give_up = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(folder, temp.c_str(), 0);
    fail(what, file, err);
  };
  if (::fchmod(fd, 0600) != 0) give_up("Falha ao proteger");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up("Falha ao gravar");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) give_up("Falha ao gravar");
  if (::close(fd) != 0 || ::renameat(folder, temp.c_str(), folder, KEPT_CLOSES_FILE) != 0) {
    const int err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    fail("Falha ao gravar", file, err);
  }
  ::fsync(folder);
}

}  // namespace

KeptCloses::KeptCloses(fs::path folder, SharedCloses* shared, std::chrono::steady_clock::duration rewrite_retry)
    : folder_(std::move(folder)), file_(folder_ / KEPT_CLOSES_FILE), shared_(shared), rewrite_retry_(rewrite_retry) {}

void KeptCloses::seen_in_file(std::set<std::string> digests) {
  file_view_ = std::move(digests);
  // What the file no longer holds needs no memory of its row.
  std::erase_if(written_, [&](const std::string& digest) { return file_view_.count(digest) == 0; });
}

void KeptCloses::tell_unusable(const std::exception& e) {
  if (told_) return;
  told_ = true;
  if (shared_ && !shared_->first_to_find_the_file_unusable()) return;  // another process said it
  log::warn_with_trace(*spdlog::default_logger(), e,
                       "Sessoes encerradas sem o banco guardadas so na memoria dos processos do programa: {} nao pode "
                       "ser usado",
                       file_.string());
}

void KeptCloses::refresh() {
  try {
    const auto folder = open_folder(folder_);
    if (!folder) {
      seen_in_file({});
      read_stamp_.reset();
      return;
    }
    const Fd held(*folder);
    // A look at the name first: the file is opened only when it changed.
    struct stat st {};
    if (::fstatat(*folder, KEPT_CLOSES_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail("Falha ao consultar", file_);
      seen_in_file({});
      read_stamp_.reset();
      return;
    }
    if (read_stamp_ && *read_stamp_ == file_stamp::stamp_of(st) && S_ISREG(st.st_mode)) return;
    Read read = read_closes(*folder, file_);
    seen_in_file(std::move(read.digests));
    // A file changed within its clock's last tick could change again unseen:
    // it is read again until it is older.
    if (!read.st || file_stamp::changed_too_recently(*read.st)) {
      read_stamp_.reset();
    } else {
      read_stamp_ = file_stamp::stamp_of(*read.st);
    }
  } catch (const std::exception& e) {
    tell_unusable(e);
  }
}

template <typename Change>
bool KeptCloses::rewrite(const Change& change) {
  try {
    fs::create_directories(folder_);
    const auto folder = open_folder(folder_);
    if (!folder) fail("Falha ao abrir", folder_, ENOENT);
    const Fd held(*folder);
    // One read-modify-write at a time, across the program's processes.
    const FileLock lock(*folder, folder_ / KEPT_CLOSES_LOCK_FILE);
    std::set<std::string> digests = read_closes(*folder, file_).digests;
    change(digests);
    for (const auto& digest : written_) digests.erase(digest);
    if (digests.empty()) {
      if (::unlinkat(*folder, KEPT_CLOSES_FILE, 0) != 0 && errno != ENOENT) fail("Falha ao remover", file_);
    } else {
      std::string text;
      for (const auto& digest : digests) text += digest + "\n";
      write_closes(*folder, file_, text);
    }
    seen_in_file(std::move(digests));
    read_stamp_.reset();
    told_ = false;
    if (shared_) shared_->file_written();
    return true;
  } catch (const std::exception& e) {
    tell_unusable(e);
    return false;
  }
}

bool KeptCloses::keep(const std::string& digest) {
  std::lock_guard guard(mutex_);
  written_.erase(digest);
  const bool placed = !shared_ || shared_->place(digest);
  if (!placed && shared_->first_to_find_it_full())
    spdlog::warn("Tabela de sessoes encerradas sem o banco cheia ({} lugares): as saidas seguintes ficam guardadas so "
                 "em {}; quando ele nao puder ser gravado, a saida e recusada e a sessao continua aberta",
                 shared_->capacity(), file_.string());
  const bool written = rewrite([&](std::set<std::string>& digests) { digests.insert(digest); });
  if (!placed && !written) return false;
  memory_.insert(digest);
  return true;
}

bool KeptCloses::kept(const std::string& digest) {
  if (shared_ && shared_->holds(digest)) return true;
  std::lock_guard guard(mutex_);
  if (memory_.count(digest) != 0) return true;
  refresh();
  return file_view_.count(digest) != 0;
}

void KeptCloses::rewrite_written_when_due() {
  if (written_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_rewrite_) return;
  next_rewrite_ = now + rewrite_retry_;
  rewrite([](std::set<std::string>&) {});  // the closes written go with any rewrite
}

std::set<std::string> KeptCloses::all() {
  std::lock_guard guard(mutex_);
  refresh();
  rewrite_written_when_due();
  std::set<std::string> out = memory_;
  for (const auto& digest : file_view_)
    if (written_.count(digest) == 0) out.insert(digest);
  if (shared_)
    for (auto& digest : shared_->placed()) out.insert(std::move(digest));
  return out;
}

void KeptCloses::forget(const std::set<std::string>& written) {
  if (written.empty()) return;
  std::lock_guard guard(mutex_);
  for (const auto& digest : written) {
    memory_.erase(digest);
    if (shared_) shared_->remove(digest);
  }
  refresh();
  bool in_file = false;
  for (const auto& digest : written) in_file = in_file || file_view_.count(digest) != 0;
  if (!in_file) return;
  const bool rewritten = rewrite([&](std::set<std::string>& digests) {
    for (const auto& digest : written) digests.erase(digest);
  });
  if (rewritten) return;
  // Their rows are deleted: remembered, so that no check deletes them again
  // while the file cannot be rewritten.
  for (const auto& digest : written)
    if (file_view_.count(digest) != 0) written_.insert(digest);
  next_rewrite_ = std::chrono::steady_clock::now() + rewrite_retry_;
}

KeptCloses& kept_closes() {
  // Never destroyed: a request still answered while the process exits may ask.
  static auto* guard = new std::mutex();
  static auto* stores = new std::map<fs::path, KeptCloses*>();
  const fs::path folder = config::paths().runtime_dir;
  std::lock_guard lock(*guard);
  KeptCloses*& store = (*stores)[folder];
  if (!store) store = new KeptCloses(folder, &shared_closes());
  return *store;
}

}  // namespace quorvel::auth
