// Entry, login, logout and panel pages, error pages, the health record and
// the session endpoint, against an own database installed and migrated as in
// an installation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/http_error.hpp"
#include "web/shell/shell.hpp"
#include "support/web_fixture.hpp"

namespace main_ = quorvel::web;
using json = nlohmann::ordered_json;
using quorvel::testing::Answer;
using quorvel::testing::WebClient;
using quorvel::testing::WebInstall;

namespace quorvel::testing {
namespace {

class WebPages : public WebDatabase {
protected:
  void SetUp() override {
    quorvel::testing::register_subsystems();
    main_::BuildOptions options;
    options.setup_required = [this] { return setup_required_.load(); };
    app_ = main_::build_app(options);
  }
  void TearDown() override { main_::services() = {}; }

  Answer login(WebClient& c, const std::string& login, const std::string& senha, const std::string& alias) {
    return c.post_form("/login/new_login", "cliente=" + alias + "&login=" + login + "&senha=" + senha);
  }

  WebInstall install_;
  std::atomic<bool> setup_required_{false};
  std::shared_ptr<quorvel::http::Application> app_;
};

TEST_F(WebPages, EntryRoutesRedirect) {
  WebClient c(app_);
  setup_required_ = true;
  for (const char* path : {"/", "/index", "/login", "/home?page=home"}) {
    Answer a = c.get(path);
    EXPECT_EQ(a.status, 303) << path;
    EXPECT_EQ(a.header("location"), "./setup") << path;
  }
  setup_required_ = false;
  EXPECT_EQ(c.get("/").header("location"), "./login");
  EXPECT_EQ(c.get("/index").header("location"), "./login");
  EXPECT_EQ(c.get("/home").header("location"), "./home?page=home");
  EXPECT_EQ(c.get("/home?page=users").header("location"), "./login");
  EXPECT_EQ(c.send("POST", "/painel/home?page=agenda&x=1").header("location"), "/home?page=agenda&x=1");
  EXPECT_EQ(c.get("/painel/home").header("location"), "/home?page=home");
  EXPECT_EQ(c.send("HEAD", "/home").status, 405);
  EXPECT_EQ(c.send("POST", "/login").status, 404);

  // Logged in: / still goes to the login page, which sends the browser on.
  EXPECT_EQ(login(c, "admin", "segredo1", "admin").header("location"), "../home?page=home");
  EXPECT_EQ(c.get("/").header("location"), "./login");
  EXPECT_EQ(c.get("/login").header("location"), "./home?page=home");
  EXPECT_EQ(c.get("/home?page=connections").header("location"), "./home?page=clientes");
}

TEST_F(WebPages, LoginAndLogoutWithTheirAuditRows) {
  WebClient c(app_);
  c.peer = "10.1.2.3";
  const auto failures = audit_rows("login_falha").size();
  Answer refused = login(c, "usuario", "errada", "cidadea");
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.header("location"), "../login?cliente=cidadea");
  auto rows = audit_rows("login_falha");
  ASSERT_EQ(rows.size(), failures + 1);
  EXPECT_EQ(rows.back()["login"], "usuario");
  EXPECT_EQ(rows.back()["detalhe"], "Usuario ou senha incorretos.");
  EXPECT_EQ(rows.back()["ip"], "10.1.2.3");

  // The refusal is shown once.
  Answer page = c.get("/login?cliente=cidadea");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Usuario ou senha incorretos."), std::string::npos);
  EXPECT_EQ(c.get("/login?cliente=cidadea").body.find("Usuario ou senha incorretos."), std::string::npos);

  const auto logins = audit_rows("login").size();
  Answer ok = login(c, "usuario", "usuario1", "cidadea");
  EXPECT_EQ(ok.header("location"), "../home?page=home");
  ASSERT_TRUE(c.session);
  rows = audit_rows("login");
  ASSERT_EQ(rows.size(), logins + 1);
  EXPECT_EQ(rows.back()["nome"], "Usuária Comum");
  EXPECT_EQ(rows.back()["alias"], "cidadea");

  Answer home = c.navigate("/home?page=home");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("Centro executivo"), std::string::npos);

  const auto logouts = audit_rows("logout").size();
  Answer out = c.get("/login/logout?cliente=cidadea");
  EXPECT_EQ(out.header("location"), "../login?cliente=cidadea");
  EXPECT_FALSE(c.session);
  ASSERT_EQ(out.cookies.size(), 1u);
  EXPECT_NE(out.cookies[0].find("Max-Age=0"), std::string::npos);
  rows = audit_rows("logout");
  ASSERT_EQ(rows.size(), logouts + 1);
  EXPECT_EQ(rows.back()["login"], "usuario");
  EXPECT_EQ(c.get("/home?page=home").header("location"), "./login");
  // A logout without a session still writes its row and redirects to the admin alias.
  EXPECT_EQ(c.send("POST", "/login/logout").header("location"), "../login?cliente=admin");
  EXPECT_EQ(audit_rows("logout").size(), logouts + 2);
}

