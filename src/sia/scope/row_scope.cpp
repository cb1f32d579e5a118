/*
 * Turns a row scope into a signed token and checks tokens that come back. A token is the base64url
 * form of the canonical JSON, a dot, and the hexadecimal HMAC-SHA256 of that encoded body.
 * verify_scope signs the expected scope again and compares whole tokens, so a change to the keys
 * or escaping of canonical_scope_text makes it refuse tokens already issued. read_verified_scope
 * needs no expected scope: it checks the signature over the body as received and then decodes it.
 */
#include "sia/scope/row_scope.hpp"

#include <exception>

#include "common/text.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/signature.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

std::string texto(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return common::to_text(v);
}

// A row that is not an object, a missing key and a null all give "", so they sign alike.
std::string do_registro(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  return texto(row[key]);
}

std::string base64url_sem_preenchimento(std::string_view bytes) {
  std::string b = signature::base64_encode(bytes);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::optional<std::string> de_base64url(std::string body) {
  for (char& c : body) {
    // The standard alphabet and padding are refused, leaving the URL form as the one accepted
    // spelling.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // No byte sequence encodes to a length with remainder 1. The others are padded back: 6
  // characters get two "=", 7 get one.
  if (body.size() % 4 == 1) return std::nullopt;
  while (body.size() % 4) body.push_back('=');
  return signature::base64_decode_strict(body);
}

std::size_t caracteres(std::string_view s) {
  std::size_t n = 0;
  // Counts UTF-8 characters by skipping continuation bytes: "é" has two bytes and counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

RowScope row_scope(const Json& row, const Json& base, const Json& module, const Json& competence, const Json& unit_id,
                   const Json& unit_cnes) {
  RowScope s;
  s.base = texto(base);
  s.module = texto(module);
  s.competence = texto(competence);
  s.unit_id = texto(unit_id);
  s.unit_cnes = texto(unit_cnes);
  const bool bpai = s.module == "bpai";
  s.row_cnes = do_registro(row, bpai ? "cnes" : "cnes_unidade");
  s.team = do_registro(row, bpai ? "ine" : "equipe_ine");
  return s;
}

std::string canonical_scope_text(const RowScope& s) {
  // nlohmann::json keeps its keys sorted; ensure_ascii writes \uXXXX in
  // lower-case hexadecimal and surrogate pairs beyond the 16-bit range.
  nlohmann::json j = {{"base", s.base},       {"competence", s.competence}, {"module", s.module},
                      {"row_cnes", s.row_cnes}, {"team", s.team},           {"unit_cnes", s.unit_cnes},
                      {"unit_id", s.unit_id}};
  // Invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string sign_scope(const RowScope& scope, const std::string& secret) {
  const std::string body = base64url_sem_preenchimento(canonical_scope_text(scope));
  return body + "." + digest::hmac_sha256_hex(secret, body);
}

bool verify_scope(const Json& token, const RowScope& expected, const std::string& secret) {
  if (!token.is_string()) return false;
  const auto& t = token.get_ref<const std::string&>();
  if (caracteres(t) > SIA_SCOPE_MAX_CHARS || !ascii(t)) return false;
  return digest::constant_time_equal(t, sign_scope(expected, secret));
}

std::optional<Json> read_verified_scope(const Json& token, const std::string& secret) {
  if (!token.is_string()) return std::nullopt;
  const auto& t = token.get_ref<const std::string&>();
  if (caracteres(t) > SIA_SCOPE_MAX_CHARS) return std::nullopt;
  try {
    const auto ponto = t.find('.');
    // Exactly one dot is allowed, so the split into body and signature is unambiguous.
    if (ponto == std::string::npos || t.find('.', ponto + 1) != std::string::npos) return std::nullopt;
    const std::string body = t.substr(0, ponto), assinatura = t.substr(ponto + 1);
    if (!ascii(body) || !ascii(assinatura)) return std::nullopt;
    // This must stay ahead of decoding, so that only a body signed with the secret reaches the
    // base64 and JSON readers.
    if (!digest::constant_time_equal(assinatura, digest::hmac_sha256_hex(secret, body))) return std::nullopt;
    const auto bytes = de_base64url(body);
    if (!bytes) return std::nullopt;
    Json parsed = quorvel::json::parse_or_throw(*bytes);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::sia
