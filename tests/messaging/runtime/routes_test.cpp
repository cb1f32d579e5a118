#include "messaging/runtime/routes.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/web_fixture.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using quorvel::testing::WebClient;

namespace {

class WhatsAppRoutes : public quorvel::testing::WebDatabase {
protected:
  void SetUp() override {
    quorvel::testing::register_subsystems();
    app_ = quorvel::web::build_app();
  }
  WebClient as(const std::string& who, const std::string& pass, const std::string& alias, const char* peer) {
    WebClient c(app_);
    c.peer = peer;
    if (!who.empty()) login(c, who, pass, alias);
    return c;
  }
  quorvel::testing::WebInstall install_;
  std::shared_ptr<quorvel::http::Application> app_;
};

constexpr const char* kRemote = "203.0.113.9";
constexpr const char* kLocal = "127.0.0.1";

struct Case {
  const char* who;  // "" anonymous
  const char* pass;
  const char* alias;
  const char* peer;
  const char* method;
  const char* path;
  int status;
  const char* detail;  // expected text in the body, or ""
};

TEST_F(WhatsAppRoutes, ProtectionAsATable) {
  const Case cases[] = {
      {"", "", "", kRemote, "GET", "/whatsapp", 401, "Sessao nao autenticada."},
      {"", "", "", kRemote, "GET", "/whatsapp/status", 401, "Sessao nao autenticada."},
      {"", "", "", kLocal, "GET", "/whatsapp/status", 200, "\"runtime\""},
      {"usuario", "usuario1", "cidadea", kRemote, "GET", "/whatsapp", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kRemote, "GET", "/whatsapp/status", 200, "routes-only"},
      {"", "", "", kLocal, "POST", "/whatsapp/run/esus", 401, "Sessao nao autenticada."},
      {"usuario", "usuario1", "cidadea", kLocal, "POST", "/whatsapp/reload", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kLocal, "POST", "/whatsapp/run/sisreg", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kLocal, "POST", "/whatsapp/reload", 403, "Acesso nao autorizado."},
  };
  for (const auto& c : cases) {
    WebClient client = as(c.who, c.pass, c.alias, c.peer);
    auto a = std::string(c.method) == "GET" ? client.get(c.path) : client.post_form(c.path, "csrf_token=errado");
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.path << " " << a.body;
    EXPECT_NE(a.body.find(c.detail), std::string::npos) << c.who << " " << c.path << " " << a.body;
  }
}

TEST_F(WhatsAppRoutes, WebhookHandshake) {
  const std::string token = wr::webhook_verify_token();
  ASSERT_FALSE(token.empty());
  WebClient c(app_);
  c.peer = kRemote;
  auto ok = c.get("/whatsapp/webhook?hub.mode=subscribe&hub.verify_token=" + token + "&hub.challenge=abc123");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc123");
  for (const std::string& q : std::vector<std::string>{"hub.mode=subscribe&hub.verify_token=" + token + "x&hub.challenge=1",
                               "hub.mode=subscribe&hub.verify_token=&hub.challenge=1",
                               "hub.mode=SUBSCRIBE&hub.verify_token=" + token + "&hub.challenge=1"}) {
    auto no = c.get("/whatsapp/webhook?" + q);
    EXPECT_EQ(no.status, 403) << q;
    EXPECT_EQ(no.body, "") << q;
  }
}

}  // namespace
