/*
 * Supplies the session secret. A QUORVEL_V2_SECRET_KEY that is not blank wins; otherwise the value
 * comes from a file in the runtime folder, which the first process to need it creates. The file is
 * read before the lock is taken, so once a value exists callers no longer lock.
 */
#include "config/session_secret.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "config/bootstrap.hpp"
#include "config/files.hpp"
#include "config/paths.hpp"

namespace quorvel::config {

namespace fs = std::filesystem;

namespace {

std::string new_secret_value() {
  unsigned char raw[48];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("Falha ao gerar o segredo de sessao");
  // 48 bytes encode to 64 characters without padding; EVP_EncodeBlock adds a terminating NUL, and
  // the buffer holds 68.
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

std::string read_secret(const fs::path& file) { return config::trim(read_file(file).value_or("")); }

}  // namespace

std::string session_secret_in(const fs::path& runtime_dir) {
  fs::create_directories(runtime_dir);
  const fs::path file = runtime_dir / SESSION_SECRET_FILE;
  if (std::string value = read_secret(file); !value.empty()) return value;

  // Creation is serialised across processes by a lock on the folder; the
  // value lands through a rename, so readers see the whole value or none.
  const ExclusiveLock lock(runtime_dir, ExclusiveLock::On::folder);
  // Another process may have written the value while this one waited; without this second read it
  // would be replaced, and the two would use different secrets.
  if (std::string value = read_secret(file); !value.empty()) return value;
  const std::string value = new_secret_value();
  write_file_atomically(file, value + "\n", 0600);
  return value;
}

std::string session_secret() {
  if (std::string v = config::trim(config::env_value("QUORVEL_V2_SECRET_KEY").value_or("")); !v.empty()) {
    return v;
  }
  return session_secret_in(paths().runtime_dir);
}

}  // namespace quorvel::config
