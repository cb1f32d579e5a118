// What a Power BI REST answer gives back: its body decoded as UTF-8 and then
// read as JSON, for a success and an error status alike.
#include "routing/powerbi_rest.hpp"

#include <gtest/gtest.h>

#include "support/loopback_fake.hpp"

namespace rc = quorvel::routing;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

TEST(PowerbiRest, AnAnswerIsDecodedWithReplacementsBeforeItIsReadAsJson) {
  FakeAnswer answer;
  auto server = start_loopback_fake([&](http::Request&) { return json_answer(answer); }, 1);
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    FakeAnswer sent;
    json payload;
  } cases[] = {
      {{200, "{\"name\":\"Relat\xf3rio\",\"ok\":true}"}, {{"name", "Relat" + fffd + "rio"}, {"ok", true}}},
      {{200, "[\"a\xff\", 1]"}, json::array({"a" + fffd, 1})},
      {{401, "{\"error\":{\"message\":\"m\xc3\"}}"}, {{"error", {{"message", "m" + fffd}}}}},
      {{200, "\xff"}, fffd},
      {{200, "n\xe3o \xe9 JSON"}, "n" + fffd + "o " + fffd + " JSON"},
      {{200, "{\"v\":\"S\xc3\xa3o\"}"}, {{"v", "São"}}},
      {{200, ""}, json::object()},
  };
  for (const auto& c : cases) {
    answer = c.sent;
    const auto [status, payload] = rc::_powerbi_http_json(loopback_base(*server) + "/v1.0/myorg/groups");
    EXPECT_EQ(status, c.sent.status) << c.sent.body;
    EXPECT_EQ(payload, c.payload) << c.sent.body;
  }
}

}  // namespace
}  // namespace quorvel::testing
