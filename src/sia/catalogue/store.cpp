/*
 * Keeps each client's catalogue on disk as immutable version folders and serves every query from
 * one chosen version. A publication checks the tables, writes them to a new folder under snapshots
 * and then renames a small JSON pointer into place, which is the moment readers change over. A
 * reader opens a Snapshot, which pins the resolved path for its thread and leaves a locked lease
 * file that a heartbeat thread keeps recent; path lookups on that thread then answer from the pin.
 * Pinning, publishing and cleaning a client take the same lock file in the client folder, so
 * cleanup sees a settled pointer and set of leases before it deletes a version.
 */
#include "sia/catalogue/store.hpp"

#include "config/runtime_bridge.hpp"
#include "db/wait_bound.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "sia/catalogue/dbf.hpp"
#include "sia/catalogue/lock.hpp"
#include "sia/catalogue/rules.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::sia {

namespace detail {
// Called between writing the temporary pointer and renaming it; an exception thrown here takes the
// rollback path of publicar().
std::function<void()> during_publication;
// Copied when a Snapshot starts its heartbeat, so a change affects only leases opened later.
std::chrono::milliseconds lease_heartbeat_interval{std::chrono::seconds(LEASE_HEARTBEAT_SECONDS)};
// When set, it replaces the update of the lease's modification time.
std::function<void(const fs::path&)> lease_touch;
}  // namespace detail

namespace {

using Pins = std::map<std::string, std::optional<fs::path>>;
// The outer optional says whether a scope is open on this thread. A client mapped to nullopt is
// pinned to "no catalogue", which differs from a client missing from the map, whose path is still
// looked up on disk.
thread_local std::optional<Pins> tl_pins;

std::mutex g_publication_mutex;  // one publication at a time per process
// Raised only while g_publication_mutex is held, so it is 0 or 1; a publication still checking its
// tables or waiting for its turn is not counted.
std::atomic<int> g_publications{0};

auto logger() { return log::channel("sia_catalogo_ops"); }

// The gate for version names read from disk: 32 lower-case hex digits, hence no dot or separator
// that could lead a joined path out of snapshots.
bool hex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ASCII letters, digits and underscore only. Without dots or slashes a name stays one path
// component, and ".envios" in the store root can never be taken for a client.
bool client_name_ok(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// Gives 32 lower-case hex digits, the form hex32() requires of a snapshot folder. Lease files and
// upload folders take their names from here too.
std::string new_version_id() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // Sets the version 4 and variant bits of a random UUID: a sixth byte of 0xAB becomes 0x4B, an
  // eighth of 0xFF becomes 0xBF (counting from 0).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 0xF]);
  }
  return out;
}

// Follows symlinks in the part of the path that exists and accepts a tail that does not, so a
// location can be checked before it is created.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(p); }

// Creates missing parents first, each with mode 0700; folders already there keep their mode.
// EEXIST is accepted because another process may create the folder between the check and the
// mkdir.
void make_private_dirs(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  if (p.has_parent_path() && p.parent_path() != p) make_private_dirs(p.parent_path());
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("mkdir", p, std::error_code(errno, std::generic_category()));
}

