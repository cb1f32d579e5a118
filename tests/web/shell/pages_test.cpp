// Entry, login, logout and panel pages, against an own database installed
// and migrated as in an installation (the WebPages fixture of
// app_fixtures.hpp, over WebDatabase).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "app_fixtures.hpp"
#include "common/text.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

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

TEST_F(WebPages, QuadrimestreChoiceIsKeptInTheSession) {
  WebClient c(app_);
  login(c, "admin", "segredo1", "admin");
  Answer first = c.navigate("/home?page=home&quad=q2.2026");
  EXPECT_NE(first.body.find("data-quad=\"Q2.2026\""), std::string::npos);
  EXPECT_NE(c.navigate("/home?page=home").body.find("data-quad=\"Q2.2026\""), std::string::npos);
  EXPECT_NE(c.navigate("/home?page=home&quad=Q4.2026").body.find("data-quad=\"Q2.2026\""), std::string::npos);
}

// The client switch posted by the panel moves the session only with the
// session's form token and from the panel's own site; the panel's switch form
// carries the token.
TEST_F(WebPages, TheClientSwitchTakesTheFormTokenFromTheOwnSite) {
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2) ON CONFLICT DO NOTHING",
              {gestor_, cidade_b_});
  WebClient c(app_);
  const std::string token = sign_in(c, "gestor", "gestor1", "cidadea", "/home?page=home");
  ASSERT_FALSE(token.empty());
  const Answer panel = c.navigate("/home?page=home");
  EXPECT_NE(panel.body.find("name=\"csrf_token\" value=\"" + token + "\""), std::string::npos);
  const auto alias = [&] { return c.get("/api/v2/session").json_body()["client"]["alias"]; };
  const std::string form = "new_session=1&new_session_alias=cidadeb";
  const struct {
    const char* who;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"no token", form, {}},
      {"wrong token", form + "&csrf_token=" + token + "x", {}},
      {"another site", form + "&csrf_token=" + token, {{"sec-fetch-site", "cross-site"}}},
      {"foreign origin", form + "&csrf_token=" + token, {{"host", "painel.exemplo"}, {"origin", "http://127.0.0.2"}}},
  };
  for (const auto& r : refused) {
    auto headers = r.headers;
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    EXPECT_EQ(c.send("POST", "/home?page=home", headers, r.body).status, 403) << r.who;
    EXPECT_EQ(alias(), "cidadea") << r.who;
  }
  const Answer moved = c.post_form("/home?page=home", form + "&csrf_token=" + token);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(alias(), "cidadeb");
  db::execute("DELETE FROM public.cd_usuario_clientes WHERE id_usuario = $1 AND id_cliente = $2", {gestor_, cidade_b_});
}

