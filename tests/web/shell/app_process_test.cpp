// The web program as installed, on a PostgreSQL server of the test's own
// that is stopped for a few seconds under it: every page, data answer and
// sign-in is told the own database away in one set of words, its log says
// so once when the outage begins and once when it ends (with what was
// refused meanwhile), and everything answers again once the server is back.
// The anonymous TV screen's routes go through the same notice; and a server
// that refuses the configuration's login is told as that, never as an
// outage, with one line while it lasts and one when it ends. A request to
// every route of the program, anonymous and signed in, writes no line of its
// own under an outage or a refused login. A logout under an outage holds in
// every worker whatever is placed at the names of its runtime files, or when
// the runtime folder cannot be used, and its row goes as soon as the
// database is back; a logout past a full table of closes is kept in the
// runtime folder's file or refused in words, and no worker ended meanwhile
// leaves anyone refused once the database is back; and a worker whose request never ends still ends within
// its stop's bound once its leader is gone. With the server held still under more asks than the workers,
// the health answer, the login page and the public files never wait for a worker, and once the outage is known
// every ask is answered at once; connections a network stopped carrying, rested or in use, are replaced, no
// outage told. An installation folder of its own, with config/ and runtime/ alone, serves the program's pages
// and files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "auth/kept_closes.hpp"
#include "auth/server_sessions.hpp"
#include "config/version.hpp"
#include "db/error_text.hpp"
#include "public_portal/identity.hpp"
#include "support/child_process.hpp"
#include "support/installed_database.hpp"
#include "support/loopback_relay.hpp"
#include "support/loopback_request.hpp"
#include "support/own_cluster.hpp"
#include "support/outage_lines.hpp"
#include "support/own_db.hpp"
#include "support/soon.hpp"
#include "support/stopped_worker.hpp"
#include "support/unread_client.hpp"
#include "support/pg_test.hpp"
#include "support/web_program_routes.hpp"
#include "web/shell/app.hpp"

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

// One request to each route of the program, each of its methods, its path
// values made up: the WhatsApp webhook with a notification naming a made-up
// phone number id (its signature unchecked), the CID-10 ingest with its
// token and a valid item, any other body an empty JSON object.
struct RouteRequest {
  std::string method, path, content_type, body;
  std::map<std::string, std::string> headers;
};

constexpr const char* kCid10Token = "token-do-cid10-de-teste";

std::vector<RouteRequest> one_request_per_route() {
  std::vector<RouteRequest> out;
  const std::regex value(R"(\{([^}:]*)(:[a-z]+)?\})");
  const quorvel::testing::ScopedEnv secret{"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"};
  auto routes = quorvel::testing::web_program_routes();
  // The indicator engine's routes, mounted on their first use.
  routes.push_back({{"POST"}, "/orvalis360", "orvalis360", "", {}, false});
  routes.push_back({{"GET"}, "/health", "health", "", {}, false});
  for (const auto& route : routes) {
    const std::string path = std::regex_replace(route.pattern, value, "zz1");
    for (const auto& method : route.methods) {
      RouteRequest r{method, path, "application/json", method == "GET" || method == "HEAD" ? "" : "{}", {}};
      if (path == "/whatsapp/webhook" && method == "POST") {
        r.body = R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages",)"
                 R"("value":{"metadata":{"phone_number_id":"999000111"}}}]}]})";
      }
      if ((path == "/bpai/bpai-cid10" || path == "/bpai-cid10") && method == "POST") {
        r.body = R"({"profissional":"Ana Souza","procedimento":"0301010072","cid10":"A00","cpf":"12345678901",)"
                 R"("cliente":"UBS Centro","base":"cidadeb"})";
        r.headers["Authorization"] = std::string("Bearer ") + kCid10Token;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

LoopbackReply send_to(int port, const RouteRequest& r, const std::string& cookies) {
  std::string request = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n";
  if (!cookies.empty()) request += "Cookie: " + cookies + "\r\n";
  for (const auto& [name, text] : r.headers) request += name + ": " + text + "\r\n";
  if (!r.body.empty() || r.method == "POST")
    request += "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  return quorvel::testing::loopback_request(static_cast<std::uint16_t>(port), request + "\r\n" + r.body);
}

// The lines of `text` that are not the outage notice's beginnings and ends.
std::vector<std::string> lines_of_their_own(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("[20", 0) == 0 && line.find(COMECO) == std::string::npos && line.find(FIM) == std::string::npos &&
        line.find(quorvel::testing::LOGIN_REFUSAL_BEGUN) == std::string::npos &&
        line.find(quorvel::testing::LOGIN_REFUSAL_ENDED) == std::string::npos)
      out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// What the sweep met: each request that wrote a line of its own, with its first line.
struct Swept {
  int requests = 0;
  std::vector<std::string> writers;
};

std::string cookie_header(const Browser& browser) {
  std::string line;
  for (const auto& [name, value] : browser.cookies) line += (line.empty() ? "" : "; ") + name + "=" + value;
  return line;
}

// A person's cookies sent by someone else, on a new connection: the home page's answer.
LoopbackReply replayed(int port, const std::map<std::string, std::string>& cookies) {
  Browser next_person(port);
  next_person.cookies = cookies;
  return next_person.page("/home?page=home");
}

// The sessions the own database knows.
std::string sessions_in_the_table() {
  const auto counted = quorvel::db::connect()->exec_text("SELECT COUNT(*) FROM public.quorvel_sessao_usuario");
  return counted.size() == 1 ? std::string(counted.text(0, 0)) : "?";
}

// The digest of the one session the own database knows ("" when not one).
std::string the_sessions_digest() {
  const auto found = quorvel::db::connect()->exec_text("SELECT sessao_hash FROM public.quorvel_sessao_usuario");
  return found.size() == 1 ? std::string(found.text(0, 0)) : "";
}

// Whether the sessions table comes to have no row, asked of the database
// alone (no request to the program).
bool comes_to_have_no_session() {
  return quorvel::testing::comes_true([] { return sessions_in_the_table() == "0"; }, 60s, 100ms);
}

// The connections of the server on `port` with bytes waiting unread: sent
// to it (`sent`, a server held still: each is an ask waiting on it) or sent
// by it (its client does not read them).
int waiting_unread_count(int port, bool sent = true) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = queues.find(':');
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted || colon == std::string::npos) continue;
    const std::string queue = sent ? queues.substr(colon + 1) : queues.substr(0, colon);
    if (std::stoul(queue, nullptr, 16) > 0) ++n;
  }
  return n;
}

// Whether bytes wait unread on a connection of the server on `port` (see above).
bool waiting_unread_at(int port, bool sent = true) { return waiting_unread_count(port, sent) > 0; }

using quorvel::testing::serving_workers;
using quorvel::testing::Stopped;

// A person signed in on the program at `port`, her home page shown.
Browser signed_in(int port) {
  Browser person(port);
  EXPECT_EQ(location(person.sign_in("segredo1")), "../home?page=home");
  EXPECT_EQ(person.page("/home?page=home").status, 200);
  return person;
}

// Another person signed in once the database is back (the program's first
// requests after it may still meet the outage).
Browser signed_in_once_back(Child& program, int port) {
  Browser other(port);
  EXPECT_TRUE(program.read_until([&] { return location(other.sign_in("segredo1")) == "../home?page=home"; }, 60s))
      << program.out() << program.err();
  return other;
}

// Her logout: she is sent to the login page, her browser's cookie cleared.
void expect_logged_out(Browser& person) {
  const LoopbackReply logout = person.page("/login/logout?cliente=admin");
  EXPECT_EQ(logout.status, 303) << logout.head << logout.body;
  EXPECT_EQ(location(logout), "../login?cliente=admin") << logout.head;
  EXPECT_EQ(person.cookies[quorvel::web::SESSION_COOKIE_NAME], "") << logout.head;
}

// Whether the answer sends to the login page: the session it was asked with refused.
::testing::AssertionResult sends_to_login(const LoopbackReply& reply) {
  if (reply.status == 303 && location(reply) == "./login") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply.head << reply.body;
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
  // An installation folder of the test's own: the source tree's pages and
  // templates, and a runtime folder no other test shares.
  void SetUp() override {
    quorvel::testing::install_and_migrate_own_database();
    for (const char* shared : {"public", "templates"})
      fs::create_directory_symlink(fs::path(QUORVEL_SOURCE_DIR) / shared, base.path() / shared);
  }

  std::unique_ptr<Child> web(int port, const fs::path& config = quorvel::testing::OwnDatabase::config_path(),
                             std::map<std::string, std::string> env = {}, int workers = 1) const {
    env.emplace("QUORVEL_V2_APP_BASE_DIR", base.path().string());
    env.emplace("QUORVEL_V2_DB_CONFIG", config.string());
    env.emplace("QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao");
    return std::make_unique<Child>(kBin / "quorvel-web",
                                   std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port",
                                                            std::to_string(port), "--workers",
                                                            std::to_string(workers)},
                                   env);
  }

  // The program started on `port`, once it has said so.
  std::unique_ptr<Child> serving_web(int port) const {
    auto program = web(port);
    EXPECT_TRUE(program->read_until([&] { return started(*program, port); }, 60s))
        << program->out() << program->err();
    return program;
  }

  // The program started on `port` with two workers, once both have said
  // they serve (their pids in `workers`).
  std::unique_ptr<Child> serving_two_workers(int port, std::set<pid_t>& workers,
                                             std::map<std::string, std::string> env = {}) const {
    auto program = web(port, quorvel::testing::OwnDatabase::config_path(), std::move(env), 2);
    EXPECT_TRUE(program->read_until(
        [&] { return (workers = serving_workers(program->out() + program->err(), port)).size() == 2; }, 60s))
        << program->out() << program->err();
    return program;
  }

  // The installation's database configuration in `folder`, its server reached through `relay`.
  static fs::path config_through(const quorvel::testing::LoopbackRelay& relay, const quorvel::testing::TempDir& folder) {
    const fs::path config = folder.path() / "variaveis.json";
    std::ifstream installed(quorvel::testing::OwnDatabase::config_path());
    nlohmann::json values = nlohmann::json::parse(installed);
    values["dbport"] = std::to_string(relay.port());
    std::ofstream(config, std::ios::trunc) << values.dump();
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    return config;
  }

  // The file of the closes a logout kept while the database was away.
  fs::path kept_closes_file() const { return base.path() / "runtime" / "sessoes-encerradas"; }

  // The role's password changed under the running programs, every session
  // of theirs ended: their next connections are refused. The connection
  // that changed it, to set it back.
  std::unique_ptr<quorvel::db::Connection> change_the_roles_password() {
    auto admin = quorvel::db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(this->cluster.port())},
                                                {"dbname", "postgres"}, {"user", "postgres"},
                                                {"password", kServerPassword}});
    admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
    admin->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                "backend_type = 'client backend'");
    admin->commit();
    return admin;
  }

  // The role's password set back: the person's next data answer comes, and
  // the refusal's end is told once in what the program wrote `since`.
  static void set_back_the_roles_password(quorvel::db::Connection& admin, Child& program, Browser& person,
                                          const std::function<std::string()>& since) {
    admin.exec("ALTER ROLE postgres PASSWORD '" + std::string(kServerPassword) + "'");
    admin.commit();
    const auto log = [&] { return program.out() + program.err(); };
    ASSERT_TRUE(program.read_until([&] { return person.data("/api/v2/session").status == 200; }, 60s)) << log();
    ASSERT_TRUE(program.read_until([&] {
      return since().find(quorvel::testing::LOGIN_REFUSAL_ENDED) != std::string::npos;
    }, 30s)) << log();
    EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_ENDED), 1u) << since();
  }

  quorvel::testing::OwnDatabase own{"qwebfora"};
  quorvel::testing::TempDir base;
};
using WebProgramOnItsOwnServer = WebProgramOn<kTrusted>;
using WebProgramOnAServerThatAsksForAPassword = WebProgramOn<kServerPassword>;

