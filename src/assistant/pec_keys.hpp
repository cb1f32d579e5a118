// The signing key of a client's PEC link, kept protected at rest: the key
// rules, RSAES-OAEP protection with the installation's key (or a shared key
// file), opening, and the conversion of plain keys left by older installations.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

// A key that breaks the key rules (shown to the administrator).
class SigningKeyRefused : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};
// The protection key cannot be loaded, or a protected value cannot be opened.
class SigningKeyUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PROTECTED_PREFIX = "rsa-oaep-sha256:v1:";

// The trimmed key, or "" when none was given; SigningKeyRefused otherwise.
std::string validate_signing_key(const nlohmann::ordered_json& value);
std::string encrypt_signing_key(const std::string& plain);
std::string decrypt_signing_key(const nlohmann::ordered_json& stored);
// The row's plain key ("" when none); with `migrate_plaintext` a plain stored
// key is replaced by its protected form (compare-and-set) and in `row`.
std::string stored_signing_key(nlohmann::ordered_json& row, bool migrate_plaintext = false);

// The installation's protection key file (created on first use, 3,072 bits, 0600).
std::string installation_key_path();

}  // namespace quorvel::assistant
