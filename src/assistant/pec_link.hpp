// The signed link the e-SUS APS PEC opens for one citizen: the public
// identifier of a client's link, the strict reading of the signed query from
// its raw bytes, the time window and the HMAC-SHA256 signature check over
// every public base the PEC may have signed under.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::assistant {

// A refusal of the signed link (status 403 unless said otherwise).
class PecRequestError : public std::invalid_argument {
public:
  explicit PecRequestError(const std::string& message, int status_code = 403)
      : std::invalid_argument(message), status_code_(status_code) {}
  int status_code() const { return status_code_; }

private:
  int status_code_;
};

inline constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso não autorizado.";

struct SignedQuery {
  std::string citizen;       // digits of the citizen's CPF (11) or CNS (15)
  std::string professional;  // digits of the professional's CPF or CNS
  std::string cnes;          // 7 digits
  std::string signature;     // 64 lower-case hexadecimal digits
  std::string signed_query;  // the raw query before the "&" of pec_sign, byte for byte
};

// The lower-cased canonical version-4 UUID, or PecRequestError("Acesso não autorizado.").
std::string canonical_public_id(const std::string& value);
SignedQuery parse_signed_query(const http::Request& request);
// QUORVEL_PEC_HMAC_WINDOW_SECONDS within 60..1800 (1800 when unset or unreadable).
long signature_window_seconds();
// The configured base, the forwarded origin and the request's own origin,
// without empties and repeats.
std::vector<std::string> candidate_public_bases(const http::Request& request);
bool verify_signature(const http::Request& request, const std::string& signing_key, const SignedQuery& parsed);

// Every decimal digit of the text, in order.
std::string digits_of(const std::string& value);
// "CPF" for 11 digits, "CNS" for 15, "" otherwise.
std::string document_type(const std::string& value);

namespace detail {
// The current Unix time used by the window check (tests replace it).
void set_clock(std::function<long long()> now);
}  // namespace detail

}  // namespace quorvel::assistant
