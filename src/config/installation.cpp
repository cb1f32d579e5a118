/*
 * Works out where the running program is installed and supplies what depends on it: the folder
 * set, the database keywords, the session secret and the paths of sibling programs. Detection
 * looks at the program's own path for the packaged layout, and compute_paths builds the folders
 * from the result or, failing that, from the environment. paths() does this once and publishes the
 * result through an atomic pointer, so later calls take no lock. The session secret is shared
 * between processes through a file in the runtime folder, created under a folder lock.
 */
#include "config/installation.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>

#include "config/bootstrap.hpp"
#include "platform/json.hpp"

namespace quorvel::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using config::resolve_path;

namespace {

// --- path constants -------------------------------------------------------------

std::mutex g_paths_mutex;
std::list<Paths> g_paths_store;  // never shrinks: references stay valid
// Null until the first installation. The release store pairs with the acquire loads in paths(), so
// a thread that sees the pointer also sees the complete Paths behind it.
std::atomic<const Paths*> g_paths{nullptr};

// The caller must hold g_paths_mutex, as the list itself has no other protection. Adding to a
// std::list does not move its existing elements, so earlier references remain usable.
const Paths& install_paths(Paths p) {
  g_paths_store.push_back(std::move(p));
  const Paths* installed = &g_paths_store.back();
  g_paths.store(installed, std::memory_order_release);
  return *installed;
}

// --- files ----------------------------------------------------------------------

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  // errno must still be that of the failed call, which is why the cleanup code saves and restores
  // it around close and unlink.
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// The whole file; none when it does not exist. Other failures throw.
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only absence becomes none. A file that exists but cannot be opened throws, which keeps
    // session_secret_in from replacing a secret it merely failed to read.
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

// Text of a scalar configuration value as a libpq keyword.
std::string keyword_text(const ordered_json& v) {
  // Strings go through without JSON quotes; numbers and other values take their JSON text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json::dumps(v);
}

// An integer or a string that parse_int accepts is normalised, so "+5_432" gives "5432". A float
// loses its fraction, and whatever else arrives, null included, is refused.
std::string port_text(const ordered_json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return std::to_string(static_cast<long long>(std::trunc(d)));
  }
  if (v.is_string()) {
    if (auto n = config::parse_int(v.get<std::string>())) return std::to_string(*n);
  }
  throw ConfigError("Porta do banco invalida: " + json::dumps(v));
}

// Owner-only exclusive lock on a folder for the life of the object.
class FolderLock {
public:
  // flock waits until the current holder lets go, and a signal during the wait only restarts it.
  // On failure the descriptor is closed by hand, since the destructor does not run for an object
  // whose constructor threw.
  explicit FolderLock(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw_errno("Falha ao abrir", dir);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd_);
        errno = err;
        throw_errno("Falha ao bloquear", dir);
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

private:
  int fd_ = -1;
};

// 48 random bytes become 64 base64 characters with no padding, because 48 is a multiple of 3. '+'
// and '/' are then swapped for '-' and '_', the URL-safe alphabet.
std::string new_secret_value() {
  unsigned char raw[48];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("Falha ao gerar o segredo de sessao");
  // 4 * 48 / 3 + 4 = 68 bytes: 64 characters, the terminating zero that EVP_EncodeBlock adds, and
  // three to spare.
  unsigned char encoded[4 * sizeof raw / 3 + 4];
  const int n = EVP_EncodeBlock(encoded, raw, sizeof raw);
  std::string text(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Writes `content` to `target` through an owner-only temporary file in the
// same folder, renamed over the target once complete.
void write_private_file(const fs::path& target, const std::string& content) {
  // mkostemp writes the name it chose into tmpl, which the later unlink and rename rely on.
  std::string tmpl = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("Falha ao criar", target.parent_path());
  // Closes fd, so it must not be used once close has been attempted; the two last steps remove the
  // temporary file themselves.
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = err;
    throw_errno(what, target);
  };
  if (::fchmod(fd, 0600) != 0) fail("Falha ao proteger");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Falha ao gravar");
    }
    done += static_cast<size_t>(n);
  }
  // Comes before the rename, so that the final name does not point at content that has not reached
  // the disk.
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

// A missing file and one holding only blanks both give "", which session_secret_in takes as no
// secret yet. The trim also removes the newline written after the value.
std::string read_secret(const fs::path& file) { return config::trim(read_file(file).value_or("")); }

