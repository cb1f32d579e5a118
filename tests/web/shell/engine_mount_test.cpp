// The engine's forwarding routes: lazy loading, authorisation of dashboard
// requests and the team lists the engine receives; route copying.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "web/shell/engine_mount.hpp"
#include "web/shell/app.hpp"
#include "web/shell/services.hpp"
#include "support/web_fixture.hpp"

namespace la = quorvel::web;
namespace main_ = quorvel::web;
namespace http = quorvel::http;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// A stand-in engine that answers with the body it received.
std::shared_ptr<const la::OrvalisEngine> echo_engine() {
  auto e = std::make_shared<la::OrvalisEngine>();
  e->routes.emplace_back(std::vector<std::string>{"GET"}, "/health",
                         [](http::Request&) { return http::Response::json(json{{"status", true}, {"mode", "public"}}); });
  e->routes.emplace_back(std::vector<std::string>{"POST"}, "/orvalis360", [](http::Request& r) {
    auto body = r.json_body();
    return http::Response::json(json{{"recebido", body ? *body : json("invalido")}});
  });
  return e;
}

class WebLegacyApi : public WebDatabase {
protected:
  void SetUp() override {
    quorvel::testing::register_subsystems();
    fail_ = true;
    la::set_orvalis_loader([this]() -> std::shared_ptr<const la::OrvalisEngine> {
      ++attempts_;
      if (fail_) throw std::runtime_error("modulo orvalis ausente");
      return echo_engine();
    });
    main_::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = main_::build_app(options);
  }
  void TearDown() override {
    la::set_orvalis_loader(nullptr);
    main_::services() = {};
  }
  Answer login(WebClient& c, const std::string& login, const std::string& senha, const std::string& alias) {
    return c.post_form("/login/new_login", "cliente=" + alias + "&login=" + login + "&senha=" + senha);
  }

  WebInstall install_;
  std::atomic<bool> fail_{true};
  std::atomic<int> attempts_{0};
  std::shared_ptr<http::Application> app_;
};

TEST_F(WebLegacyApi, UnloadableEngineAnswers503UntilItLoads) {
  WebClient c(app_);
  EXPECT_EQ(attempts_, 1);  // one attempt while mounting
  Answer h = c.get("/health");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.json_body(), json({{"status", false}, {"message", la::ORVALIS_UNAVAILABLE}}));
  EXPECT_EQ(main_::state_of(*app_).legacy->import_error(), "modulo orvalis ausente");
  EXPECT_EQ(c.get("/health-selvan").json_body()["orvalis_import_error"], "modulo orvalis ausente");

  fail_ = false;
  Answer ok = c.get("/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json_body()["mode"], "public");
  EXPECT_EQ(main_::state_of(*app_).legacy->import_error(), "");
  EXPECT_EQ(c.get("/health-selvan").json_body()["orvalis_routes"], true);
  const int after = attempts_;
  c.get("/health");
  EXPECT_EQ(attempts_, after);  // loaded once, kept
}

// The engine runs in the web program's mode without the mount writing it
// into the process's environment, which every program started afterwards
// would inherit.
TEST_F(WebLegacyApi, MountingLeavesTheEnvironmentAsItWas) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  la::include_orvalis_routes(*app_, main_::state_of(*app_).legacy);
  EXPECT_EQ(std::getenv("ORVALIS_APP_MODE"), nullptr);
}

TEST_F(WebLegacyApi, MountingTwiceKeepsOneRouteEach) {
  la::include_orvalis_routes(*app_, main_::state_of(*app_).legacy);
  int health = 0, dash = 0;
  std::size_t catch_all = 0, index = 0;
  for (const auto& r : app_->router().routes()) {
    if (r.pattern == "/health") ++health;
    if (r.pattern == "/orvalis360") ++dash, index = catch_all;
    if (r.pattern == "/{asset_path:path}") catch_all = index + 1000;
  }
  EXPECT_EQ(health, 1);
  EXPECT_EQ(dash, 1);

  // Copied routes land just before the catch-all, in their order; same path
  // with other methods is copied, same path and methods is not (POST
  // /gerar-raas is the main router's own RAAS dispatcher).
  std::vector<http::Route> source;
  source.emplace_back(std::vector<std::string>{"POST"}, "/servico-externo", [](http::Request&) { return http::Response::text("a"); });
  source.emplace_back(std::vector<std::string>{"GET"}, "/health", [](http::Request&) { return http::Response::text("b"); });
  source.emplace_back(std::vector<std::string>{"PUT"}, "/fora", [](http::Request&) { return http::Response::text("c"); });
  source.emplace_back(std::vector<std::string>{"POST"}, "/gerar-raas", [](http::Request&) { return http::Response::text("d"); });
  la::detail::_append_routes_once(*app_, source, {"/servico-externo", "/health", "/gerar-raas"});
  la::detail::_append_routes_once(*app_, source, {"/servico-externo", "/health", "/gerar-raas"});
  auto routes = app_->router().routes();
  ASSERT_GE(routes.size(), 2u);
  EXPECT_EQ(routes.back().pattern, "/{asset_path:path}");
  EXPECT_EQ(routes[routes.size() - 2].pattern, "/servico-externo");
  int copiada = 0, raas = 0;
  for (const auto& r : routes) {
    copiada += r.pattern == "/servico-externo";
    raas += r.pattern == "/gerar-raas";
  }
  EXPECT_EQ(copiada, 1);
  EXPECT_EQ(raas, 1);
}

