// The live credential checks against loopback stand-ins: what is sent, how
// answers, error answers and missing answers become the result record.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "messaging/admin/connection_tests.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {
namespace {

using json = nlohmann::ordered_json;

// A search endpoint that records each call and answers the next canned answer.
class CannedServer {
public:
  explicit CannedServer(FakeAnswer answer) : answer_(std::move(answer)) {
    server_ = start_loopback_fake(
        [this](http::Request& req) {
          std::lock_guard g(m_);
          calls_.push_back(fake_call_of(req));
          target_.push_back(req.target);
          return json_answer(answer_);
        },
        2);
  }
  ~CannedServer() { server_->stop(); }
  std::string url(const std::string& path = "/busca") const { return loopback_base(*server_) + path; }
  std::vector<FakeCall> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  // The raw request targets, undecoded.
  std::vector<std::string> targets() {
    std::lock_guard g(m_);
    return target_;
  }

private:
  FakeAnswer answer_;
  std::unique_ptr<http::Server> server_;
  std::mutex m_;
  std::vector<FakeCall> calls_;
  std::vector<std::string> target_;
};

TEST(ConnectionTests, SisregAnswersBecomeTheRecord) {
  ScopedEnv loopback("QUORVEL_V2_SISREG_ALLOW_LOOPBACK", "1");
  // 1199 ASCII bytes and a two-byte letter: the cut at 1200 leaves half of it.
  const std::string long_body = std::string(1199, 'a') + "\xC3\xA9" + std::string(3800, 'b');
  const struct {
    FakeAnswer answer;
    bool ok;
    long code;
    std::string body;
    std::string error;
  } cases[] = {
      {{200, R"({"hits":{"total":1}})"}, true, 200, R"({"hits":{"total":1}})", ""},
      {{204, ""}, true, 204, "", ""},
      {{401, R"({"error":"credenciais"})"}, false, 401, R"({"error":"credenciais"})", "HTTP Error 401: Unauthorized"},
      {{500, "falhou"}, false, 500, "falhou", "HTTP Error 500: Internal Server Error"},
      {{200, long_body}, true, 200, std::string(1199, 'a') + "\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    const auto r = messaging::_test_sisreg_connection(server.url("/busca?pretty=1"), "Basic dXNlcjpzZW5oYQ==");
    EXPECT_EQ(r.ok, c.ok) << c.answer.status;
    EXPECT_EQ(r.http_code, c.code);
    EXPECT_EQ(r.body, c.body) << c.answer.status;
    EXPECT_EQ(r.error, c.error);
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/busca");
    EXPECT_EQ(server.targets()[0], "/busca?pretty=1");  // the address is used as given
    EXPECT_EQ(calls[0].authorization, "Basic dXNlcjpzZW5oYQ==");  // verbatim, nothing put in front
    EXPECT_EQ(calls[0].content_type, "application/json");
    EXPECT_EQ(json::parse(calls[0].body), json::parse(R"({"size":1,"query":{"match_all":{}}})"));
  }
}

TEST(ConnectionTests, FailuresWithoutAnAnswerCarryTheirText) {
  ScopedEnv loopback("QUORVEL_V2_SISREG_ALLOW_LOOPBACK", "1");
  const auto unresolved = messaging::_test_sisreg_connection("https://sisreg.nao-existe.invalid/busca", "Basic x");
  EXPECT_FALSE(unresolved.ok);
  EXPECT_EQ(unresolved.http_code, 0);
  EXPECT_EQ(unresolved.body, "");
  EXPECT_FALSE(unresolved.error.empty());

  // A closed loopback port: refused connection.
  std::string closed;
  {
    CannedServer gone({200, "{}"});
    closed = gone.url();
  }
  const auto refused = messaging::_test_sisreg_connection(closed, "Basic x");
  EXPECT_EQ(refused.http_code, 0);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(refused.error.find("Basic x"), std::string::npos);

  const auto malformed = messaging::_test_sisreg_connection("nao e endereco", "Basic x");
  EXPECT_EQ(malformed.http_code, 0);
  EXPECT_FALSE(malformed.error.empty());
}

TEST(ConnectionTests, LoopbackSisregAddressIsRefusedUnlessAllowed) {
  CannedServer server({200, "{}"});
  ScopedEnv off("QUORVEL_V2_SISREG_ALLOW_LOOPBACK", "0");
  const auto r = messaging::_test_sisreg_connection(server.url(), "Basic segredo");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(server.calls().empty());  // nothing left the process
}

TEST(ConnectionTests, WhatsappAsksForThePhoneNumberObject) {
  CannedServer graph({200, R"({"id":"123","display_phone_number":"+55 81 9999"})"});
  ScopedEnv base("QUORVEL_WHATSAPP_GRAPH_BASE_URL", graph.url("/").c_str());
  const auto ok = messaging::_test_whatsapp_connection("1234/5?x", "EAAtoken");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.http_code, 200);
  const auto calls = graph.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(graph.targets()[0], "/v20.0/1234%2F5%3Fx");  // one path segment, no query
  EXPECT_EQ(calls[0].authorization, "Bearer EAAtoken");
  EXPECT_EQ(calls[0].body, "");

  CannedServer refusing({401, "{\"error\":{}}"});
  ScopedEnv other("QUORVEL_WHATSAPP_GRAPH_BASE_URL", refusing.url("").c_str());
  const auto denied = messaging::_test_whatsapp_connection("1234", "errado");
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.http_code, 401);
  EXPECT_EQ(denied.body, "{\"error\":{}}");
  EXPECT_EQ(denied.error, "HTTP Error 401: Unauthorized");
}

}  // namespace
}  // namespace quorvel::testing
