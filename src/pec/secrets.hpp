// The stored PEC password of a client: the local secret-box key, and the one
// reader and the one writer of the password of a PEC settings record (the
// stored value may be sealed with that key, or a legacy plain text).
#pragma once

#include <string>

#include "pec/record.hpp"

namespace quorvel::pec {

// The local secret-box key (32 bytes): QUORVEL_V2_SECRET_BOX_KEY (base64 or
// 64 hexadecimal characters), else <runtime>/secret-box-v1.key, created
// owner-only with 32 random bytes on first need.
std::string chave_secret_box();
// The PEC password of a settings record: a sealed value is opened with the
// local key, a legacy plain value is returned as it is. Empty when missing.
std::string senha_pec(const Registro& config);
// The stored form of a new PEC password (sealed with the local key).
std::string selar_senha_pec(const std::string& senha);

}  // namespace quorvel::pec
