// Sealing of small secrets kept at rest (stored integration passwords):
// AES-256-GCM with a local 32-byte key, in a self-describing text form
// "enc:v1:" + base64(nonce(12) | ciphertext | tag(16)).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::secret_box {

inline constexpr std::string_view PREFIX = "enc:v1:";
inline constexpr std::size_t KEY_SIZE = 32;

// True when `stored` is in the sealed form (it carries the prefix).
bool is_sealed(std::string_view stored);
// Seals `plain` with `key` (32 bytes; std::invalid_argument otherwise) under
// a fresh random nonce.
std::string seal(std::string_view plain, std::string_view key);
// Opens a sealed value; std::runtime_error "Segredo guardado não pôde ser
// aberto." when the form, the key or the tag does not match. The message
// never carries the value.
std::string open(std::string_view stored, std::string_view key);

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t n);
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required; none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvel::secret_box
