// Query values with nothing usable in them: a base with no letter, digit or
// '_' left once cleaned, and bytes that are not UTF-8. Every route answers
// its own refusal, as it does for a base that names no client or a value it
// cannot read in a body, never the bare failure of the server.
#include <gtest/gtest.h>

#include <string>

#include "support/web_fixture.hpp"
#include "web/routes/main_routes.hpp"

namespace quorvel::testing {
namespace {

class QueryValues : public WebDatabase {
protected:
  void SetUp() override { app_ = installed_app(); }

  // The refusal's text: "detail" of an HTTP error, "message" of a route's refusal.
  static std::string text_of(const Answer& a) {
    const json body = a.json_body();
    if (!body.is_object()) return a.body.substr(0, 200);
    if (body.contains("detail") && body["detail"].is_string()) return body["detail"];
    return body.value("message", a.body.substr(0, 200));
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

// The routes that take a base from the query (the POSTs among them read the
// query before their body), each asked as its table declares it.
const char* const kBaseRoutes[] = {
    "/api/getPages",
    "/api/getReports",
    "/api/powerbi/test-config",
    "/painel/agenda/vagas",
    "/painel/agenda/solicitacoes",
    "/painel/agenda/solicitacoes/recusar",
    "/painel/agenda/historico",
    "/painel/agenda/regras",
    "/painel/agenda/regras/salvar",
    "/painel/agenda/link",
    "/painel/agenda/link/gerar",
    "/painel/agenda/link/revogar",
    "/painel/agenda/sincronizar",
    "/painel/agenda/profissional",
    "/painel/agenda/configurar",
    "/painel/agenda/servicos",
    "/painel/agenda/servicos/salvar",
    "/painel/agenda/servicos/excluir",
    "/painel/agenda/servicos/semear",
    "/painel/agenda/sigtap",
    "/painel/clientes/connections",
    "/painel/clientes/pec_assistente/profissionais",
    "/painel/clientes/pec_assistente/script",
    "/painel/connections/conn_esus_aps",
    "/painel/inteligencia/campanhas",
    "/painel/inteligencia/pse/escolas",
    "/painel/orvalis_360/equipe_perfil",
    "/painel/orvalis_360/equipes_perfil",
    "/painel/orvalis_360/equipes_especiais",
    "/painel/pbf_saude/link_profissional",
};

Answer ask(WebClient& c, const std::string& path, const std::string& query) {
  for (const auto& r : web::main_route_table()) {
    if (r.path != path) continue;
    const std::string target = path + "?" + query;
    return r.form == web::RouteForm::post ? c.post_json(target, json::object()) : c.get(target);
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

TEST_F(QueryValues, ABaseWithNothingLeftIsRefusedAsOneThatNamesNoClient) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  struct Value {
    const char* query;
    int status;
    const char* text;
  } values[] = {
      {"base=%01", 403, "Base nao encontrada para cliente."},
      {"base=%EF%BF%BF", 403, "Base nao encontrada para cliente."},
      {"base=!", 403, "Base nao encontrada para cliente."},
      {"base=-", 403, "Base nao encontrada para cliente."},
      {"base=%FF", 400, "Parâmetros inválidos."},
  };
  for (const char* route : kBaseRoutes) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(route) + "?" + v.query);
      const Answer a = ask(admin, route, v.query);
      EXPECT_EQ(a.status, v.status) << a.body.substr(0, 200);
      EXPECT_EQ(text_of(a), v.text);
    }
  }
  // A user of one client hears that the base is not the session's.
  WebClient usuario(app_);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");
  for (const char* route : {"/painel/agenda/vagas", "/painel/orvalis_360/equipes_perfil"}) {
    for (const char* query : {"base=%01", "base=!", "base=%EF%BF%BF"}) {
      SCOPED_TRACE(std::string(route) + "?" + query);
      const Answer a = ask(usuario, route, query);
      EXPECT_EQ(a.status, 403) << a.body.substr(0, 200);
      EXPECT_EQ(text_of(a), "Base divergente da sessao.");
    }
  }
  // The session's own base passes that check.
  EXPECT_NE(text_of(ask(usuario, "/painel/orvalis_360/equipes_perfil", "base=cidadea")), "Base divergente da sessao.");
}

TEST_F(QueryValues, BytesThatAreNotUtf8AreRefusedBeforeTheyReachTheDatabaseOrAnAnswer) {
  WebClient admin(app_);
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  const std::string fffd = "\xEF\xBF\xBD";
  // An integer the table declares: its own check, the value written back as U+FFFD.
  const struct {
    const char* target;
    const char* name;
  } integers[] = {
      {"/api/get_teams?id_cliente=%FF", "id_cliente"},
      {"/api/get_teams?id_cliente=1&id_usuario=%FF", "id_usuario"},
      {"/painel/clientes/client_users?id_cliente=%FF", "id_cliente"},
      {"/painel/users/modal?id_usuario=%FF", "id_usuario"},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.target);
    const Answer a = admin.get(c.target);
    EXPECT_EQ(a.status, 422) << a.body.substr(0, 200);
    const json detail = a.json_body().value("detail", json());
    ASSERT_TRUE(detail.is_array() && detail.size() == 1u) << a.body.substr(0, 200);
    EXPECT_EQ(detail[0]["loc"], (json{"query", c.name}));
    EXPECT_EQ(detail[0]["input"], fffd);
  }
  // Any other value: the route's JSON refusal.
  for (const char* target : {"/painel/pesquisa_satisfacao/logs?search%5Bvalue%5D=%FF",
                             "/painel/pesquisa_satisfacao/logs?search=%FF",
                             "/painel/pesquisa_satisfacao/logs?search%5Bvalue%5D=a%00b",
                             "/painel/pesquisa_satisfacao/logs?%FF=1"}) {
    SCOPED_TRACE(target);
    const Answer a = admin.get(target);
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", "Parâmetros inválidos."}}));
  }
  // The same search in UTF-8 is read.
  EXPECT_EQ(admin.get("/painel/pesquisa_satisfacao/logs?search%5Bvalue%5D=%C3%A9").status, 200);
}

}  // namespace
}  // namespace quorvel::testing
