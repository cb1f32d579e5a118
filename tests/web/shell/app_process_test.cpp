// The web program as installed, on a PostgreSQL server of the test's own
// that is stopped for a few seconds under it: every page, data answer and
// sign-in is told the own database away in one set of words, its log says
// so once when the outage begins and once when it ends (with what was
// refused meanwhile), and everything answers again once the server is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/installed_database.hpp"
#include "support/loopback_request.hpp"
#include "support/own_cluster.hpp"
#include "support/outage_lines.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Child;
using quorvel::testing::LoopbackReply;

namespace {

const fs::path kBin = QUORVEL_BIN_DIR;

constexpr const char* FORA_DO_AR =
    "Não foi possível conectar ao banco de dados do Quorvel APS: ele está fora do ar ou reiniciando. Tente de novo em "
    "instantes.";
constexpr const char* COMECO = quorvel::testing::OUTAGE_BEGUN;
constexpr const char* FIM = quorvel::testing::OUTAGE_ENDED;
using quorvel::testing::occurrences;

// A browser of one person: the cookies the server set, sent back with each request.
struct Browser {
  explicit Browser(int port) : port(port) {}
  int port;
  std::map<std::string, std::string> cookies;

  LoopbackReply send(const std::string& method, const std::string& path, const std::string& accept,
                     const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: " + accept + "\r\nConnection: close\r\n";
    if (accept == "text/html") request += "Sec-Fetch-Mode: navigate\r\n";
    if (!cookies.empty()) {
      std::string line;
      for (const auto& [name, value] : cookies) line += (line.empty() ? "" : "; ") + name + "=" + value;
      request += "Cookie: " + line + "\r\n";
    }
    if (!body.empty())
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n";
    LoopbackReply reply = quorvel::testing::loopback_request(static_cast<std::uint16_t>(port), request + "\r\n" + body);
    keep_cookies(reply.head);
    return reply;
  }
  LoopbackReply page(const std::string& path) { return send("GET", path, "text/html"); }
  LoopbackReply data(const std::string& path) { return send("GET", path, "application/json"); }
  LoopbackReply sign_in(const std::string& password) {
    return send("POST", "/login/new_login", "text/html", "cliente=admin&login=admin&senha=" + password);
  }

  void keep_cookies(const std::string& head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const std::string line = head.substr(at, head.find("\r\n", at) - at);
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name != "set-cookie") continue;
      std::string pair = line.substr(line.find(':') + 1);
      pair = pair.substr(pair.find_first_not_of(' '));
      pair = pair.substr(0, pair.find(';'));
      cookies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
};

std::string location(const LoopbackReply& reply) {
  std::string head = reply.head;
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = head.find("\r\nlocation: ");
  if (at == std::string::npos) return "";
  const auto start = at + 12;
  return reply.head.substr(start, reply.head.find("\r\n", start) - start);
}

// A server of the test's own first (the test stops it), then the
// installation on it.
struct OwnServerFirst {
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
};

class WebProgramOnItsOwnServer : public OwnServerFirst, public ::testing::Test {
protected:
  void SetUp() override { quorvel::testing::install_and_migrate_own_database(); }

  std::unique_ptr<Child> web(int port) const {
    return std::make_unique<Child>(
        kBin / "quorvel-web",
        std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port)},
        std::map<std::string, std::string>{
            {"QUORVEL_V2_DB_CONFIG", quorvel::testing::OwnDatabase::config_path().string()},
            {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"},
        });
  }

  quorvel::testing::OwnDatabase own{"qwebfora"};
};

