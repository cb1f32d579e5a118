// Outbound HTTP(S) over libcurl; the only module that calls curl.
//
// Redirects are never followed, TLS peers and host names are always
// verified, and every call has a total and a connect timeout. Error texts
// name the address without user information or query string, so no
// credential reaches a log or an answer through them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // whole exchange; <= 0 means the default
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Longest wait without a byte once connected (for the answer's first byte
  // after the request went out, and between two of its bytes, whatever their
  // pace; looked at about once a second): each byte received, or sent, starts
  // it again, so a reply that keeps coming is never cut by it; 0: only the
  // total timeout. Ends the call as a timeout.
  std::chrono::seconds stall_timeout{0};
  // Longest wait for reply data once connected: for the answer's first byte
  // after the request went out, and between two of its bytes (looked at
  // about once a second); 0: none. Ends the call as a timeout.
  std::chrono::milliseconds reply_wait{0};
  // Longest wait for one reply of an FTP server; 0: libcurl's own default.
  std::chrono::seconds reply_timeout{0};
  std::size_t max_response_bytes = 64u << 20;  // a longer body fails the call
  // False: no Accept-Encoding is sent and nothing is decoded.
  bool decompress = true;
  // When set, only the first N body bytes are kept and the transfer ends
  // there without an error (Response::truncated tells); max_response_bytes
  // does not apply then.
  std::optional<std::size_t> keep_first_bytes;
  // When set, body bytes are handed here as they arrive instead of being
  // kept in Response::body; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_body;
  // When set, told the status code of each answer as its status line
  // arrives, before any of its body.
  std::function<void(long)> on_status;
  // TLS: a PEM file of authorities trusted instead of the system's, and the
  // explicit user choice to accept any certificate (no peer or host check).
  std::string ca_file;
  bool insecure_tls = false;
  // A call made apart from any request's client (work that outlives the one
  // who asked for it, a download kept after its browser left) that the stop
  // still ends (cut_calls_under_way), as it ends a request's calls.
  bool cut_at_stop = false;
  // Also allow an ftp:// address: anonymous login, one change of directory,
  // binary transfer over a passive data connection.
  bool allow_ftp = false;
};

struct Response {
  long status = 0;
  http::Headers headers;  // names compared without case
  std::string body;
  bool truncated = false;  // cut at Request::keep_first_bytes

  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // The body parsed as JSON; throws Error when it is not JSON.
  nlohmann::ordered_json json() const;
  std::string url;  // redacted address, for messages
};

// A call that did not give an answer (connection, TLS, timeout, size) or an
// answer that could not be read.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message, bool timed_out = false, bool delivered = false, bool tls = false)
      : std::runtime_error(message), timed_out_(timed_out), delivered_(delivered), tls_(tls) {}
  // The TLS handshake or the peer's certificate failed.
  bool tls_failure() const { return tls_; }
  bool timed_out() const { return timed_out_; }
  // The request reached the peer (the failure came while the answer was
  // awaited or read); false when it never got there (name, connection, TLS,
  // sending).
  bool delivered() const { return delivered_; }

private:
  bool timed_out_;
  bool delivered_;
  bool tls_ = false;
};

// A JSON helper got a status outside 2xx. The body is kept for the caller
// (it is not part of the message).
class StatusError : public Error {
public:
  StatusError(const std::string& message, long status, std::string body)
      : Error(message), status_(status), body_(std::move(body)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }

private:
  long status_;
  std::string body_;
};

// Sends the request; any HTTP status is a Response (3xx included, never followed).
// A call made by work that must end by a time of its own (a request answered
// within its bound) ends by then whatever its own timeouts, as a timeout, and
// one made once that time has passed is not sent (see set_deadline_source).
// A call made for a caller that leaves (a request's client that closed its
// connection, platform/caller_watch.hpp) ends then, neither a timeout nor
// an answer, and one asked for once it left is not sent.
Response send(const Request& request);

// Ends every call under way that was made for a caller (a request's), or
// marked Request::cut_at_stop, as a stop ends them (Error, "... interrompida pela parada."): the web's stop
// does so once its drain of requests is over, so that a transfer whose work
// has a bound of its own past the drain (an update download) ends within the
// stop's bound. Returns how many it ended; a call begun after it is not
// touched.
std::size_t cut_calls_under_way();

// The stop of the calls the current thread sends while the scope lives
// (scopes nest; the innermost holds): a call under way is ended (Error,
// neither a timeout nor an answer) as soon as `stopping` answers true,
// asked about once a second and at every byte that moves.
class StopScope {
public:
  explicit StopScope(std::function<bool()> stopping);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

private:
  std::function<bool()> previous_;
};
// Where a call reads the deadline of the calling thread's work: the layer
// that keeps it (the databases' wait bound), filled once by the program at
// its start; none outside every bound.
using DeadlineSource = std::optional<std::chrono::steady_clock::time_point> (*)();
void set_deadline_source(DeadlineSource source);

// JSON helpers: Accept (and Content-Type for the body) set to JSON; a status
// outside 2xx throws StatusError, a body that is not JSON throws Error.
nlohmann::ordered_json get_json(const std::string& url, const HeaderList& headers = {},
                                std::chrono::milliseconds timeout = kDefaultTimeout);
nlohmann::ordered_json post_json(const std::string& url, const nlohmann::ordered_json& payload,
                                 const HeaderList& headers = {}, std::chrono::milliseconds timeout = kDefaultTimeout);
// application/x-www-form-urlencoded POST (token endpoints); any status is returned.
Response post_form(const std::string& url, const http::Params& fields, const HeaderList& headers = {},
                   std::chrono::milliseconds timeout = kDefaultTimeout);

// "a=1&b=x%20y" from the pairs, and the URL with it appended ('?' or '&').
std::string encode_form(const http::Params& fields);
std::string with_query(const std::string& url, const http::Params& params);

// scheme://host[:port]/path of a URL: no user information, query or fragment.
std::string redact_url(std::string_view url);

}  // namespace quorvel::http_client
