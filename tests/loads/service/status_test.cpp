// What the web program records of the load service's health route: the
// answer's mode as text, and the refusal of an answer that is no object.
#include "loads/service/status.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;

TEST(LoadServiceStatus, HealthAnswerGivesRunningAndMode) {
  std::mutex lock;
  t::FakeAnswer answer;
  auto server = t::start_loopback_fake(
      [&](quorvel::http::Request&) {
        std::lock_guard<std::mutex> guard(lock);
        return t::json_answer(answer);
      },
      2);
  // The endpoint is fixed the first time it is asked for in this process.
  t::ScopedEnv host("QUORVEL_V2_CARGA_HOST", "127.0.0.1");
  t::ScopedEnv port("QUORVEL_V2_CARGA_PORT", std::to_string(server->port()).c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/health";

  struct Case {
    int status;
    std::string body;
    bool running;
    std::string mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {200, R"({"status": "ok", "mode": "scheduler"})", true, "scheduler", "Servico de carga ativo."},
      {200, R"({"status": "ok"})", true, "", "Servico de carga ativo."},
      {200, R"({"mode": null})", true, "", "Servico de carga ativo."},
      {200, R"({"mode": ""})", true, "", "Servico de carga ativo."},
      {200, R"({"mode": 0})", true, "", "Servico de carga ativo."},
      {200, R"({"mode": false})", true, "", "Servico de carga ativo."},
      {200, R"({"mode": 2})", true, "2", "Servico de carga ativo."},
      {200, R"(["scheduler"])", false, "", "Resposta de health invalida."},
      {200, R"("scheduler")", false, "", "Resposta de health invalida."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard<std::mutex> guard(lock);
      answer = {c.status, c.body};
    }
    const auto record = l::orvalis_carga_status();
    EXPECT_EQ(record["running"], c.running);
    EXPECT_EQ(record["owned"], false);
    EXPECT_EQ(record["mode"], c.mode);
    EXPECT_TRUE(record["pid"].is_null());
    EXPECT_EQ(record["url"], url);
    EXPECT_EQ(record["message"], c.message);
  }
  server->stop();
}
