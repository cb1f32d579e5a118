/*
 * Picks the text of a refusal by its runtime type, so the caller need not know which kind it
 * caught.
 */
#include "common/http_error.hpp"

#include "platform/json.hpp"

namespace quorvel::common {

std::string refusal_text(const http::Refusal& refusal) {
  const auto* error = dynamic_cast<const HttpError*>(&refusal);
  if (!error) return refusal.what();
  const nlohmann::ordered_json& detail = error->detail();
  return detail.is_string() ? detail.get<std::string>() : quorvel::json::dumps(detail);
}

}  // namespace quorvel::common
