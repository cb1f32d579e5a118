// The RAAS generator's own application: its health answer, the refusal of a
// request record that breaks the rules before any generation, and the
// cross-origin answers (any origin, never with credentials).
#include "sia/raas/app.hpp"

#include <gtest/gtest.h>

#include "support/web_fixture.hpp"

namespace r = quorvel::sia::raas;
using Json = nlohmann::ordered_json;
using quorvel::testing::WebClient;

// Json here is ordered_json, whose objects compare member by member in sequence, so the health
// check also fixes the order: status first, then message.
TEST(RaasApp, HealthRefusalsAndCrossOriginAnswers) {
  std::shared_ptr<quorvel::http::Application> app = r::build_raas_app();
  WebClient client(app);
  const auto health = client.send("GET", "/");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Json::parse(health.body), Json({{"status", true}, {"message", "Gerador RAAS online."}}));

  const std::string json = "application/json";
  // Two bodies are no record at all, an empty one and a list. Each of the others breaks one rule
  // and keeps the rest valid: no cliente, year 1999, month 13, unit 0, a srv of seven characters.
  // A 422 therefore points to the rule the row is there for.
  const struct {
    std::string body;
    int status;
  } refused[] = {
      {"", 422},
      {"[1, 2]", 422},
      {R"({"ano": 2026, "mes": 3, "unidade_id": 1})", 422},
      {R"({"cliente": "_x", "ano": 1999, "mes": 3, "unidade_id": 1})", 422},
      {R"({"cliente": "_x", "ano": 2026, "mes": 13, "unidade_id": 1})", 422},
      {R"({"cliente": "_x", "ano": 2026, "mes": 3, "unidade_id": 0})", 422},
      {R"({"cliente": "_x", "ano": 2026, "mes": 3, "unidade_id": 1, "srv": "1234567"})", 422},
  };
  for (const auto& c : refused) {
    // The body is declared as JSON each time, so the refusal comes from its content and not from
    // its type.
    const auto a = client.send("POST", "/gerar-raas", {{"content-type", json}}, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(Json::parse(a.body).contains("detail")) << a.body;
  }

  // The preflight names the method and header it wants to use. The answer must repeat content-type
  // as the allowed header, while the empty text for the credentials header stands for its absence.
  const auto preflight = client.send("OPTIONS", "/gerar-raas",
                                     {{"origin", "http://127.0.0.2:9000"},
                                      {"access-control-request-method", "POST"},
                                      {"access-control-request-headers", "content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");
  EXPECT_EQ(preflight.header("access-control-allow-credentials"), "");
  const auto cross = client.send("GET", "/", {{"origin", "http://127.0.0.2:9000"}});
  EXPECT_EQ(cross.header("access-control-allow-origin"), "*");
  // Without an origin header the request is not cross-origin, and the answer carries no
  // allow-origin at all.
  EXPECT_EQ(client.send("GET", "/").header("access-control-allow-origin"), "");
}
