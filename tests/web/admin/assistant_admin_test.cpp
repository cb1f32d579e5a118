// The clients admin page's assistant settings, activation codes and script
// download over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "auth/person_keys.hpp"
#include "platform/log.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Signs callers in against an installed application whose assistant tables hold a known state: no
// activation, no saved origin and one professional, number 41, of cidadea.
class AssistantAdmin : public WebDatabase {
protected:
  void SetUp() override {
    // The application is created here and not in a constructor, so the installation member already
    // exists by then.
    app_ = installed_app();
    db::execute("DELETE FROM public.pec_assistente_ativacao");
    db::execute("DELETE FROM public.pec_assistente_config");
    db::execute("DELETE FROM public.profissionais_ativos_cache");
    // The cache row names the base with a leading underscore, while the hash and the requests in
    // the tests use plain cidadea.
    db::execute(
        "INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
        "cpf_mascara, lotacoes) VALUES ('_cidadea', 41, $1, 'Joana Prado', '', '', '***.456.789-**', "
        "'[{\"id\": 5, \"cbo\": \"225142\"}]'::jsonb)",
        {auth::cpf_hash(json("cidadea"), json("12345678909"))});
  }
  // A reply without a message gives an empty string, so the comparison fails with both texts shown
  // instead of throwing.
  static std::string message(const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); }
  // Declared before the application pointer, so on teardown the fixture lets go of the application
  // first and of its installation afterwards.
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

// The configured public address, set before the fixture starts the
// application: the environment is never written while its threads run
// (a variable added or removed then can hide another from a thread reading
// the environment at that moment).
struct PublicBaseSet {
  ScopedEnv public_base{"QUORVEL_V2_PUBLIC_BASE_URL", "https://quorvel.exemplo"};
  ScopedEnv mirrored{"QUORVEL_PUBLIC_BASE_URL", "https://quorvel.exemplo"};
};
// Bases are constructed in the order written and destroyed in reverse. PublicBaseSet must stay
// first: swapped, the variables would be set only after the AssistantAdmin part had been built,
// and taken down before it was destroyed.
class AssistantAdminPublicBase : private PublicBaseSet, public AssistantAdmin {};

TEST_F(AssistantAdminPublicBase, SaveBindsTheOriginAndRefusesBadOnes) {
  WebClient admin(app_);
  const Answer no_base = admin.post_form("/painel/clientes/pec_assistente", "");
  EXPECT_EQ(no_base.status, 401);  // not signed in
  // What sign_in returns is the CSRF token, which goes in front of every form that should be
  // accepted.
  const std::string t = "csrf_token=" + sign_in(admin, "admin", "segredo1", "admin");
  auto post = [&](const std::string& form) { return admin.post_form("/painel/clientes/pec_assistente", form); };
  // The session is signed in here, but the form lacks the token, so it is turned away before
  // anything is saved.
  EXPECT_EQ(message(post("base=cidadea&active=1")), "Sessao expirada ou requisicao invalida. Recarregue a pagina.");
  // The origin is sent percent-encoded and with a final slash. It is kept without the slash, which
  // is the form later comparisons between clients rely on.
  const Answer on = post(t + "&base=cidadea&active=1&pec_origin=https%3A%2F%2Fpec.cidadea.exemplo%2F");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(message(on), "Configuracao do assistente SOAP salva.");
  // The whole object is compared, so an extra field would fail too. The API origin is the
  // configured public address, and the endpoint is that address with the path added.
  EXPECT_EQ(on.json_body()["pec_assistente"],
            (json{{"active", true},
                  {"pec_origin", "https://pec.cidadea.exemplo"},
                  {"api_origin", "https://quorvel.exemplo"},
                  {"api_endpoint", "https://quorvel.exemplo/api/pec-assistente/contexto"}}));
  // An origin belongs to one client at a time. The claim by cidadeb is refused even though it asks
  // for a switched-off assistant.
  const Answer taken = post(t + "&base=cidadeb&active=0&pec_origin=https%3A%2F%2Fpec.cidadea.exemplo");
  EXPECT_EQ(taken.status, 422);
  EXPECT_EQ(message(taken), "Esta origem do PEC já está atribuída a outro cliente.");
  EXPECT_EQ(message(post(t + "&base=cidadea&active=1&pec_origin=http%3A%2F%2Fpec")),
            "Informe somente a origem HTTPS exata do PEC.");
  // Switching on needs the origin in the same form: the one saved for cidadea by the first post is
  // not used in its place.
  EXPECT_EQ(message(post(t + "&base=cidadea&active=1")), "Informe a origem HTTPS do PEC.");
  WebClient gestor(app_);
  const std::string g = "csrf_token=" + sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The manager is refused for her own client as well, so it is the access level that decides and
  // not the base.
  EXPECT_EQ(gestor.post_form("/painel/clientes/pec_assistente", g + "&base=cidadea&active=0").status, 403);
}

