// Origins of a request and the anti-forgery token of the session.
#include <gtest/gtest.h>

#include "common/http_error.hpp"
#include "platform/session_cookie.hpp"
#include "routing/cross_site.hpp"

namespace rc = quorvel::routing;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;

// Checks how an Origin header value is reduced to a comparable authority, and which anti-forgery
// token a request is judged by. Scheme, default port, trailing slash and letter case drop out,
// while port 8443 stays; an origin without a host gives an empty string.
TEST(CrossSite, OriginAuthority) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Painel.Exemplo", "painel.exemplo"}, {"https://painel.exemplo:443", "painel.exemplo"},
      {"http://painel.exemplo:80/", "painel.exemplo"}, {"http://painel.exemplo:8443", "painel.exemplo:8443"},
      {"null", ""}, {"https://", ""}};
  for (const auto& [origin, authority] : cases) EXPECT_EQ(rc::detail::origin_authority(origin), authority) << origin;
}

TEST(CrossSite, AntiForgeryToken) {
  http::Request r;
  r.method = "POST";
  EXPECT_FALSE(rc::csrf_token_valid(r, json::object()));  // no session
  // Writes the token into the session of r itself, so the calls below compare against it.
  quorvel::session_cookie::session(r)["token"] = "abc123";
  // A prefix such as "abc" fails, and a number is refused without throwing.
  const std::vector<std::pair<json, bool>> cases = {
      {{{"csrf_token", "abc123"}}, true}, {{{"csrf_token", "abc124"}}, false}, {{{"csrf_token", "abc"}}, false},
      {json::object(), false}, {{{"csrf_token", 5}}, false}};
  for (const auto& [values, ok] : cases) EXPECT_EQ(rc::csrf_token_valid(r, values), ok) << values.dump();
  r.headers.add("x-csrf-token", "abc123");
  EXPECT_TRUE(rc::csrf_token_valid(r, json::object()));
  // An empty field leaves the header to speak; a field that is given decides.
  EXPECT_TRUE(rc::csrf_token_valid(r, json{{"csrf_token", ""}}));
  // The matching header is still on r, yet the wrong field decides.
  EXPECT_FALSE(rc::csrf_token_valid(r, json{{"csrf_token", "abc124"}}));
  EXPECT_THROW(rc::require_csrf_token(r, json{{"csrf_token", "x"}}), quorvel::common::HttpError);
}