TEST_F(WebPages, RefusedPageIsAuditedAndAnswered403) {
  WebClient c(app_);
  login(c, "usuario", "usuario1", "cidadea");
  const auto denied = audit_rows("acesso_negado").size();
  const auto pages = audit_rows("pagina").size();
  Answer nav = c.navigate("/home?page=clientes");
  EXPECT_EQ(nav.status, 403);
  EXPECT_EQ(nav.header("cache-control"), "no-store");
  EXPECT_EQ(nav.header("x-quorvel-product"), "quorvel-aps-v2");
  EXPECT_NE(nav.body.find("Acesso não autorizado"), std::string::npos);
  EXPECT_NE(nav.body.find("Ir para o início"), std::string::npos);
  EXPECT_NE(nav.body.find("q-sidebar"), std::string::npos);  // inside the panel
  EXPECT_EQ(audit_rows("acesso_negado").size(), denied + 1);
  EXPECT_EQ(audit_rows("acesso_negado").back()["pagina"], "clientes");
  EXPECT_EQ(audit_rows("pagina").size(), pages);

  Answer api = c.get("/home?page=clientes", {{"accept", "application/json"}});
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.json_body(), json({{"detail", "Acesso não autorizado."}}));
}

TEST_F(WebPages, ErrorPagesForNavigationsAndApiCalls) {
  WebClient c(app_);
  Answer nav = c.navigate("/nao/existe");
  EXPECT_EQ(nav.status, 404);
  EXPECT_EQ(nav.header("cache-control"), "no-store");
  EXPECT_NE(nav.body.find("Página não encontrada"), std::string::npos);
  EXPECT_NE(nav.body.find("href=\"/login\""), std::string::npos);  // the only action: Entrar
  EXPECT_EQ(nav.body.find("Ir para o início"), std::string::npos);

  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"accept", "text/html"}, {"sec-fetch-mode", "cors"}},
           {{"accept", "text/html"}, {"x-requested-with", "XMLHttpRequest"}},
           {{"accept", "*/*"}}}) {
    Answer api = c.get("/nao/existe", headers);
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.json_body(), json({{"detail", "Recurso não encontrado."}}));
  }
  // Without sec-fetch-mode, an accept with text/html is a navigation.
  EXPECT_NE(c.get("/nao/existe", {{"accept", "text/html"}}).body.find("<html"), std::string::npos);
  // 401 from the session endpoint: the standalone page for a navigation.
  Answer s = c.navigate("/api/v2/session");
  EXPECT_EQ(s.status, 401);
  EXPECT_NE(s.body.find("Sessão encerrada"), std::string::npos);
  EXPECT_EQ(c.get("/api/v2/session").json_body(), json({{"detail", "Sessão V2 não autenticada."}}));

  // Logged in: the error inside the panel, with both actions.
  login(c, "admin", "segredo1", "admin");
  Answer in_panel = c.navigate("/nao/existe?page=Minha Página");
  EXPECT_EQ(in_panel.status, 404);
  EXPECT_NE(in_panel.body.find("q-sidebar"), std::string::npos);
  EXPECT_NE(in_panel.body.find("Ir para o início"), std::string::npos);
  EXPECT_NE(in_panel.body.find("Voltar"), std::string::npos);
  EXPECT_NE(in_panel.body.find("data-page=\"Minha_Pagina\""), std::string::npos);
}

TEST_F(WebPages, UnexpectedFailuresAnswerWithoutProductHeaders) {
  // A failing handler: the navigation gets the 500 page, a script the plain text.
  app_->router().insert_before_catch_all(
      quorvel::http::Route({"GET"}, "/falha", [](quorvel::http::Request&) -> quorvel::http::Response {
        throw std::runtime_error("detalhe interno");
      }));
  WebClient c(app_);
  Answer nav = c.navigate("/falha");
  EXPECT_EQ(nav.status, 500);
  EXPECT_NE(nav.body.find("Não foi possível concluir"), std::string::npos);
  EXPECT_NE(nav.body.find("Tentar de novo"), std::string::npos);
  EXPECT_EQ(nav.body.find("detalhe interno"), std::string::npos);
  EXPECT_FALSE(nav.headers.has("x-quorvel-product"));
  Answer api = c.get("/falha");
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(api.body, "Internal Server Error");
}