// An installation folder with config/ and runtime/ alone, as scripts/run
// takes one: the program serves its own pages and browser files.
// A worker of the program killed as soon as it says it serves (a crash on
// an early request, the kernel's OOM killer) is replaced at once, said in a
// line, and the program serves on with both its workers.
TEST_F(WebProgramOnItsOwnServer, AWorkerKilledRightAfterItBeganServingIsReplaced) {
  const int port = quorvel::testing::free_port();
  std::set<pid_t> workers;
  auto program = serving_two_workers(port, workers);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_EQ(workers.size(), 2u) << log();
  const pid_t killed = *workers.begin();
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(program->read_until([&] { return (workers = serving_workers(log(), port)).size() == 3; }, 60s))
      << log();
  EXPECT_NE(log().find("Processo de trabalho " + std::to_string(killed) + " substituido pelo processo "),
            std::string::npos)
      << log();
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

TEST_F(WebProgramOnItsOwnServer, AnInstallationFolderOfItsOwnServesTheProgramsPagesAndFiles) {
  for (const char* shared : {"public", "templates"}) fs::remove(base.path() / shared);
  const int port = quorvel::testing::free_port();
  auto program = web(port);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();

  Browser person(port);
  const LoopbackReply login = person.page("/login");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::size_t sheet = login.body.find("/css/quorvel.css\"");
  ASSERT_NE(sheet, std::string::npos) << login.body;
  const std::size_t href = login.body.rfind("href=\"", sheet);
  ASSERT_NE(href, std::string::npos) << login.body;
  const std::string sheet_path = login.body.substr(href + 6, sheet + 16 - href - 6);
  const LoopbackReply css = person.send("GET", sheet_path, "text/css");
  EXPECT_EQ(css.status, 200) << sheet_path << " " << css.head;
  std::ifstream source(fs::path(QUORVEL_SOURCE_DIR) / "public" / "css" / "quorvel.css", std::ios::binary);
  EXPECT_EQ(css.body, std::string((std::istreambuf_iterator<char>(source)), {})) << sheet_path;

  EXPECT_EQ(location(person.sign_in("segredo1")), "../home?page=home") << log();
  const LoopbackReply home = person.page("/home?page=home");
  EXPECT_EQ(home.status, 200) << home.body;
  EXPECT_NE(home.body.find("quorvel.css"), std::string::npos) << home.body;
  EXPECT_EQ(log().find("Modelo nao encontrado"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(base.path() / "templates"));
}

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
  // The program's own look finds the return, no request needed: the end is told.
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 60s)) << log();
  EXPECT_EQ(person.data("/api/v2/session").status, 200);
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

