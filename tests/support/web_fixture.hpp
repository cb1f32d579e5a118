// Shared pieces of the web shell tests: an installation folder (public,
// templates, runtime) of its own, the application driven in-process with a
// cookie jar, and an own database installed and migrated as in a real
// installation with a few clients and users.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "web/shell/app.hpp"
#include "web/pages/home_pages.hpp"
#include "auth/password_hash.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "platform/http_router.hpp"
#include "platform/session_cookie.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

// What the composition fills that changes how a page builds without it,
// put back as a process starts: the home's sources.
inline void forget_subsystems() { web::set_home_sources({}); }

// Takes the composition back at the end of the test that filled it, or of
// the suite when its set-up did, so a later test of the same program starts
// as it does run alone.
class ForgetSubsystems : public ::testing::EmptyTestEventListener {
public:
  void arm() { (::testing::UnitTest::GetInstance()->current_test_info() ? test_ : suite_) = true; }
  // A suite that composed in its set-up keeps the composition to its end.
  void OnTestEnd(const ::testing::TestInfo&) override { end(test_, !suite_); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { end(suite_, true); }

private:
  static void end(bool& armed, bool forget) {
    if (armed && forget) forget_subsystems();
    armed = false;
  }
  bool test_ = false;
  bool suite_ = false;
};

// The web shell's route-group slots and neighbour services filled as the
// web program fills them (tests of the shell reach the composition here),
// for the running test or suite.
inline void register_subsystems() {
  static ForgetSubsystems* forget = [] {
    auto* listener = new ForgetSubsystems;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);  // the listeners own it
    return listener;
  }();
  quorvel::entry::register_subsystems();
  forget->arm();
}

using json = nlohmann::ordered_json;

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An installation folder: public/ with a few files, the repository's page
// templates, runtime/ for uploads; the process's path constants point at it.
class WebInstall {
public:
  WebInstall() : secret_("QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao") {
    namespace fs = std::filesystem;
    root_ = dir_.path();
    fs::create_directories(root_ / "public" / "img");
    fs::create_directories(root_ / "runtime" / "uploads" / "logos");
    fs::copy(fs::path(QUORVEL_SOURCE_DIR) / "templates", root_ / "templates", fs::copy_options::recursive);
    previous_ = config::paths();
    config::Paths p = previous_;
    p.base_dir = root_;
    p.release_root = root_;
    p.public_dir = root_ / "public";
    p.templates_dir = root_ / "templates";
    p.config_dir = root_ / "config";
    p.runtime_dir = root_ / "runtime";
    p.db_config_path = OwnDatabase::config_path();
    config::override_paths(p);
  }
  ~WebInstall() { config::override_paths(previous_); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path public_dir() const { return root_ / "public"; }
  std::filesystem::path logo_dir() const { return root_ / "runtime" / "uploads" / "logos"; }

private:
  TempDir dir_;
  ScopedEnv secret_;
  std::filesystem::path root_;
  config::Paths previous_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::vector<std::string> cookies;
  std::string body;
  bool streamed = false;
  bool on_io = false;       // answered as the server's I/O thread answers, without a worker
  http::StreamBody stream;  // a streamed answer's body, not yet run
  std::string header(const std::string& name) const { return headers.value(name); }
  json json_body() const { return json::parse(body, nullptr, false); }
};

// Drives an application in-process, keeping the session cookie like a browser.
// A route that never blocks is tried first as the server's I/O thread tries it,
// and goes to the whole pipeline when the application hands it over.
class WebClient {
public:
  explicit WebClient(std::shared_ptr<http::Application> app) : app_(std::move(app)) {}

  std::string peer = "127.0.0.1";
  std::string root_path;               // the prefix the server is told to serve under
  std::optional<std::string> session;  // value of the session cookie
  std::string csrf;                    // when set, sent as X-CSRF-Token with every request

