// The signed session cookie: signature, tampering, lifetime, attributes and
// when the layer issues or clears it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "platform/session_cookie.hpp"

namespace sc = quorvel::session_cookie;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "segredo-de-teste";
constexpr long kMaxAge = 1209600;

TEST(WebSessionCookie, SignedValueRoundTripsAndRefusesTampering) {
  json session = {{"login", "maria"}, {"id_cliente", 7}, {"texto", "ação"}};
  const std::string cookie = sc::encode(session, kSecret, 1'000'000);
  EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  auto back = sc::decode(cookie, kSecret, kMaxAge, 1'000'010);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, session);

  // Any changed byte of payload, time or signature, another key, or junk: no session.
  std::string flipped_payload = cookie;
  flipped_payload[2] = flipped_payload[2] == 'A' ? 'B' : 'A';
  std::string later_time = cookie;
  later_time.replace(later_time.find(".1000000.") + 1, 7, "1000001");
  std::string bad_sig = cookie;
  bad_sig.back() = bad_sig.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped_payload, later_time, bad_sig, std::string("x.y.z"), std::string(""),
                                 std::string("...."), cookie + "."}) {
    EXPECT_FALSE(sc::decode(bad, kSecret, kMaxAge, 1'000'010)) << bad;
  }
  EXPECT_FALSE(sc::decode(cookie, "outro-segredo", kMaxAge, 1'000'010));
}

TEST(WebSessionCookie, RefusedOnceOlderThanItsLifetime) {
  const std::string cookie = sc::encode(json{{"a", 1}}, kSecret, 5'000'000);
  EXPECT_TRUE(sc::decode(cookie, kSecret, kMaxAge, 5'000'000 + kMaxAge));
  EXPECT_FALSE(sc::decode(cookie, kSecret, kMaxAge, 5'000'000 + kMaxAge + 1));
  // Signed far in the future (a forged clock) is refused as well.
  EXPECT_FALSE(sc::decode(cookie, kSecret, kMaxAge, 5'000'000 - 3600));
}

TEST(WebSessionCookie, SecureFlagSetting) {
  for (const char* on : {"1", "true", " Yes ", "ON", "True"}) EXPECT_TRUE(sc::flag_on(on)) << on;
  for (const char* off : {"", "0", "2", "y", "no", "off", "sim"}) EXPECT_FALSE(sc::flag_on(off)) << off;
}

// A tiny application whose routes read and write the session.
struct Layer {
  std::int64_t now = 2'000'000;
  http::Application app;

  explicit Layer(bool secure) {
    sc::Options o;
    o.cookie_name = "quorvel_aps_v2_session";
    o.secret = kSecret;
    o.secure = secure;
    o.clock = [this] { return now; };
    app.use(sc::middleware(o));
    app.router().get("/set", [](http::Request& r) {
      sc::session(r)["login"] = "maria";
      return http::Response::text("ok");
    });
    app.router().get("/read", [](http::Request& r) {
      return http::Response::text(sc::session(r).value("login", std::string("-")));
    });
    app.router().get("/clear", [](http::Request& r) {
      sc::session(r) = json::object();
      return http::Response::text("ok");
    });
  }

  http::Response call(const std::string& path, const std::string& cookie = {}) {
    http::Request req;
    req.method = "GET";
    req.target = path;
    if (!cookie.empty()) req.headers.add("cookie", "quorvel_aps_v2_session=" + cookie);
    req.parse_target_and_cookies();
    return app.handle(req);
  }
};

std::string cookie_value(const http::Response& r) {
  const std::string& c = r.cookies.at(0);
  auto eq = c.find('=');
  return c.substr(eq + 1, c.find(';') - eq - 1);
}

TEST(WebSessionCookie, LayerIssuesRenewsAndClears) {
  for (bool secure : {false, true}) {
    Layer layer(secure);
    // No session before and after: no cookie at all.
    EXPECT_TRUE(layer.call("/read").cookies.empty());

    auto set = layer.call("/set");
    ASSERT_EQ(set.cookies.size(), 1u);
    const std::string& header = set.cookies[0];
    EXPECT_NE(header.find("Max-Age=1209600"), std::string::npos);
    EXPECT_NE(header.find("Path=/"), std::string::npos);
    EXPECT_NE(header.find("HttpOnly"), std::string::npos);
    EXPECT_NE(header.find("SameSite=Lax"), std::string::npos);
    EXPECT_EQ(header.find("Secure") != std::string::npos, secure);
    EXPECT_EQ(header.find("Domain"), std::string::npos);
    const std::string value = cookie_value(set);

    // A later answer re-issues the cookie with a fresh time.
    layer.now += 1000;
    auto read = layer.call("/read", value);
    EXPECT_EQ(read.body, "maria");
    ASSERT_EQ(read.cookies.size(), 1u);
    EXPECT_NE(cookie_value(read), value);

    // Emptied on the way: the cookie is cleared.
    auto cleared = layer.call("/clear", value);
    ASSERT_EQ(cleared.cookies.size(), 1u);
    EXPECT_NE(cleared.cookies[0].find("Max-Age=0"), std::string::npos);

    // Tampered or too old: treated as no session (nothing to clear either).
    std::string tampered = value;
    tampered[3] = tampered[3] == 'a' ? 'b' : 'a';
    auto t = layer.call("/read", tampered);
    EXPECT_EQ(t.body, "-");
    EXPECT_TRUE(t.cookies.empty());
    layer.now += 1209600 + 5;
    EXPECT_EQ(layer.call("/read", value).body, "-");
  }
}

}  // namespace