// The steps build on each other: refusals first, while the audit count must still be zero, then
// one key issued, a repeat refused, a revocation and a new key.
TEST_F(AssistantAdmin, CodesAreIssuedOnceListedAndRevoked) {
  WebClient gestor(app_);
  const std::string t = "csrf_token=" + sign_in(gestor, "gestor", "gestor1", "cidadea");
  const Answer listed = gestor.get("/painel/clientes/pec_assistente/profissionais?base=cidadea");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("cache-control"), "no-store");
  EXPECT_EQ(listed.json_body()["profissionais"][0]["ativacao"], "sem_chave");
  // Signed in for cidadea, the manager cannot list another client's professionals.
  EXPECT_EQ(gestor.get("/painel/clientes/pec_assistente/profissionais?base=cidadeb").status, 403);

  auto chave = [&](const std::string& form) { return gestor.post_form("/painel/clientes/pec_assistente/chave", form); };
  // An empty, zero or negative number gets the same answer, so only positive numbers reach the
  // key's creation.
  for (const std::string bad : {"", "0", "-3"}) {
    const Answer r = chave(t + "&base=cidadea&prof_id=" + bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(message(r), "Profissional invalido.") << bad;
  }
  EXPECT_EQ(chave(t + "&base=cidadea&prof_id=abc").status, 422);
  EXPECT_EQ(chave("base=cidadea&prof_id=41").status, 403);
  // Requests with a bad number or without the token leave no audit row, so the counts below start
  // from zero.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_usuario_log WHERE acao = "
                          "'pec_assistente_geracao_chave'")->at("n"),
            0);

  const Answer issued = chave(t + "&base=cidadea&prof_id=41");
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(issued.header("cache-control"), "no-store");
  EXPECT_EQ(issued.json_body()["chave"].get<std::string>().size(), 19u);
  const Answer again = chave(t + "&base=cidadea&prof_id=41");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(message(again), "Já existe uma chave aguardando uso. Revogue antes de gerar outra.");
  // The issued key and the refused repeat together leave two rows: an attempt is recorded even
  // when it yields no key.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_usuario_log WHERE acao = "
                          "'pec_assistente_geracao_chave' AND detalhe = 'prof_id=41'")->at("n"),
            2);
  EXPECT_EQ(gestor.get("/painel/clientes/pec_assistente/profissionais?base=cidadea").json_body()["profissionais"][0]
                ["ativacao"],
            "pendente");
  // A pending key blocks a new one only until it is revoked, so the same professional gets a key
  // again right after.
  const Answer revoked = gestor.post_form("/painel/clientes/pec_assistente/revogar", t + "&base=cidadea&prof_id=41");
  EXPECT_EQ(message(revoked), "Ativacao revogada e sessoes encerradas.");
  EXPECT_EQ(chave(t + "&base=cidadea&prof_id=41").status, 200);
}

// The municipal administrator's own assistant page shows the state the
// global administrator set for her client; the page is hers alone.
TEST_F(AssistantAdmin, TheMunicipalAdministratorsPageShowsHerClientsAssistant) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  const Answer off = gestor.navigate("/home?page=assistente_soap");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body.find("Módulo ainda não convertido"), std::string::npos);
  // With no saved settings the page falls back to switched off and an undefined origin.
  EXPECT_NE(off.body.find("id=\"soapSituacao\">Desligado<"), std::string::npos);
  EXPECT_NE(off.body.find(">não definida<"), std::string::npos);

  ScopedEnv public_base("QUORVEL_PUBLIC_BASE_URL", "https://quorvel.exemplo");
  WebClient admin(app_);
  const std::string t = "csrf_token=" + sign_in(admin, "admin", "segredo1", "admin");
  // The other client is switched on first. Had both been switched on before the page was read
  // again, a page showing the wrong client's state could go unnoticed.
  ASSERT_EQ(admin.post_form("/painel/clientes/pec_assistente",
                            t + "&base=cidadeb&active=1&pec_origin=https%3A%2F%2Fpec.cidadeb.exemplo").status, 200);
  EXPECT_NE(gestor.navigate("/home?page=assistente_soap").body.find("Desligado"), std::string::npos)
      << "another client's assistant is not hers";
  ASSERT_EQ(admin.post_form("/painel/clientes/pec_assistente",
                            t + "&base=cidadea&active=1&pec_origin=https%3A%2F%2Fpec.cidadea.exemplo").status, 200);
  const Answer on = gestor.navigate("/home?page=assistente_soap");
  EXPECT_NE(on.body.find("id=\"soapSituacao\">Ativo<"), std::string::npos);
  EXPECT_NE(on.body.find(">https://pec.cidadea.exemplo<"), std::string::npos);
  EXPECT_EQ(admin.navigate("/home?page=assistente_soap").status, 403);
}