TEST_F(WebPages, ForbiddenDetailsAndOtherStatuses) {
  auto raising = [](int status, std::string detail) {
    return [status, detail](quorvel::http::Request&) -> quorvel::http::Response { throw common::HttpError(status, detail); };
  };
  app_->router().insert_before_catch_all(quorvel::http::Route({"GET"}, "/r403a", raising(403, "  Só para a vigilância.  ")));
  app_->router().insert_before_catch_all(quorvel::http::Route({"GET"}, "/r403b", raising(403, std::string(201, 'x'))));
  app_->router().insert_before_catch_all(quorvel::http::Route({"GET"}, "/r403c", raising(403, "Acesso não autorizado.")));
  app_->router().insert_before_catch_all(quorvel::http::Route({"GET"}, "/r409", raising(409, "conflito interno")));
  app_->router().insert_before_catch_all(quorvel::http::Route({"GET"}, "/r503", raising(503, "fora")));
  WebClient c(app_);
  EXPECT_NE(c.navigate("/r403a").body.find("<div class=\"q-error-detail\">Só para a vigilância.</div>"), std::string::npos);
  EXPECT_EQ(c.navigate("/r403b").body.find("q-error-detail"), std::string::npos);
  EXPECT_EQ(c.navigate("/r403c").body.find("q-error-detail"), std::string::npos);
  Answer conflict = c.navigate("/r409");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find("Não foi possível abrir"), std::string::npos);
  EXPECT_EQ(conflict.body.find("conflito interno"), std::string::npos);
  Answer down = c.navigate("/r503");
  EXPECT_NE(down.body.find("Não foi possível concluir"), std::string::npos);
  EXPECT_NE(down.body.find("Tentar de novo"), std::string::npos);
  EXPECT_EQ(c.get("/r409").json_body(), json({{"detail", "conflito interno"}}));
}

TEST_F(WebPages, QuadrimestreChoiceIsKeptInTheSession) {
  WebClient c(app_);
  login(c, "admin", "segredo1", "admin");
  Answer first = c.navigate("/home?page=home&quad=q2.2026");
  EXPECT_NE(first.body.find("data-quad=\"Q2.2026\""), std::string::npos);
  EXPECT_NE(c.navigate("/home?page=home").body.find("data-quad=\"Q2.2026\""), std::string::npos);
  EXPECT_NE(c.navigate("/home?page=home&quad=Q4.2026").body.find("data-quad=\"Q2.2026\""), std::string::npos);
}

TEST_F(WebPages, LoginPageNeverShowsDatabaseErrors) {
  WebClient c(app_);
  // The brand lookup fails: the page opens with the default brand and a fixed text.
  db::execute("ALTER TABLE public.personalizacao_cliente RENAME TO personalizacao_cliente_x");
  Answer page = c.get("/login?cliente=cidadea");
  Answer refused = login(c, "usuario", "usuario1", "cidadea");
  Answer after = c.get("/login?cliente=cidadea");
  db::execute("ALTER TABLE public.personalizacao_cliente_x RENAME TO personalizacao_cliente");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Serviço temporariamente indisponível"), std::string::npos);
  EXPECT_EQ(page.body.find("personalizacao_cliente"), std::string::npos);
  EXPECT_EQ(page.body.find("Banco indisponível"), std::string::npos);
  EXPECT_NE(page.body.find("Quorvel APS"), std::string::npos);
  EXPECT_EQ(refused.header("location"), "../login?cliente=cidadea");
  EXPECT_NE(after.body.find("Serviço temporariamente indisponível"), std::string::npos);
  EXPECT_EQ(after.body.find("personalizacao_cliente"), std::string::npos);
}

TEST_F(WebPages, HealthRecordByCaller) {
  WebClient local(app_);
  json full = local.get("/health-selvan").json_body();
  EXPECT_EQ(full["status"], true);
  EXPECT_EQ(full["runtime"], "selvan");
  ASSERT_TRUE(full.contains("installation"));
  EXPECT_EQ(full["installation"]["installed"], true);
  EXPECT_TRUE(full.contains("product"));
  EXPECT_EQ(full["orvalis_routes"], true);  // the engine is part of this build
  EXPECT_TRUE(full["selvan_backend_import_errors"].contains("raas"));
  EXPECT_EQ(local.get("/health-v2").json_body(), full);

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

TEST_F(WebPages, SecureCookieSwitchIsReadWhenTheApplicationIsBuilt) {
  WebClient plain(app_);
  login(plain, "usuario", "usuario1", "cidadea");
  Answer a = plain.get("/api/v2/session");
  ASSERT_EQ(a.cookies.size(), 1u);
  EXPECT_EQ(a.cookies[0].find("Secure"), std::string::npos);

  ScopedEnv secure("QUORVEL_V2_COOKIE_SECURE", " Yes ");
  main_::BuildOptions options;
  options.setup_required = [] { return false; };
  WebClient c(main_::build_app(options));
  Answer ok = login(c, "usuario", "usuario1", "cidadea");
  ASSERT_EQ(ok.cookies.size(), 1u);
  EXPECT_NE(ok.cookies[0].find("; Secure"), std::string::npos);
  EXPECT_NE(ok.cookies[0].find("; HttpOnly"), std::string::npos);
  EXPECT_NE(ok.cookies[0].find("; SameSite=Lax"), std::string::npos);
  // A cookie signed by this application is accepted by another built with the same secret.
  WebClient other(app_);
  other.session = c.session;
  EXPECT_EQ(other.get("/api/v2/session").status, 200);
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
  EXPECT_EQ(s["user"]["profile"], "Gestor municipal");
  EXPECT_FALSE(s.dump().find("token") != std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
