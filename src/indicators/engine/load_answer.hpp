// The failure texts of a load page that the engine's load route did not
// answer with JSON: the same in the manual generation's driver and in the
// indicator load scheduler, so the run's record reads alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::indicators {

// The reason a refused answer of the load route gives: the text of its
// `message` (or, in the intake's answers, of `error` or `detail`); nothing
// when the body is no JSON record or names none.
std::optional<std::string> answer_reason(std::string_view body);
// The reason of a refused answer as its body tells it (answer_reason), else
// "HTTP <status>: " and the route's whole answer, its invalid bytes as U+FFFD.
std::string refused_page_text(int status, std::string_view body);
// "Resposta nao JSON: " and the answer's first 500 characters (never half
// of one), its invalid bytes as U+FFFD.
std::string unreadable_page_text(std::string_view body);

}  // namespace quorvel::indicators
