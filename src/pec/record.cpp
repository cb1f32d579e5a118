/*
 * Reads loosely typed record values, so that a missing member or malformed number gives an empty
 * result instead of an exception.
 */
#include "pec/record.hpp"

#include <cctype>

#include "platform/ascii.hpp"

namespace quorvel::pec {

std::string texto(const Registro& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

const Registro* campo(const Registro& r, std::string_view chave) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(std::string(chave));
  // Points into `r`, so it is valid only while that record lives unchanged.
  return it == r.end() ? nullptr : &*it;
}

std::string texto_ou(const Registro& r, std::string_view chave, std::string_view padrao) {
  const Registro* v = campo(r, chave);
  std::string s = v ? texto(*v) : "";
  // A null member takes the default too, but false gives "False" and 0 gives "0".
  return s.empty() ? std::string(padrao) : s;
}

std::optional<long long> inteiro_de(std::string_view s) {
  std::string t = ascii::trim(s);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  if (i == t.size()) return std::nullopt;
  // stoll alone would read "12x" as 12, so anything but digits after the sign is refused first.
  for (std::size_t j = i; j < t.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::pec