TEST_F(WebLegacyApi, DashboardRequestsAreAuthorised) {
  fail_ = false;
  WebClient c(app_);
  // No session.
  EXPECT_EQ(c.post_json("/orvalis360", json{{"report", "C1"}}).json_body(),
            json({{"detail", "Sessao nao autenticada."}}));

  login(c, "usuario", "usuario1", "cidadea");
  struct Case {
    json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"action", " GERAR_INDICADOR "}}, 404, "A carga manual está disponível apenas no serviço interno de cargas."},
      {{{"action", "controle_atualizacao"}, {"painel", "outro"}}, 400, "Painel inválido."},
      {{{"report", "cad_acomp"}, {"base", "cidadeb"}}, 403, "Base divergente da sessao."},
      // The user holds "Orvalis 360" only: a Tarnel report is refused.
      {{{"report", "C1"}}, 403, "Usuário sem permissão para esta página."},
      {{{"action", "controle_atualizacao"}, {"painel", " Tarnel_360 "}}, 403, "Usuário sem permissão para esta página."},
  };
  for (const auto& k : cases) {
    Answer a = c.post_json("/orvalis360", k.body);
    EXPECT_EQ(a.status, k.status) << k.body.dump();
    EXPECT_EQ(a.json_body(), json({{"detail", k.detail}})) << k.body.dump();
  }
  // Allowed: no report means cad_acomp, an Orvalis 360 report; normalised fields reach the engine.
  Answer ok = c.post_json("/orvalis360", json{{"action", " Controle_Atualizacao "}, {"painel", ""}, {"base", "_cidadea"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json_body()["recebido"]["action"], "controle_atualizacao");
  // A body that is not JSON passes the checks unchanged and reaches the engine as it was.
  Answer bad = c.send("POST", "/orvalis360", {{"content-type", "application/json"}}, "{nao json");
  EXPECT_EQ(bad.json_body()["recebido"], "invalido");
  // The session cookie rides along from another site too: such a request is
  // refused before the engine sees it; the page's own passes.
  const struct {
    const char* who;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } sites[] = {
      {"another site", {{"sec-fetch-site", "cross-site"}}, 403},
      {"foreign origin", {{"host", "painel.exemplo"}, {"origin", "http://127.0.0.2"}}, 403},
      {"own origin", {{"host", "painel.exemplo"}, {"origin", "http://painel.exemplo"}, {"sec-fetch-site", "same-origin"}},
       200},
  };
  for (const auto& k : sites) {
    auto headers = k.headers;
    headers.emplace_back("content-type", "application/json");
    Answer a = c.send("POST", "/orvalis360", headers, R"({"base": "_cidadea"})");
    EXPECT_EQ(a.status, k.status) << k.who << ": " << a.body;
    if (k.status == 403) {
      EXPECT_EQ(a.json_body(), json({{"detail", "Acesso não autorizado."}})) << k.who;
    }
  }
}

TEST_F(WebLegacyApi, TeamListsComeFromTheSessionOnly) {
  fail_ = false;
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES"
              " ($1, $2, 'A', 'Equipe A'), ($1, $2, 'B', 'Equipe B')",
              {usuario_, cidade_a_});
  WebClient c(app_);
  login(c, "usuario", "usuario1", "cidadea");
  json body = {{"report", "cad_acomp"}, {"equipes_permitidas", {"C"}}, {"allowedTeams", {"D"}},
               {"allowed_equipes", "E"}, {"ines", {"F"}}, {"equipes", "G,H"}};
  json got = c.post_json("/orvalis360", body).json_body()["recebido"];
  db::execute("DELETE FROM public.cd_usuario_equipes WHERE id_usuario = $1", {usuario_});
  EXPECT_EQ(got["equipes_permitidas"], json({"A", "B"}));
  for (const char* key : {"allowedTeams", "allowed_equipes", "ines", "equipes"}) EXPECT_FALSE(got.contains(key)) << key;

  // Unrestricted (the administrator): no team list at all.
  WebClient admin(app_);
  login(admin, "admin", "segredo1", "admin");
  json free = admin.post_json("/orvalis360", body).json_body()["recebido"];
  for (const char* key : {"equipes_permitidas", "allowedTeams", "allowed_equipes", "ines", "equipes"}) {
    EXPECT_FALSE(free.contains(key)) << key;
  }
  // A global administrator may name any existing base, but not a missing one.
  EXPECT_EQ(admin.post_json("/orvalis360", json{{"base", "nenhuma"}}).json_body(),
            json({{"detail", "Base nao encontrada para cliente."}}));
  EXPECT_EQ(admin.post_json("/orvalis360", json{{"base", "cidadeb"}}).status, 200);
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// The real indicator engine, as the web program registers it, answers the
// forwarded health route in the web program's mode.
class WebEngineMounted : public WebDatabase {
protected:
  void TearDown() override {
    la::set_orvalis_loader(nullptr);
    main_::services() = {};
  }
  WebInstall install_;
};

TEST_F(WebEngineMounted, TheEngineAnswersThroughTheWebProgram) {
  quorvel::testing::register_subsystems();
  main_::BuildOptions options;
  options.setup_required = [] { return false; };
  auto app = main_::build_app(options);
  WebClient c(app);
  Answer h = c.get("/health");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.json_body()["mode"], "public");
  EXPECT_EQ(main_::state_of(*app).legacy->import_error(), "");
}

}  // namespace
}  // namespace quorvel::testing
