// The web program as installed, on a PostgreSQL server of the test's own
// that is stopped for a few seconds under it: every page, data answer and
// sign-in is told the own database away in one set of words, its log says
// so once when the outage begins and once when it ends (with what was
// refused meanwhile), and everything answers again once the server is back.
// The anonymous TV screen's routes go through the same notice; and a server
// that refuses the configuration's login is told as that, never as an
// outage, with one line while it lasts and one when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "public_portal/identity.hpp"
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
constexpr const char* LOGIN_RECUSADO = quorvel::db::BANCO_PROPRIO_LOGIN_RECUSADO;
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
  LoopbackReply post(const std::string& path) { return send("POST", path, "application/json", "{}"); }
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

// The log lines a program wrote (a line's trace not counted: its frames
// are not lines of their own).
std::size_t log_lines(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 3, "[20") == 0) ++n;
    if (text.find('\n', at) == std::string::npos) break;
  }
  return n;
}

// Whether the program has written its start line, which comes once its
// port takes connections: a test that reads the log from a point after the
// start waits for it, or the line may land after that point.
bool started(const Child& program, int port) {
  const std::string line = "Servidor HTTP em http://127.0.0.1:" + std::to_string(port) + " ";
  return program.out().find(line) != std::string::npos || program.err().find(line) != std::string::npos;
}

// A server of the test's own first (the test stops it), then the
// installation on it. `password` set, logins over TCP must give it.
template <const char* password>
struct OwnServerFirst {
  quorvel::testing::OwnCluster cluster{password};
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
};

constexpr char kTrusted[] = "";
constexpr char kServerPassword[] = "senha-do-servidor";

template <const char* password>
class WebProgramOn : public OwnServerFirst<password>, public ::testing::Test {
protected:
  void SetUp() override { quorvel::testing::install_and_migrate_own_database(); }

  std::unique_ptr<Child> web(int port, const fs::path& config = quorvel::testing::OwnDatabase::config_path()) const {
    return std::make_unique<Child>(
        kBin / "quorvel-web",
        std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port)},
        std::map<std::string, std::string>{
            {"QUORVEL_V2_DB_CONFIG", config.string()},
            {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"},
        });
  }

  quorvel::testing::OwnDatabase own{"qwebfora"};
};
using WebProgramOnItsOwnServer = WebProgramOn<kTrusted>;
using WebProgramOnAServerThatAsksForAPassword = WebProgramOn<kServerPassword>;

