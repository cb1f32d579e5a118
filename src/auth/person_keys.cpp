/*
 * Reduces a document number to its digits, then validates, masks or hashes those digits, so
 * punctuation in the input does not affect the result.
 */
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

bool cpf_valido(const nlohmann::ordered_json& cpf) {
  const std::string d = digitos(cpf);
  if (d.size() != 11 || d.find_first_not_of(d[0]) == std::string::npos) return false;
  for (size_t n = 9; n <= 10; ++n) {
    int soma = 0;
    for (size_t i = 0; i < n; ++i) soma += (d[i] - '0') * static_cast<int>(n + 1 - i);
    // Weights fall from n + 1 to 2. For 111444777 soma is 162, and 1620 % 11 = 3, so the tenth
    // digit must be 3. The last % 10 turns a remainder of 10 into 0.
    const int digito = soma * 10 % 11 % 10;
    if (digito != d[n] - '0') return false;
  }
  return true;
}

std::string cpf_mascara(const nlohmann::ordered_json& cpf) {
  const std::string d = digitos(cpf);
  if (d.size() != 11) return "***.***.***-**";
  return "***." + d.substr(3, 3) + "." + d.substr(6, 3) + "-**";
}

std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf) {
  const std::string numero = digitos(cpf);
  const std::string sufixo = db::safe_base_suffix(common::to_text(base));
  // Changing the session secret changes the resulting pseudonyms, so those already stored would no
  // longer match.
  return digest::sha256_hex(config::session_secret() + "|" + sufixo + "|" + numero);
}

}  // namespace quorvel::auth