// Compares whole components, so /opt/app2 does not lie within /opt/app although the text begins
// the same way. The root lies within itself. No dot steps or links are resolved here, so pass
// resolved paths.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Changes only the letters A to Z, whatever the locale; bytes of accented UTF-8 letters stay as
// they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// --- the running program and the packaged layout --------------------------------

std::string command_line_program() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The arguments in this file are separated by zero bytes, so reading up to the first one gives
  // the program name as it was started. If the file cannot be read the result is empty.
  std::getline(f, first, '\0');
  return first;
}

fs::path program_file() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure, and packaged_app_dir_for answers none for it.
  return ec ? fs::path() : p;
}

// /opt/q/bin/web.dist/web gives /opt/q/app, provided that folder exists. The program's folder must
// end in ".dist" and its parent be called "bin" in any letter case. Links are resolved first, so a
// link placed elsewhere still leads to the real layout.
std::optional<fs::path> packaged_app_dir_for(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  try {
    const fs::path resolved = resolve_path(config::expand_user(program));
    const fs::path folder = resolved.parent_path();
    const fs::path bin = folder.parent_path();
    if (!ends_with(folder.filename().string(), ".dist")) return std::nullopt;
    if (ascii_lower(bin.filename().string()) != "bin") return std::nullopt;
    const fs::path app = bin.parent_path() / "app";
    std::error_code ec;
    if (!fs::is_directory(app, ec)) return std::nullopt;
    return resolve_path(app);
  } catch (const std::exception&) {
    return std::nullopt;  // a path that cannot be worked out is not the packaged layout
  }
}

std::optional<fs::path> first_packaged_app_dir(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    if (auto app = packaged_app_dir_for(c)) return app;
  }
  return std::nullopt;
}

std::optional<fs::path> packaged_app_dir() {
  // The name from the command line is tried before the executable link, and the first match wins.
  // A bare name without a folder is taken against the current folder, not looked up in PATH.
  return first_packaged_app_dir({fs::path(command_line_program()), program_file()});
}

// --- path constants -------------------------------------------------------------

Paths compute_paths(const std::optional<fs::path>& packaged_app_dir) {
  Paths p;
  if (packaged_app_dir) {
    p.packaged_app_dir = resolve_path(*packaged_app_dir);
    p.base_dir = *p.packaged_app_dir;
    p.release_root = resolve_path(p.base_dir.parent_path());
  } else {
    fs::path base = config::env_nonempty("QUORVEL_APP_BASE_DIR").value_or(config::source_base_dir().string());
    p.base_dir = resolve_path(config::expand_user(base));
    p.release_root = p.base_dir;
  }
  p.public_dir = p.base_dir / "public";
  p.templates_dir = p.base_dir / "templates";
  p.config_dir = p.base_dir / "config";
  p.backend_dir = p.base_dir / "backend";
  p.legacy_api_dir = p.backend_dir / "legacy_api";
  p.runtime_dir = p.base_dir / "runtime";
  // The variable can move the database file only outside the packaged layout; an installed program
  // keeps to its own config folder. The value is stored as written, without resolving it.
  if (!packaged_app_dir) {
    if (auto v = config::env_nonempty("QUORVEL_SV_DB_CONFIG")) {
      p.db_config_path = *v;
      return p;
    }
  }
  p.db_config_path = p.config_dir / DB_CONFIG_FILE;
  return p;
}

