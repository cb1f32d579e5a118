// The failure texts of a load page that the engine's load route did not
// answer with JSON: the same in the manual generation's driver and in the
// indicator load scheduler, so the run's record reads alike.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::indicators {

// "HTTP <status>: " and the route's whole answer, its invalid bytes as U+FFFD.
std::string refused_page_text(int status, std::string_view body);
// "Resposta nao JSON: " and the answer's first 500 characters (never half
// of one), its invalid bytes as U+FFFD.
std::string unreadable_page_text(std::string_view body);

}  // namespace quorvel::indicators