  Answer send(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& body = {}) {
    http::Request req;
    req.method = method;
    req.target = target;
    req.peer_address = peer;
    req.root_path = root_path;
    req.body = body;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    if (session) req.headers.add("cookie", std::string(web::SESSION_COOKIE_NAME) + "=" + *session);
    if (!csrf.empty()) req.headers.add("x-csrf-token", csrf);
    req.parse_target_and_cookies();
    std::optional<http::Response> on_io;
    if (app_->body_rule(req.method, req.path).never_blocks) on_io = app_->handle_on_io(req);
    http::Response r = on_io ? std::move(*on_io) : app_->handle(req);
    Answer a;
    a.on_io = on_io.has_value();
    a.status = r.status;
    a.headers = r.headers;
    a.cookies = r.cookies;
    a.body = r.body;
    a.streamed = static_cast<bool>(r.stream);
    a.stream = std::move(r.stream);
    for (const auto& c : r.cookies) {
      const std::string prefix = std::string(web::SESSION_COOKIE_NAME) + "=";
      if (c.rfind(prefix, 0) != 0) continue;
      std::string value = c.substr(prefix.size(), c.find(';') - prefix.size());
      if (value.empty() || c.find("Max-Age=0") != std::string::npos) {
        session.reset();
      } else {
        session = value;
      }
    }
    return a;
  }
  Answer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("GET", target, std::move(headers));
  }
  Answer navigate(const std::string& target) {
    return get(target, {{"accept", "text/html,application/xhtml+xml"}, {"sec-fetch-mode", "navigate"}});
  }
  Answer post_form(const std::string& target, const std::string& form) {
    return send("POST", target, {{"content-type", "application/x-www-form-urlencoded"}}, form);
  }
  Answer post_json(const std::string& target, const json& body) {
    return send("POST", target, {{"content-type", "application/json"}}, body.dump());
  }

private:
  std::shared_ptr<http::Application> app_;
};

// The own database installed by the core schema and the migrations, with
// clients "Cidade A" (alias cidadea) and "Cidade B" (alias cidadeb) and users:
//   admin   level 1 [segredo1] -> admin
//   usuario level 2 [usuario1] -> cidadea (grant on "Orvalis_360" only)
//   gestor  level 3, registered by admin [gestor1] -> cidadea
class WebDatabase : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    own_ = std::make_unique<OwnDatabase>("qweb");
    setup::_install_schema(config::database_kwargs(),
                             setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
    quorvel::entry::use_schema_plan();
    db::run_schema_migrations();
    cidade_a_ = add_client("Cidade A", "cidadea", "cidadea");
    cidade_b_ = add_client("Cidade B", "cidadeb", "cidadeb");
    usuario_ = add_user("usuario", 2, "Usuária Comum", "usuario1", "admin");
    gestor_ = add_user("gestor", 3, "Gestora Municipal", "gestor1", "admin");
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2), ($3, $2)",
                {usuario_, cidade_a_, gestor_});
    db::execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
        "'Orvalis_360', TRUE)",
        {usuario_, cidade_a_});
  }
  static void TearDownTestSuite() {
    db::fechar_pool();
    own_.reset();
  }

  static long long add_client(const std::string& nome, const std::string& alias, const std::string& base) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute(
                        "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
                        " VALUES ($1, $2, $3, 'talvane', TRUE, '26.11606-0', 1500) RETURNING id_cliente",
                        {nome, alias, base})
                     .fetchone();
      id = (*row)["id_cliente"].get<long long>();
    });
    return id;
  }
  static long long add_user(const std::string& login, int perfil, const std::string& nome, const std::string& senha,
                            const std::string& responsavel) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute(
                        "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
                        " VALUES ($1, $2, '12345678901', $3, $4, $5, TRUE) RETURNING id_usuario",
                        {perfil, nome, login, auth_hash(senha), responsavel})
                     .fetchone();
      id = (*row)["id_usuario"].get<long long>();
    });
    return id;
  }
  static std::string auth_hash(const std::string& plain) { return auth::hash_password(plain); }

  // The web application as the web program builds it, installation done.
  static std::shared_ptr<http::Application> installed_app() {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    return web::build_app(options);
  }
  // Logs in and returns the session's anti-forgery token ("" without one).
  static std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias,
                             const std::string& warm_up = "/painel/users/list") {
    login(c, user, senha, alias);
    EXPECT_TRUE(c.session.has_value()) << user;
    (void)c.get(warm_up);
    return token_of(c);
  }
  // The anti-forgery token of the client's session ("" without one).
  static std::string token_of(const WebClient& c) {
    if (!c.session) return "";
    auto s = session_cookie::decode(*c.session, config::session_secret(), 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }

  static Answer login(WebClient& c, const std::string& login, const std::string& senha, const std::string& alias) {
    return c.post_form("/login/new_login", "cliente=" + alias + "&login=" + login + "&senha=" + senha);
  }

  // Audit rows of an action, oldest first.
  static db::Rows audit_rows(const std::string& acao) {
    return db::fetch_all("SELECT * FROM public.quorvel_usuario_log WHERE acao = $1 ORDER BY 1", {acao});
  }

  static inline std::unique_ptr<OwnDatabase> own_;
  static inline long long cidade_a_ = 0, cidade_b_ = 0, usuario_ = 0, gestor_ = 0;
};

}  // namespace quorvel::testing
