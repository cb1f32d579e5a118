/*
 * Finds the local key and uses it to seal and open the PEC password. A key in the environment wins
 * over the key file; a file key is read or created once per path and then served from a
 * process-wide map under `chave_lock`. The key is asked for only at the moment of sealing or
 * opening, so a plain stored password is returned without looking for it.
 */
#include "pec/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/user_error.hpp"
#include "config/installation.hpp"
#include "platform/ascii.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::pec {

namespace {

struct Estado {
  std::mutex chave_lock;
  std::map<std::string, std::string> chaves;  // key file path -> key
};

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* e = new Estado();
  return *e;
}

std::optional<std::string> decodifica_chave(const std::string& texto_chave) {
  std::string t = ascii::trim(texto_chave);
  // Hexadecimal is tried first: 64 such characters are also base64 characters, but would decode to
  // 48 bytes and be refused for their size. The pair "0a" gives the byte 10.
  if (t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit((unsigned char)c); })) {
    std::string out;
    for (std::size_t i = 0; i < 64; i += 2) out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
    return out;
  }
  auto b = secret_box::base64_decode(t);
  if (b && b->size() == secret_box::KEY_SIZE) return b;
  return std::nullopt;
}

std::string le_arquivo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads the key file, creating it (owner-only, atomically) when missing.
std::string chave_do_arquivo(const std::filesystem::path& arquivo) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(arquivo, ec)) {
    fs::create_directories(arquivo.parent_path(), ec);
    std::string nova = secret_box::base64_encode(secret_box::random_bytes(secret_box::KEY_SIZE)) + "\n";
    // The key is written under a name of this process and thread and linked to the final name
    // afterwards, so a reader of `arquivo` does not meet a half-written key.
    fs::path tmp = arquivo;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw config::ConfigError("Não foi possível criar a chave do cofre de segredos.");
    bool ok = ::write(fd, nova.data(), nova.size()) == static_cast<ssize_t>(nova.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link does not replace an existing file: on EEXIST another creator came first, its key stays,
    // and the read below returns that key instead of `nova`.
    if (ok && ::link(tmp.c_str(), arquivo.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(tmp.c_str());
    if (!ok) throw config::ConfigError("Não foi possível criar a chave do cofre de segredos.");
  }
  auto chave = decodifica_chave(le_arquivo(arquivo));
  if (!chave) throw config::ConfigError("Chave do cofre de segredos inválida.");
  return *chave;
}

}  // namespace

std::string chave_secret_box() {
  if (const char* env = std::getenv("QUORVEL_V2_SECRET_BOX_KEY"); env && *env) {
    auto chave = decodifica_chave(env);
    if (!chave) throw config::ConfigError("Chave do cofre de segredos inválida em QUORVEL_V2_SECRET_BOX_KEY.");
    return *chave;
  }
  auto arquivo = config::paths().runtime_dir / "secret-box-v1.key";
  // Held during the file work too, so threads asking at once for the first key wait for one
  // result.
  std::lock_guard lk(E().chave_lock);
  auto it = E().chaves.find(arquivo.string());
  if (it != E().chaves.end()) return it->second;
  std::string chave = chave_do_arquivo(arquivo);
  E().chaves[arquivo.string()] = chave;
  return chave;
}

std::string senha_pec(const Registro& config) {
  const Registro* v = campo(config, "password");
  std::string s = v ? texto(*v) : "";
  if (!secret_box::is_sealed(s)) return s;
  // The catch covers the key lookup as well: an invalid key and a failed opening reach the caller
  // as the same UserError.
  try {
    return secret_box::open(s, chave_secret_box());
  } catch (...) {
    throw common::UserError("A senha guardada do e-SUS não pôde ser lida.");
  }
}

std::string selar_senha_pec(const std::string& senha) { return secret_box::seal(senha, chave_secret_box()); }

}  // namespace quorvel::pec
