/*
 * Counts UTF-8 characters and converts request fields, reporting a bad one by its name through one
 * shared refusal.
 */
#include "sia/bpai/request_rules.hpp"

#include "common/http_error.hpp"
#include "common/text.hpp"

namespace quorvel::sia {

using Json = nlohmann::ordered_json;

std::size_t caracteres(const std::string& s) {
  std::size_t n = 0;
  // Skips continuation bytes (10xxxxxx): "ção" has five bytes and counts 3.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void RegrasPedido::recusa(const std::string& campo) const {
  throw common::HttpError(422, "Requisicao " + modelo + " invalida: campo " + campo + ".");
}

long long RegrasPedido::inteiro(const Json& v, const std::string& campo) const {
  // A JSON number with a fraction part, even 3.0, is not an integer here and is refused.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    if (auto n = common::whole_number(v)) return *n;
  }
  recusa(campo);
}

Json RegrasPedido::lista_opcional(const Json& values, const char* k) const {
  if (!values.contains(k) || values[k].is_null()) return nullptr;
  if (!values[k].is_array()) recusa(k);
  Json out = Json::array();
  for (const Json& e : values[k]) out.push_back(e.is_string() ? e : Json(common::to_text(e)));
  return out;
}

}  // namespace quorvel::sia
