#include "indicators/engine/load_answer.hpp"

#include "common/text.hpp"
#include "platform/utf8.hpp"

namespace quorvel::indicators {

std::string refused_page_text(int status, std::string_view body) {
  return "HTTP " + std::to_string(status) + ": " + utf8::repaired(body);
}

std::string unreadable_page_text(std::string_view body) {
  return "Resposta nao JSON: " + common::cut(utf8::repaired(body), 500);
}

}  // namespace quorvel::indicators
