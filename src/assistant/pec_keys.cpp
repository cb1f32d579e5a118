/*
 * Checks, encrypts and opens the signing key of a PEC link. The protection key comes from the file
 * named in the environment or, without one, from an installation key generated on first use. A
 * stored value with PROTECTED_PREFIX is base64 of an RSA-OAEP ciphertext; one without it is taken
 * as a plain key, which stored_signing_key can convert in place.
 */
#include "assistant/pec_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "config/paths.hpp"
#include "db/query.hpp"
#include "platform/utf8.hpp"
#include "platform/signature.hpp"

namespace quorvel::assistant {

namespace fs = std::filesystem;

namespace {

// The OAEP label: 27 ASCII bytes naming this use of the key, version 1.
constexpr std::string_view OAEP_LABEL = "quorvel-pec-signing-key-v01";
// OAEP opens a ciphertext only with the label it was made with, so changing the label would make
// the stored keys unreadable.
static_assert(OAEP_LABEL.size() == 27);

// JSON false counts as "not given", like null.
std::string text_of(const nlohmann::ordered_json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string trim(const std::string& s) { return common::strip(s); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("arquivo ilegível: " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The installation's key, created once: written to a temporary file and
// linked into place, so two processes racing at first use end with one key.
std::string installation_key_pem() {
  const fs::path path = installation_key_path();
  std::error_code ec;
  if (fs::exists(path, ec)) return read_file(path);
  fs::create_directories(path.parent_path(), ec);
  const std::string pem = signature::RsaPrivateKey::generate_pem(3072);
  // The process id keeps two racing processes off each other's temporary file. link() refuses an
  // existing target, where a rename would replace the key that won.
  const fs::path temporary = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("não foi possível criar a chave da instalação");
  // A short write counts as failure, so a truncated key is never linked into place.
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!written) {
    fs::remove(temporary, ec);
    throw std::runtime_error("não foi possível gravar a chave da instalação");
  }
  ::link(temporary.c_str(), path.c_str());  // fails harmlessly when another process won
  fs::remove(temporary, ec);
  // Reads the final path instead of returning `pem`, since another process may have won with a
  // different key.
  return read_file(path);
}

// A relative path in the environment variable is refused, so the key does not depend on the
// working directory. Whatever fails here, callers see SigningKeyUnavailable.
signature::RsaPrivateKey credential_private_key() {
  const char* env = std::getenv("QUORVEL_PEC_EXTERNAL_PRIVATE_KEY_FILE");
  const std::string file = trim(env ? env : "");
  try {
    if (file.empty()) return signature::RsaPrivateKey::from_pem(installation_key_pem());
    if (!fs::path(file).is_absolute()) throw std::runtime_error("Caminho da chave compartilhada deve ser absoluto.");
    return signature::RsaPrivateKey::from_pem(read_file(file));
  } catch (const std::exception&) {
    throw SigningKeyUnavailable("Chave de proteção da integração PEC indisponível.");
  }
}

}  // namespace

std::string installation_key_path() { return (config::paths().runtime_dir / "pec_external_key.pem").string(); }

// Lengths count bytes after trimming: 15 is refused, 16 to 256 pass, 257 is refused. Bytes below
// 32 and 127 are control characters; those above 127 pass, so UTF-8 text is allowed.
std::string validate_signing_key(const nlohmann::ordered_json& value) {
  const std::string key = trim(text_of(value));
  if (key.empty()) return "";
  if (key.size() < 16) throw SigningKeyRefused("A chave de assinatura deve ter pelo menos 16 caracteres.");
  bool control = false;
  for (char c : key) control = control || static_cast<unsigned char>(c) < 32 || c == 127;
  if (key.size() > 256 || control) throw SigningKeyRefused("A chave de assinatura possui formato inválido.");
  return key;
}

// The 256-byte limit fits one OAEP block: a 3,072-bit key with SHA-256 holds 384 - 2 * 32 - 2 =
// 318 bytes.
std::string encrypt_signing_key(const std::string& plain) {
  const std::string key = validate_signing_key(plain);
  const signature::RsaPrivateKey protection = credential_private_key();
  try {
    return std::string(PROTECTED_PREFIX) + signature::base64_encode(protection.encrypt_oaep_sha256(key, OAEP_LABEL));
  } catch (const signature::KeyError&) {
    throw SigningKeyUnavailable("Chave de proteção da integração PEC indisponível.");
  }
}

std::string decrypt_signing_key(const nlohmann::ordered_json& stored) {
  const std::string text = stored.is_string() ? stored.get<std::string>() : (stored.is_null() ? "" : stored.dump());
  if (text.empty()) return "";
  // No prefix means a plain key, which still has to meet the key rules.
  if (text.rfind(PROTECTED_PREFIX, 0) != 0) return validate_signing_key(text);
  std::string plain;
  try {
    const auto cipher = signature::base64_decode_strict(std::string_view(text).substr(std::string_view(PROTECTED_PREFIX).size()));
    if (!cipher) throw std::runtime_error("base64");
    const auto opened = credential_private_key().decrypt_oaep_sha256(*cipher, OAEP_LABEL);
    if (!opened) throw std::runtime_error("oaep");
    plain = *opened;
    if (!utf8::valid_text(plain)) throw std::runtime_error("utf-8");
  } catch (const std::exception&) {
    throw SigningKeyUnavailable("Não foi possível abrir a chave protegida da integração.");
  }
  // Outside the try on purpose of type: an opened key that breaks the rules raises
  // SigningKeyRefused, not SigningKeyUnavailable.
  return validate_signing_key(plain);
}

std::string stored_signing_key(nlohmann::ordered_json& row, bool migrate_plaintext) {
  const nlohmann::ordered_json raw = row.is_object() && row.contains("signing_key") ? row["signing_key"] : nullptr;
  const std::string stored = raw.is_string() ? raw.get<std::string>() : "";
  const std::string plain = decrypt_signing_key(raw);
  // The update matches on the old value too, so a key saved by someone else in the meantime is not
  // overwritten.
  if (!plain.empty() && migrate_plaintext && stored.rfind(PROTECTED_PREFIX, 0) != 0) {
    const std::string protected_key = encrypt_signing_key(plain);
    db::execute(
        "UPDATE public.pec_external_integrations SET signing_key = $1, updated_at = NOW() "
        "WHERE id_cliente = $2 AND signing_key = $3",
        {protected_key, db::Param::from_json(row["id_cliente"]), stored});
    row["signing_key"] = protected_key;
  }
  return plain;
}

}  // namespace quorvel::assistant