// The own database's server held still (every process of it stopped, the
// host still taking the connections): a signed-in page, a dashboard's data
// and a sign-in are answered in the outage's words, the health answer and
// the login page keep answering, all while it is held; the log tells the
// outage once, and its end once the server answers again.
TEST_F(WebProgramOnItsOwnServer, WhileTheOwnDatabaseDoesNotAnswerEveryAskIsAnsweredInTheOutagesWords) {
  const int port = quorvel::testing::free_port();
  auto program = serving_web(port);
  const auto log = [&] { return program->out() + program->err(); };
  Browser person = signed_in(port);
  Browser visitor(port);
  ASSERT_EQ(visitor.page("/login?cliente=admin").status, 200);
  program->drain();
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };

  cluster.pause();
  const LoopbackReply home = person.page("/home?page=home");
  EXPECT_EQ(home.status, 503);
  EXPECT_NE(home.body.find(FORA_DO_AR), std::string::npos) << home.body;
  const LoopbackReply data = person.post("/painel/financiamento/financiamento_resumo");
  EXPECT_EQ(data.status, 503) << data.body;
  EXPECT_NE(data.body.find(FORA_DO_AR), std::string::npos) << data.body;
  const LoopbackReply tried = visitor.sign_in("segredo1");
  EXPECT_EQ(location(tried), "../login?cliente=admin") << tried.head;
  const LoopbackReply form = visitor.page("/login?cliente=admin");
  EXPECT_NE(form.body.find(FORA_DO_AR), std::string::npos) << form.status << form.body;
  // The engine's health needs no database; the installation's tells it unreachable.
  Browser anyone(port);
  for (const auto& [health, healthy] : {std::pair{"/health", true}, std::pair{"/health-v2", false}}) {
    const LoopbackReply answer = anyone.data(health);
    EXPECT_EQ(answer.status, 200) << health << " " << answer.body;
    const auto told = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_EQ(told.value("status", !healthy), healthy) << health << " " << answer.body;
  }
  program->drain();
  const std::string during = since();
  EXPECT_EQ(occurrences(during, COMECO), 1u) << during;
  EXPECT_EQ(occurrences(during, FIM), 0u) << during;

  cluster.resume();
  ASSERT_TRUE(program->read_until([&] { return person.data("/api/v2/session").status == 200; }, 60s)) << log();
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 30s)) << log();
  EXPECT_EQ(occurrences(since(), FIM), 1u) << since();
  EXPECT_EQ(person.page("/home?page=home").status, 200);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// An answer and how long it took.
struct Timed {
  LoopbackReply reply;
  std::chrono::duration<double> took;
};

Timed timed(const std::function<LoopbackReply()>& ask) {
  const auto began = std::chrono::steady_clock::now();
  LoopbackReply reply = ask();
  return {std::move(reply), std::chrono::steady_clock::now() - began};
}

// `n` asks of a person's page sent at once, each on a connection of its own.
std::vector<std::future<Timed>> asks_at_once(int port, const Browser& person, int n) {
  std::vector<std::future<Timed>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::async(std::launch::async, [port, cookies = person.cookies, i] {
      Browser same(port);
      same.cookies = cookies;
      return timed([&] {
        return i % 2 == 0 ? same.page("/home?page=home") : same.post("/painel/financiamento/financiamento_resumo");
      });
    }));
  }
  return out;
}

// The own database's server held still under more asks at once than the
// program's request workers. Those sent before the outage is known wait their
// bound, each holding a worker: meanwhile the health answer, the login page
// (its brand kept past its time) and the public files (packaged and
// versioned assets, and those the catch-all serves by their path, asked by a
// signed-in person and by a stranger) are answered without one, while every
// one of those asks still waits on the server. Once the outage is told,
// a burst of asks is answered at once in its words, each, and so are the
// health answer and the login page, a brand kept however old and one never
// read told as the outage; the program tries the server one connection at a
// time, and tells the end once it answers again, no ask needed.
TEST_F(WebProgramOnItsOwnServer, AKnownOutageIsAnsweredAtOnceAndHealthAndTheLoginPageNeverWaitForAWorker) {
  const int port = quorvel::testing::free_port();
  auto program = serving_web(port);
  const auto log = [&] { return program->out() + program->err(); };
  Browser person = signed_in(port);
  Browser visitor(port);
  ASSERT_EQ(visitor.page("/login?cliente=admin").status, 200);  // its brand kept from now
  std::vector<std::string> files = {
      std::string(quorvel::config::ASSET_BASE_PATH) + "/css/quorvel.css",
      std::string(quorvel::config::ASSET_BASE_PATH) + "/js/respostas.js",
      "/assets/js/respostas.js",
      "/css/quorvel.css",
      "/js/respostas.js",
  };
  if (fs::exists(fs::path(QUORVEL_SOURCE_DIR) / "public/vendor/bootstrap/css/bootstrap.min.css"))
    files.push_back("/vendor/bootstrap/css/bootstrap.min.css");
  // The brand's time passes (the page once read it again then, on a worker).
  std::this_thread::sleep_for(11s);
  program->drain();
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };
  Browser anyone(port);
  const auto health = [&] { return timed([&] { return anyone.data("/health"); }); };
  const auto login = [&](const char* alias) {
    return timed([&] { return visitor.page(std::string("/login?cliente=") + alias); });
  };

  cluster.pause();
  // Whatever fails below, the server goes on again before the test's database is dropped.
  const std::shared_ptr<void> resumed(nullptr, [&](void*) { cluster.resume(); });
  auto first = asks_at_once(port, person, 40);
  // Every worker holds an ask waiting on the server.
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return waiting_unread_count(cluster.port()) >= 32; }, 60s,
                                           std::chrono::milliseconds(20)))
      << waiting_unread_count(cluster.port()) << "\n" << log();
  const Timed health_held = health(), login_held = login("admin");
  EXPECT_EQ(health_held.reply.status, 200) << health_held.reply.body;
  EXPECT_LT(health_held.took, 2s) << "the health answer waited for a worker";
  EXPECT_EQ(login_held.reply.status, 200) << login_held.reply.body;
  EXPECT_LT(login_held.took, 2s) << "the login page waited for a worker";
  for (const auto& file : files) {
    for (Browser* asker : {&person, &anyone}) {
      SCOPED_TRACE(file + (asker == &person ? " (signed in)" : " (anonymous)"));
      const LoopbackReply reply = asker->send("GET", file, "*/*");
      EXPECT_EQ(reply.status, 200) << reply.head;
    }
  }
  int still_waiting = 0;
  for (auto& f : first) still_waiting += f.wait_for(0s) != std::future_status::ready;
  EXPECT_EQ(still_waiting, 40) << "some answers above waited for a worker to be free";
  std::chrono::duration<double> slowest_first{0};
  for (auto& f : first) {
    const Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    slowest_first = std::max(slowest_first, t.took);
  }
  ASSERT_TRUE(program->read_until([&] { return since().find(COMECO) != std::string::npos; }, 30s)) << log();

  // Known: a burst answered at once, each. (What was sent to the held server
  // waits there unread, the closed asks' included.)
  const int unread_before = waiting_unread_count(cluster.port());
  auto burst = asks_at_once(port, person, 60);
  const Timed health_known = health(), login_kept = login("admin"), login_unknown = login("cidadeb");
  std::chrono::duration<double> slowest_burst{0};
  for (auto& f : burst) {
    const Timed t = f.get();
    EXPECT_EQ(t.reply.status, 503) << t.reply.body;
    EXPECT_NE(t.reply.body.find(FORA_DO_AR), std::string::npos) << t.reply.body;
    EXPECT_LT(t.took, 3s) << "an ask waited for the held server again";
    slowest_burst = std::max(slowest_burst, t.took);
  }
  EXPECT_EQ(health_known.reply.status, 200) << health_known.reply.body;
  EXPECT_LT(health_known.took, 2s);
  EXPECT_EQ(login_kept.reply.status, 200) << login_kept.reply.body;  // the brand kept past its time
  EXPECT_LT(login_kept.took, 2s);
  EXPECT_EQ(login_unknown.reply.status, 503) << login_unknown.reply.body;
  EXPECT_NE(login_unknown.reply.body.find(FORA_DO_AR), std::string::npos) << login_unknown.reply.body;
  EXPECT_LT(login_unknown.took, 2s);
  // The program's tries at the held server meanwhile: its look's alone, one connection at a time.
  EXPECT_LE(waiting_unread_count(cluster.port()) - unread_before, 3) << "the burst's asks tried the held server";
  std::cout << "[ figures ] before the outage was known: slowest " << slowest_first.count() << " s; health "
            << health_held.took.count() << " s, login " << login_held.took.count() << " s; known: slowest "
            << slowest_burst.count() << " s; health " << health_known.took.count() << " s, login (kept) "
            << login_kept.took.count() << " s, login (never read) " << login_unknown.took.count() << " s\n";

  cluster.resume();
  // Its end is told by the program's own look, no ask needed.
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 60s)) << log();
  EXPECT_EQ(occurrences(since(), FIM), 1u) << since();
  EXPECT_EQ(occurrences(since(), COMECO), 1u) << since();
  EXPECT_EQ(person.page("/home?page=home").status, 200);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// The own database behind a relay that stops carrying the connections it
