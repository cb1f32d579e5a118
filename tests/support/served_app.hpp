// The web application behind the real HTTP server on loopback, set up as the
// web program sets it up, for what only the server decides or does: the
// checks on a request's head, the body bounds, a body handed to its route as
// it arrives. Each request goes on a fresh connection; the bodies of the
// three kinds a route may be sent (JSON, URL-encoded form, multipart form)
// are built from the same fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "entry/roles.hpp"
#include "platform/http_server.hpp"
#include "support/loopback_request.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

enum class BodyKind { json, form, multipart };

inline const char* body_kind_name(BodyKind kind) {
  switch (kind) {
    case BodyKind::json:
      return "JSON";
    case BodyKind::form:
      return "form";
    default:
      return "multipart";
  }
}

struct SentBody {
  std::string type;
  std::string bytes;
};

// The fields as a body of `kind` (text values; names and values are sent as
// they are, so they hold nothing a form would have to escape).
inline SentBody body_of(BodyKind kind, const std::vector<std::pair<std::string, std::string>>& fields) {
  SentBody out;
  switch (kind) {
    case BodyKind::json: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [k, v] : fields) object[k] = v;
      return {"application/json", object.dump()};
    }
    case BodyKind::form:
      out.type = "application/x-www-form-urlencoded";
      for (const auto& [k, v] : fields) out.bytes += (out.bytes.empty() ? "" : "&") + k + "=" + v;
      return out;
    default:
      out.type = "multipart/form-data; boundary=XYZ";
      for (const auto& [k, v] : fields) {
        out.bytes += "--XYZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
      }
      out.bytes += "--XYZ--\r\n";
      return out;
  }
}

class ServedApp {
public:
  explicit ServedApp(std::shared_ptr<http::Application> app) {
    http::ServeOptions serve;
    serve.host = "127.0.0.1";
    serve.port = 0;
    serve.access_log = false;
    entry::apply_http_limits(serve);
    server_ = std::make_unique<http::Server>(std::move(app), serve);
    server_->start();
  }
  ~ServedApp() { server_->stop(); }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  std::uint16_t port() const { return server_->port(); }

  // POST of `body` with the session cookie and the anti-forgery token
  // (X-CSRF-Token) of `as` when it has them. The length declared is the
  // body's own, or `declared` (a head that promises more than is sent).
  LoopbackReply post(const std::string& path, const SentBody& body, const WebClient* as = nullptr,
                     std::optional<std::uint64_t> declared = std::nullopt) const {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                       body.type + "\r\nContent-Length: " + std::to_string(declared.value_or(body.bytes.size())) +
                       "\r\n";
    if (as && as->session) head += "Cookie: " + std::string(web::SESSION_COOKIE_NAME) + "=" + *as->session + "\r\n";
    if (as && !as->csrf.empty()) head += "X-CSRF-Token: " + as->csrf + "\r\n";
    return loopback_request(server_->port(), head + "\r\n" + body.bytes);
  }

private:
  std::unique_ptr<http::Server> server_;
};

// What an answer says: its JSON body, written compact (the shape and the
// texts), else "location: " and its Location header; "" when neither.
inline std::string answer_text(const LoopbackReply& reply) {
  const auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  if (!body.is_discarded()) return body.dump();
  const std::string marker = "\r\nlocation: ";
  std::string lower;
  for (char c : reply.head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return "location: " + reply.head.substr(start, reply.head.find("\r\n", start) - start);
}

}  // namespace quorvel::testing