// Writes the whole content to a new 0600 file and forces it to stable storage.
void write_synced(const fs::path& p, std::string_view content) {
  // O_EXCL makes an existing file an error instead of overwriting it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("open", p, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno.
      int err = errno;
      ::close(fd);
      throw fs::filesystem_error("write", p, std::error_code(err, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed flush counts as a failed write, so a publication is rolled back while the pointer
  // still names the old version.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw fs::filesystem_error("fsync", p, std::error_code(err, std::generic_category()));
  }
  ::close(fd);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw fs::filesystem_error("read", p, std::make_error_code(std::errc::io_error));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Negative for a time in the future, which callers then treat as young. Throws when the file is
// gone.
double age_seconds(const fs::path& p) {
  auto t = fs::last_write_time(p);
  return std::chrono::duration<double>(fs::file_time_type::clock::now() - t).count();
}

// Best effort: an error is dropped because the removal that follows reports its own. nofollow
// keeps the target of a symlink unchanged.
void make_writable(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
}

// Holds back only fs::filesystem_error, so one stubborn file does not end a cleanup pass; other
// exceptions go on to the caller.
template <class F>
void remove_quietly(F&& remove, const fs::path& what) {
  try {
    remove();
  } catch (const fs::filesystem_error& e) {
    log::warn_with_trace(*logger(), e, "Nao foi possivel remover {} do catalogo (a proxima limpeza tenta de novo).",
                         log::safe(what.string()));
  }
}

// A folder that is already gone is not an error, and one with content is never emptied, since
// fs::remove takes only an empty folder. On a permission error the owner's write bit is added and
// the removal tried once more, this time throwing.
void apagar_pasta_vazia(const fs::path& p) {
  std::error_code ec;
  if (fs::remove(p, ec)) return;
  if (ec == std::errc::permission_denied) {
    make_writable(p);
    fs::remove(p);
    return;
  }
  if (ec) throw fs::filesystem_error("remove", p, ec);
}

// Refuses a leases folder that resolves anywhere but directly under the client folder, as a
// symlink would. It need not exist yet.
fs::path leases_dir(const fs::path& pasta) {
  fs::path leases = pasta / "leases";
  if (resolved(leases) != resolved(pasta) / "leases")
    throw CatalogueError("Diretorio de leitores fora do catalogo autorizado.");
  return leases;
}

// An empty result means that the version could not be read; limpar_cliente_bloqueado() then
// protects all versions instead of guessing which one is in use.
std::string lease_version(const fs::path& p) {
  try {
    std::string raw = read_all(p);
    // The first byte of a lease is not part of its JSON, so parsing starts at the second.
    if (raw.size() < 1) return "";
    auto j = quorvel::json::parse_or_throw(raw.substr(1));
    if (!j.is_object() || !j.contains("snapshot")) return "";
    return j["snapshot"].is_string() ? j["snapshot"].get<std::string>() : j["snapshot"].dump();
  } catch (const std::exception&) {
    return "";
  }
}

// Takes the text from the last dot: "pacote.7z.EXE" gives ".exe". A name that only starts with a
// dot (".exe") or ends with one ("pacote.") has no extension.
std::string lower_ext(const std::string& nome) {
  std::string last = fs::path(nome).filename().string();
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  std::string ext = last.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

// The result is canonical, which diretorio() and limpar_catalogos() need because they compare
// parent paths with it by plain equality.
fs::path store_root() {
  // The same rule as every output folder of the installation: the setting
  // trimmed, "~" expanded, relative to the base folder, never inside the
  // program folders.
  return resolved(config::runtime_output_dir("RAAS_CATALOG_DIR", {"raas_catalogo"}));
}

// Only computes the path; nothing is created. The name check keeps separators out, and the check
// of the resolved parent refuses a client folder that is a symlink leading out of the root.
fs::path diretorio(const std::string& cliente) {
  if (!client_name_ok(cliente)) throw CatalogueError("Cliente/base invalido para o catalogo.");
  fs::path raiz = store_root();
  fs::path pasta = raiz / cliente;
  if (resolved(pasta).parent_path() != raiz) throw CatalogueError("Diretorio do catalogo fora da raiz autorizada.");
  return pasta;
}

// Returns "" when there is no pointer, in which case the tables may lie directly in the client
// folder. A pointer that is present but damaged throws instead of falling back to those older
// files.
std::string publicacao_referenciada(const fs::path& pasta) {
  fs::path ponteiro = pasta / PONTEIRO;
  if (!fs::exists(ponteiro)) return "";
  std::string raw = read_all(ponteiro);
  nlohmann::json j;
  try {
    j = quorvel::json::parse_or_throw(raw);
  } catch (const nlohmann::json::exception& e) {
    throw CatalogoPublicadoInvalido("Referencia do catalogo publicado invalida. Envie o catalogo novamente.", e.what());
  }
  // A value that is not a string is turned into its JSON text, so 12 becomes "12" and is refused
  // by hex32() like any other bad name.
  std::string versao;
  if (j.is_object() && j.contains("snapshot"))
    versao = j["snapshot"].is_string() ? j["snapshot"].get<std::string>() : j["snapshot"].dump();
  if (!hex32(versao))
    throw CatalogoPublicadoInvalido("Referencia do catalogo publicado invalida. Envie o catalogo novamente.");
  // Only the presence of S_PROCED is checked here, not that of the other tables.
  if (!fs::is_regular_file(pasta / "snapshots" / versao / NOME_S_PROCED))
    throw CatalogoPublicadoInvalido("Catalogo publicado incompleto. Envie o catalogo novamente.");
  return versao;
}

// Names where the table should be: in the referenced version, or directly in the client folder
// when there is no pointer. In the second case the file may not exist.
fs::path s_proced_alvo(const std::string& cliente) {
  fs::path pasta = diretorio(cliente);
  std::string versao = publicacao_referenciada(pasta);
  if (!versao.empty()) return pasta / "snapshots" / versao / NOME_S_PROCED;
  return pasta / NOME_S_PROCED;
}

// Inside a Snapshot the pin decides, so several lookups in one scope give the same version even if
// a publication moves the pointer between them. Outside one the answer comes from disk and no
// lease keeps it from being cleaned up.
std::optional<fs::path> s_proced_do_cliente(const std::string& cliente) {
  if (cliente.empty()) return std::nullopt;
  if (tl_pins) {
    auto it = tl_pins->find(cliente);
    if (it != tl_pins->end()) return it->second;
  }
  fs::path caminho = s_proced_alvo(cliente);
  std::error_code ec;
  // A lookup error counts as "no catalogue", as the error code is not examined.
  if (fs::exists(caminho, ec)) return caminho;
  return std::nullopt;
}

// Runs body once, with the client folder locked against other holders of the lock file, and
// creates the folder if needed. Functions ending in _bloqueado expect to be called from within
// such a body.
void with_folder_mutex(const fs::path& pasta, const std::function<void()>& body, const std::function<bool()>& parar) {
  make_private_dirs(pasta);
  LockWait wait;
  // Within its caller's bound: the bound of the local work after a long
  // fetch from outside is the own database's, each wait its own.
  wait.until = db::wait_deadline(db::Origin::own).value_or(std::chrono::steady_clock::now() + FOLDER_MUTEX_WAIT);
  wait.stopping = parar;
  auto lock = acquire(pasta / ".catalogo.lock", true, wait);
  if (!lock) {
    // No lock means either a stop or the end of the wait; asking parar again tells which, and each
    // has its own exception type.
    if (parar && parar()) {
      throw CatalogueStopped("a espera pela trava do catálogo " + pasta.filename().string() +
                             " foi interrompida pela parada");
    }
    throw CatalogueError(CATALOGO_OCUPADO, "a trava " + (pasta / ".catalogo.lock").string() +
                                               " segue com outro processo depois da espera");
  }
  try {
    body();
  } catch (...) {
    // A failure to release must not replace the exception of body, which is the one the caller
    // needs. After a successful body, a failed release is reported.
    try {
      lock->release();
    } catch (...) {
    }
    throw;
  }
  lock->release();
}

// A missing file counts as removed. Only a permission error is retried, once, after adding the
// owner's write bit; the second removal throws.
void apagar_arquivo(const fs::path& caminho) {
  std::error_code ec;
  fs::remove(caminho, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return;
  if (ec != std::errc::permission_denied) throw fs::filesystem_error("remove", caminho, ec);
  make_writable(caminho);
  fs::remove(caminho);
}

// Deletes a whole tree, so the target must have a version name, not be a symlink, and resolve to a
// direct child of this client's snapshots folder.
void remover_snapshot(const fs::path& pasta, const fs::path& alvo) {
  const std::string refused = "Caminho de snapshot fora do diretorio autorizado para limpeza.";
  fs::path raiz = resolved(pasta);
  fs::path permitida = raiz / "snapshots";
  // Comparing the resolved snapshots path with itself refuses a snapshots folder that is a
  // symlink, which would otherwise move the permitted area elsewhere.
  if (!hex32(alvo.filename().string()) || fs::is_symlink(alvo) || resolved(permitida) != permitida)
    throw CatalogueError(refused);
  fs::path res = resolved(alvo);
  if (res.parent_path() != permitida) throw CatalogueError(refused);
  auto rel = res.lexically_relative(raiz);
  if (rel.empty() || *rel.begin() == "..") throw CatalogueError(refused);
  // Up to five tries, with the tree made writable after each failure. The pauses are 0, 200, 400
  // and 600 ms, 1.2 s in all; the fifth failure throws and may leave the tree partly removed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::error_code ec;
    fs::remove_all(res, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt == 4) throw fs::filesystem_error("remove_all", res, ec);
    make_writable(res);
    for (auto it = fs::recursive_directory_iterator(res, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      make_writable(it->path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
}

// A rename replaces the destination in one step, so readers find the old pointer or the new one,
// never a partial one. Only a permission error is retried: 30 tries with 29 pauses of 100 ms,
// about 2.9 s.
void substituir_com_tentativas(const fs::path& origem, const fs::path& destino) {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::rename(origem, destino, ec);
    if (!ec) return;
    if (ec != std::errc::permission_denied || attempt == 29) throw fs::filesystem_error("rename", origem, destino, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The caller must hold the folder lock. Leases are examined first because they decide which
// versions the later steps may delete.
void limpar_cliente_bloqueado(const fs::path& pasta) {
  // Read before anything is deleted: a damaged pointer throws here, and the cleanup leaves the
  // folder as it is.
  const std::string atual = publicacao_referenciada(pasta);
  // Holds version ids, "legacy" for tables lying directly in the client folder, and "*" for a
  // lease whose version is unknown, which blocks every version removal.
  std::set<std::string> protecoes;
  fs::path leases = leases_dir(pasta);
  if (fs::is_directory(leases) && !fs::is_symlink(leases)) {
    for (const auto& entry : fs::directory_iterator(leases)) {
      const fs::path p = entry.path();
      if (p.extension() != ".lease" || fs::is_symlink(p)) continue;
      std::string versao = lease_version(p);
      // A non-waiting attempt. If it fails, a reader still holds the lease, so its version is
      // protected whatever the age of the file.
      auto probe = acquire(p, false);
      if (!probe) {
        protecoes.insert(versao.empty() ? "*" : versao);
        continue;
      }
      probe->release();
      // An unlocked lease still protects its version until its last touch is LEASE_TTL_SECONDS
      // old; after that the lease file itself is removed.
      if (age_seconds(p) < LEASE_TTL_SECONDS)
        protecoes.insert(versao.empty() ? "*" : versao);
      else
        remove_quietly([&] { apagar_arquivo(p); }, p);
    }
    if (fs::is_empty(leases)) remove_quietly([&] { apagar_pasta_vazia(leases); }, leases);
  }
  fs::path snapshots = pasta / "snapshots";
  if (fs::is_directory(snapshots) && !fs::is_symlink(snapshots)) {
    for (const auto& entry : fs::directory_iterator(snapshots)) {
      const fs::path p = entry.path();
      const std::string name = p.filename().string();
      if (fs::is_symlink(p) || !fs::is_directory(p) || !hex32(name)) continue;
      // The current version and leased ones stay; an unknown lease keeps them all.
      if (name == atual || protecoes.count(name) || protecoes.count("*")) continue;
      // A version with the marker was fully published and can go as soon as nobody needs it.
      // Without the marker it may be the remains of an interrupted publication, so it is kept
      // until it reaches the age limit.
      if (fs::exists(p / ".publicado") || age_seconds(p) >= LEASE_TTL_SECONDS)
        remove_quietly([&] { remover_snapshot(pasta, p); }, p);
    }
  }
  // Temporary pointers left by a publication that ended before its rename. A running publication
  // holds the folder lock, so its own is not seen here.
  for (const auto& entry : fs::directory_iterator(pasta)) {
    const fs::path p = entry.path();
    if (p.extension() == ".tmp" && !fs::is_symlink(p) && fs::is_regular_file(p) && age_seconds(p) >= LEASE_TTL_SECONDS)
      remove_quietly([&] { apagar_arquivo(p); }, p);
  }
  // Without a pointer these files are the catalogue itself, so they go only once a version is
  // referenced and no lease names "legacy" or something unreadable.
  if (!atual.empty() && !protecoes.count("legacy") && !protecoes.count("*"))
    for (const auto& nome : NOMES_DO_PACOTE) {
      fs::path p = pasta / nome;
      if (!fs::is_symlink(p) && fs::is_regular_file(p)) remove_quietly([&] { apagar_arquivo(p); }, p);
    }
}

// Puts off file-system trouble to a later cleanup, so a read or a publication does not fail over
// leftovers. A damaged pointer is not a system error and still reaches the caller.
void limpar_sem_falhar(const fs::path& pasta) {
  try {
    limpar_cliente_bloqueado(pasta);
  } catch (const std::system_error& e) {  // a file-system error, a lease or lock file that cannot be opened included
    log::warn_with_trace(*logger(), e, "Limpeza do catalogo {} adiada (a proxima tenta de novo).",
                         log::safe(pasta.string()));
  }
}

// "clientes" counts the folders cleaned and "falhas" those that failed; one failure does not end
// the pass. A missing root gives two zeros. parar is asked before each entry and also during the
// wait for a lock.
nlohmann::ordered_json limpar_catalogos(const std::function<bool()>& parar) {
  nlohmann::ordered_json out = {{"clientes", 0}, {"falhas", 0}};
  fs::path raiz = store_root();
  if (!fs::is_directory(raiz)) return out;
  for (const auto& entry : fs::directory_iterator(raiz)) {
    if (parar && parar()) break;
    const fs::path p = entry.path();
    if (!fs::is_directory(p) || fs::is_symlink(p) || resolved(p).parent_path() != raiz ||
        !client_name_ok(p.filename().string()))
      continue;
    try {
      with_folder_mutex(p, [&] { limpar_cliente_bloqueado(p); }, parar);
      out["clientes"] = out["clientes"].get<int>() + 1;
    } catch (const std::exception& e) {
      // A lease or lock file that cannot be opened is a file-system error too
      // (std::system_error, of which filesystem_error is one).
      const bool file_system = dynamic_cast<const std::system_error*>(&e) != nullptr;
      // Only file-system and catalogue errors belong to one client; anything else ends the whole
      // pass.
      if (!file_system && !dynamic_cast<const CatalogueError*>(&e)) throw;
      out["falhas"] = out["falhas"].get<int>() + 1;
      // A validation error says all there is to say; a file-system error
      // carries the trace of where it happened.
      const std::string line =
          fmt::format("Limpeza automatica do catalogo {} falhou: {}", log::safe(p.string()), log::safe(e.what()));
      if (file_system) log::failure(*logger(), spdlog::level::warn, e, line);
      else logger()->warn("{}", line);
    }
  }
  return out;
}

// ---- snapshot scope ----

// The heartbeat's state is shared with its thread, so that a thread stuck
// in a touch can be left behind: the scope waits for it at most 2 s.
struct Beat {
  // Guards stop and done, which pass between the scope and its heartbeat thread.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Set by the thread as its last step, so once it is seen a join() returns promptly.
  bool done = false;
};

// handle stays empty when the client has no catalogue; then no thread is started either. Once
// started, the thread must be joined or detached before this object is destroyed, as a joinable
// std::thread ends the program.
struct Snapshot::Lease {
  std::optional<FileLock> handle;
  fs::path path;
  std::shared_ptr<Beat> beat = std::make_shared<Beat>();
  std::thread heartbeat;
};

// The pin is installed last, after the lease is on disk, so a constructor that throws leaves the
// thread's pins as they were.
Snapshot::Snapshot(const std::string& cliente) {
  Pins current = tl_pins.value_or(Pins{});
  if (current.count(cliente)) {
    // An enclosing scope already pinned this client; its path and lease serve this one too, and
    // the destructor has nothing to undo.
    joined_ = true;
    return;
  }
  // The whole earlier map is kept for the destructor to put back, so scopes must close on the
  // thread that opened them and in reverse order.
  had_previous_ = tl_pins.has_value();
  if (had_previous_) previous_ = *tl_pins;
  auto install = [&](std::optional<fs::path> value) {
    Pins next = current;
    next[cliente] = std::move(value);
    tl_pins = std::move(next);
    installed_ = true;
  };
  // An empty client is pinned to "no catalogue" without touching the disk.
  if (cliente.empty()) {
    install(std::nullopt);
    return;
  }
  pasta_ = diretorio(cliente);
  // Checked without the lock, because with_folder_mutex() would create the folder of a client that
  // has no catalogue.
  if (!fs::exists(pasta_ / PONTEIRO) && !fs::exists(pasta_ / NOME_S_PROCED)) {
    install(std::nullopt);
    return;
  }
  std::optional<fs::path> caminho;
  auto lease = std::make_unique<Lease>();
  // Finding the version and leasing it happen under one lock; otherwise a cleanup could delete the
  // version between the two steps.
  with_folder_mutex(pasta_, [&] {
    try {
      caminho = s_proced_do_cliente(cliente);
      if (caminho) {
        fs::path leases = leases_dir(pasta_);
        make_private_dirs(leases);
        lease->path = leases / (new_version_id() + ".lease");
        lease->handle = acquire(lease->path, true);
        // Must match the names cleanup compares: the version folder, or "legacy" when the table
        // lies directly in the client folder.
        std::string versao = caminho->parent_path() == pasta_ ? "legacy" : caminho->parent_path().filename().string();
        std::string content = "{\"snapshot\": \"" + versao + "\"}";
        if (::write(lease->handle->fd(), content.data(), content.size()) != ssize_t(content.size()))
          throw fs::filesystem_error("write", lease->path, std::error_code(errno, std::generic_category()));
      }
      // Runs after the lease is written, so the version just pinned is among the protected ones.
      limpar_sem_falhar(pasta_);
    } catch (...) {
      // A scope that fails to open leaves no lease behind, as that would protect a version nobody
      // reads.
      if (lease->handle) {
        try {
          lease->handle->release();
        } catch (...) {
        }
        std::error_code ec;
        fs::remove(lease->path, ec);
      }
      throw;
    }
  });
  if (lease->handle) {
    // Everything is captured by value and nothing through this, so the thread can outlive the
    // Snapshot when the destructor leaves it behind.
    lease->heartbeat = std::thread([beat = lease->beat, path = lease->path, every = detail::lease_heartbeat_interval,
                                    touch = detail::lease_touch] {
      pthread_setname_np(pthread_self(), "sia-catalogo-re");
      std::unique_lock lk(beat->mu);
      // The touch runs without the lock, so stopping never waits for it.
      while (!beat->cv.wait_for(lk, every, [&] { return beat->stop; })) {
        lk.unlock();
        std::error_code ec;
        if (touch) {
          touch(path);
        } else {
          fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
        }
        lk.lock();
        // The first failed touch ends the heartbeat. The lease stays locked, and cleanup respects
        // the lock whatever the age of the file.
        if (ec) break;
      }
      // Reached with the mutex held on both ways out of the loop.
      beat->done = true;
      beat->cv.notify_all();
    });
    lease_ = std::move(lease);
  }
  install(caminho);
}

// May throw: a failure to take the lock or delete the lease is reported to the code that closes
// the scope. The pins are restored first, so they are right even then.
Snapshot::~Snapshot() noexcept(false) {
  if (joined_ || !installed_) return;
  if (had_previous_)
    tl_pins = previous_;
  else
    tl_pins.reset();
  if (!lease_) return;
  if (lease_->heartbeat.joinable()) {
    // stop is set under the mutex, so the thread cannot miss it between testing the condition and
    // going to sleep.
    std::unique_lock lk(lease_->beat->mu);
    lease_->beat->stop = true;
    lease_->beat->cv.notify_all();
    const bool ended = lease_->beat->cv.wait_for(lk, std::chrono::seconds(2), [&] { return lease_->beat->done; });
    lk.unlock();
    if (ended) {
      lease_->heartbeat.join();
    } else {
      logger()->warn("Catalogo SIA: o heartbeat da leitura nao terminou em 2 s; a leitura segue sem ele.");
      lease_->heartbeat.detach();
    }
  }
  auto lease = std::move(lease_);
  // An exception leaving a destructor during unwinding would end the program, so in that case the
  // error is dropped.
  const bool unwinding = std::uncaught_exceptions() > 0;
  try {
    with_folder_mutex(pasta_, [&] {
      // Released and deleted before the cleanup, which can then remove the version if this was its
      // last reader.
      lease->handle->release();
      apagar_arquivo(lease->path);
      limpar_sem_falhar(pasta_);
    });
  } catch (...) {
    if (!unwinding) throw;
  }
}

// ---- publication ----

namespace {

// The bytes of the tables to publish, by requested name (memory or mapped files).
using Vistas = std::vector<std::pair<std::string, std::string_view>>;

// The views in membros must stay valid until this returns, as the parallel checks and writes read
// straight from them. All checks come before the first write, so a bad package leaves the store
// untouched.
nlohmann::ordered_json publicar(const std::string& cliente, const Vistas& membros) {
  // An unknown name gives an empty view, so a missing table and an empty one are refused alike.
  auto table = [&](const std::string& nome) -> std::string_view {
    std::string_view found;
    for (const auto& [k, v] : membros)
      if (k == nome) found = v;
    return found;
  };
  // Gathers every missing name, so that one message lists them all.
  std::string faltando;
  for (const auto& nome : NOMES_DO_PACOTE)
    if (table(nome).empty()) faltando += (faltando.empty() ? "" : ", ") + nome;
  if (!faltando.empty())
    throw CatalogueError("Pacote BDSIA incompleto. Tabelas ausentes ou vazias: " + faltando +
                         ". Envie o pacote BDSIA (.exe) completo, sem descompactar.");
  // The tables are checked side by side; the first failure in the order of
  // the package (S_PROCED, the relations, the domains, the CIDs) is the one
  // reported, as when they are checked one after the other.
  auto proced = std::async(std::launch::async, [&] { return parse_s_proced(table(NOME_S_PROCED)); });
  const auto& campos = campos_relacao();
  // Sized before the tasks start and not resized after, because each task writes through a pointer
  // to its own element. Futures from std::async wait when destroyed, so an early exception still
  // lets all checks finish while these locals exist.
  std::vector<RelacaoRecente> recentes(campos.size());
  std::vector<std::future<std::set<std::string>>> relacoes;
  for (std::size_t i = 0; i < campos.size(); ++i)
    relacoes.push_back(std::async(std::launch::async, [&table, &campos, &recentes, i] {
      return validar_relacao_bytes(table(campos[i].tabela), campos[i].tabela, std::nullopt, &recentes[i]);
    }));
  auto dominios = std::async(std::launch::async, [&] { return validar_dominios_bytes(table(TABELA_DOMINIOS)); });
  auto cids = std::async(std::launch::async, [&] { return validar_cids_bytes(table(TABELA_CID_OFICIAL)); });
  ProcedTable procedimentos = proced.get();
  // Copied out now, since the table is moved away later while this set is still in use.
  const std::set<std::string> competencias(procedimentos.ordem.begin(), procedimentos.ordem.end());
  for (std::size_t i = 0; i < relacoes.size(); ++i) {
    const std::string tabela = campos[i].tabela;
    // A relation table may cover fewer competences than S_PROCED but none beyond it: with S_PROCED
    // holding only 202401, a relation row for 202402 refuses the package.
    for (const auto& c : relacoes[i].get())
      if (!competencias.count(c))
        throw CatalogueError(tabela + " contem competencias ausentes no S_PROCED.DBF do pacote.");
  }
  Dominios dominios_lidos = dominios.get();
  std::set<std::string> cids_lidos = cids.get();
  // The status read right after the publication asks for the newest competence.
  const std::string recente = *competencias.rbegin();

  const fs::path pasta = diretorio(cliente);
  const std::string versao = new_version_id();
  const fs::path destino = pasta / "snapshots" / versao;
  // Placed beside the pointer so that the final rename stays within one folder and can replace it
  // in one step.
  const fs::path temporario = pasta / ("catalogo-atual-" + versao + ".tmp");

  // Taken before the folder lock and after the checks, so several packages may be checked at once
  // while only one is written.
  std::lock_guard process_slot(g_publication_mutex);
  ++g_publications;
  struct Done {
    ~Done() { --g_publications; }
  } done;
  with_folder_mutex(pasta, [&] {
    try {
      // A damaged old pointer must not block the publication that is about to replace it.
      limpar_sem_falhar(pasta);
    } catch (const CatalogoPublicadoInvalido&) {
    }
    make_private_dirs(pasta / "snapshots");
    // A plain mkdir, so an existing folder is an error. It stands before the try, so the rollback
    // only ever deletes a folder created here.
    if (::mkdir(destino.c_str(), 0700) != 0)
      throw fs::filesystem_error("mkdir", destino, std::error_code(errno, std::generic_category()));
    bool switched = false;
    try {
      // The readers' form of S_PROCED is built while the files are written.
      auto preparado = std::async(std::launch::async, [&] { return preparar_s_proced(std::move(procedimentos)); });
      std::vector<std::future<void>> escritas;
      for (const auto& nome : NOMES_DO_PACOTE)
        escritas.push_back(std::async(std::launch::async, [&, nome] { write_synced(destino / nome, table(nome)); }));
      // If one write fails, destroying the remaining futures waits for the other writes before the
      // catch block starts to delete the folder under them.
      for (auto& e : escritas) e.get();
      // Modification time in nanoseconds, the second half of the cache key; it is read only once
      // the writes are finished.
      auto mtime = [](const fs::path& p) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(p).time_since_epoch()).count();
      };
      lembrar_s_proced((destino / NOME_S_PROCED).string(), preparado.get());
      // Fills the caches before the change-over, under paths that contain the new id. If the
      // publication then fails, the entries belong to a path no pointer names.
      for (std::size_t i = 0; i < campos.size(); ++i) {
        const fs::path p = destino / campos[i].tabela;
        lembrar_relacao(p.string(), mtime(p), campos[i].tabela, recente, std::move(recentes[i]));
      }
      lembrar_dominios((destino / TABELA_DOMINIOS).string(), mtime(destino / TABELA_DOMINIOS), std::move(dominios_lidos));
      lembrar_cids((destino / TABELA_CID_OFICIAL).string(), mtime(destino / TABELA_CID_OFICIAL), std::move(cids_lidos));
      write_synced(temporario, "{\"snapshot\": \"" + versao + "\"}");
      if (detail::during_publication) detail::during_publication();
      // The point of no return: before it readers still get the old version, after it new scopes
      // get this one.
      substituir_com_tentativas(temporario, pasta / PONTEIRO);
      switched = true;
    } catch (...) {
      try {
        apagar_arquivo(temporario);
        // Once the pointer names the new version its folder must stay, whatever fails afterwards.
        if (!switched) remover_snapshot(pasta, destino);
      } catch (const fs::filesystem_error& e) {
        log::warn_with_trace(*logger(), e, "Nao foi possivel remover o que sobrou da publicacao {}.", log::safe(versao));
      }
      throw;
    }
    // Failure to create the marker is ignored: it only means that, once replaced, this version
    // waits for the age limit before removal.
    int fd = ::open((destino / ".publicado").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // A second cleanup, now that the pointer has moved: the previous version goes at once unless a
    // lease still protects it.
    try {
      limpar_sem_falhar(pasta);
    } catch (const CatalogoPublicadoInvalido&) {
    }
  });
  // Called after the folder lock is released, because status() opens a Snapshot that takes it
  // again.
  return status(cliente);
}

// A file mapped read-only: its pages come from the file, not the heap.
class Mapeado {
public:
  // The mapping stays valid after the descriptor is closed. An empty file is not mapped and gives
  // an empty view, which publicar() reports as an empty table.
  explicit Mapeado(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", p, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        data_ = m;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    // Keeps the mmap error from being overwritten by close().
    const int err = errno;
    ::close(fd);
    if (st.st_size > 0 && !data_) throw fs::filesystem_error("mmap", p, std::error_code(err, std::generic_category()));
  }
  ~Mapeado() {
    if (data_) ::munmap(data_, size_);
  }
  // A copy would unmap the same pages twice.
  Mapeado(const Mapeado&) = delete;
  Mapeado& operator=(const Mapeado&) = delete;
  // Valid only while this object lives.
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Expanded bytes the uploads of the process may hold on disk at once.
constexpr std::uint64_t ENVIOS_EM_DISCO_MAX = 2048 * MIB;

// The tables of a package go to files of a private folder (removed at the
// end), never whole into memory: a small package can expand to gigabytes.
// They are published from there.
nlohmann::ordered_json publicar_pacote(const std::string& cliente, const FontePacote& pacote, const ExtractLimits& limits) {
  // The leading dot makes this an invalid client name, so limpar_catalogos() passes over it.
  const fs::path envios = store_root() / ".envios";
  // What an upload interrupted by a stop of the program left behind.
  std::error_code ec;
  // Removes only entries untouched for more than 24 hours, so the folder of an upload in progress
  // is left alone. Errors are ignored; a missing folder just ends the loop.
  for (auto it = fs::directory_iterator(envios, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code age;
    const auto mtime = fs::last_write_time(it->path(), age);
    if (!age && fs::file_time_type::clock::now() - mtime > std::chrono::hours(24)) fs::remove_all(it->path(), age);
  }
  const fs::path envio = envios / new_version_id();
  make_private_dirs(envio);
  // The extracted bytes count against the total of all uploads until their
  // folder is gone, publication included (declared before the folder's removal).
  ReservaEmDisco reserva(ENVIOS_EM_DISCO_MAX);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{envio};
  const TabelasEmArquivo arquivos = extrair_para_pasta(pacote, NOMES_DO_PACOTE, limits, envio, reserva);
  // Declared after the folder's removal, so the files are unmapped before they are deleted. When
  // the vector grows only the pointers move, and the views stay valid.
  std::vector<std::unique_ptr<Mapeado>> mapas;
  Vistas vistas;
  for (const auto& [nome, caminho] : arquivos) {
    mapas.push_back(std::make_unique<Mapeado>(caminho));
    vistas.emplace_back(nome, mapas.back()->view());
  }
  // Writes fresh copies into the version folder, which is why the upload folder can be removed on
  // return.
  return publicar(cliente, vistas);
}

// One DATASUS fetch at a time in the process: the download is held in memory
// while its tables are expanded and published.
std::mutex g_busca_datasus;

}  // namespace

// Publishes tables already in memory; the views point into membros, so nothing is copied before
// the writes.
nlohmann::ordered_json salvar_membros(const std::string& cliente, const Tabelas& membros) {
  Vistas vistas;
  for (const auto& [k, v] : membros) vistas.emplace_back(k, v);
  return publicar(cliente, vistas);
}

nlohmann::ordered_json salvar_arquivo_enviado(const std::string& cliente, std::string_view conteudo,
                                              const std::string& nome_arquivo, const ExtractLimits& limits) {
  return salvar_arquivo_enviado(cliente, FontePacote(conteudo), nome_arquivo, limits);
}

// The cheap checks of size and name come before the look at the content. The extension is checked
// only when a name is given; the content check applies in both cases.
nlohmann::ordered_json salvar_arquivo_enviado(const std::string& cliente, const FontePacote& pacote,
                                              const std::string& nome_arquivo, const ExtractLimits& limits) {
  if (pacote.tamanho() == 0) throw CatalogueError("Envie o pacote BDSIA (.exe), sem descompactar.");
  if (pacote.tamanho() > LIMITE_PACOTE_BYTES) throw CatalogueError("Pacote BDSIA maior que o esperado (limite 40 MiB).");
  if (!nome_arquivo.empty() && lower_ext(nome_arquivo) != ".exe")
    throw CatalogueError("Envie o pacote BDSIA (.exe), sem descompactar. DBF avulso nao e aceito.");
  if (!eh_pacote_bdsia(pacote))
    throw CatalogueError("Envie o pacote BDSIA (.exe autoextraivel 7z), sem descompactar. DBF avulso nao e aceito.");
  diretorio(cliente);  // a bad client key is refused before anything is written
  return publicar_pacote(cliente, pacote, limits);
}

nlohmann::ordered_json buscar_do_datasus(const std::string& cliente, int ano, int mes, bool ignorar_certificado,
                                         const FetchConfig& cfg) {
  // Does not wait: a second fetch is refused at once while one is running.
  std::unique_lock uma_por_vez(g_busca_datasus, std::try_to_lock);
  if (!uma_por_vez.owns_lock()) throw CatalogueError(BUSCA_DATASUS_EM_ANDAMENTO);
  std::string competencia;
  // Year 2024 and month 3 give "202403". Values out of range, such as month 13, leave the text
  // empty, and the download is then asked for without a competence.
  if (ano >= 2000 && ano <= 2100 && mes >= 1 && mes <= 12) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d%02d", ano, mes);
    competencia = buf;
  }
  auto [bytes, nome] = baixar_pacote_bdsia(cfg, competencia, ignorar_certificado);
  auto rec = publicar_pacote(cliente, FontePacote(bytes), cfg.limits);
  rec["arquivo_origem"] = nome;
  return rec;
}

int detail::publications_running() { return g_publications.load(); }

// ---- status and queries ----

namespace {

// Used both as the starting value and in the short error record, so callers find the same six keys
// either way.
nlohmann::ordered_json tabelas_inativas() {
  return {{"cbo", false}, {"servico", false}, {"cid", false}, {"atributos", false}, {"dominios", false}, {"cid_oficial", false}};
}

// Converts from the file clock to the system clock and prints in the local time zone of the
// machine, as in "05/03/2024 14:07".
std::string local_minute(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return buf;
}

}  // namespace

// Errors are reported at two levels. One raised while reading keeps the full record as far as it
// was filled and adds "erro"; a catalogue or file-system error from opening or closing the
// Snapshot gives the short record.
nlohmann::ordered_json status(const std::string& cliente, const std::string& competencia, const std::string& instrumento) {
  auto short_record = [](const std::string& erro) {
    return nlohmann::ordered_json{{"enviado", false}, {"competencias", nlohmann::ordered_json::array()}, {"disponivel", false},
                                  {"erro", erro}, {"tabelas", tabelas_inativas()}};
  };
  try {
    nlohmann::ordered_json r;
    {
      // The inner block makes the pin close inside the outer try, as its destructor may throw too.
      Snapshot pin(cliente);
      r = {{"enviado", false},
           {"atualizado_em", ""},
           {"competencias", nlohmann::ordered_json::array()},
           {"competencia_solicitada", competencia},
           {"competencia_efetiva", ""},
           {"disponivel", false},
           {"provisorio", false},
           {"aviso", ""},
           {"tabelas", tabelas_inativas()},
           {"conferencias_ativas", nlohmann::ordered_json::array()},
           {"nao_verificadas", {"habilitacao CNES", "vinculo profissional/estabelecimento", "regras condicionadas"}}};
      const std::string instr = instrumento.empty() ? INSTRUMENTO_BPAI : instrumento;
      try {
        auto caminho = s_proced_do_cliente(cliente);
        r["enviado"] = caminho.has_value();
        std::vector<std::string> todas;
        if (caminho) todas = competencias_do_dbf(caminho->string());
        // Keeps the 12 newest: with 15 competences it starts at index 3, with 12 or fewer at 0.
        std::size_t from = todas.size() > 12 ? todas.size() - 12 : 0;
        r["competencias"] = std::vector<std::string>(todas.begin() + static_cast<long>(from), todas.end());
        if (caminho) {
          auto t = fs::last_write_time(*caminho);
          r["atualizado_em"] = local_minute(t);
          const auto desde_1970 = std::chrono::file_clock::to_sys(t).time_since_epoch();
          // Folder name plus modification time, so the value also changes when a table lying
          // directly in the client folder is replaced.
          r["versao"] = caminho->parent_path().filename().string() + ":" +
                        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(desde_1970).count());
        }
        // Without a requested competence the newest one in the table is used; with no table it
        // stays empty and the rule checks are skipped.
        std::string solicitada = !competencia.empty() ? competencia : (todas.empty() ? "" : todas.back());
        r["competencia_solicitada"] = solicitada;
        if (!solicitada.empty()) {
          std::optional<std::string> path;
          if (caminho) path = caminho->string();
          std::string efetiva = competencia_do_catalogo(instr, solicitada, path);
          r["competencia_efetiva"] = efetiva;
          r["disponivel"] = !efetiva.empty();
          // Provisional means that an earlier competence stands in: 202405 requested and 202404
          // found gives disponivel and provisorio both true.
          r["provisorio"] = !efetiva.empty() && efetiva != solicitada;
          r["aviso"] = aviso_do_catalogo_em(instr, solicitada, path);
          if (auto regras = carregar_regras(solicitada, path)) {
            r["tabelas"] = {{"cbo", regras->cbo != nullptr},
                            {"servico", regras->servico != nullptr},
                            {"cid", regras->cid != nullptr},
                            {"atributos", regras->atributos != nullptr},
                            {"dominios", regras->nacionalidades != nullptr && regras->etnias != nullptr},
                            {"cid_oficial", regras->cids_oficiais != nullptr}};
            r["conferencias_ativas"] = regras->conferencias_ativas(instr);
          }
        }
        const std::vector<std::pair<std::string, std::string>> labels = {
            {"cbo", "CBO"}, {"servico", "servico/classificacao"}, {"cid", "CID"},
            {"atributos", "atributos do procedimento (CPF obrigatorio, exige CID...)"},
            {"dominios", instr == INSTRUMENTO_BPAI ? "etnia" : "nacionalidade e etnia"}, {"cid_oficial", "CID na tabela oficial"}};
        // Adds each inactive table to the three checks that are always listed as not made, so a
        // client without a catalogue gets nine entries.
        for (const auto& [k, label] : labels)
          if (!r["tabelas"][k].get<bool>()) r["nao_verificadas"].push_back(label);
      } catch (const std::exception& e) {
        // These types are reported in the record. Others are rethrown, and the outer handlers
        // still turn a remaining std::system_error into the short record.
        if (!dynamic_cast<const fs::filesystem_error*>(&e) && !dynamic_cast<const std::invalid_argument*>(&e) &&
            !dynamic_cast<const CatalogueError*>(&e) && !dynamic_cast<const std::out_of_range*>(&e))
          throw;
        r["erro"] = std::string(e.what());
        // Reset because the failure may come after the flag was already set to true.
        r["disponivel"] = false;
      }
    }
    return r;
  } catch (const fs::filesystem_error& e) {
    return short_record(e.what());
  } catch (const CatalogueError& e) {
    return short_record(e.what());
  } catch (const std::system_error& e) {
    return short_record(e.what());
  }
}

nlohmann::ordered_json opcoes(const std::string& cliente, const std::string& competencia, const std::string& campo,
                              const std::string& procedimento) {
  // Also the list of accepted fields: one not found here has no title and is refused.
  static const std::vector<std::pair<std::string, std::string>> titulos = {
      {"carater", "Caráter do atendimento"},
      {"origem", "Origem do paciente"},
      {"destino", "Destino do paciente"},
      {"servico_classificacao", "Serviço / classificação permitidos para o procedimento"}};
  std::string titulo;
  for (const auto& [k, v] : titulos)
    if (k == campo) titulo = v;
  if (titulo.empty()) throw CatalogueError("Campo sem lista de valores permitidos.");
  nlohmann::ordered_json rec = {{"campo", campo}, {"titulo", titulo}, {"disponivel", false},
                                {"opcoes", nlohmann::ordered_json::array()}, {"competencia", ""}};
  auto conjunto = regras(cliente, competencia);
  if (!conjunto) return rec;
  // No list leaves disponivel false, whereas an empty list gives disponivel true with no options.
  auto lista = conjunto->opcoes(campo, procedimento);
  if (!lista) return rec;
  rec["disponivel"] = true;
  for (const auto& o : *lista) rec["opcoes"].push_back(o.json());
  rec["competencia"] = conjunto->origem;
  return rec;
}

// An invalid competence returns before the client is looked at. The pin lasts only while the rules
// are loaded, unless the caller already holds a Snapshot of this client, which this one then
// joins.
std::optional<Regras> regras(const std::string& cliente, const std::string& competencia) {
  if (!competencia_ok(competencia)) return std::nullopt;
  Snapshot pin(cliente);
  auto c = s_proced_do_cliente(cliente);
  return carregar_regras(competencia, c ? std::optional(c->string()) : std::nullopt);
}

// Turns the throwing check into a yes or no; exceptions other than CatalogueError still pass.
bool competencia_ok(const std::string& competencia) {
  try {
    competencia_valida(competencia);
    return true;
  } catch (const CatalogueError&) {
    return false;
  }
}

std::set<std::string> elegiveis(const std::string& cliente, const std::string& competencia, const std::string& instrumento) {
  if (!competencia_ok(competencia)) return {};
  Snapshot pin(cliente);
  auto c = s_proced_do_cliente(cliente);
  return procedimentos_do_instrumento(instrumento, competencia, c ? std::optional(c->string()) : std::nullopt);
}

bool catalogo_disponivel(const std::string& cliente, const std::string& competencia, const std::string& instrumento) {
  // Opened before the competence is checked, so an invalid client name throws even with an invalid
  // competence; elegiveis() returns an empty set in that case.
  Snapshot pin(cliente);
  if (!competencia_ok(competencia)) return false;
  auto c = s_proced_do_cliente(cliente);
  return catalogo_disponivel_em(instrumento, competencia, c ? std::optional(c->string()) : std::nullopt);
}

std::string aviso_do_catalogo(const std::string& cliente, const std::string& competencia, const std::string& instrumento,
                              const std::string& rotulo) {
  // The competence is handed on unchecked here, unlike in the other queries.
  Snapshot pin(cliente);
  auto c = s_proced_do_cliente(cliente);
  return aviso_do_catalogo_em(instrumento, competencia, c ? std::optional(c->string()) : std::nullopt, rotulo);
}

}  // namespace quorvel::sia
