#include "auth/person_keys.hpp"

#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

std::string digitos(const nlohmann::ordered_json& valor) {
  const std::string s = json::truthy(valor) ? common::to_text(valor) : std::string();
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf) {
  const std::string numero = digitos(cpf);
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  return digest::sha256_hex(config::session_secret() + "|" + sufixo + "|" + numero);
}

}  // namespace quorvel::auth