TEST_F(WebProgramOnItsOwnServer, TheOwnDatabaseAwayIsToldInOneSetOfWordsAndLoggedOnce) {
  const int port = quorvel::testing::free_port();
  auto program = web(port);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();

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

// The anonymous TV screen's page, polls and resume while the own database
// is away: each answered in the screen's words, none writing a line of its
// own (anyone can send them: a made-up link, as many times as it likes);
// the process's notice counts them from the first, and its end says how long
// the outage lasted from that first refusal.
TEST_F(WebProgramOnItsOwnServer, TheTvScreenRoutesUnderAnOutageWriteNoLineAndAreCountedFromTheFirst) {
  const int port = quorvel::testing::free_port();
  auto program = web(port);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();
  Browser screen(port);
  ASSERT_EQ(screen.page("/login?cliente=admin").status, 200);  // a connection open before the stop
  program->drain();
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };

  cluster.stop();
  const LoopbackReply first = screen.page("/tv/zzzzzzzz");
  EXPECT_EQ(first.status, 503);
  EXPECT_NE(first.body.find(quorvel::public_portal::MENSAGEM_INDISPONIVEL), std::string::npos) << first.body;
  std::this_thread::sleep_for(2500ms);  // the outage's length counts from that first refusal
  int answered = 1;
  for (int i = 0; i < 20; ++i) {
    for (const auto& reply : {screen.page("/tv/zzzzzzzz"), screen.post("/tv/zzzzzzzz/dados"),
                              screen.post("/tv/zzzzzzzz/retomar")}) {
      EXPECT_EQ(reply.status, 503) << reply.body;
      answered += reply.status == 503;
    }
    program->drain();  // whatever it writes never fills its pipe
  }
  program->drain();
  const std::string during = since();
  EXPECT_EQ(occurrences(during, COMECO), 1u) << during;
  EXPECT_EQ(log_lines(during), 1u) << during;  // the beginning alone, with its trace
  EXPECT_EQ(occurrences(during, "Traceback"), 1u) << during;
  EXPECT_EQ(occurrences(during, "Real Time TV"), 0u) << during;

  cluster.start();
  // The made-up link refused as such once the database answers: the end is told.
  ASSERT_TRUE(program->read_until([&] { return screen.page("/tv/zzzzzzzz").status != 503; }, 60s)) << log();
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 30s)) << log();
  const std::string after = since();
  std::smatch told;
  ASSERT_TRUE(std::regex_search(after, told, std::regex("de volta apos ([0-9]+) s fora do ar: ([0-9]+) pedido\\(s\\)")))
      << after;
  EXPECT_GE(std::stoi(told[1]), 2) << after;
  EXPECT_GE(std::stoi(told[2]), answered) << after;
  EXPECT_EQ(occurrences(after, "Real Time TV"), 0u) << after;

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// The own database refusing the configuration's login, from the start (a
// wrong password in the installation's configuration) and under a running
// program (the role's password changed): every page, data answer and
// sign-in names the configuration's login in its own words, never the
// outage's; the log says it once with its cause while it lasts and once
// when it ends, whatever the number of requests.
TEST_F(WebProgramOnAServerThatAsksForAPassword, ARefusedOwnLoginIsToldAsItselfAndLoggedOnceWhileItLasts) {
  quorvel::testing::TempDir folder;
  const fs::path config = folder.path() / "variaveis.json";
  const auto write_config = [&](const std::string& password) {
    std::ifstream installed(quorvel::testing::OwnDatabase::config_path());
    nlohmann::json values = nlohmann::json::parse(installed);
    values["dbpass"] = password;
    std::ofstream(config, std::ios::trunc) << values.dump();
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  };
  write_config("outra-senha");
  const int port = quorvel::testing::free_port();
  auto program = web(port, config);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();
  program->drain();
  std::size_t out_at = program->out().size(), err_at = program->err().size();
  const auto since = [&] { return program->out().substr(out_at) + program->err().substr(err_at); };
  const auto told_in_its_words = [](const LoopbackReply& reply, int status) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_NE(reply.body.find(LOGIN_RECUSADO), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("fora do ar"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("avise o suporte"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.head.find("Retry-After"), std::string::npos) << reply.head;  // nothing to wait for
  };
  const auto logged_once = [&](const std::string& during) {
    EXPECT_EQ(occurrences(during, quorvel::testing::LOGIN_REFUSAL_BEGUN), 1u) << during;
    EXPECT_EQ(occurrences(during, "Traceback"), occurrences(during, COMECO) + 1) << during;
    EXPECT_NE(during.find("). Primeira falha: "), std::string::npos) << during;
    EXPECT_NE(during.find("password authentication failed"), std::string::npos) << during;
    EXPECT_EQ(occurrences(during, "Falha ao"), 0u) << during;
    EXPECT_EQ(occurrences(during, "nao gravad"), 0u) << during;
  };

  // From the start: 20 requests, 5 of them sign-ins.
  Browser visitor(port);
  for (int i = 0; i < 5; ++i) {
    told_in_its_words(visitor.page("/home?page=home"), 500);
    const LoopbackReply data = visitor.data("/");
    told_in_its_words(data, 500);
    EXPECT_EQ(nlohmann::json::parse(data.body, nullptr, false), nlohmann::json({{"detail", LOGIN_RECUSADO}}));
    const LoopbackReply tried = visitor.sign_in("segredo1");
    EXPECT_EQ(tried.status, 303);
    EXPECT_EQ(location(tried), "../login?cliente=admin");
    told_in_its_words(visitor.page("/login?cliente=admin"), 500);
  }
  program->drain();
  {
    SCOPED_TRACE("a wrong password in the configuration");
    const std::string during = since();
    logged_once(during);
    EXPECT_EQ(occurrences(during, COMECO), 0u) << during;
    EXPECT_EQ(log_lines(during), 1u) << during;
  }
  // The configuration mended: the next request ends it, in one line.
  write_config(kServerPassword);
  ASSERT_TRUE(program->read_until([&] { return visitor.page("/login?cliente=admin").status == 200; }, 60s)) << log();
  ASSERT_TRUE(program->read_until([&] {
    return since().find(quorvel::testing::LOGIN_REFUSAL_ENDED) != std::string::npos;
  }, 30s)) << log();
  EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_ENDED), 1u) << since();

  // Under the running program: a person signed in, then the role's password
  // changed and every session of the program ended.
  Browser person(port);
  ASSERT_EQ(location(person.sign_in("segredo1")), "../home?page=home") << log();
  ASSERT_EQ(person.page("/home?page=home").status, 200);
  auto admin = quorvel::db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                              {"dbname", "postgres"}, {"user", "postgres"},
                                              {"password", kServerPassword}});
  admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
  admin->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
              "backend_type = 'client backend'");
  admin->commit();
  program->drain();
  out_at = program->out().size();
  err_at = program->err().size();
  (void)person.page("/home?page=home");  // may meet a session the server ended: the outage's words then
  for (int i = 0; i < 5; ++i) {
    told_in_its_words(person.page("/home?page=home"), 500);
    const LoopbackReply data = person.data("/api/v2/session");
    told_in_its_words(data, 500);
    EXPECT_EQ(nlohmann::json::parse(data.body, nullptr, false), nlohmann::json({{"detail", LOGIN_RECUSADO}}));
    Browser other(port);
    EXPECT_EQ(location(other.sign_in("segredo1")), "../login?cliente=admin");
    // The form with the sign-in's words (its client's brand kept from before), or the page's refusal.
    const LoopbackReply form = other.page("/login?cliente=admin");
    told_in_its_words(form, form.status == 200 ? 200 : 500);
  }
  program->drain();
  {
    SCOPED_TRACE("the role's password changed under the program");
    const std::string during = since();
    logged_once(during);
    EXPECT_LE(occurrences(during, COMECO), 1u) << during;
    EXPECT_LE(log_lines(during), 3u) << during;  // and, at most, the outage of the sessions ended, begun and ended
  }
  admin->exec("ALTER ROLE postgres PASSWORD '" + std::string(kServerPassword) + "'");
  admin->commit();
  ASSERT_TRUE(program->read_until([&] { return person.data("/api/v2/session").status == 200; }, 60s)) << log();
  ASSERT_TRUE(program->read_until([&] {
    return since().find(quorvel::testing::LOGIN_REFUSAL_ENDED) != std::string::npos;
  }, 30s)) << log();
  EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_ENDED), 1u) << since();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

}  // namespace
