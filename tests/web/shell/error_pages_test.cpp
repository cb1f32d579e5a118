// The error pages: the navigation test and the texts, the pages for
// navigations and the answers to API calls, unexpected failures and the
// details of refusals. The WebPages fixture (app_fixtures.hpp) works on an
// own database installed and migrated as in an installation (WebDatabase).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app_fixtures.hpp"
#include "common/http_error.hpp"
#include "db/error.hpp"
#include "db/error_text.hpp"
#include "platform/http_router.hpp"
#include "support/log_capture.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/error_pages.hpp"

namespace http = quorvel::http;
namespace main_ = quorvel::web;

namespace {

TEST(WebErrorTexts, NavigationTestAndTexts) {
  auto req = [](std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = std::move(method);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  };
  EXPECT_TRUE(main_::detail::_pede_pagina_html(req("GET", {{"Accept", "text/html"}})));
  EXPECT_TRUE(main_::detail::_pede_pagina_html(req("HEAD", {{"accept", "text/html"}, {"Sec-Fetch-Mode", "nested-navigate"}})));
  EXPECT_FALSE(main_::detail::_pede_pagina_html(req("POST", {{"accept", "text/html"}})));
  EXPECT_FALSE(main_::detail::_pede_pagina_html(req("GET", {{"accept", "text/html"}, {"sec-fetch-mode", "Navigate"}})));
  EXPECT_FALSE(main_::detail::_pede_pagina_html(req("GET", {{"accept", "TEXT/HTML"}})));
  EXPECT_FALSE(main_::detail::_pede_pagina_html(req("GET", {})));
  EXPECT_EQ(main_::detail::_error_texts(400).titulo, "Não foi possível abrir");
  EXPECT_EQ(main_::detail::_error_texts(409).titulo, "Não foi possível abrir");
  EXPECT_EQ(main_::detail::_error_texts(502).titulo, "Não foi possível concluir");
  EXPECT_EQ(main_::detail::_error_texts(405).icone, "fa-hand");
  // The own database away keeps the title, icon and tone of every failure of
  // the server, with a message of its own; any other 503 keeps the message of all.
  const auto server = main_::detail::_error_texts(500);
  const auto outage = main_::detail::_error_texts(503, quorvel::db::BANCO_PROPRIO_INACESSIVEL);
  const auto busy = main_::detail::_error_texts(503, "Servidor ocupado. Tente novamente em instantes.");
  EXPECT_EQ(std::vector<std::string>({outage.titulo, outage.icone, outage.tom}),
            std::vector<std::string>({server.titulo, server.icone, server.tom}));
  EXPECT_EQ(outage.mensagem,
            "Não foi possível conectar ao banco de dados do Quorvel APS: ele está fora do ar ou reiniciando. Tente de "
            "novo em instantes.");
  EXPECT_EQ(busy.mensagem, server.mensagem);
  EXPECT_NE(server.mensagem.find("avise o suporte"), std::string::npos);
}

}  // namespace

namespace quorvel::testing {
namespace {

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

