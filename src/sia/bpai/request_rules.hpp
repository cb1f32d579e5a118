// The rules the SIA generation request models share: a broken one is
// common::HttpError 422 "Requisicao <modelo> invalida: campo <campo>.".
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

// Characters (not bytes) of a UTF-8 text.
std::size_t caracteres(const std::string& s);

struct RegrasPedido {
  std::string modelo;  // "BPA-I", "RAAS"

  [[noreturn]] void recusa(const std::string& campo) const;
  // A JSON integer or a text holding a whole number.
  long long inteiro(const nlohmann::ordered_json& v, const std::string& campo) const;
  // Null when absent or null; otherwise a list whose entries become texts.
  nlohmann::ordered_json lista_opcional(const nlohmann::ordered_json& values, const char* k) const;
};

}  // namespace quorvel::sia
