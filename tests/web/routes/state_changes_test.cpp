// The staff routes that change stored state, through the web application:
// without a session they answer 401 before anything else, without the
// session's form token (or from another site, or naming another client's
// base) 403, and none of those requests leaves a row anywhere. A route that
// replaces a set of rows refuses a body it cannot read instead of reading it
// as "no rows".
#include <gtest/gtest.h>

#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

class StateChangingRoutes : public WebDatabase {
protected:
  void SetUp() override { app_ = installed_app(); }

  // Row counts of every table of the own database but the logs and the
  // session and attempt records that a refusal may write.
  static json stored_rows() {
    json out = json::object();
    for (const auto& t : db::fetch_all("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
                                       " AND table_type = 'BASE TABLE' AND table_name !~ '(log|sess|incid|tentativ|attempt)'"
                                       " ORDER BY 1")) {
      const std::string name = t.at("table_name").get<std::string>();
      out[name] = db::fetch_one("SELECT COUNT(*) AS n FROM public.\"" + name + "\"")->at("n");
    }
    return out;
  }

  static Answer post(WebClient& c, const std::string& target, const std::string& form,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    return c.send("POST", target, std::move(headers), form);
  }
  static Answer post_json(WebClient& c, const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return c.send("POST", target, std::move(headers), body);
  }

  std::shared_ptr<http::Application> app_;
  WebInstall install_;
};

struct Route {
  const char* target;
  bool json_body;
  std::string body;  // the fields besides the token; "{base}" stands for the named base
  bool names_a_base;
};

std::string with_base(std::string body, const std::string& base) {
  const auto at = body.find("{base}");
  if (at != std::string::npos) body.replace(at, 6, base);
  return body;
}

// The form token added the way the pages send it: a field of the form or of
// the JSON object.
std::string with_token(const Route& r, const std::string& body, const std::string& token) {
  if (r.json_body) return "{\"csrf_token\": \"" + token + "\", " + body.substr(1);
  return body + "&csrf_token=" + token;
}