  // Served under a root path, both links begin with it (its trailing "/" gone).
  WebClient proxied(app_);
  proxied.root_path = "/quorvel/";
  EXPECT_NE(proxied.navigate("/nao/existe").body.find("href=\"/quorvel/login\""), std::string::npos);
  login(proxied, "admin", "segredo1", "admin");
  EXPECT_NE(proxied.navigate("/nao/existe").body.find("href=\"/quorvel/home?page=home\""), std::string::npos);
}

// A page that cannot be built: the failure is the server's to log (once, as
// an unexpected failure), the answer the plain text.
TEST_F(WebPages, AnErrorPageThatCannotBeBuiltIsLoggedOnceByTheServer) {
  std::filesystem::remove(install_.root() / "templates" / "erro.html");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  spdlog::default_logger()->sinks().push_back(sink);
  WebClient c(app_);
  const Answer nav = c.navigate("/nao/existe");
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_EQ(nav.status, 500);
  EXPECT_EQ(nav.body, "Internal Server Error");
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
  EXPECT_NE(lines[0].find("Falha ao atender GET /nao/existe: "), std::string::npos) << lines[0];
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

// A database failure that escapes a route is answered by whose it is: the
// own database away as its 503 in its words, its refused login as the
// server's error in words that name the configuration's login (no "try again
// in a moment"), both counted by the process's notice instead of the
// server's line; a failure of a client's PEC, even one that is out of reach,
// is no outage of ours: the 500 of every unexpected failure, logged by the
// server. A session of the own database that ended while its server goes on
// (cut on the way, or by the server's own timeout) is a 503 in the words
// that say so, logged by the server. The outage's and the cut's pages ask
// again by themselves; the others do not.
TEST_F(WebPages, DatabaseFailuresAtTheCatchAllAreAnsweredByWhoseTheyAre) {
  using quorvel::db::DbError;
  using quorvel::db::Origin;
  const std::string server_message = "Houve um problema ao processar o pedido. Tente de novo; se continuar, avise o "
                                     "suporte informando o horário.";
  const struct Case {
    const char* name;
    DbError failure;
    int status;
    std::string message;  // on the page, and the JSON detail ("" for the plain text)
    bool retry_after;
    bool logged;  // by the server's catch-all
  } cases[] = {
      {"the PEC out of reach", DbError("connection to server failed", "08001", Origin::pec), 500, server_message,
       false, true},
      {"the PEC ending the session", DbError("server closed the connection", "08006", Origin::pec), 500,
       server_message, false, true},
      {"the PEC refusing its login", DbError("password authentication failed", "08001", Origin::pec, true), 500,
       server_message, false, true},
      {"the own database away", DbError("connection to server failed", "08001"), 503,
       quorvel::db::BANCO_PROPRIO_INACESSIVEL, true, false},
      {"the own login refused", DbError("password authentication failed", "08001", Origin::own, true), 500,
       quorvel::db::BANCO_PROPRIO_LOGIN_RECUSADO, false, false},
      {"an own session cut on the way, its server answering",
       DbError("a conexao deixou de trazer respostas", "08006", Origin::own, false, false, false, true), 503,
       quorvel::db::BANCO_PROPRIO_SESSAO_ENCERRADA, true, true},
      {"an own session its server ended by its idle timeout", DbError("terminating connection due to idle-session "
                                                                      "timeout", "57P05"),
       503, quorvel::db::BANCO_PROPRIO_SESSAO_ENCERRADA, true, true},
  };
  auto& notice = quorvel::db::own_database_outage();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/falha" + std::to_string(i);
    app_->router().insert_before_catch_all(quorvel::http::Route(
        {"GET"}, path, [failure = c.failure](quorvel::http::Request&) -> quorvel::http::Response { throw failure; }));
    LogCapture logged(spdlog::default_logger());
    WebClient client(app_);
    const Answer page = client.navigate(path);
    EXPECT_EQ(page.status, c.status);
    EXPECT_NE(page.body.find("Não foi possível concluir"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(c.message), std::string::npos) << page.body;
    if (c.status != 503) {
      EXPECT_EQ(page.body.find("fora do ar"), std::string::npos) << page.body;
    }
    // A failure that passes is asked again by the page itself; the others are not.
    const bool reads_again = page.body.find("<p class=\"q-error-retry\" id=\"erroReleitura\" role=\"status\" "
                                            "data-sonda=\"/api/v2/session\">Nova tentativa em 15 s.</p>") !=
                                 std::string::npos &&
                             page.body.find("var ms = 15000;") != std::string::npos;
    EXPECT_EQ(reads_again, c.status == 503) << page.body;
    const Answer data = client.get(path);
    EXPECT_EQ(data.status, c.status);
    if (c.message == server_message) {
      EXPECT_EQ(data.body, "Internal Server Error");
    } else {
      EXPECT_EQ(data.json_body(), json({{"detail", c.message}}));
    }
    EXPECT_EQ(data.headers.has("retry-after"), c.retry_after);
    std::size_t server_lines = 0;
    for (const auto& entry : logged.entries())
      server_lines += entry.find("Falha ao atender GET " + path) != std::string::npos;
    EXPECT_EQ(server_lines, c.logged ? 2u : 0u);
    notice.opened(notice.asking());  // no outage left for the next case
  }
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
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("Não foi possível concluir"), std::string::npos);
  EXPECT_NE(down.body.find("Houve um problema ao processar o pedido. Tente de novo; se continuar, avise o suporte "
                           "informando o horário."),
            std::string::npos);
  EXPECT_NE(down.body.find("Tentar de novo"), std::string::npos);
  EXPECT_NE(down.body.find("Nova tentativa em 15 s."), std::string::npos);
  EXPECT_EQ(conflict.body.find("Nova tentativa"), std::string::npos);
  EXPECT_EQ(c.get("/r409").json_body(), json({{"detail", "conflito interno"}}));
}

}  // namespace
}  // namespace quorvel::testing
