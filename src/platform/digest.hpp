// Message digests over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::digest {

// Lower-case hexadecimal SHA-256 of the bytes of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace quorvel::digest
