/*
 * Wraps OpenSSL's SHA-256 and HMAC and zlib's CRC-32 in functions over string views. The binary
 * digests come back as raw bytes in a std::string, and the hex forms call them and spell out the
 * result. A failure in OpenSSL is thrown as std::runtime_error, so it cannot pass for a digest.
 */
#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdint>

#include <stdexcept>

namespace quorvel::digest {

namespace {

std::string hex(const unsigned char* bytes, unsigned int len) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3c gives '3', then 'c'.
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 indisponivel");
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &len))
    throw std::runtime_error("HMAC-SHA256 indisponivel");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256_hex(std::string_view data) {
  const std::string d = sha256(data);
  return hex(reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned int>(d.size()));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  const std::string d = hmac_sha256(key, data);
  return hex(reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned int>(d.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp goes through all the bytes wherever the first difference lies. Empty inputs are
  // settled before it, as their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int crc32_signed(std::string_view data) {
  // With a null buffer zlib returns its starting value, which is also the result for empty data.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  // Cut to 32 bits first, since uLong may be 64 bits wide. For "123456789" the CRC 0xCBF43926
  // comes back as -873187034.
  return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(crc)));
}

}  // namespace quorvel::digest
