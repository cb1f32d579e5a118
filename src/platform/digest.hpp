// Message digests over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::digest {

// The 32 bytes of SHA-256 and of HMAC-SHA256 of `data` (under `key`).
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal SHA-256 of the bytes of `data`.
std::string sha256_hex(std::string_view data);
// Lower-case hexadecimal HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Equality of two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);
// CRC-32 of the bytes as zlib computes it, read as a signed 32-bit number
// (the second key of the per-client advisory locks).
int crc32_signed(std::string_view data);

}  // namespace quorvel::digest