const Paths& paths() {
  if (const Paths* p = g_paths.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  // Another thread may have installed the paths while this one waited for the lock, so the pointer
  // is checked again before computing.
  if (const Paths* p = g_paths.load(std::memory_order_acquire)) return *p;
  Paths computed = compute_paths(packaged_app_dir());
  if (computed.packaged_app_dir) {
    // Later readers and child programs see the installation's folder. The
    // program entries have already written the same value at start-up.
    const std::string base = computed.base_dir.string();
    // Written only when the value differs or is absent, which spares a change to the environment
    // while other threads may be reading it.
    if (config::env_value("QUORVEL_APP_BASE_DIR") != base) ::setenv("QUORVEL_APP_BASE_DIR", base.c_str(), 1);
  }
  return install_paths(std::move(computed));
}

// The next paths() call returns the replacement, while references handed out earlier keep showing
// the old values. Called before the first paths(), it means detection is not run there at all.
void override_paths(const Paths& replacement) {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  install_paths(replacement);
}

// --- database configuration ---------------------------------------------------

ordered_json load_db_config_at(const fs::path& file, const fs::path& config_dir) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    throw ConfigError("Arquivo de banco nao encontrado: " + file.string() + ". Use " +
                      (config_dir / DB_CONFIG_TEMPLATE).string() + " como modelo.");
  }
  // If the file disappears after the check above, the empty text fails to parse and ends as a
  // ConfigError.
  std::string text = read_file(file).value_or("");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  ordered_json cfg;
  try {
    cfg = ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ConfigError(e.what());
  }
  if (!cfg.is_object()) throw ConfigError("Configuracao de banco invalida: " + file.string() + " nao contem um objeto JSON");
  // The names are joined before throwing so that one run reports all the missing keys. dbpass and
  // sslmode are not required; database_kwargs_from has defaults for them.
  std::string missing;
  for (const char* key : {"dbname", "dbuser", "dbhost", "dbport"}) {
    if (json::is_missing(cfg, key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) throw ConfigError("Configuracao de banco incompleta: " + missing);
  return cfg;
}

ordered_json load_db_config() {
  const Paths& p = paths();
  return load_db_config_at(p.db_config_path, p.config_dir);
}

Keywords database_kwargs_from(const ordered_json& cfg) {
  Keywords kw;
  // Absent and null differ: without "sslmode" the keyword becomes "prefer", but with "sslmode":
  // null it is not passed at all and libpq decides.
  auto put = [&](const char* keyword, const char* key, const char* fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end()) {
      if (fallback) kw[keyword] = fallback;
    } else if (!it->is_null()) {
      kw[keyword] = keyword_text(*it);
    }
  };
  put("host", "dbhost", "localhost");
  auto port = cfg.find("dbport");
  kw["port"] = port == cfg.end() ? "5432" : port_text(*port);
  put("dbname", "dbname", nullptr);
  put("user", "dbuser", nullptr);
  put("password", "dbpass", "");
  put("sslmode", "sslmode", "prefer");
  return kw;
}

Keywords database_kwargs() { return database_kwargs_from(load_db_config()); }

// --- session secret -------------------------------------------------------------

std::string session_secret_in(const fs::path& runtime_dir) {
  fs::create_directories(runtime_dir);
  const fs::path file = runtime_dir / SESSION_SECRET_FILE;
  if (std::string value = read_secret(file); !value.empty()) return value;

  // Creation is serialised across processes by a lock on the folder; the
  // value lands through a rename, so readers see the whole value or none.
  FolderLock lock(runtime_dir);
  // Read again under the lock: a process that held it before may have just created the secret, and
  // replacing it would leave the two with different values.
  if (std::string value = read_secret(file); !value.empty()) return value;
  const std::string value = new_secret_value();
  write_private_file(file, value + "\n");
  return value;
}

// A value in the environment, trimmed, wins over the file, and then neither the runtime folder nor
// the secret file is touched or created.
std::string session_secret() {
  if (std::string v = config::trim(config::env_value("QUORVEL_V2_SECRET_KEY").value_or("")); !v.empty()) {
    return v;
  }
  return session_secret_in(paths().runtime_dir);
}

// --- sibling programs -------------------------------------------------------------

std::optional<fs::path> packaged_executable_in(const Paths& p, const std::string& dist_dir, const std::string& exe_name) {
  if (!p.packaged_app_dir) return std::nullopt;
  std::vector<std::string> names{exe_name};
  auto add = [&](std::string name) {
    // The name ".exe" leaves nothing once its ending is cut; an empty name would point at the
    // folder itself.
    if (name.empty()) return;
    for (const auto& n : names) {
      if (n == name) return;
    }
    names.push_back(std::move(name));
  };
  if (ends_with(ascii_lower(exe_name), ".exe")) {
    add(exe_name.substr(0, exe_name.size() - 4));
  } else if (fs::path(exe_name).extension().empty()) {
    add(exe_name + ".exe");
  }
  const fs::path root = resolve_path(p.release_root);
  for (const auto& name : names) {
    fs::path candidate;
    try {
      candidate = resolve_path(root / "bin" / dist_dir / name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Checked after links and dot steps are resolved, so a dist_dir or name with ".." or a link
    // leading out of the installation ends the whole search instead of moving on to the next name.
    if (!lies_within(candidate, root)) return std::nullopt;
    std::error_code ec;
    // Folders and missing files are passed over, and a file that cannot be examined counts as
    // missing. Execute permission is not tested.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> packaged_executable(const std::string& dist_dir, const std::string& exe_name) {
  return packaged_executable_in(paths(), dist_dir, exe_name);
}

}  // namespace quorvel::config
