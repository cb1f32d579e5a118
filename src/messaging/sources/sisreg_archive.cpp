/*
 * Stores raw page payloads as JSON files and deletes expired ones, both only while the
 * configuration asks for raw saving. The saver builds a name from the integration, the page number
 * and the clock; the pruner later picks its candidates by that same name shape and judges their
 * age by modification time, so a change to the prefix or suffix has to reach both. Neither passes
 * a filesystem error on to its caller: it ends as a log line.
 */
#include "messaging/sources/sisreg_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "config/paths.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"

namespace quorvel::messaging {

namespace fs = std::filesystem;

std::filesystem::path sisreg_archive_dir() { return config::paths().runtime_dir / "sisreg-json"; }

// ASCII letters, digits, "_" and "-" are kept and each run of other bytes becomes one "_", so no
// path separator gets into the file name. "Saúde A" gives "Sa_de_A": the two UTF-8 bytes of "ú"
// share one mark.
std::string detail::sisreg_archive_name(const std::string& integration_name, long long page, long long epoch_ms) {
  std::string part;
  bool run = false;
  for (unsigned char c : integration_name) {
    const bool keep = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '-';
    if (keep) {
      part.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      part.push_back('_');
      run = true;
    }
  }
  if (integration_name.empty()) part = "integracao";
  return "sisreg_" + part + "_page_" + std::to_string(page) + "_" + std::to_string(epoch_ms) + ".json";
}

void _save_sisreg_json(const std::string& integration_name, const std::string& payload, long long page) {
  if (!runtime().config().sisreg_save_raw_json) return;
  try {
    const fs::path dir = sisreg_archive_dir();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const fs::path file = dir / detail::sisreg_archive_name(integration_name, page, ms);
    // O_EXCL refuses a name that already exists: a second save of the same integration, page and
    // millisecond is logged and dropped instead of overwriting the first.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.filename().string());
    size_t done = 0;
    while (done < payload.size()) {
      const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept before close, which may change errno.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), file.filename().string());
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (const std::exception& e) {
    _log(std::string("Nao foi possivel salvar JSON SISREG: ") + e.what());
  }
}

namespace {

void log_prune_failure(const std::string& what) {
  _log("Nao foi possivel aplicar retencao ao JSON SISREG: " + what);
}

}  // namespace

// A folder that cannot be tested or listed is logged and left as it is: the
// run goes on without pruning.
void _prune_sisreg_json() {
  const Settings& cfg = runtime().config();
  if (!cfg.sisreg_save_raw_json) return;
  const fs::path dir = sisreg_archive_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) log_prune_failure(ec.message());
    return;
  }
  // The retention is in hours: 24 puts the cutoff 86400 seconds back. A file exactly at the cutoff
  // stays.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(cfg.sisreg_raw_json_retention_hours) * 3600;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (name.rfind("sisreg_", 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // lstat looks at a link itself, not its target, so a symbolic link fails the regular-file test
    // below and is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log_prune_failure(std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff && ::unlink(path.c_str()) != 0) log_prune_failure(std::strerror(errno));
  }
  if (ec) log_prune_failure(ec.message());
}

}  // namespace quorvel::messaging
