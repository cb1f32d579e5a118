/*
 * Encrypts and authenticates short texts through OpenSSL's EVP interface and turns the result into
 * printable text. Sealing joins nonce, ciphertext and tag into one blob, encodes it in base64 and
 * puts the prefix in front; opening undoes these steps in reverse and returns the plaintext only
 * once the tag has verified. The functions share no mutable state: each seal or open makes its own
 * cipher context and takes the key from the caller.
 */
#include "platform/secret_box.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace quorvel::secret_box {

namespace {

constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A bad form, a failed cipher call and a wrong tag all end here, so a caller cannot tell them
// apart. A key of the wrong length does not: check_key throws std::invalid_argument first.
[[noreturn]] void cannot_open() { throw std::runtime_error("Segredo guardado não pôde ser aberto."); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void check_key(std::string_view key) {
  if (key.size() != KEY_SIZE) throw std::invalid_argument("Chave do cofre de segredos deve ter 32 bytes.");
}

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Looks at the prefix alone; open checks the rest. A text shorter than the prefix gives false,
// since substr clamps the length.
bool is_sealed(std::string_view stored) { return stored.substr(0, PREFIX.size()) == PREFIX; }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // On failure the buffer may still be all zeros, so it must not be returned as random.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("Gerador de números aleatórios indisponível.");
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  // One byte left over gives two characters and two pads: "M" (77) becomes indexes 19 and 16, so
  // "TQ==".
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        // A pad counts as six zero bits, so v still spans 24 bits and the shifts below hold:
        // "TWE=" ends with pad 1 and gives the two bytes "Ma".
        v <<= 6;
        continue;
      }
      if (pad) return std::nullopt;
      int d = decode_char(c);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 255);
    if (pad < 2) out += static_cast<char>(v >> 8 & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

std::string seal(std::string_view plain, std::string_view key) {
  check_key(key);
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one and
  // stores it with the ciphertext.
  std::string nonce = random_bytes(NONCE_SIZE);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("Cifra indisponível.");
  std::string ct(plain.size(), '\0');
  int len = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce is loaded.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len, bytes(plain),
                        static_cast<int>(plain.size())) != 1) {
    throw std::runtime_error("Cifra indisponível.");
  }
  int fin = 0;
  unsigned char tag[TAG_SIZE];
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    throw std::runtime_error("Cifra indisponível.");
  }
  ct.resize(static_cast<std::size_t>(len + fin));
  // open cuts the blob by these fixed sizes, so the order must stay. An empty `plain` gives 12 + 0
  // + 16 = 28 bytes, 40 base64 characters, 47 with the prefix.
  std::string blob = nonce + ct + std::string(reinterpret_cast<const char*>(tag), TAG_SIZE);
  return std::string(PREFIX) + base64_encode(blob);
}

std::string open(std::string_view stored, std::string_view key) {
  check_key(key);
  if (!is_sealed(stored)) cannot_open();
  auto blob = base64_decode(stored.substr(PREFIX.size()));
  // Below 28 bytes the size subtraction for the ciphertext would wrap around; exactly 28 is a
  // sealed empty text.
  if (!blob || blob->size() < NONCE_SIZE + TAG_SIZE) cannot_open();
  std::string_view all(*blob);
  std::string_view nonce = all.substr(0, NONCE_SIZE);
  std::string_view ct = all.substr(NONCE_SIZE, all.size() - NONCE_SIZE - TAG_SIZE);
  std::string tag(all.substr(all.size() - TAG_SIZE));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cannot_open();
  std::string plain(ct.size(), '\0');
  int len = 0, fin = 0;
  // The tag must be set before the final call, which is what compares it. Until then `plain` holds
  // unverified bytes, and a mismatch throws before they can be returned.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    cannot_open();
  }
  plain.resize(static_cast<std::size_t>(len + fin));
  return plain;
}

}  // namespace quorvel::secret_box
