// The public base URL of a request: the configured base cleaned, else the
// origin the proxy headers give.
#include <gtest/gtest.h>

#include "routing/public_base.hpp"
#include "support/pg_test.hpp"

namespace quorvel::routing {
namespace {

// Builds requests as a proxy on loopback would send them and checks the public base URL worked out
// for each. The tests go from cleaning a configured base, through the origin taken from the
// headers, to the choice between the two.
http::Request with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "GET";
  r.target = "/x";
  r.peer_address = "127.0.0.1";  // the proxy on loopback
  for (auto& [k, v] : headers) r.headers.add(k, v);
  r.parse_target_and_cookies();
  return r;
}

TEST(PublicBase, ConfiguredBasesAreCleanedOrIgnored) {
  // Outer spaces and trailing slashes go, while a path and the letter case stay. A base with
  // another scheme, no host, a query, a fragment, a line break or an unclosed bracket gives an
  // empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"  https://aps.exemplo.gov.br///  ", "https://aps.exemplo.gov.br"},
      {"https://aps.exemplo.gov.br/quorvel/", "https://aps.exemplo.gov.br/quorvel"},
      {"HTTPS://Aps.Exemplo", "HTTPS://Aps.Exemplo"},
      {"ftp://aps.exemplo", ""},
      {"https://", ""},
      {"https://aps.exemplo/?a", ""},
      {"https://aps.exemplo/#x", ""},
      {"https://aps.exemplo/\nx", ""},
      {"https://[::1", ""},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"aps.exemplo", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_base_url(in), out) << in;
}

TEST(PublicBase, TheForwardedOriginFollowsTheProxyHeaders) {
  testing::ScopedEnv proxies("QUORVEL_V2_TRUSTED_PROXIES", "127.0.0.1/32");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {{{"host", "127.0.0.1:8000"}}, "http://127.0.0.1:8000"},
      {{{"host", "x"}, {"forwarded", "Proto=\"https\";HOST=aps.exemplo, proto=http;host=outro"}}, "https://aps.exemplo"},
      {{{"host", "x"}, {"x-forwarded-proto", "HTTPS, http"}, {"x-forwarded-host", "a.exemplo, b.exemplo"}}, "https://a.exemplo"},
      {{{"host", "x"}, {"x-forwarded-proto", "https"}, {"forwarded", "host=f.exemplo"}}, "https://f.exemplo"},
      {{{"host", "h"}, {"x-forwarded-proto", "https"}, {"x-forwarded-port", "443"}}, "https://h"},
      {{{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-port", "443"}}, "http://h:443"},
      {{{"host", "h:9000"}, {"x-forwarded-port", "8443"}}, "http://h:9000"},
      {{{"host", "h"}, {"x-forwarded-port", "abc"}}, "http://h"},
      {{{"host", "h"}, {"x-forwarded-host", "a/b"}}, ""},
      {{{"host", "h"}, {"x-forwarded-proto", "gopher"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(forwarded_origin(with_headers(c.headers)), c.origin) << c.headers.back().second;

  // From a peer that is no trusted proxy the headers are not believed.
  http::Request direct = with_headers({{"host", "h"}, {"x-forwarded-host", "outro.exemplo"}});
  direct.peer_address = "127.0.0.2";
  EXPECT_EQ(forwarded_origin(direct), "http://h");

  testing::ScopedEnv configured("QUORVEL_PUBLIC_BASE_URL", " https://aps.exemplo/ ");
  EXPECT_EQ(public_base_url_from_request(with_headers({{"host", "h"}})), "https://aps.exemplo");
  // The query makes the configured base clean to an empty string, so the origin of the request is
  // used instead.
  testing::ScopedEnv bad("QUORVEL_PUBLIC_BASE_URL", "https://aps.exemplo/?q");
  EXPECT_EQ(public_base_url_from_request(with_headers({{"host", "h"}})), "http://h");
}

}  // namespace
}  // namespace quorvel::routing
