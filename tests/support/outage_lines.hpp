// The lines a process writes when the own database goes away and when it is
// back, or refuses the configuration's login and accepts it again
// (db::OutageNotice), and a count of a line in a program's output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Whether `line` begins a log line: a stamp or a tag in brackets, or the
// date of the engine's stamp (a trace's lines after its line are not lines
// of their own).
inline bool begins_a_log_line(const std::string& line) {
  if (line.rfind('[', 0) == 0) return true;
  const auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  return digit(0) && digit(1) && digit(2) && digit(3) && line.size() > 4 && line[4] == '-' && digit(5);
}

// The log lines of `text` that are not the outage notice's beginnings and ends.
inline std::vector<std::string> lines_besides_the_notice(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool notice = false;
    for (const char* told : {OUTAGE_BEGUN, OUTAGE_ENDED, LOGIN_REFUSAL_BEGUN, LOGIN_REFUSAL_ENDED})
      notice = notice || line.find(told) != std::string::npos;
    if (begins_a_log_line(line) && !notice) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace quorvel::testing
