// An HTTP error raised by a route: a status and a detail. The web shell
// answers it with the Portuguese HTML error page for a browser navigation
// and with {"detail": ...} for every other request. A plain http::Refusal
// instead is the route's own JSON refusal ({"status": false, "message": ...})
// and never becomes an HTML page.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::common {

class HttpError : public http::Refusal {
public:
  HttpError(int status, std::string detail, http::Headers headers = {})
      : http::Refusal(detail, status, std::move(headers)), detail_(std::move(detail)) {}
  HttpError(int status, const char* detail, http::Headers headers = {})
      : HttpError(status, std::string(detail), std::move(headers)) {}
  // A structured detail (a list of problems, a record).
  HttpError(int status, nlohmann::ordered_json detail, http::Headers headers = {})
      : http::Refusal(detail.is_string() ? detail.get<std::string>() : detail.dump(), status, std::move(headers)),
        detail_(std::move(detail)) {}

  const nlohmann::ordered_json& detail() const { return detail_; }

private:
  nlohmann::ordered_json detail_;
};

// The text a route that answers refusals in its own shape gives for one: an
// HttpError's detail (a structured one as its JSON text), any other
// refusal's message (the busy text of a full e-SUS APS queue, for one).
std::string refusal_text(const http::Refusal& refusal);

}  // namespace quorvel::common
