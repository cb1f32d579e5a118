// The lines a process writes when the own database goes away and when it is
// back, or refuses the configuration's login and accepts it again
// (db::OutageNotice), and a count of a line in a program's output.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::testing {

inline constexpr const char* OUTAGE_BEGUN =
    "Banco de dados do Quorvel APS fora do ar ou reiniciando: o que precisa dele fica recusado ou adiado ate ele "
    "voltar";
inline constexpr const char* OUTAGE_ENDED = "Banco de dados do Quorvel APS de volta apos ";
inline constexpr const char* LOGIN_REFUSAL_BEGUN =
    "Banco de dados do Quorvel APS recusou o login da configuracao: o que precisa dele fica recusado ou adiado ate o "
    "login ser aceito";
inline constexpr const char* LOGIN_REFUSAL_ENDED =
    "Banco de dados do Quorvel APS aceita de novo o login da configuracao, recusado por ";

inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace quorvel::testing
