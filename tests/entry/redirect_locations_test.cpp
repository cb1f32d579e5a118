// The redirects that carry request values back in their Location, through
// the real HTTP server set up as the web program sets it up: a value too
// long to be what it names (a client's alias or base, a filter to return to,
// a page address) still gets a status line, and a Location without it that
// stays small; a value at its bound is echoed as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/loopback_request.hpp"
#include "support/served_web_app.hpp"

namespace quorvel::testing {
namespace {

class RedirectLocations : public ServedWebApp {};

// The value of the header `name` in a header block ("" when absent).
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    if (colon == std::string::npos) break;
    std::string field = head.substr(at, colon - at);
    for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (field != name) continue;
    const std::size_t end = std::min(head.find("\r\n", colon), head.size());
    std::size_t start = colon + 1;
    while (start < end && head[start] == ' ') ++start;
    return head.substr(start, end - start);
  }
  return "";
}

TEST_F(RedirectLocations, OverLongEchoedValuesLeaveTheLocationSmall) {
  struct Case {
    const char* name;
    std::string method, target, form;
    bool signed_in;
    std::string location;  // expected, worked out by hand
  };
  const std::string at_bound(200, 'c');    // an alias of 200 bytes is still echoed
  const std::string over_bound(201, 'c');  // one byte more is not
  const std::string query_at_bound = "page=home&x=" + std::string(2048 - 12, 'q');  // 2,048 bytes in all
  const std::string query_over = "page=home&x=" + std::string(3000, 'q');
  const std::string form_token = "csrf_token=" + token_;
  const std::vector<Case> cases = {
      {"login, an alias of 65,600 bytes", "POST", "/login/new_login",
       "cliente=" + std::string(65600, 'a') + "&login=ninguem&senha=errada", false, "../login"},
      {"login, an alias one byte past the bound", "POST", "/login/new_login",
       "cliente=" + over_bound + "&login=ninguem&senha=errada", false, "../login"},
      {"login, an alias at the bound", "POST", "/login/new_login",
       "cliente=" + at_bound + "&login=ninguem&senha=errada", false, "../login?cliente=" + at_bound},
      {"logout, an alias of 12,000 bytes", "GET", "/login/logout?cliente=" + std::string(12000, 'a'), "", false,
       "../login"},
      {"update_user, a base of 70,000 bytes", "POST", "/api/update_user",
       form_token + "&id_usuario=x&return_cliente_base=" + std::string(70000, 'b') + "&return_responsavel=admin", true,
       "../home?page=users&update=infonull&responsavel=admin"},
      {"update_user, a responsible of 70,000 bytes", "POST", "/api/update_user",
       form_token + "&id_usuario=x&return_responsavel=" + std::string(70000, 'r') + "&return_cliente_base=cidadea",
       true, "../home?page=users&update=infonull&cliente_base=cidadea"},
      {"delete_user, a base of 70,000 bytes", "POST", "/api/delete_user",
       form_token + "&id_usuario=x&return_cliente_base=" + std::string(70000, 'b'), true,
       "../home?page=users&update=infonull"},
      {"painel/home, a query of 3,012 bytes", "GET", "/painel/home?" + query_over, "", false, "/home?page=home"},
      {"painel/home, a query at the bound", "GET", "/painel/home?" + query_at_bound, "", false,
       "/home?" + query_at_bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (c.signed_in) request += std::string("Cookie: ") + web::SESSION_COOKIE_NAME + "=" + cookie_ + "\r\n";
    if (c.method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(c.form.size()) + "\r\n";
    }
    request += "\r\n" + c.form;
    const LoopbackReply r = loopback_request(server_->port(), request);
    EXPECT_EQ(r.status, 303) << r.head.substr(0, 200) << r.body.substr(0, 200);
    const std::string location = header_value(r.head, "location");
    EXPECT_EQ(location, c.location);
    EXPECT_LE(location.size(), 2100u);
  }
}

}  // namespace
}  // namespace quorvel::testing