// carries while new ones pass (a firewall's idle cut, the server fine).
// Rested connections fail their probe and are replaced by new ones before
// anyone is told an outage; those used a moment before (too soon for the
// pool to probe them) are found cut under their statements, their sessions
// replaced and the statements sent again. The page answers whole each time,
// and no outage is told.
TEST_F(WebProgramOnItsOwnServer, ConnectionsTheNetworkStopsCarryingAreReplacedAndThePageAnswers) {
  quorvel::testing::LoopbackRelay relay(cluster.port());
  quorvel::testing::TempDir folder;
  const int port = quorvel::testing::free_port();
  auto program = web(port, config_through(relay, folder));
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();
  Browser person = signed_in(port);
  program->drain();
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };
  const struct {
    const char* name;
    std::function<void()> before;
  } cases[] = {
      {"rested past the age at which the pool probes them",
       [] { std::this_thread::sleep_for(std::chrono::duration<double>(quorvel::db::PoolQuorvel::CONFERIR_APOS_S + 1)); }},
      {"used a moment before", [&] { ASSERT_EQ(person.page("/home?page=home").status, 200); }},
      {"used a moment before, again", [&] { ASSERT_EQ(person.page("/home?page=home").status, 200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const int taken = relay.taken();
    relay.stall();
    const LoopbackReply home = person.page("/home?page=home");
    EXPECT_EQ(home.status, 200) << home.body;
    EXPECT_EQ(home.body.find(FORA_DO_AR), std::string::npos) << home.body;
    EXPECT_GT(relay.taken(), taken);  // a new connection carried it
    const LoopbackReply session = person.data("/api/v2/session");
    EXPECT_EQ(session.status, 200) << session.body;
  }
  program->drain();
  EXPECT_EQ(occurrences(since(), COMECO), 0u) << since();
  EXPECT_EQ(occurrences(since(), FIM), 0u) << since();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// A person's logout while the own database is away: her browser's cookie is
// cleared and she is sent to the login page; the session it named opens
// nothing from then on, the same cookie replayed during the outage, after
// the database is back and after the program's restart (its close written
// once the database answered again).
TEST_F(WebProgramOnItsOwnServer, ALogoutUnderAnOutageClearsTheCookieAndEndsTheSessionForGood) {
  const int port = quorvel::testing::free_port();
  auto program = serving_web(port);
  const auto log = [&] { return program->out() + program->err(); };
  Browser person = signed_in(port);
  const auto her_cookies = person.cookies;
  program->drain();
  const std::size_t out_before = program->out().size(), err_before = program->err().size();
  const auto since = [&] { return program->out().substr(out_before) + program->err().substr(err_before); };

  cluster.stop();
  expect_logged_out(person);
  // Her cookie, kept by someone else: refused at once, sent to the login page.
  EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
  program->drain();
  EXPECT_EQ(occurrences(since(), COMECO), 1u) << since();
  EXPECT_EQ(log_lines(since()), 1u) << since();

  cluster.start();
  Browser other = signed_in_once_back(*program, port);
  ASSERT_EQ(other.page("/home?page=home").status, 200);  // a session check, which writes the close kept
  EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
  EXPECT_EQ(sessions_in_the_table(), "1") << log();  // the other person's

  // A program started afresh finds the session ended: its row is gone.
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
  program = serving_web(port);
  EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
  EXPECT_EQ(other.page("/home?page=home").status, 200);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// Her logout while the own database is away, then the program restarted
// before it is back: the close kept is in the installation's runtime folder
// (her session's digest alone, the owner's only), so once the database is
// back the program started afresh sends her cookie replayed to the login
// page, before and after its first session check deletes her row; the file
// goes with the close written.
TEST_F(WebProgramOnItsOwnServer, ALogoutUnderAnOutageEndsTheSessionThroughARestartOfTheProgram) {
  const int port = quorvel::testing::free_port();
  auto program = serving_web(port);
  const auto log = [&] { return program->out() + program->err(); };
  Browser person = signed_in(port);
  const auto her_cookies = person.cookies;

  cluster.stop();
  expect_logged_out(person);
  std::ifstream kept(kept_closes_file());
  const std::string digests((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_TRUE(std::regex_match(digests, std::regex("[0-9a-f]{64}\n"))) << digests;
  std::error_code ec;
  EXPECT_EQ(fs::status(kept_closes_file(), ec).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
  program = serving_web(port);
  // Started without its database, the program serves nothing but the outage's words.
  const LoopbackReply during = replayed(port, her_cookies);
  EXPECT_EQ(during.status, 503) << during.head << during.body;
  EXPECT_NE(during.body.find(FORA_DO_AR), std::string::npos) << during.body;

  cluster.start();
  Browser other = signed_in_once_back(*program, port);
  EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
  ASSERT_EQ(other.page("/home?page=home").status, 200);  // a session check, which writes the close kept
  EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
  EXPECT_EQ(sessions_in_the_table(), "1") << log();  // the other person's
  EXPECT_FALSE(fs::exists(kept_closes_file()));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// Her logout while the own database is away, served by one worker of a
// program of two: her cookie replayed on new connections is sent to the
// login page by each worker (the other stopped meanwhile, so that it accepts
// none), during the outage, once the database is back and after the close is
// written, which deletes her row.
TEST_F(WebProgramOnItsOwnServer, ALogoutUnderAnOutageEndsTheSessionInEveryWorkerOfTheProgram) {
  const int port = quorvel::testing::free_port();
  std::set<pid_t> workers;
  auto program = serving_two_workers(port, workers);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_EQ(workers.size(), 2u) << log();
  Browser person = signed_in(port);
  const auto her_cookies = person.cookies;
  // `served(worker)` with each worker in turn the only one that accepts connections.
  const auto with_each_worker_alone = [&](const std::function<void(pid_t)>& served) {
    for (const pid_t serving : workers) {
      const Stopped other(*std::find_if(workers.begin(), workers.end(), [&](pid_t w) { return w != serving; }));
      served(serving);
    }
  };
  const auto refused_by_each_worker = [&](const std::string& when) {
    with_each_worker_alone([&](pid_t serving) {
      for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(sends_to_login(replayed(port, her_cookies))) << when << ", worker " << serving;
    });
  };

  cluster.stop();
  expect_logged_out(person);
  refused_by_each_worker("during the outage");

  cluster.start();
  refused_by_each_worker("once the database is back");
  Browser other = signed_in_once_back(*program, port);
  // A session check in each worker (its first after the outage may meet a
  // connection the outage ended); the first writes the close kept.
  with_each_worker_alone([&](pid_t) {
    EXPECT_TRUE(program->read_until([&] { return other.page("/home?page=home").status == 200; }, 60s)) << log();
  });
  refused_by_each_worker("after the close is written");
  EXPECT_EQ(sessions_in_the_table(), "1") << log();
  EXPECT_FALSE(fs::exists(kept_closes_file()));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// Her logout while every process of the own server is held still, served by
// the worker whose connection she used a moment before (so the pool hands it
// over unprobed): her session's check there gives up at its deadline and
// drops the connection, and the logout's delete, which meets the dropped
// connection, is the same outage: her close is kept, so her cookie replayed
// is sent to the login page by each worker during the pause and once the
// server goes on, and her row is deleted.
TEST_F(WebProgramOnItsOwnServer, ALogoutOnAConnectionItsDeadlineDroppedIsKeptForEveryWorker) {
  const int port = quorvel::testing::free_port();
  std::set<pid_t> workers;
  auto program = serving_two_workers(port, workers, {{"QUORVEL_V2_REQUEST_WAIT_S", "3"}});
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_EQ(workers.size(), 2u) << log();
  const pid_t first = *workers.begin(), second = *workers.rbegin();
  Browser person(port);
  const auto refused_by_each_worker = [&](const std::map<std::string, std::string>& her_cookies,
                                          const std::string& when) {
    for (const pid_t serving : workers) {
      const Stopped other(serving == first ? second : first);
      for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(sends_to_login(replayed(port, her_cookies))) << when << ", worker " << serving;
    }
  };

  std::map<std::string, std::string> her_cookies;
  {
    const Stopped other(second);  // the first serves her from sign-in to logout
    person = signed_in(port);
    her_cookies = person.cookies;
    ASSERT_EQ(person.page("/home?page=home").status, 200);
    cluster.pause();
    expect_logged_out(person);
  }
  program->drain();
  EXPECT_EQ(occurrences(log(), "Falha ao encerrar a sessao no banco"), 0u) << log();
  refused_by_each_worker(her_cookies, "during the pause");

  cluster.resume();
  Browser other = signed_in_once_back(*program, port);
  refused_by_each_worker(her_cookies, "once the server goes on");
  EXPECT_TRUE(program->read_until([&] { return sessions_in_the_table() == "1"; }, 60s)) << log();  // his alone
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// The anonymous TV screen's page, polls and resume while the own database
// is away: each answered in the screen's words, none writing a line of its
// own (anyone can send them: a made-up link, as many times as it likes);
// the process's notice counts them from the first, and its end, told when
// the database is back without waiting for a request, says how long the
// outage lasted from that first refusal.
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
  const auto first_refused = std::chrono::steady_clock::now();
  EXPECT_EQ(first.status, 503);
  EXPECT_NE(first.body.find(quorvel::public_portal::MENSAGEM_INDISPONIVEL), std::string::npos) << first.body;
  std::this_thread::sleep_for(2500ms);  // the outage's length counts from that first refusal
  int answered = 1;
  for (int i = 0; i < 20; ++i) {
    // The screen's page and its resume ask to try again later; its poll
    // that it will try again by itself.
    const struct {
      LoopbackReply reply;
      const char* words;
    } replies[] = {{screen.page("/tv/zzzzzzzz"), quorvel::public_portal::MENSAGEM_INDISPONIVEL},
                   {screen.post("/tv/zzzzzzzz/dados"), "Não foi possível atualizar agora. Tentaremos novamente."},
                   {screen.post("/tv/zzzzzzzz/retomar"), quorvel::public_portal::MENSAGEM_INDISPONIVEL}};
    for (const auto& [reply, words] : replies) {
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_NE(reply.body.find(words), std::string::npos) << reply.body;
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
  const auto back = std::chrono::steady_clock::now();
  // The end is told once the database is back, with no request after its
  // return: the program looks for it by itself.
  ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 30s)) << log();
  // The made-up link refused as such once the database answers.
  ASSERT_TRUE(program->read_until([&] { return screen.page("/tv/zzzzzzzz").status != 503; }, 60s)) << log();
  const std::string after = since();
  std::smatch told;
  ASSERT_TRUE(std::regex_search(after, told, std::regex("de volta apos ([0-9]+) s fora do ar: ([0-9]+) pedido\\(s\\)")))
      << after;
  EXPECT_GE(std::stoi(told[1]), 2) << after;
  // Its length is the outage's, not one that runs on to whatever next met
  // the database (a periodic task, a request): a few seconds of slack for a
  // busy machine.
  EXPECT_LE(std::stoi(told[1]),
            std::chrono::duration_cast<std::chrono::seconds>(back - first_refused).count() + 10) << after;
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
  auto admin = change_the_roles_password();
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
  set_back_the_roles_password(*admin, *program, person, since);

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// A request to every route of the program, anonymous and from a person
// signed in before, while the own database is away and then while it refuses
// the configuration's login: none writes a line of its own (anyone can send
// them, as often as they like); the notice tells each once, when it begins
// and when it ends.
TEST_F(WebProgramOnAServerThatAsksForAPassword, EveryRouteWritesNoLineOfItsOwnUnderAnOutageOrARefusedLogin) {
  const auto requests = one_request_per_route();
  ASSERT_GT(requests.size(), 200u);
  const int port = quorvel::testing::free_port();
  auto program = web(port, quorvel::testing::OwnDatabase::config_path(), {{"QUORVEL_V2_BPAI_CID10_TOKEN", kCid10Token}});
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_TRUE(program->read_until([&] { return started(*program, port); }, 60s)) << log();
  Browser person(port);
  ASSERT_EQ(location(person.sign_in("segredo1")), "../home?page=home") << log();
  ASSERT_EQ(person.page("/home?page=home").status, 200);
  // What is set up at a route's first use is set up with the database there.
  for (const auto& r : requests) {
    (void)send_to(port, r, "");
    program->drain();
  }
  ASSERT_EQ(person.data("/api/v2/session").status, 200);

  std::size_t out_at = 0, err_at = 0;
  const auto mark = [&] {
    program->drain();
    out_at = program->out().size();
    err_at = program->err().size();
  };
  const auto since = [&] { return program->out().substr(out_at) + program->err().substr(err_at); };
  // The routes whose answers a peer reads keep their form and carry the
  // cause's status and words: the webhook's text, the CID-10 ingest's JSON.
  const auto peer_answer = [](const RouteRequest& r, const LoopbackReply& reply, int status, const char* words) {
    if (r.method != "POST" || (r.path != "/whatsapp/webhook" && r.path != "/bpai/bpai-cid10" && r.path != "/bpai-cid10"))
      return;
    EXPECT_EQ(reply.status, status) << r.path << " " << reply.body;
    if (r.path == "/whatsapp/webhook") {
      EXPECT_EQ(reply.body, words) << r.path;
      return;
    }
    const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(answer.value("status", true), false) << r.path << " " << reply.body;
    EXPECT_EQ(answer.value("message", ""), words) << r.path << " " << reply.body;
  };
  const auto sweep = [&](int status, const char* words) {
    Swept swept;
    const std::string signed_in = cookie_header(person);
    for (const std::string& cookies : {std::string(), signed_in}) {
      for (const auto& r : requests) {
        if (!cookies.empty() && r.path == "/login/logout") continue;  // her logout is a test of its own
        const std::size_t out_before = program->out().size(), err_before = program->err().size();
        const LoopbackReply reply = send_to(port, r, cookies);
        EXPECT_NE(reply.status, 0) << r.method << " " << r.path;
        if (cookies.empty()) peer_answer(r, reply, status, words);
        ++swept.requests;
        program->drain();
        const auto own =
            lines_of_their_own(program->out().substr(out_before) + program->err().substr(err_before));
        if (!own.empty())
          swept.writers.push_back((cookies.empty() ? "anonimo " : "conectado ") + r.method + " " + r.path + " " +
                                  std::to_string(reply.status) + ": " + own.front());
      }
    }
    return swept;
  };
  const auto told = [](const std::vector<std::string>& writers) {
    std::string text;
    for (const auto& w : writers) text += w + "\n";
    return text;
  };

  {
    SCOPED_TRACE("the own database away");
    mark();
    cluster.stop();
    const Swept swept = sweep(503, FORA_DO_AR);
    EXPECT_TRUE(swept.writers.empty()) << swept.writers.size() << " of " << swept.requests << ":\n"
                                       << told(swept.writers);
    const std::string during = since();
    EXPECT_EQ(occurrences(during, COMECO), 1u) << during.substr(0, 20000);
    EXPECT_EQ(log_lines(during), 1u) << during.substr(0, 20000);
    cluster.start();
    ASSERT_TRUE(program->read_until([&] { return person.data("/api/v2/session").status == 200; }, 60s)) << log();
    ASSERT_TRUE(program->read_until([&] { return since().find(FIM) != std::string::npos; }, 30s)) << log();
    EXPECT_EQ(occurrences(since(), FIM), 1u) << since();
  }
  {
    SCOPED_TRACE("the configuration's login refused");
    auto admin = change_the_roles_password();
    // A connection the server ended may be told as the database away first:
    // the sweep starts once the refused login is told.
    ASSERT_TRUE(program->read_until([&] {
      return person.data("/api/v2/session").body.find(LOGIN_RECUSADO) != std::string::npos;
    }, 60s)) << log();
    mark();
    const Swept swept = sweep(500, LOGIN_RECUSADO);
    EXPECT_TRUE(swept.writers.empty()) << swept.writers.size() << " of " << swept.requests << ":\n"
                                       << told(swept.writers);
    const std::string during = since();
    EXPECT_EQ(log_lines(during), 0u) << during.substr(0, 20000);
    set_back_the_roles_password(*admin, *program, person, since);
  }

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// What is placed at the names of the kept closes' files (the file and its
// lock), each in turn, under a program of one worker: a link is never
// followed (a target never created, nor read), a FIFO never waited on, a
// device never read, a file past its size never read. A signed-in page is
// answered as before, her logout under an outage holds, the name is told
// once in the log and left as it was, and her row is deleted as soon as the
// database is back, without a further request. A large lock file is only
// locked: the close goes to the file, which goes once it is written.
TEST_F(WebProgramOnItsOwnServer, WhatIsPlacedAtTheKeptClosesNamesIsNeverFollowedWaitedOnOrReadPastItsSize) {
  const fs::path runtime = base.path() / "runtime";
  const fs::path target = base.path() / "alvo-do-link";
  const std::string file_name = quorvel::auth::KEPT_CLOSES_FILE, lock_name = quorvel::auth::KEPT_CLOSES_LOCK_FILE;
  enum class Kind { link, link_to_zero, fifo, oversized };
  struct Case {
    std::string name;
    Kind kind;
    bool told;
  };
  const std::vector<Case> cases = {
      {file_name, Kind::link, true}, {file_name, Kind::link_to_zero, true}, {file_name, Kind::fifo, true},
      {file_name, Kind::oversized, true}, {lock_name, Kind::link, true}, {lock_name, Kind::link_to_zero, true},
      {lock_name, Kind::fifo, true}, {lock_name, Kind::oversized, false},
  };
  const std::size_t oversized = quorvel::auth::KEPT_CLOSES_MAX_BYTES + 65;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", kind " + std::to_string(static_cast<int>(c.kind)));
    const fs::path at = runtime / c.name;
    fs::remove_all(runtime);
    fs::remove(target);
    fs::create_directory(runtime);
    {
      auto own_database = quorvel::db::connect();  // each case with its own sessions
      own_database->exec("DELETE FROM public.quorvel_sessao_usuario");
      own_database->commit();
    }
    const int port = quorvel::testing::free_port();
    auto program = serving_web(port);
    const auto log = [&] { return program->out() + program->err(); };
    Browser person(port);
    ASSERT_EQ(location(person.sign_in("segredo1")), "../home?page=home") << log();
    const std::string her_digest = the_sessions_digest();
    ASSERT_EQ(her_digest.size(), 64u);
    // What the name holds names her session: read, it would refuse her.
    const std::string naming_her = her_digest + "\n";
    switch (c.kind) {
      case Kind::link:  // to a file naming her at the file's name; to nothing at the lock's
        if (c.name == file_name) std::ofstream(target) << naming_her;
        fs::create_symlink(target, at);
        break;
      case Kind::link_to_zero:
        fs::create_symlink("/dev/zero", at);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Kind::oversized: {
        std::ofstream out(at);
        for (std::size_t n = 0; n < oversized; n += naming_her.size()) out << naming_her;
        break;
      }
    }
    const auto placed = fs::symlink_status(at).type();
    const std::uintmax_t placed_size = c.kind == Kind::oversized ? fs::file_size(at) : 0;

    // Her page is answered (no name waited on or read without end).
    const LoopbackReply home = person.page("/home?page=home");
    EXPECT_EQ(home.status, 200) << home.head << log();
    const auto her_cookies = person.cookies;
    cluster.stop();
    expect_logged_out(person);
    EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));
    cluster.start();
    EXPECT_TRUE(comes_to_have_no_session()) << log();
    EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));

    program->drain();
    EXPECT_EQ(occurrences(log(), "nao pode ser usado"), c.told ? 1u : 0u) << log();
    EXPECT_EQ(fs::symlink_status(at).type(), placed) << log();  // left as it was
    if (c.kind == Kind::oversized) {
      EXPECT_EQ(fs::file_size(at), placed_size);
    }
    if (c.kind == Kind::link && c.name == lock_name) {
      EXPECT_FALSE(fs::exists(target));
    }
    if (c.kind == Kind::link && c.name == file_name) {
      std::ifstream in(target);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), naming_her);
    }
    for (const auto& entry : fs::directory_iterator(runtime)) {  // no other file left
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == c.name || name == lock_name) << name;
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << log();
  }
}

// A program of two workers whose runtime folder cannot be used: her logout
// under an outage, served by one worker, is refused by the other on every
// request, during the outage (by a worker the leader started again in place
// of the other too) and once the database is back while the first is held
// still (so that it writes nothing); let go, the first deletes her row
// without any further request, and both refuse her cookie.
TEST_F(WebProgramOnItsOwnServer, ALogoutKeptWithoutItsFolderIsRefusedByTheOtherWorkerAndWrittenOnceTheDatabaseIsBack) {
  std::ofstream(base.path() / "runtime") << "not a folder";
  const int port = quorvel::testing::free_port();
  std::set<pid_t> workers;
  auto program = serving_two_workers(port, workers);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_EQ(workers.size(), 2u) << log();
  const auto serving_since = std::chrono::steady_clock::now();
  const pid_t first = *workers.begin();
  pid_t second = *workers.rbegin();
  Browser person = signed_in(port);
  const auto her_cookies = person.cookies;
  const auto refused_by = [&](pid_t alone, const std::string& when, bool back = false) {
    const Stopped other(alone == first ? second : first);
    // Once the database is back a worker answers the outage at once until its
    // pool's own look finds the end (a moment): her cookie is then refused.
    if (back) {
      EXPECT_TRUE(quorvel::testing::comes_true([&] { return sends_to_login(replayed(port, her_cookies)); }, 30s, 200ms))
          << when << ", worker " << alone;
    }
    for (int n = 0; n < 10; ++n)
      EXPECT_TRUE(sends_to_login(replayed(port, her_cookies))) << when << ", worker " << alone << ", request " << n;
  };

  cluster.stop();
  {
    const Stopped other(second);
    expect_logged_out(person);  // served by the first
  }
  refused_by(second, "during the outage");
  // The second ended unasked after serving a while; its leader starts another.
  ASSERT_TRUE(quorvel::testing::comes_true(
      [&] { return std::chrono::steady_clock::now() > serving_since + 11s; }, 60s, 100ms));
  ::kill(second, SIGKILL);
  ASSERT_TRUE(program->read_until([&] { return (workers = serving_workers(log(), port)).size() == 3; }, 60s))
      << log();
  workers.erase(first);
  workers.erase(second);
  second = *workers.begin();
  refused_by(second, "during the outage, started again");
  {
    const Stopped held(first);
    cluster.start();
    for (int n = 0; n < 10; ++n)
      EXPECT_TRUE(sends_to_login(replayed(port, her_cookies))) << "once the database is back, request " << n;
    EXPECT_EQ(sessions_in_the_table(), "1");  // hers: the second knows her close without writing it
  }
  EXPECT_TRUE(comes_to_have_no_session()) << log();
  refused_by(first, "after her row is deleted", true);
  refused_by(second, "after her row is deleted", true);
  program->drain();
  EXPECT_EQ(occurrences(log(), "nao pode ser usado"), 1u) << log();  // by one worker of the program
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << log();
}

// A table of closes of one place (the setting), filled by his logout.
const std::map<std::string, std::string> kOnePlaceForCloses{{quorvel::auth::SESSION_CLOSES_SLOTS_ENV, "1"}};

// The sessions of an earlier case deleted.
void no_sessions_left() {
  auto own = quorvel::db::connect();
  own->exec_text("DELETE FROM public.quorvel_sessao_usuario");
  own->commit();
}

// Whether the log says once that the table of closes was found full.
::testing::AssertionResult told_the_table_full_once(const std::string& log) {
  const std::size_t n = occurrences(log, "Tabela de sessoes encerradas sem o banco cheia (1 lugares)");
  if (n == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << n << " times:\n" << log;
}

// A program of two workers whose table of closes has one place, filled by
// his logout under an outage, served by the first worker as the next ones
// are: with a runtime folder that can be used, her logout and a third
// person's are kept in its file, each cookie refused by each worker during
// the outage and once the database is back; with one that cannot be used,
// her logout is refused in words, her cookie left, and once the database is
// back her page opens on each worker. Either way his cookie is refused by
// each worker, a new sign-in opens its page on each, and the closes' rows go.
TEST_F(WebProgramOnItsOwnServer, ALogoutPastAFullTableOfClosesIsKeptInItsFileOrRefusedInWords) {
  for (const bool folder_usable : {true, false}) {
    SCOPED_TRACE(folder_usable ? "a runtime folder that can be used" : "a runtime folder that cannot be used");
    std::error_code ec;
    fs::remove_all(base.path() / "runtime", ec);
    if (!folder_usable) std::ofstream(base.path() / "runtime") << "not a folder";
    no_sessions_left();
    const int port = quorvel::testing::free_port();
    std::set<pid_t> workers;
    auto program = serving_two_workers(port, workers, kOnePlaceForCloses);
    const auto log = [&] { return program->out() + program->err(); };
    ASSERT_EQ(workers.size(), 2u) << log();
    const pid_t first = *workers.begin(), second = *workers.rbegin();
    Browser his = signed_in(port), her = signed_in(port), third = signed_in(port);
    const auto his_cookies = his.cookies, her_cookies = her.cookies, third_cookies = third.cookies;
    const auto with_each_worker_alone = [&](const std::function<void(pid_t)>& served) {
      for (const pid_t serving : {first, second}) {
        const Stopped other(serving == first ? second : first);
        served(serving);
      }
    };
    const auto refused_by_each_worker = [&](const std::vector<std::map<std::string, std::string>>& cookies,
                                            const std::string& when) {
      with_each_worker_alone([&](pid_t serving) {
        for (const auto& one : cookies)
          EXPECT_TRUE(sends_to_login(replayed(port, one))) << when << ", worker " << serving;
      });
    };

    cluster.stop();
    {
      const Stopped held(second);
      expect_logged_out(his);
      if (folder_usable) {
        expect_logged_out(her);
        expect_logged_out(third);
      } else {
        const LoopbackReply refused = her.page("/login/logout?cliente=admin");
        EXPECT_EQ(refused.status, 503) << refused.head << refused.body;
        EXPECT_NE(refused.body.find(quorvel::auth::LOGOUT_NOT_KEPT), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("Sessão não encerrada"), std::string::npos) << refused.body;
        EXPECT_EQ(refused.body.find(">Entrar<"), std::string::npos) << refused.body;
        // Her cookie still names her session (signed again, its payload unchanged).
        const auto payload = [](const std::string& cookie) { return cookie.substr(0, cookie.find('.')); };
        EXPECT_EQ(payload(her.cookies[quorvel::web::SESSION_COOKIE_NAME]),
                  payload(her_cookies.at(quorvel::web::SESSION_COOKIE_NAME)))
            << refused.head;
      }
    }
    const std::vector<std::map<std::string, std::string>> closed =
        folder_usable ? std::vector{his_cookies, her_cookies, third_cookies} : std::vector{his_cookies};
    refused_by_each_worker(closed, "during the outage");

    cluster.start();
    refused_by_each_worker(closed, "once the database is back");
    Browser other = signed_in_once_back(*program, port);
    with_each_worker_alone([&](pid_t) {
      EXPECT_TRUE(program->read_until([&] { return other.page("/home?page=home").status == 200; }, 60s)) << log();
      if (!folder_usable) {
        EXPECT_EQ(replayed(port, her_cookies).status, 200);
      }
    });
    refused_by_each_worker(closed, "after the closes are written");
    EXPECT_EQ(sessions_in_the_table(), folder_usable ? "1" : "3") << log();  // the new one's (hers and the third's)
    EXPECT_FALSE(fs::exists(kept_closes_file()));
    program->drain();
    EXPECT_TRUE(told_the_table_full_once(log()));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << log();
  }
}

// A program of two workers whose table of closes has one place: his logout
// and hers under an outage, served by the first worker (hers past the
// table, in the runtime folder's file), then the first worker ended during
// the outage, by SIGKILL or by a SIGTERM to it alone (its leader replaces
// it). Once the database is back, on each worker, a person signed in before
// opens her page, a new sign-in opens its page, his cookie and hers are
// refused; their rows go.
TEST_F(WebProgramOnItsOwnServer, AWorkerEndedAfterATableOfClosesFilledLeavesNobodyRefusedOnceTheDatabaseIsBack) {
  for (const int ending : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(ending == SIGKILL ? "SIGKILL" : "SIGTERM");
    no_sessions_left();
    const int port = quorvel::testing::free_port();
    std::set<pid_t> workers;
    auto program = serving_two_workers(port, workers, kOnePlaceForCloses);
    const auto log = [&] { return program->out() + program->err(); };
    ASSERT_EQ(workers.size(), 2u) << log();
    const pid_t first = *workers.begin(), second = *workers.rbegin();
    const auto first_start = quorvel::testing::stat_of(first).start;
    Browser his = signed_in(port), her = signed_in(port), staying = signed_in(port);
    const auto his_cookies = his.cookies, her_cookies = her.cookies;

    cluster.stop();
    {
      const Stopped held(second);
      expect_logged_out(his);
      expect_logged_out(her);
      ::kill(first, ending);
      EXPECT_TRUE(program->read_until([&] { return quorvel::testing::ended_since(first, first_start); }, 60s))
          << log();
    }
    EXPECT_TRUE(sends_to_login(replayed(port, his_cookies)));
    EXPECT_TRUE(sends_to_login(replayed(port, her_cookies)));

    cluster.start();
    // The first worker was replaced: each worker alone, once it finds the
    // database back, opens both pages and refuses his cookie and hers.
    ASSERT_TRUE(program->read_until([&] { return (workers = serving_workers(log(), port)).size() == 3; }, 60s))
        << log();
    workers.erase(first);
    EXPECT_TRUE(program->read_until([&] { return staying.page("/home?page=home").status == 200; }, 60s)) << log();
    Browser other = signed_in_once_back(*program, port);
    for (const pid_t serving : workers) {
      const Stopped held(*std::find_if(workers.begin(), workers.end(), [&](pid_t w) { return w != serving; }));
      EXPECT_TRUE(program->read_until([&] { return staying.page("/home?page=home").status == 200; }, 60s))
          << serving << "\n" << log();
      EXPECT_EQ(other.page("/home?page=home").status, 200) << serving;
      EXPECT_TRUE(sends_to_login(replayed(port, his_cookies))) << serving;
      EXPECT_TRUE(sends_to_login(replayed(port, her_cookies))) << serving;
    }
    EXPECT_EQ(sessions_in_the_table(), "2") << log();  // the one who stayed and the new one
    EXPECT_FALSE(fs::exists(kept_closes_file()));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << log();
  }
}

// A worker whose request waits on a database that never answers (its server
// held still): its leader SIGKILLed, the worker is asked to stop by its
// leader's death and ends within its stop's bound all the same, the request's
// own bound on its waits ending it before the stop has to cut it; the other
// worker ends with it.
TEST_F(WebProgramOnItsOwnServer, AWorkerWhoseRequestNeverEndsEndsWithinItsBoundOnceItsLeaderIsGone) {
  const int port = quorvel::testing::free_port();
  std::set<pid_t> workers;
  auto program = serving_two_workers(port, workers);
  const auto log = [&] { return program->out() + program->err(); };
  ASSERT_EQ(workers.size(), 2u) << log();
  std::map<pid_t, unsigned long long> starts;
  for (const pid_t w : workers) starts[w] = quorvel::testing::stat_of(w).start;
  const pid_t hung = *workers.begin(), other = *workers.rbegin();
  Browser person = signed_in(port);

  std::thread waiting;
  {
    const Stopped idle(other);
    cluster.pause();
    waiting = std::thread([port, cookies = person.cookies] {
      Browser same(port);
      same.cookies = cookies;
      (void)same.page("/home?page=home");
    });
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return waiting_unread_at(cluster.port()); }, 60s, 50ms));
    program->signal(SIGKILL);
  }
  const auto ended = [&] {
    for (const auto& [pid, start] : starts)
      if (!quorvel::testing::ended_since(pid, start)) return false;
    return true;
  };
  // Its bound: the server's 30 s for requests to finish, and 5 s more.
  EXPECT_TRUE(program->read_until(ended, 120s)) << log();
  cluster.resume();
  waiting.join();
  program->drain();
  EXPECT_NE(log().find("nao respondeu dentro do prazo da espera"), std::string::npos) << log();
  EXPECT_EQ(log().find("Parada do processo " + std::to_string(hung) + " passou de"), std::string::npos) << log();
  for (const auto& [pid, start] : starts)  // what outlived it, ended by the test
    if (!quorvel::testing::ended_since(pid, start)) ::kill(pid, SIGKILL);
}

using quorvel::testing::UnreadClient;

// Clients that never read their answers and the own database held still:
// the program's stop ends by its own end (never by its watchdog at its
// bound, with a log that says nothing past the signal), its status 1 and the
// line naming what it cut when it cut anything, whether one process serves
// or two workers do.
TEST_F(WebProgramOnItsOwnServer, AStopWhoseClientsNeverReadWhileTheDatabaseHangsEndsWithItsStatusAndLine) {
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const int port = quorvel::testing::free_port();
    auto program = web(port, quorvel::testing::OwnDatabase::config_path(), {}, workers);
    const auto log = [&] { return program->out() + program->err(); };
    ASSERT_TRUE(program->read_until([&] { return serving_workers(log(), port).size() == static_cast<std::size_t>(workers); },
                                    60s))
        << log();
    Browser person = signed_in(port);
    std::vector<std::unique_ptr<UnreadClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<UnreadClient>(port));
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return waiting_unread_at(port, false); }, 60s, 50ms));
    cluster.pause();
    std::thread waiting([port, cookies = person.cookies] {
      Browser same(port);
      same.cookies = cookies;
      (void)same.page("/home?page=home");
    });
    EXPECT_TRUE(quorvel::testing::comes_true([&] { return waiting_unread_at(cluster.port()); }, 60s, 50ms));
    const std::size_t before = log().size();
    program->signal(SIGTERM);
    const int status = program->wait(120s);
    cluster.resume();
    waiting.join();
    clients.clear();
    const std::string stop = log().substr(before);
    EXPECT_EQ(stop.find("passou de 35 s"), std::string::npos) << stop;  // never by its watchdog
    // What the stop cut (a connection still open at the drain's end; the
    // clients' own write bound may have closed them first) is said, and in
    // its status.
    const bool cut = stop.find("conexoes HTTP ainda abertas") != std::string::npos;
    EXPECT_EQ(status, cut ? 1 : 0) << stop;
  }
}

