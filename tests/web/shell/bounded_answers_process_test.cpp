// The web program as installed, on a PostgreSQL server of the test's own held
// still under it (every process stopped, so that nothing sent to it is
// answered): the answers that must come while a database is away come within
// their own bound, the request's 20 s notwithstanding (the health answers and
// the login page 5 s; an error page's reads of the person 3 s past the
// request's own bound); and a stop whose steps cannot end in time is ended by
// the program's own watch at its bound, with its line and status 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/frozen_thread.hpp"
#include "support/installed_database.hpp"
#include "support/loopback_request.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "support/soon.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Child;
using quorvel::testing::LoopbackReply;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBin = QUORVEL_BIN_DIR;

// A request's own bound, as installed.
constexpr const char* kRequestWait = "20";

// The cookies a sign-in set, as one Cookie header's value.
std::string cookies_of(const std::string& head) {
  std::string jar;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() < 11 || strncasecmp(line.c_str(), "set-cookie:", 11) != 0) continue;
    std::string pair = line.substr(line.find_first_not_of(' ', 11));
    jar += (jar.empty() ? "" : "; ") + pair.substr(0, pair.find(';'));
  }
  return jar;
}

// The answer to one request and how long it took.
struct Timed {
  LoopbackReply reply;
  double seconds = 0;
};

class WebProgramOnAHeldServer : public ::testing::Test {
protected:
  void SetUp() override {
    quorvel::testing::install_and_migrate_own_database();
    for (const char* shared : {"public", "templates"})
      fs::create_directory_symlink(fs::path(QUORVEL_SOURCE_DIR) / shared, base.path() / shared);
  }

  // The program (one process) on `port`, once it has said it serves.
  std::unique_ptr<Child> serving(std::map<std::string, std::string> env = {}) {
    env.emplace("QUORVEL_V2_APP_BASE_DIR", base.path().string());
    env.emplace("QUORVEL_V2_DB_CONFIG", quorvel::testing::OwnDatabase::config_path().string());
    env.emplace("QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao");
    env.emplace("QUORVEL_V2_REQUEST_WAIT_S", kRequestWait);
    auto program = std::make_unique<Child>(
        kBin / "quorvel-web",
        std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port), "--workers", "1"},
        env);
    const std::string line = "Servidor HTTP em http://127.0.0.1:" + std::to_string(port) + " ";
    EXPECT_TRUE(program->read_until([&] { return (program->out() + program->err()).find(line) != std::string::npos; },
                                    60s))
        << program->out() << program->err();
    return program;
  }

  Timed ask(const std::string& method, const std::string& path, const std::string& accept,
            const std::string& cookies = "", const std::string& body = "") const {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: " + accept + "\r\nConnection: close\r\n";
    if (accept == "text/html") request += "Sec-Fetch-Mode: navigate\r\n";
    if (!cookies.empty()) request += "Cookie: " + cookies + "\r\n";
    if (!body.empty())
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n";
    const auto began = Clock::now();
    Timed t;
    t.reply = quorvel::testing::loopback_request(static_cast<std::uint16_t>(port), request + "\r\n" + body);
    t.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return t;
  }

  // The administrator signed in: her cookies.
  std::string signed_in() const {
    const Timed in = ask("POST", "/login/new_login", "text/html", "", "cliente=admin&login=admin&senha=segredo1");
    EXPECT_EQ(in.reply.status, 303) << in.reply.head << in.reply.body;
    return cookies_of(in.reply.head);
  }

  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
  quorvel::testing::OwnDatabase own{"qwebprazos"};
  quorvel::testing::TempDir base;
  const int port = quorvel::testing::free_port();
};

// The own database held still: the health answers (the engine's with a
// signed-in person's session to check, the installation's, which reads its
// state) and the login page of a client whose brand was never read are
// answered within their 5 s and a margin, long before the request's 20 s.
TEST_F(WebProgramOnAHeldServer, TheHealthAnswersAndTheLoginPageComeWithinTheirOwnBound) {
  auto program = serving();
  const std::string person = signed_in();
  ASSERT_FALSE(person.empty());
  const struct {
    const char* before;  // asked while the server answers, so that the wait is on a session already open
    const char* path;
    const char* accept;
    bool signed_in;
  } cases[] = {
      {"/health", "/health", "application/json", true},
      {"/health-v2", "/health-v2", "application/json", false},
      {"/login?cliente=admin", "/login?cliente=cidadeb", "text/html", false},  // a brand never read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("GET", c.before, c.accept, c.signed_in ? person : "").reply.status, 200) << c.before;
    cluster.pause();
    const Timed t = ask("GET", c.path, c.accept, c.signed_in ? person : "");
    cluster.resume();
    EXPECT_NE(t.reply.status, 0) << c.path;
    EXPECT_LT(t.seconds, 10.0) << c.path << " " << t.reply.status << "\n" << t.reply.body.substr(0, 300);
    program->drain();
  }
}

// A signed-in person's page whose request fails past its own bound (1 s here)
// while the own database is held still: the error page that tells her waits
// on the database for her a moment at most (3 s), so the answer comes within
// both and a margin, never at the end of a new session's 10-s open or at the
// database's return.
TEST_F(WebProgramOnAHeldServer, AnErrorPageWaitsForThePersonAMomentAtMost) {
  auto program = serving({{"QUORVEL_V2_REQUEST_WAIT_S", "1"}});
  const std::string person = signed_in();
  ASSERT_FALSE(person.empty());
  cluster.pause();
  const Timed t = ask("GET", "/home?page=home", "text/html", person);
  program->drain();
  cluster.resume();
  EXPECT_GE(t.reply.status, 500) << t.reply.head << t.reply.body;
  EXPECT_LT(t.seconds, 1 + 3 + 4.0) << t.reply.status << "\n" << program->out() << program->err();
}

// A stop whose steps cannot end in time (the thread that stops the server
// held still while a request waits on the held database): the program's own
// watch ends it at its bound (the server's 30 s for requests and 5 s more),
// with the line saying so, status 1.
TEST_F(WebProgramOnAHeldServer, AStopThatCannotEndInTimeIsEndedAtItsBoundWithItsLine) {
  auto program = serving();
  const std::string person = signed_in();
  ASSERT_FALSE(person.empty());
  cluster.pause();
  std::thread waiting([&] { (void)ask("GET", "/home?page=home", "text/html", person); });
  program->signal(SIGTERM);
  const auto signalled = Clock::now();
  ASSERT_TRUE(program->read_until([&] { return program->err().find("Sinal 15 recebido") != std::string::npos ||
                                               program->out().find("Sinal 15 recebido") != std::string::npos; },
                                  10s))
      << program->out() << program->err();
  // the main thread, which stops the server, held where it waits (not in a write of the log)
  auto held = quorvel::testing::hold_while_waiting(program->pid(), program->pid());
  ASSERT_TRUE(held) << "the stop's thread could not be held (ptrace)";
  const int code = program->wait(120s);
  const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
  held.reset();
  cluster.resume();
  waiting.join();
  const std::string log = program->out() + program->err();
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("Parada do processo " + std::to_string(program->pid()) + " passou de 35 s: encerrado sem esperar"),
            std::string::npos)
      << log;
  EXPECT_GE(took, 34.0) << log;
  EXPECT_LT(took, 45.0) << log;
}

}  // namespace