TEST_F(AssistantAdmin, RefusalsAndFailuresCarryTheirOwnTexts) {
  WebClient gestor(app_), usuario(app_);
  const std::string g = "csrf_token=" + sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string u = "csrf_token=" + sign_in(usuario, "usuario", "usuario1", "cidadea");
  // The manager may list professionals and issue keys but not change settings or fetch the script;
  // the common user may do none of the calls tried here. The form is left empty for GET rows,
  // which do not use it.
  const struct {
    WebClient* caller;
    const char* method;
    std::string target, form;
  } refused[] = {
      {&gestor, "POST", "/painel/clientes/pec_assistente", g + "&base=cidadea&active=0"},
      {&gestor, "POST", "/painel/clientes/pec_atendimento", g + "&base=cidadea&active=0"},
      {&gestor, "GET", "/painel/clientes/pec_assistente/script?base=cidadea", ""},
      {&usuario, "GET", "/painel/clientes/pec_assistente/profissionais?base=cidadea", ""},
      {&usuario, "POST", "/painel/clientes/pec_assistente/chave", u + "&base=cidadea&prof_id=41"},
  };
  for (const auto& r : refused) {
    // The method is turned into a string because comparing two character pointers would compare
    // addresses, not text.
    const Answer a = std::string(r.method) == "GET" ? r.caller->get(r.target) : r.caller->post_form(r.target, r.form);
    EXPECT_EQ(a.status, 403) << r.target;
    EXPECT_EQ(message(a), "Acesso nao autorizado.") << r.target;
  }

  // The audit log refuses every row: nothing is listed or issued.
  db::execute("CREATE FUNCTION teste_recusa_auditoria() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN RAISE EXCEPTION 'auditoria fora'; END $$");
  // Raising in a BEFORE INSERT trigger makes each insert into the audit table fail in the database
  // itself, so the application meets a real database error.
  db::execute("CREATE TRIGGER recusa BEFORE INSERT ON public.quorvel_usuario_log FOR EACH ROW EXECUTE FUNCTION "
              "teste_recusa_auditoria()");
  // The buffer holds eight lines though two are expected, so an unexpected third would show in the
  // size check instead of pushing one out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::channel("app.routes");
  logger->sinks().push_back(sink);
  const Answer list = gestor.get("/painel/clientes/pec_assistente/profissionais?base=cidadea");
  const Answer issue = gestor.post_form("/painel/clientes/pec_assistente/chave", g + "&base=cidadea&prof_id=41");
  logger->sinks().pop_back();
  // The trigger goes before its function, which PostgreSQL will not drop while a trigger depends
  // on it. Both go before the checks, so a failed assertion cannot leave the table refusing rows
  // for later tests.
  db::execute("DROP TRIGGER recusa ON public.quorvel_usuario_log");
  db::execute("DROP FUNCTION teste_recusa_auditoria()");
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(message(list), "Nao foi possivel carregar os profissionais.");
  EXPECT_EQ(issue.status, 503);
  EXPECT_EQ(message(issue), "Nao foi possivel alterar a ativacao.");
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  // Each line names the failure by its own text, after the trace of where it was thrown.
  for (const auto& [line, head] : {std::pair{lines[0], "Falha ao listar profissionais para ativacao SOAP.\nTraceback"},
                                   std::pair{lines[1], "Falha ao mudar ativacao SOAP do profissional.\nTraceback"}}) {
    EXPECT_NE(line.find(head), std::string::npos) << line;
    EXPECT_NE(line.find(": auditoria fora"), std::string::npos) << line;
  }
  // No activation row exists for the professional: a key that cannot be audited is not stored
  // either.
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.pec_assistente_ativacao WHERE prof_id = 41"));
}

TEST_F(AssistantAdmin, ScriptDownloadForTheGlobalAdministrator) {
  WebClient admin(app_);
  // The token is not kept because this test sends only GET requests.
  sign_in(admin, "admin", "segredo1", "admin");
  // The installation copied from the source tree may hold the packaged script: start without it.
  std::filesystem::remove(install_.root() / "templates" / "pec_js_e_sus_obfuscated.blob");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::channel("app.routes");
  logger->sinks().push_back(sink);
  const Answer missing = admin.get("/painel/clientes/pec_assistente/script?base=cidadea");
  logger->sinks().pop_back();
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(message(missing), "O JavaScript do PEC nao esta disponivel no Quorvel.");
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("O JavaScript ofuscado do PEC nao esta disponivel para download.\nTraceback"),
            std::string::npos)
      << lines[0];
  // The reply gives the caller a general text, while the cause, the file not found, is written to
  // the log only.
  EXPECT_NE(lines[0].find("Arquivo não encontrado"), std::string::npos) << lines[0];
  std::filesystem::create_directories(install_.root() / "templates");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next request reads it. The running application finds it without a restart.
  std::ofstream(install_.root() / "templates" / "pec_js_e_sus_obfuscated.blob") << "console.log(1);";
  const Answer ok = admin.get("/painel/clientes/pec_assistente/script?base=cidadea");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "console.log(1);");
  EXPECT_EQ(ok.header("content-disposition"), "attachment; filename=\"js_e_sus.js\"");
  EXPECT_EQ(ok.header("cache-control"), "private, no-store");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The file exists by now, so the refusal comes from the caller's level and not from a missing
  // script.
  EXPECT_EQ(gestor.get("/painel/clientes/pec_assistente/script?base=cidadea").status, 403);
}

}  // namespace
}  // namespace quorvel::testing
