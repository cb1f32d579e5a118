/*
 * Reads a client's e-SUS connection settings from its own table and turns CPF values into keyed
 * hashes. Both paths first reduce the base to a suffix, which selects the table in one and
 * separates clients in the other.
 */
#include "app/agenda_service.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "app/config.hpp"
#include "app/text.hpp"
#include "platform/json.hpp"

namespace quorvel::agenda_service {

namespace {

// Falsy values, including the number 0, become "" instead of their printed form.
std::string texto_de(const nlohmann::ordered_json& valor) {
  if (!json::truthy(valor)) return "";
  return text::to_text(valor);
}

std::string sha256_hex(const std::string& material) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 indisponivel");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: byte 0xAF yields "af".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

db::Row esus_config(const nlohmann::ordered_json& base) {
  const std::string sufixo = db::safe_base_suffix(text::to_text(base));
  if (!db::table_exists(db::client_table_name("rl_integrador", sufixo)))
    throw std::runtime_error("Tabela de conexão e-SUS não encontrada para este cliente.");
  auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active FROM public." +
                           db::client_table("rl_integrador", sufixo) + " WHERE descricao = 'e-SUS APS' LIMIT 1");
  if (!row) throw std::runtime_error("Conexão e-SUS APS não cadastrada para este cliente.");
  db::Row config = db::Row::object();
  // Copies just these keys; a column absent from the row becomes null instead of raising.
  for (const char* chave : {"host", "port", "sslmode", "dbname", "username", "password", "active"}) {
    auto it = row->find(chave);
    config[chave] = it == row->end() ? nlohmann::ordered_json(nullptr) : *it;
  }
  // Strict on type: null, 1 or the text "true" count as inactive.
  if (!(config["active"].is_boolean() && config["active"].get<bool>()))
    throw std::runtime_error("Conexão e-SUS APS está inativa para este cliente.");
  return config;
}

// "123.456.789-09" gives "12345678909". A number carries no leading zeros, so a CPF that starts
// with 0 has to arrive as text.
std::string digitos(const nlohmann::ordered_json& valor) {
  const std::string s = texto_de(valor);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Punctuation does not affect the hash, but the session secret does: changing it changes every
// hash, so stored ones no longer match.
std::string cpf_hash(const nlohmann::ordered_json& base, const nlohmann::ordered_json& cpf) {
  const std::string numero = digitos(cpf);
  const std::string sufixo = db::safe_base_suffix(text::to_text(base));
  return sha256_hex(config::session_secret() + "|" + sufixo + "|" + numero);
}

}  // namespace quorvel::agenda_service
