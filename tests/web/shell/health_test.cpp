// The health record by caller and the session endpoint, against an own
// database installed and migrated as in an installation (the WebPages
// fixture of app_fixtures.hpp, over WebDatabase).
#include <gtest/gtest.h>

#include <string>

#include "app_fixtures.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

TEST_F(WebPages, HealthRecordByCaller) {
  WebClient local(app_);
  json full = local.get("/health-selvan").json_body();
  EXPECT_EQ(full["status"], true);
  EXPECT_EQ(full["runtime"], "selvan");
  ASSERT_TRUE(full.contains("installation"));
  EXPECT_EQ(full["installation"]["installed"], true);
  EXPECT_TRUE(full.contains("product"));
  // The engine, the BPA-I and RAAS generators and the messaging runtime are
  // part of this build, and the record says so.
  EXPECT_EQ(full["orvalis_routes"], true);
  EXPECT_EQ(full["selvan_backend_import_errors"], json::object());
  const json& whatsapp = full["whatsapp_runtime"];
  EXPECT_EQ(whatsapp["runtime"], "selvan");
  EXPECT_EQ(whatsapp["mode"], "routes-only");  // not started in this process, no dedicated worker
  EXPECT_FALSE(whatsapp.contains("message")) << whatsapp.dump();  // the fixed "unavailable" record has one
  EXPECT_TRUE(whatsapp.contains("send_window") && whatsapp.contains("persistent_queue")) << whatsapp.dump();
  EXPECT_EQ(full["clientes_ignorados"], json::array());  // no client's base collides with another's
  // The same record under the second path (the send window names the moment of the reading).
  json second = local.get("/health-v2").json_body();
  for (json* r : {&full, &second}) (*r)["whatsapp_runtime"]["send_window"].erase("next_allowed_at");
  EXPECT_EQ(second, full);

  // Behind the proxy on loopback the forwarded client decides.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"x-forwarded-for", "203.0.113.9"}}, {{"x-forwarded-for", "127.0.0.1, 203.0.113.9"}}}) {
    json anon = local.get("/health-selvan", headers).json_body();
    EXPECT_EQ(anon, json({{"status", true}, {"runtime", "selvan"}, {"app_version", "7.1.0"}}));
  }
  WebClient remote(app_);
  remote.peer = "198.51.100.7";
  EXPECT_EQ(remote.get("/health-selvan").json_body().size(), 3u);
  // A forged header from a peer that is not a trusted proxy does not make it local.
  EXPECT_EQ(remote.get("/health-selvan", {{"x-forwarded-for", "127.0.0.1"}}).json_body().size(), 3u);
  // A logged-in administrator sees the whole record from anywhere; another user does not.
  login(remote, "usuario", "usuario1", "cidadea");
  EXPECT_EQ(remote.get("/health-selvan").json_body().size(), 3u);
  login(remote, "admin", "segredo1", "admin");
  EXPECT_TRUE(remote.get("/health-selvan").json_body().contains("installation"));
}

TEST_F(WebPages, SessionEndpoint) {
  WebClient c(app_);
  login(c, "gestor", "gestor1", "cidadea");
  json s = c.get("/api/v2/session").json_body();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["generation"], "v2");
  EXPECT_EQ(s["client"]["alias"], "cidadea");
  EXPECT_EQ(s["client"]["base"], "_cidadea");
  EXPECT_EQ(s["user"]["name"], "Gestora Municipal");
  EXPECT_EQ(s["user"]["profile"], "Administrador Municipal");
  EXPECT_FALSE(s.dump().find("token") != std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
