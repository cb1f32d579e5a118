/*
 * Wraps OpenSSL for three jobs: SHA-256 over streams and files, RSA keys read from PEM, and strict
 * base64. The file hash feeds Sha256Stream block by block, so a large file is never held whole in
 * memory. Each key object owns one OpenSSL key, passed on by moves and freed by the last holder;
 * the public key verifies PSS signatures, the private one does OAEP encryption and decryption.
 * Unreadable keys throw KeyError, while a failed verification or decryption is an ordinary result.
 */
#include "platform/signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace quorvel::signature {

namespace {

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

}  // namespace

// State does not free ctx itself; the destructor of Sha256Stream does.
struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponivel.");
  }
}

Sha256Stream::~Sha256Stream() {
  if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

void Sha256Stream::update(std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("Falha no calculo do SHA-256.");
  }
}

// Finalizing closes the digest, so call this once, after the last update. The result has 64
// lower-case digits.
std::string Sha256Stream::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) throw std::runtime_error("Falha no calculo do SHA-256.");
  return to_hex(out, len);
}

// Each read may return less than `block`; only the bytes received are hashed. `after_block` gets
// the running total, not the size of the last read, and is not called for an empty file.
std::string sha256_file_hex(const std::string& path, std::size_t block,
                            const std::function<void(std::uint64_t)>& after_block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  Sha256Stream sha;
  std::vector<char> buffer(block);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    if (after_block) {
      // A callback may stop the hashing by throwing; the descriptor is closed before the exception
      // goes on.
      try {
        after_block(done);
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
  }
  ::close(fd);
  return sha.hex();
}

// The BIO reads `pem` in place without copying, so the text need only live through this call. The
// returned object takes ownership of the key.
RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw KeyError("Chave publica ilegivel.");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  if (bio) BIO_free(bio);
  if (!key) throw KeyError("Chave publica ilegivel.");
  // PEM can also hold other kinds, such as EC keys, which the RSA padding calls further down could
  // not use.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw KeyError("A chave publica nao e RSA.");
  }
  return RsaPublicKey(key);
}

RsaPublicKey::~RsaPublicKey() {
  if (key_) EVP_PKEY_free(pkey(key_));
}

// Clearing the source keeps the key from being freed twice. A moved-from object holds no key and
// may only be destroyed or assigned to.
RsaPublicKey::RsaPublicKey(RsaPublicKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&& other) noexcept {
  // Without this test a self-assignment would free the key it is about to keep.
  if (this != &other) {
    if (key_) EVP_PKEY_free(pkey(key_));
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

int RsaPublicKey::bits() const { return EVP_PKEY_bits(pkey(key_)); }

// Gives false both for a signature that does not match and for an OpenSSL call that fails; it does
// not throw.
bool RsaPublicKey::verify_pss_sha256_max_salt(std::string_view message, std::string_view signature) const {
  const int mod_bits = EVP_PKEY_bits(pkey(key_));
  // The encoded message has one bit less than the modulus, rounded up to bytes; the largest salt
  // is that less 32 for the hash and 2 fixed bytes. For 2048 bits: 2054 / 8 = 256, so the salt is
  // 222. A signature made with another salt length, such as 32, is refused.
  const int em_len = (mod_bits - 1 + 7) / 8;
  const int salt = em_len - 34;
  if (salt < 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is not freed on its own. The padding mode comes before the salt
  // length, which is valid only in PSS mode.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pkey(key_)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1;
  if (ok) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw KeyError("Chave privada ilegivel.");
  // An empty pass phrase callback: a protected key fails instead of prompting.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!key) throw KeyError("Chave privada ilegivel.");
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw KeyError("A chave privada nao e RSA.");
  }
  return RsaPrivateKey(key);
}

// The PEM is written without encryption, so from_pem can read it back and the caller must guard
// the text.
std::string RsaPrivateKey::generate_pem(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) throw KeyError("Falha ao gerar a chave RSA.");
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  if (bio) BIO_free(bio);
  EVP_PKEY_free(key);
  if (out.empty()) throw KeyError("Falha ao gerar a chave RSA.");
  return out;
}

RsaPrivateKey::~RsaPrivateKey() {
  if (key_) EVP_PKEY_free(pkey(key_));
}

RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&& other) noexcept {
  if (this != &other) {
    if (key_) EVP_PKEY_free(pkey(key_));
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

int RsaPrivateKey::bits() const { return EVP_PKEY_bits(pkey(key_)); }

namespace {

// Both directions use the same hashes and label, as decryption fails if either differs. Returns
// null on failure; otherwise the caller frees the context.
EVP_PKEY_CTX* oaep_context(EVP_PKEY* key, bool encrypt, std::string_view label) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return nullptr;
  const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  if (!ok) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  // The set0 call below takes ownership on success, so the label must come from OPENSSL_malloc and
  // is freed here only when that call fails. At least one byte is asked for, as a request for zero
  // may give null, which would look like a failure.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(label.size() ? label.size() : 1));
  if (!copy) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  std::memcpy(copy, label.data(), label.size());
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) != 1) {
    OPENSSL_free(copy);
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string RsaPrivateKey::encrypt_oaep_sha256(std::string_view plain, std::string_view label) const {
  EVP_PKEY_CTX* ctx = oaep_context(pkey(key_), true, label);
  if (!ctx) throw KeyError("Falha ao preparar a cifra RSA.");
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::string out;
  // The first call, with no output buffer, only asks for the size; the second encrypts and sets
  // the length used. With a 2048-bit key `plain` may have at most 256 - 64 - 2 = 190 bytes, and
  // the result has 256.
  if (EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size()) == 1) {
    out.resize(len);
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()) == 1) {
      out.resize(len);
    } else {
      out.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  if (out.empty()) throw KeyError("Texto longo demais para a chave RSA.");
  return out;
}

// A wrong key, a wrong label or damaged input gives none, whereas a sealed empty text gives an
// empty string. The first call reports an upper bound for the size, so the buffer is cut to the
// real length after the second.
std::optional<std::string> RsaPrivateKey::decrypt_oaep_sha256(std::string_view cipher, std::string_view label) const {
  EVP_PKEY_CTX* ctx = oaep_context(pkey(key_), false, label);
  if (!ctx) return std::nullopt;
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  std::optional<std::string> out;
  if (EVP_PKEY_decrypt(ctx, nullptr, &len, in, cipher.size()) == 1) {
    std::string buf(len, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(buf.data()), &len, in, cipher.size()) == 1) {
      buf.resize(len);
      out = std::move(buf);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Missing bytes of the last group count as zero and their characters become pads: "M" gives
// "TQ==", "Ma" gives "TWE=".
std::string base64_encode(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(data[i]);
    const unsigned b = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    const unsigned c = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
    const unsigned n = (a << 16) | (b << 8) | c;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// Refuses blanks and line breaks along with any other character outside the alphabet. An empty
// text decodes to an empty string, not to none.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after the padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // For "TWE=" the values 19, 22, 4 and 0 join to 0x4D6100; with one pad the low byte is left
    // out, giving "Ma".
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace quorvel::signature