// The period select at the top offers the client's periods with data and the
// installation's current one, never the years ahead; a chosen period without
// data is marked as such.
TEST_F(WebPages, PeriodSelectOffersOnlyPeriodsThatExist) {
  db::execute("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status) VALUES"
              " ('_cidadea', 'orvalis_360', 'c1', 'Q1.2026', 'success'), ('_cidadea', 'orvalis_360', 'c2', 'Q2.2026',"
              " 'success'), ('_cidadea', 'orvalis_360', 'c1', 'Q1.2027', 'pending')");
  struct Restore {
    std::string quad = settings::get_config_value("current_quad", "");
    ~Restore() {
      db::execute("DELETE FROM public.orvalis_360_controle WHERE base = '_cidadea'");
      settings::set_config_value("current_quad", quad);
    }
  } restore;
  settings::set_config_value("current_quad", "Q3.2026");
  WebClient c(app_);
  login(c, "usuario", "usuario1", "cidadea");
  auto select_of = [](const std::string& page) {
    const auto at = page.find("id=\"q-quad\" name=\"quad\"");
    if (at == std::string::npos) return std::string();
    const auto open = page.find('>', at) + 1;
    return common::strip(page.substr(open, page.find("</select>", at) - open));
  };
  struct Case {
    std::string quad;
    std::string options;
    bool no_data;
  };
  const std::vector<Case> cases = {
      {"Q2.2026",
       "<option value=\"Q1.2026\" >Q1.2026</option><option value=\"Q2.2026\" selected>Q2.2026</option>"
       "<option value=\"Q3.2026\" >Q3.2026</option>",
       false},
      {"Q1.2025",
       "<option value=\"Q1.2025\" selected>Q1.2025</option><option value=\"Q1.2026\" >Q1.2026</option>"
       "<option value=\"Q2.2026\" >Q2.2026</option><option value=\"Q3.2026\" >Q3.2026</option>",
       true},
  };
  for (const auto& k : cases) {
    const Answer page = c.navigate("/home?page=home&quad=" + k.quad);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(select_of(page.body), k.options) << k.quad;
    EXPECT_EQ(page.body.find("Sem dados em " + k.quad) != std::string::npos, k.no_data) << k.quad;
  }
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

// The login page is answered as the server's I/O thread answers it whenever
// nothing it needs waits: its brand already read, the visitor anonymous (a
// refusal to show among it). A brand still to read and a signed-in session
// (asked of the database) go to a worker; the page is the same either way.
TEST_F(WebPages, TheLoginPageGoesToAWorkerOnlyForWhatItMustRead) {
  db::execute("DELETE FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});
  db::execute("INSERT INTO public.personalizacao_cliente (id_cliente, titulo_site, titulo_boas_vindas, "
              "mensagem_boas_vindas) VALUES ($1, 'Saúde em Cidade A', 'Bem-vindo', '')",
              {cidade_a_});
  WebClient c(app_);
  ASSERT_EQ(c.get("/login?cliente=admin").status, 200);  // the process's first page
  Answer first = c.get("/login?cliente=cidadea");
  Answer kept = c.get("/login?cliente=cidadea");
  login(c, "usuario", "errada", "cidadea");
  Answer refused = c.get("/login?cliente=cidadea");
  Answer after = c.get("/login?cliente=cidadea");
  login(c, "usuario", "usuario1", "cidadea");
  Answer signed_in = c.get("/login?cliente=cidadea");
  db::execute("DELETE FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});

  EXPECT_FALSE(first.on_io);
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("Saúde em Cidade A"), std::string::npos);
  EXPECT_TRUE(kept.on_io);
  EXPECT_EQ(kept.body, first.body);
  EXPECT_TRUE(refused.on_io);
  EXPECT_NE(refused.body.find("Usuario ou senha incorretos."), std::string::npos);
  ASSERT_EQ(refused.cookies.size(), 1u);  // the refusal leaves the session
  EXPECT_NE(refused.cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(after.on_io);
  EXPECT_EQ(after.body, first.body);
  EXPECT_FALSE(signed_in.on_io);
  EXPECT_EQ(signed_in.header("location"), "./home?page=home");
}

// A kept brand past its time is still shown at once, on the I/O thread (the
// page never waits for a worker to read it again); the process's own
// refresh reads it again, and the page shows the new one from then on.
TEST_F(WebPages, AKeptBrandPastItsTimeIsShownAtOnceAndReadAgainInTheBackground) {
  const auto brand = [&](const char* title) {
    db::execute("DELETE FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});
    db::execute("INSERT INTO public.personalizacao_cliente (id_cliente, titulo_site, titulo_boas_vindas, "
                "mensagem_boas_vindas) VALUES ($1, $2, 'Bem-vindo', '')",
                {cidade_a_, title});
  };
  brand("Saúde em Cidade A");
  WebClient c(app_);
  ASSERT_EQ(c.get("/login?cliente=admin").status, 200);  // the process's first page
  ASSERT_NE(c.get("/login?cliente=cidadea").body.find("Saúde em Cidade A"), std::string::npos);
  brand("Nova Saúde em Cidade A");
  auto& kept = web::state_of(*app_).login_brands;
  const auto past_its_time = [&] {
    std::lock_guard lock(kept.mutex);
    kept.entries.at("cidadea").until = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  };
  past_its_time();
  const Answer old = c.get("/login?cliente=cidadea");
  web::refresh_login_brands(kept);
  const Answer renewed = c.get("/login?cliente=cidadea");
  db::execute("DELETE FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});

  EXPECT_TRUE(old.on_io);
  EXPECT_NE(old.body.find("Saúde em Cidade A"), std::string::npos);
  EXPECT_EQ(old.body.find("Nova Saúde"), std::string::npos);
  EXPECT_TRUE(renewed.on_io);
  EXPECT_NE(renewed.body.find("Nova Saúde em Cidade A"), std::string::npos);
}

// The installation's state, until the process has seen it complete, is read
// from the configuration and the database: the login page waits for it on a worker.
TEST_F(WebInstalled, TheLoginPageGoesToAWorkerWhileTheInstallationIsNotKnown) {
  WebClient c(app_);
  ASSERT_EQ(c.get("/login?cliente=admin").status, 200);
  EXPECT_TRUE(c.get("/login?cliente=admin").on_io);
  setup::forget_installation();
  Answer again = c.get("/login?cliente=admin");
  EXPECT_FALSE(again.on_io);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(c.get("/login?cliente=admin").on_io);
}

constexpr const char* FORA_DE_ALCANCE =
    "Falha ao conectar no PostgreSQL: o servidor não está acessível no endereço e na porta da configuração.";
constexpr const char* FORA_DO_AR =
    "Não foi possível conectar ao banco de dados do Quorvel APS: ele está fora do ar ou reiniciando. Tente de novo em "
    "instantes.";

TEST_F(WebInstalled, ADatabaseOutageIsNotAFreshInstallationAndRecoversByItself) {
  WebClient c(app_);
  ASSERT_EQ(c.get("/login?cliente=admin").status, 200);
  login(c, "admin", "segredo1", "admin");
  ASSERT_EQ(c.get("/api/v2/session").status, 200);
  WebClient outside(app_);
  outside.peer = "198.51.100.7";

  // Down while the process remembers the installation, then down in a process that starts during the outage.
  for (const bool remembered : {true, false}) {
    SCOPED_TRACE(remembered ? "remembered" : "derived during the outage");
    if (!remembered) setup::forget_installation();
    server_down();
    for (const char* path : {"/login", "/home?page=home"}) {
      Answer page = c.navigate(path);
      EXPECT_EQ(page.status, 503) << path;
      EXPECT_NE(page.body.find(FORA_DO_AR), std::string::npos) << path;
      EXPECT_EQ(page.body.find("avise o suporte"), std::string::npos) << path;
      EXPECT_EQ(page.header("location"), "") << path;
    }
    WebClient visitor(app_);
    EXPECT_EQ(visitor.navigate("/login?cliente=cidadeb").status, 503);  // a brand not read before
    Answer api = c.get("/api/v2/session");
    EXPECT_EQ(api.status, 503);
    EXPECT_EQ(api.json_body(), json({{"detail", FORA_DO_AR}}));
    // The health answers say why, in the system's words: the driver's own
    // text (host, port, its English message) reaches the log only.
    for (const char* path : {"/health-selvan", "/health-v2"}) {
      json health = c.get(path).json_body();
      EXPECT_EQ(health["status"], false) << path;
      EXPECT_EQ(health["reason"], FORA_DE_ALCANCE) << health.dump();
      EXPECT_EQ(health["installation"]["message"], FORA_DE_ALCANCE) << health.dump();
      EXPECT_EQ(health.dump().find("onnection"), std::string::npos) << health.dump();
    }
    EXPECT_EQ(outside.get("/health-selvan").json_body(),
              json({{"status", false}, {"runtime", "selvan"}, {"app_version", "7.1.0"}}));

    server_up();
    EXPECT_EQ(c.navigate("/login").header("location"), "./home?page=home");  // still logged in
    EXPECT_EQ(c.get("/api/v2/session").status, 200);
    EXPECT_EQ(c.get("/health-selvan").json_body()["status"], true);
  }
  setup::forget_installation();
  server_down();
  EXPECT_EQ(c.get("/").status, 503);
}

}  // namespace
}  // namespace quorvel::testing

