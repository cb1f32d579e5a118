/*
 * Creates password hashes and checks a password against a stored one. verify_password chooses by
 * shape: 64 hexadecimal digits go to the plain SHA-256 check, anything else must pass parse, whose
 * salt, iteration count and hash length then drive a fresh PBKDF2 run for comparison. needs_rehash
 * relies on the same parse, so the older form is reported as due simply because it does not parse.
 */
#include "auth/password_hash.hpp"

#include <cctype>
#include <charconv>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/user_error.hpp"
#include "platform/ascii.hpp"
#include "platform/digest.hpp"

namespace quorvel::auth {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr long kMaxIterations = 10'000'000;  // a stored value never makes us spin longer

std::string b64_encode(const unsigned char* data, size_t size) {
  // Each started group of 3 bytes takes 4 characters: 16 bytes give 24, 32 give 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool b64_decode(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 24 characters
  // ending in "==" yield 18, less 2, the 16 bytes of a salt.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

std::vector<unsigned char> pbkdf2(std::string_view plain, const std::vector<unsigned char>& salt, int iterations,
                                  size_t length) {
  std::vector<unsigned char> out(length);
  if (PKCS5_PBKDF2_HMAC(plain.data(), static_cast<int>(plain.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(length), out.data()) != 1) {
    throw common::UserError("Falha ao calcular o resumo da senha.");
  }
  return out;
}

bool equal_bytes(const unsigned char* a, const unsigned char* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool is_legacy_sha256(std::string_view stored) {
  if (stored.size() != 64) return false;
  for (char c : stored) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Call only after is_legacy_sha256 has accepted `stored`: the comparison reads 64 characters
// without checking the length. Lower-casing lets upper-case digits match.
bool verify_legacy(std::string_view plain, std::string_view stored) {
  const std::string mine = digest::sha256_hex(plain);
  const std::string theirs = ascii::lower(stored);
  return equal_bytes(reinterpret_cast<const unsigned char*>(mine.data()),
                     reinterpret_cast<const unsigned char*>(theirs.data()), 64);
}

struct Parsed {
  long iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

bool parse(std::string_view stored, Parsed& p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = stored.find('$', start);
    // Empty parts are kept, so a doubled or trailing "$" changes the count and fails the test for
    // four parts.
    parts.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != PBKDF2_SCHEME) return false;
  const auto it = parts[1];
  auto [ptr, ec] = std::from_chars(it.data(), it.data() + it.size(), p.iterations);
  // The ptr test refuses trailing text such as "600000x". The upper bound also keeps the count
  // within int, to which verify_password casts it.
  if (ec != std::errc() || ptr != it.data() + it.size() || p.iterations < 1 || p.iterations > kMaxIterations) {
    return false;
  }
  return b64_decode(parts[2], p.salt) && b64_decode(parts[3], p.hash) && !p.hash.empty();
}

}  // namespace

std::string hash_password(std::string_view plain) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw common::UserError("Falha ao gerar o sal da senha.");
  }
  const auto hash = pbkdf2(plain, salt, PBKDF2_ITERATIONS, kHashBytes);
  return std::string(PBKDF2_SCHEME) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" +
         b64_encode(salt.data(), salt.size()) + "$" + b64_encode(hash.data(), hash.size());
}

bool verify_password(std::string_view plain, std::string_view stored) {
  if (is_legacy_sha256(stored)) return verify_legacy(plain, stored);
  Parsed p;
  if (!parse(stored, p)) return false;
  // Cost and length come from the stored value, so hashes made with another iteration count still
  // verify, and both buffers have equal length for equal_bytes.
  const auto mine = pbkdf2(plain, p.salt, static_cast<int>(p.iterations), p.hash.size());
  return equal_bytes(mine.data(), p.hash.data(), p.hash.size());
}

bool needs_rehash(std::string_view stored) {
  Parsed p;
  // `p` is read only once parse has succeeded. A longer salt is accepted, but the hash length must
  // match exactly.
  return !parse(stored, p) || p.iterations != PBKDF2_ITERATIONS || p.salt.size() < kSaltBytes ||
         p.hash.size() != kHashBytes;
}

}  // namespace quorvel::auth
