// The SISREG search API (an Elasticsearch-style search endpoint): one
// request within fixed size limits, and the checks that a search answer or a
// date-histogram answer is complete and consistent before any record of it
// is used. Every failure is a ReportError with a Portuguese message and an
// HTTP status.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::messaging::sisreg {

inline constexpr const char* DEFAULT_REPORT_MESSAGE = "Resposta incompleta da API do SISREG. Tente novamente.";
inline constexpr std::size_t MAX_PAGE_BYTES = 12582912;
inline constexpr std::size_t MAX_ERROR_BYTES = 32768;
// When "1", a SISREG address on a loopback host is used (test installations);
// otherwise such an address is refused before any request.
inline constexpr const char* ALLOW_LOOPBACK_ENV = "QUORVEL_V2_SISREG_ALLOW_LOOPBACK";

class ReportError : public http::Refusal {
public:
  explicit ReportError(const std::string& message = DEFAULT_REPORT_MESSAGE, int status = 503)
      : http::Refusal(message, status) {}
};

// True for a JSON integer of 0 or more (never a boolean or a real number).
bool _integer(const nlohmann::ordered_json& value);

// Sends one search body by POST and returns the answer body (gzip undone
// when the answer says so), at most MAX_PAGE_BYTES.
std::string _request_page(const std::string& url, const std::string& authorization,
                          const nlohmann::ordered_json& payload, double timeout_seconds);

struct Decoded {
  nlohmann::ordered_json hits;  // the hit objects as received
  long long total = 0;
};
Decoded _decode(const std::string& raw);

struct Buckets {
  nlohmann::ordered_json buckets;  // ascending "key", positive "doc_count"
  long long total = 0;
};
Buckets _buckets(const std::string& raw);

// Whether the address names a loopback host (localhost, 127.0.0.0/8, ::1).
bool loopback_address(const std::string& url);

}  // namespace quorvel::messaging::sisreg