TEST_F(StateChangingRoutes, RefusedWithoutSessionTokenOrOwnBaseAndNothingIsStored) {
  db::execute("INSERT INTO public.vacinacao_campanhas (base, nome, imunobiologico) VALUES ('cidadea', 'Gripe', 'INF')");
  const std::string campanha = db::fetch_one("SELECT id FROM public.vacinacao_campanhas")->at("id").dump();
  const std::vector<Route> routes = {
      {"/gerar-raas", false, "action=save_config&cliente={base}&cnes_esf=1234567", true},
      {"/painel/real_time/link_tv", false, "acao=gerar", false},
      {"/painel/real_time/link_tv", false, "acao=revogar", false},
      {"/painel/pbf_saude/vigencia", false, "vigencia=202502&base={base}", true},
      {"/painel/pbf_saude/carga_pbf_esus_processamento", false, "script=BENEFICIARIO&vigencia=202501&base={base}", true},
      {"/painel/pbf_saude/mudar_sexo", false, "id=1&sexo=FEMININO&base={base}", true},
      {"/painel/pbf_saude/link_profissional?acao=gerar&base={base}", false, "x=1", true},
      {"/painel/inteligencia/campanhas/salvar", true, R"({"base": "{base}", "nome": "Sarampo", "imunobiologico": "SCR"})", true},
      {"/painel/inteligencia/campanhas/excluir", true, R"({"base": "{base}", "id": )" + campanha + "}", true},
      {"/painel/inteligencia/pse/escolas/salvar", true, R"({"base": "{base}", "escolas": []})", true},
      {"/painel/orvalis_360/equipe_perfil", false, "base={base}&equipe=0000123456&opcao=1", true},
      {"/painel/orvalis_360/vinculo_acompanhamento_set_cache", true,
       R"({"base": "{base}", "aggregatedData": [], "searchable": {}, "selectedQuad": "Q1.2025"})", true},
      {"/painel/orvalis_360/groq_analysis", true, R"({"action": "save_key", "groq_api_key": "gsk_chave_de_teste"})", false},
      {"/painel/agenda/link/gerar", false, "base={base}", true},
      {"/painel/agenda/configurar", false, "base={base}&profissional=7", true},
  };
  WebClient anonymous(app_);
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(token.empty());
  WebClient gestor(app_);
  const std::string token_gestor = sign_in(gestor, "gestor", "gestor1", "cidadea");
  ASSERT_FALSE(token_gestor.empty());

  const json before = stored_rows();
  for (const auto& r : routes) {
    const std::string target = with_base(r.target, "cidadea");
    const std::string body = with_base(r.body, "cidadea");
    const auto send = [&](WebClient& c, const std::string& t, const std::string& b,
                          std::vector<std::pair<std::string, std::string>> h = {}) {
      return r.json_body ? post_json(c, t, b, std::move(h)) : post(c, t, b, std::move(h));
    };
    const struct {
      const char* who;
      Answer answer;
      int status;
    } cases[] = {
        {"anonymous", send(anonymous, target, body), 401},
        {"no token", send(admin, target, body), 403},
        {"wrong token", send(admin, target, with_token(r, body, token + "x")), 403},
        {"another site", send(admin, target, with_token(r, body, token), {{"sec-fetch-site", "cross-site"}}), 403},
        {"foreign origin",
         send(admin, target, with_token(r, body, token), {{"host", "painel.exemplo"}, {"origin", "http://127.0.0.2"}}), 403},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer.status, c.status) << r.target << " " << c.who << ": " << c.answer.body;
    if (r.names_a_base) {
      const Answer other = send(gestor, with_base(r.target, "cidadeb"), with_token(r, with_base(r.body, "cidadeb"), token_gestor));
      EXPECT_EQ(other.status, 403) << r.target << " other client's base: " << other.body;
    }
    EXPECT_EQ(stored_rows(), before) << r.target;
  }

  // The token sent as the header, as the panel pages may do, is the same token.
  const Answer saved = post_json(admin, "/painel/inteligencia/campanhas/salvar",
                                 R"({"base": "cidadea", "nome": "Sarampo", "imunobiologico": "SCR"})",
                                 {{"x-csrf-token", token}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.vacinacao_campanhas")->at("n"), 2);
}

TEST_F(StateChangingRoutes, AnUnreadableBodyNeverEmptiesTheAgreedSchools) {
  db::execute("DELETE FROM public.pse_escolas_pactuadas");
  db::execute("INSERT INTO public.pse_escolas_pactuadas (base, nu_inep, no_estabelecimento) VALUES"
              " ('cidadea', '26100001', 'Escola A'), ('cidadea', '26100002', 'Escola B')");
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const auto schools = [] { return db::fetch_one("SELECT COUNT(*) AS n FROM public.pse_escolas_pactuadas")->at("n"); };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& body : {std::string("[1,2,3]"), std::string("não é json"), std::string("\"texto\""),
                                  std::string(""), std::string("{\"base\": \"cidadea\", \"escolas\": [1"), deep}) {
    const Answer a = post_json(admin, "/painel/inteligencia/pse/escolas/salvar", body, {{"x-csrf-token", token}});
    EXPECT_EQ(a.status, 400) << body.substr(0, 30);
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", "Parâmetros inválidos."}})) << body.substr(0, 30);
    EXPECT_EQ(schools(), 2) << body.substr(0, 30);
  }
  // A readable body still replaces the list, an empty one included.
  const Answer one = post_json(admin, "/painel/inteligencia/pse/escolas/salvar",
                               R"({"base": "cidadea", "escolas": [{"inep": "26100009", "escola": "Escola C"}]})",
                               {{"x-csrf-token", token}});
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(schools(), 1);
  EXPECT_EQ(post_json(admin, "/painel/inteligencia/pse/escolas/salvar", R"({"base": "cidadea"})",
                      {{"x-csrf-token", token}})
                .json_body()["total"],
            0);
  EXPECT_EQ(schools(), 0);

  // The agenda's periods of a professional are replaced the same way: a body
  // that cannot be read, or blocks that are missing, null or not a list of
  // records, leave them in place.
  db::cursor(true, [](db::Cursor& cur) {
    cur.execute("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id, profissional,"
                " unidade, dia_semana, hora_inicio, hora_fim) VALUES ('_cidadea', 1, 7, 10, 'ANA', 'UBS', 1, '08:00',"
                " '12:00')");
    cur.execute("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas) SELECT '_cidadea', id,"
                " CURRENT_DATE, 2 FROM public.agenda_vaga WHERE base = '_cidadea' AND pec_profissional_id = 7");
  });
  const auto periods = [] {
    return db::fetch_one("SELECT COUNT(*) AS n FROM public.agenda_vaga_periodo WHERE base = '_cidadea'")->at("n");
  };
  const std::string agenda = "/painel/agenda/configurar?base=cidadea&profissional=7";
  const struct {
    bool json_body;
    std::string body;
  } unread[] = {
      {true, "[1,2,3]"},
      {true, R"({"blocos": null})"},
      {true, R"({"profissional": 7})"},
      {true, R"({"blocos": "texto"})"},
      {true, R"({"blocos": {"faixas": [1], "vagas": 2}})"},
      {true, R"({"blocos": 0})"},
      {true, R"({"blocos": [1]})"},
      {true, R"({"blocos": [null]})"},
      {true, R"({"blocos": [[]]})"},
      {true, R"({"blocos": [{"faixas": [], "vagas": 2}, "texto"]})"},
      {false, "blocos=texto"},
      {false, "blocos="},
      {false, "blocos=%5B%5D"},
      {false, "blocos=%5B1%5D"},
      {false, "profissional=7"},
  };
  for (const auto& c : unread) {
    const Answer a = c.json_body ? post_json(admin, agenda, c.body, {{"x-csrf-token", token}})
                                 : post(admin, agenda, c.body, {{"x-csrf-token", token}});
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.json_body()["message"], "Parâmetros inválidos.") << c.body;
    EXPECT_EQ(periods(), 1) << c.body;
  }
  // A stale list (blocks naming none of the professional's ranges, as a page
  // still holding ids from before a PEC re-sync sends) is refused the same
  // way and keeps the periods.
  const std::string foreign = db::fetch_one(
      "INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id, profissional, unidade,"
      " dia_semana, hora_inicio, hora_fim) VALUES ('_cidadea', 2, 8, 10, 'BIA', 'UBS', 2, '08:00', '12:00')"
      " RETURNING id::text AS id")->at("id").get<std::string>();
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  const std::string stale[] = {
      "[{}]",
      R"([{"faixas": []}])",
      R"([{"faixas": [999999]}])",
      R"([{"faixas": [)" + foreign + R"(], "vagas": 2}])",
      R"([{"faixas": [" "]}, {"faixas": [)" + foreign + R"(]}])",
      many,
  };
  for (const auto& blocos : stale) {
    const Answer a = post_json(admin, agenda, R"({"blocos": )" + blocos + "}", {{"x-csrf-token", token}});
    EXPECT_EQ(a.status, 400) << blocos.substr(0, 60);
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", "Parâmetros inválidos."}})) << blocos.substr(0, 60);
    EXPECT_EQ(periods(), 1) << blocos.substr(0, 60);
  }
  // An empty list of blocks withdraws them.
  const Answer none = post_json(admin, agenda, R"({"blocos": []})", {{"x-csrf-token", token}});
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(periods(), 0);
}

}  // namespace
}  // namespace quorvel::testing
