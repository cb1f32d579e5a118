// Incremental SHA-256 and RSA-PSS signature checks over OpenSSL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::signature {

// SHA-256 fed piece by piece (files too large to hold in memory).
class Sha256Stream {
public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view data);
  // Lower-case hexadecimal digest; the stream is finished afterwards.
  std::string hex();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal SHA-256 of a file, read in blocks of `block` bytes;
// `after_block` (when set) is told the bytes read so far. Throws
// std::system_error when the file cannot be opened or read.
std::string sha256_file_hex(const std::string& path, std::size_t block = 1 << 20,
                            const std::function<void(std::uint64_t)>& after_block = {});

// A public key that could not be read, or that is not what the caller needs.
class KeyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An RSA public key in PEM form (SubjectPublicKeyInfo, "BEGIN PUBLIC KEY").
class RsaPublicKey {
public:
  // Throws KeyError when the text is no RSA public key.
  static RsaPublicKey from_pem(std::string_view pem);
  ~RsaPublicKey();
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

  int bits() const;
  // RSASSA-PSS with SHA-256, MGF1-SHA-256 and the largest salt the key
  // allows (the encoded-message length less 34 bytes), checked exactly: a
  // signature made with any other salt length does not verify.
  bool verify_pss_sha256_max_salt(std::string_view message, std::string_view signature) const;

private:
  explicit RsaPublicKey(void* key) : key_(key) {}
  void* key_ = nullptr;  // EVP_PKEY
};

// An RSA private key in PEM form (no pass phrase), with RSAES-OAEP
// (SHA-256, MGF1-SHA-256, a fixed label) for small secrets.
class RsaPrivateKey {
public:
  // Throws KeyError when the text is no RSA private key (or needs a pass phrase).
  static RsaPrivateKey from_pem(std::string_view pem);
  // A new key of `bits` bits, as PKCS#8 PEM.
  static std::string generate_pem(int bits);
  ~RsaPrivateKey();
  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;

  int bits() const;
  // Encrypts with the public half; throws KeyError when the text is too long.
  std::string encrypt_oaep_sha256(std::string_view plain, std::string_view label) const;
  // None when the ciphertext does not open under this key and label.
  std::optional<std::string> decrypt_oaep_sha256(std::string_view cipher, std::string_view label) const;

private:
  explicit RsaPrivateKey(void* key) : key_(key) {}
  void* key_ = nullptr;  // EVP_PKEY
};

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view data);

// Strict standard Base64 (RFC 4648 alphabet, "=" padding required, nothing
// else inside); none when the text is not such Base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace quorvel::signature
