/*
 * Picks the text that stands for a failed load page: the reason a JSON answer names, else the body
 * itself with its invalid bytes repaired.
 */
#include "indicators/engine/load_answer.hpp"

#include "common/text.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace quorvel::indicators {

std::optional<std::string> answer_reason(std::string_view body) {
  const nlohmann::ordered_json answer = json::parse_or_discarded(body);
  if (!answer.is_object()) return std::nullopt;
  // Order of preference: a `message` that is empty or no text is passed over, then `error` and
  // last `detail` are tried.
  for (const char* key : {"message", "error", "detail"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::string refused_page_text(int status, std::string_view body) {
  if (auto reason = answer_reason(body)) return *reason;
  return "HTTP " + std::to_string(status) + ": " + utf8::repaired(body);
}

std::string unreadable_page_text(std::string_view body) {
  return "Resposta nao JSON: " + common::cut(utf8::repaired(body), 500);
}

}  // namespace quorvel::indicators
