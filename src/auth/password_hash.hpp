// The stored form of user passwords (cd_usuarios.senha): one function makes
// it, one checks it.
//
// New values are PBKDF2-HMAC-SHA256 with a random 16-byte salt in the
// self-describing text "pbkdf2_sha256$<iterations>$<salt b64>$<hash b64>".
// Values written by older releases (the 64 hexadecimal digits of the plain
// SHA-256 of the password) still verify; `needs_rehash` tells the login to
// store the new form after a successful check.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::auth {

inline constexpr int PBKDF2_ITERATIONS = 600000;
inline constexpr std::string_view PBKDF2_SCHEME = "pbkdf2_sha256";

// A new stored form of `plain` (fresh random salt on every call).
std::string hash_password(std::string_view plain);
// True when `plain` matches `stored` (either form). Malformed stored values
// never match. The comparison does not depend on where the values differ.
bool verify_password(std::string_view plain, std::string_view stored);
// True when `stored` is not in the current form with the current iterations.
bool needs_rehash(std::string_view stored);

}  // namespace quorvel::auth