// The session purge, run as the program starts, waiting on its table held
// by another session: the program's stop ends the purge within the purge's
// own bound (never held to the stop's watchdog), its log names the purge it
// left undone, its status is 1, and no statement of the purge is left
// waiting on the server.
TEST_F(WebProgramOnItsOwnServer, AStopWhileTheSessionPurgeWaitsOnItsLockedTableEndsItAndSaysSo) {
  auto holder = quorvel::db::connect();
  holder->exec("LOCK TABLE public.quorvel_sessao_usuario IN ACCESS EXCLUSIVE MODE");
  const int port = quorvel::testing::free_port();
  auto program = serving_web(port);
  const auto log = [&] { return program->out() + program->err(); };
  // Read afresh each time: the holder's transaction would keep its first view of the activity.
  const auto purges_waiting = [&] {
    holder->exec("SELECT pg_stat_clear_snapshot()");
    const auto n = holder->exec_text(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%quorvel_sessao_usuario%'"
        " AND pid <> pg_backend_pid() AND datname = current_database()");
    return n.size() == 1 ? std::string(n.text(0, 0)) : "?";
  };
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return purges_waiting() == "1"; }, 60s, 50ms)) << log();
  program->signal(SIGTERM);
  const int status = program->wait(120s);
  EXPECT_EQ(status, 1) << log();
  EXPECT_NE(log().find("Parada: a limpeza das sessoes ociosas em andamento nao terminou"), std::string::npos) << log();
  EXPECT_EQ(log().find("passou de 35 s"), std::string::npos) << log();
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return purges_waiting() == "0"; }, 30s, 100ms)) << purges_waiting();
  holder->rollback();
}

}  // namespace