TEST_F(WebProgramOnItsOwnServer, TheOwnDatabaseAwayIsToldInOneSetOfWordsAndLoggedOnce) {
  const int port = quorvel::testing::free_port();
  auto program = web(port);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return quorvel::testing::accepts_connections(port); }, 60s)) << log();

  Browser person(port);
  ASSERT_EQ(location(person.sign_in("segredo1")), "../home?page=home");
  ASSERT_EQ(person.page("/home?page=home").status, 200);
  ASSERT_EQ(person.data("/api/v2/session").status, 200);
  program->drain();
  // What the program writes from now on, on either of its outputs.
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };

  cluster.stop();
  // Refused meanwhile: the person's page and data answer, a visitor's login
  // form of a client whose brand was never read, and a sign-in whose form
  // comes back in the same words: 4 requests and 1 sign-in.
  const LoopbackReply home = person.page("/home?page=home");
  EXPECT_EQ(home.status, 503);
  EXPECT_NE(home.body.find(FORA_DO_AR), std::string::npos) << home.body;
  EXPECT_NE(home.body.find("Não foi possível concluir"), std::string::npos) << home.body;  // the title kept
  EXPECT_NE(home.body.find("Tentar de novo"), std::string::npos) << home.body;             // and its actions
  EXPECT_EQ(home.body.find("avise o suporte"), std::string::npos) << home.body;

  const LoopbackReply session = person.data("/api/v2/session");
  EXPECT_EQ(session.status, 503);
  EXPECT_EQ(nlohmann::json::parse(session.body, nullptr, false), nlohmann::json({{"detail", FORA_DO_AR}})) << session.body;

  Browser visitor(port);
  const LoopbackReply form = visitor.page("/login?cliente=cidadeb");
  EXPECT_EQ(form.status, 503);
  EXPECT_NE(form.body.find(FORA_DO_AR), std::string::npos) << form.body;

  Browser other(port);
  const LoopbackReply tried = other.sign_in("segredo1");
  EXPECT_EQ(tried.status, 303);
  EXPECT_EQ(location(tried), "../login?cliente=admin");
  const LoopbackReply back_to_form = other.page("/login?cliente=admin");
  EXPECT_EQ(back_to_form.status, 503);
  EXPECT_NE(back_to_form.body.find(FORA_DO_AR), std::string::npos) << back_to_form.body;

  program->drain();
  const std::string during = since();
  EXPECT_EQ(occurrences(during, COMECO), 1u) << during;
  EXPECT_EQ(occurrences(during, "Falha ao atender"), 0u) << during;
  EXPECT_EQ(occurrences(during, "Falha ao verificar o login"), 0u) << during;
  EXPECT_EQ(occurrences(during, "Falha ao montar a resposta de erro"), 0u) << during;
  EXPECT_EQ(occurrences(during, "nao gravad"), 0u) << during;
  // The first failure's cause, with its trace.
  const auto begun = during.find(COMECO);
  ASSERT_NE(begun, std::string::npos);
  const auto line_end = during.find('\n', begun);
  EXPECT_NE(during.substr(begun, line_end - begun).find(". Primeira falha: "), std::string::npos) << during;
  const std::string trace = "\nTraceback (most recent call first):\n";
  EXPECT_EQ(during.compare(line_end, trace.size(), trace), 0) << during;

  cluster.start();
  // The first request after the return opens a connection: the end is told.
  const auto answers_again = [&] { return person.data("/api/v2/session").status == 200; };
  ASSERT_TRUE(program->read_until(answers_again, 60s)) << log();
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 30s)) << log();
  const std::string after = since();
  EXPECT_EQ(occurrences(after, FIM), 1u) << after;
  EXPECT_NE(after.find(" s fora do ar: 4 pedido(s) e 1 login(s) recusados nesse tempo."), std::string::npos) << after;
  EXPECT_EQ(occurrences(after, COMECO), 1u) << after;

  // Everything answers again; the sign-in tried during the outage left its
  // words for the form, which shows them once.
  EXPECT_EQ(person.page("/home?page=home").status, 200);
  EXPECT_EQ(visitor.page("/login?cliente=cidadeb").status, 200);
  const LoopbackReply shown = other.page("/login?cliente=admin");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(FORA_DO_AR), std::string::npos);
  EXPECT_EQ(other.page("/login?cliente=admin").body.find(FORA_DO_AR), std::string::npos);
  EXPECT_EQ(location(other.sign_in("segredo1")), "../home?page=home");

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

}  // namespace
