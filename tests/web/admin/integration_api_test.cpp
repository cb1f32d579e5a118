// The integration settings route over HTTP: who may use it and for which
// client, the e-SUS copy and survey switch, the SISREG and WhatsApp
// credentials against loopback stand-ins (secrets stored sealed, never
// answered, nothing stored when a check fails) and the unit settings.
#include <gtest/gtest.h>

#include <mutex>

#include "db/migrations/runner.hpp"
#include "messaging/admin/integration.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/webhook.hpp"
#include "platform/http_router.hpp"
#include "support/loopback_fake.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/integration_api.hpp"

namespace quorvel::testing {
namespace {

// A stand-in for SISREG or the Cloud API: records each call, answers the
// current canned answer.
class Peer {
public:
  Peer() {
    server_ = start_loopback_fake(
        [this](http::Request& req) {
          std::lock_guard g(m_);
          calls_.push_back(fake_call_of(req));
          targets_.push_back(req.target);
          return json_answer(answer_);
        },
        2);
  }
  ~Peer() { server_->stop(); }
  std::string base() const { return loopback_base(*server_); }
  void answer(FakeAnswer a) {
    std::lock_guard g(m_);
    answer_ = std::move(a);
  }
  std::vector<FakeCall> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<std::string> targets() {
    std::lock_guard g(m_);
    return targets_;
  }

private:
  std::unique_ptr<http::Server> server_;
  std::mutex m_;
  FakeAnswer answer_{200, "{}"};
  std::vector<FakeCall> calls_;
  std::vector<std::string> targets_;
};

class IntegrationApi : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    db::provision_client_schema(json{{"id_cliente", cidade_a_}, {"base", "cidadea"}, {"nome", "Cidade A"},
                                     {"alias", "cidadea"}});
  }
  void SetUp() override {
    app_ = installed_app();
    admin_ = std::make_unique<WebClient>(app_);
    token_ = sign_in(*admin_, "admin", "segredo1", "admin");
    db::execute("DELETE FROM public.wpp_integrations");
    db::execute("DELETE FROM public.wpp_unit_settings");
    db::execute("DELETE FROM public.wpp_agenda_unit_rules");
  }

  Answer post(const std::string& form, const std::string& cliente = "cliente=Cidade+A&base=cidadea&") {
    return admin_->post_form("/painel/connections/integration_api", "csrf_token=" + token_ + "&" + cliente + form);
  }
  static json row(const std::string& name = "Cidade A") {
    auto r = db::fetch_one("SELECT * FROM public.wpp_integrations WHERE name = $1", {name});
    return r ? *r : json::object();
  }
  static long long count(const std::string& sql) {
    return (*db::fetch_one("SELECT count(*) AS n FROM " + sql))["n"].get<long long>();
  }
  static std::string message(const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); }
  // The integration row with a stored connection, SISREG and WhatsApp (secrets sealed).
  static void store_credentials(bool whatsapp_on) {
    db::execute("DELETE FROM public.wpp_integrations WHERE name = 'Cidade A'");
    db::execute("INSERT INTO public.wpp_integrations (name, esus_url, esus_user, esus_password, sisreg_url, "
                "sisreg_authorization, whatsapp_phone_number_id, whatsapp_token, whatsapp_active) VALUES "
                "('Cidade A', 'jdbc:postgresql://pec.salvo:6543/esus?sslmode=require', 'leitor', $1, "
                "'https://sisreg.salvo/busca', $2, '5581000', $3, $4)",
                {messaging::seal_credential("senha-pec-salva"), messaging::seal_credential("Basic c2FsdmE="),
                 messaging::seal_credential("EAAtoken-salvo"), whatsapp_on});
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<WebClient> admin_;
  std::string token_;
};

TEST_F(IntegrationApi, OnlyTheAdministratorActsAndOnlyOnTheNamedClientsIntegration) {
  WebClient gestor(app_);
  const std::string gestor_token = sign_in(gestor, "gestor", "gestor1", "cidadea");
  const Answer manager = gestor.post_form("/painel/connections/integration_api",
                                          "csrf_token=" + gestor_token + "&action=save_esus&cliente=Cidade+A");
  EXPECT_EQ(manager.status, 403);
  EXPECT_EQ(message(manager), "Acesso não autorizado.");

  const Answer no_token =
      admin_->post_form("/painel/connections/integration_api", "action=save_esus&cliente=Cidade+A&base=cidadea");
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(message(no_token), "Sessão inválida. Atualize a página e tente novamente.");

  const struct {
    std::string target;  // cliente and base
    std::string form;
    int status;
    std::string message;
  } refusals[] = {
      {"cliente=Cidade+A&", "action=", 200, "Informações insuficientes."},
      {"cliente=+&integration_name=Cidade+A&", "action=save_esus", 200, "Informações insuficientes."},
      {"cliente=Cidade+B&base=cidadea&", "action=save_sisreg", 403, "Cliente divergente da base."},
      {"cliente=cidadea&", "action=save_sisreg", 403, "Cliente divergente da base."},  // the alias is not its name
      {"cliente=Ninguem&base=cidadea&", "action=save_sisreg", 404, "Cliente nao encontrado."},
      {"cliente=Ninguem&", "action=save_sisreg", 404, "Cliente nao encontrado."},
      {"cliente=ADMIN&", "action=save_sisreg", 403, web::CLIENTE_ADMIN_SEM_CONEXOES},
  };
  for (const auto& r : refusals) {
    const Answer a = post(r.form + "&sisreg_url=http://127.0.0.2/x", r.target);
    EXPECT_EQ(a.status, r.status) << r.target << r.form << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.target << r.form;
  }
  // A base of no client and the administrative client are the route core's refusals.
  EXPECT_EQ(post("action=save_sisreg", "cliente=Cidade+A&base=nao_existe&").status, 403);
  EXPECT_EQ(post("action=save_sisreg", "cliente=Administrador&base=admin&").status, 403);
  EXPECT_EQ(count("public.wpp_integrations"), 0);  // no refused request left a row

  // An unknown action (names are case-sensitive) still prepares the row.
  const Answer unknown = post("action=SAVE_ESUS");
  EXPECT_EQ(message(unknown), "Ação inválida.");
  EXPECT_EQ(row()["name"], "Cidade A");

  // Without `cliente`, `integration_name` names the integration; without a
  // base the client is found by its name.
  const Answer fallback = post("action=save_esus", "cliente=&integration_name=Cidade+A&");
  EXPECT_EQ(fallback.json_body()["status"], true) << fallback.body;
  EXPECT_EQ(message(fallback), "Conexao e-SUS salva e acompanhamento desativado.");
}

TEST_F(IntegrationApi, EsusCopyUsesTypedOrSavedConnection) {
  // Active with nothing typed or saved: refused, nothing written.
  const Answer refused = post("action=save_esus&active=on&host=pec");
  EXPECT_EQ(refused.json_body()["status"], false);
  EXPECT_EQ(row()["esus_url"], "");

  // A complete typed connection, SSL mode left empty.
  const Answer typed = post("action=save_esus&active=on&host=pec.cidadea&port=5433&dbname=esus&user=leitor"
                            "&password=+senha+com+brancos+&sslmode=");
  EXPECT_EQ(message(typed), "Conexao e-SUS salva e acompanhamento ativado.") << typed.body;
  json r = row();
  EXPECT_EQ(r["esus_url"], "jdbc:postgresql://pec.cidadea:5433/esus?sslmode=prefer");
  EXPECT_EQ(r["esus_user"], "leitor");
  EXPECT_EQ(messaging::open_credential(r["esus_password"].get<std::string>()), " senha com brancos ");  // as sent
  EXPECT_EQ(r["esus_password"].get<std::string>().find("senha"), std::string::npos);  // sealed at rest
  EXPECT_EQ(r["esus_active"], true);
  EXPECT_EQ(r["esus_whatsapp_active"], true);
  EXPECT_EQ(typed.body.find("senha"), std::string::npos);

  // Host, database and user typed, password empty: the saved password.
  const Answer keep = post("action=save_esus&active=on&host=outro.host&dbname=esus2&user=u2&sslmode=verify%2Ffull");
  EXPECT_EQ(keep.json_body()["status"], true) << keep.body;
  r = row();
  EXPECT_EQ(r["esus_url"], "jdbc:postgresql://outro.host:5432/esus2?sslmode=verify%2Ffull");
  EXPECT_EQ(messaging::open_credential(r["esus_password"].get<std::string>()), " senha com brancos ");

  // Only a port typed: the whole saved connection replaces the typed values.
  const Answer saved = post("action=save_esus&active=&port=abc");
  EXPECT_EQ(saved.status, 200) << saved.body;
  r = row();
  EXPECT_EQ(r["esus_url"], "jdbc:postgresql://outro.host:5432/esus2?sslmode=verify%2Ffull");
  EXPECT_EQ(r["esus_active"], false);

  // A typed connection with letters in the port: 400 for save and test.
  for (const char* action : {"save_esus", "test_esus"}) {
    const Answer bad = post(std::string("action=") + action + "&host=h&port=54x&dbname=d&user=u&password=p");
    EXPECT_EQ(bad.status, 400) << action;
    EXPECT_EQ(message(bad), "Porta da conexao e-SUS invalida.");
  }
  EXPECT_EQ(row()["esus_url"], r["esus_url"]);

  // Inactive with nothing typed on a fresh integration: switches off.
  db::execute("DELETE FROM public.wpp_integrations");
  const Answer off = post("action=save_esus");
  EXPECT_EQ(message(off), "Conexao e-SUS salva e acompanhamento desativado.");
  EXPECT_EQ(row()["esus_active"], false);
}

TEST_F(IntegrationApi, EsusTestReallyConnectsAndWritesNothing) {
  store_credentials(false);
  const json before = row();
  const Answer failed = post("action=test_esus&host=127.0.0.1&port=1&dbname=esus&user=leitor&password=senha-digitada");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json_body()["status"], false);
  EXPECT_EQ(message(failed).rfind("Falha ao conectar no e-SUS: ", 0), 0u) << failed.body;
  EXPECT_EQ(failed.body.find("senha-digitada"), std::string::npos);

  // The saved connection (unreachable host) is tried, its password never shown.
  const Answer saved = post("action=test_esus");
  EXPECT_EQ(saved.json_body()["status"], false);
  EXPECT_EQ(saved.body.find("senha-pec-salva"), std::string::npos);

  const auto own = config::database_kwargs();
  const Answer ok = post("action=test_esus&host=" + own.at("host") + "&port=" + own.at("port") +
                         "&dbname=" + own.at("dbname") + "&user=" + own.at("user") + "&password=" +
                         http::percent_encode(own.count("password") && !own.at("password").empty() ? own.at("password")
                                                                                                   : "nao-usada") +
                         "&sslmode=disable");
  EXPECT_EQ(message(ok), "Configuracao e-SUS localizada para este cliente.") << ok.body;
  EXPECT_EQ(row(), before);

  const Answer nothing = post("action=test_esus", "cliente=Cidade+B&base=cidadeb&");
  EXPECT_EQ(nothing.json_body()["status"], false);
  EXPECT_EQ(message(nothing).find("Falha"), std::string::npos);  // nothing to try
}

TEST_F(IntegrationApi, SurveyNeedsAConnectionAndAnActiveWhatsapp) {
  EXPECT_EQ(message(post("action=save_satisfaction&active=on")),
            "Salve a conexao e-SUS antes de usar a Pesquisa de Satisfacao.");
  store_credentials(false);
  EXPECT_EQ(message(post("action=save_satisfaction&active=on")),
            "Ative e salve o WhatsApp antes de usar a Pesquisa de Satisfacao.");
  EXPECT_EQ(row()["satisfaction_active"], false);

  db::execute("UPDATE public.wpp_integrations SET whatsapp_active = TRUE, esus_active = TRUE");
  const Answer on = post("action=save_satisfaction&active=on");
  EXPECT_EQ(message(on), "Pesquisa de Satisfacao ativada.");
  EXPECT_EQ(row()["satisfaction_active"], true);
  EXPECT_EQ(row()["satisfaction_whatsapp_active"], true);
  EXPECT_EQ(row()["esus_url"], "jdbc:postgresql://pec.salvo:6543/esus?sslmode=require");

  // A typed connection: stored (trimmed password, blank mode kept empty); the
  // e-SUS switches stay.
  const Answer typed =
      post("action=save_satisfaction&active=&host=h2&port=6000&dbname=d2&user=u2&password=+p2+&sslmode=+");
  EXPECT_EQ(message(typed), "Pesquisa de Satisfacao desativada.");
  const json r = row();
  EXPECT_EQ(r["esus_url"], "jdbc:postgresql://h2:6000/d2?sslmode=");
  EXPECT_EQ(messaging::open_credential(r["esus_password"].get<std::string>()), "p2");
  EXPECT_EQ(r["esus_active"], true);
  EXPECT_EQ(r["satisfaction_active"], false);

  // Letters in a typed port would store an address nobody can open.
  const Answer bad = post("action=save_satisfaction&active=on&host=h3&port=abc&dbname=d3&user=u3&password=p3");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message(bad), "Porta da conexao e-SUS invalida.");
  EXPECT_EQ(row()["esus_url"], "jdbc:postgresql://h2:6000/d2?sslmode=");
}

TEST_F(IntegrationApi, SisregCredentialsAreTestedBeforeActivationAndNeverAnswered) {
  Peer sisreg;
  ScopedEnv loopback("QUORVEL_V2_SISREG_ALLOW_LOOPBACK", "1");
  store_credentials(false);
  const std::string url = "sisreg_url=" + http::percent_encode(sisreg.base() + "/busca?x=1");

  // Both fields empty on a client with nothing stored: the missing message only.
  const json missing = post("action=test_sisreg", "cliente=Cidade+B&base=cidadeb&").json_body();
  EXPECT_EQ(missing, json::parse(R"({"status":false,"message":"Informe URL e Authorization do SISREG."})"));
  // The URL is never taken from the record.
  EXPECT_EQ(message(post("action=test_sisreg")), "Informe URL e Authorization do SISREG.");

  // The stored Authorization goes only to the stored address: a new one,
  // tested or saved with the field empty, needs the secret typed again.
  const std::string retype = "Endereco do SISREG alterado: informe o Authorization novamente.";
  const json untouched = row();
  for (const std::string& form : {"action=test_sisreg&" + url, "action=save_sisreg&active=on&" + url,
                                  "action=save_sisreg&active=&" + url,
                                  std::string("action=save_sisreg&active=&sisreg_url=https://sisreg.salvo/outra")}) {
    EXPECT_EQ(message(post(form)), retype) << form;
  }
  EXPECT_TRUE(sisreg.calls().empty());
  EXPECT_EQ(row(), untouched);

  // A test with the stored Authorization at the stored address.
  db::execute("UPDATE public.wpp_integrations SET sisreg_url = $1 WHERE name = 'Cidade A'", {sisreg.base() + "/busca?x=1"});
  const json tested = post("action=test_sisreg&" + url).json_body();
  EXPECT_EQ(tested["message"], "Conexao SISREG testada com sucesso.");
  EXPECT_EQ(tested["tested_url"], sisreg.base() + "/busca?x=1");
  EXPECT_EQ(tested["credential_source"], "saved");
  ASSERT_EQ(sisreg.calls().size(), 1u);
  EXPECT_EQ(sisreg.calls()[0].authorization, "Basic c2FsdmE=");
  EXPECT_EQ(sisreg.targets()[0], "/busca?x=1");

  // Activation refused by the peer, which echoes the header back: nothing
  // stored, and the answer does not repeat the secret.
  const json before = row();
  sisreg.answer({401, R"({"error":"negado","authorization":"Basic bm92YQ=="})"});
  const Answer refused = post("action=save_sisreg&active=on&sisreg_authorization=Basic+bm92YQ%3D%3D&" + url);
  const json r = refused.json_body();
  EXPECT_EQ(r["status"], false);
  EXPECT_EQ(r["message"], "Não foi possível ativar SISREG. Teste falhou. HTTP: 401");
  EXPECT_EQ(r["credential_source"], "input");
  EXPECT_EQ(r["debug"], "HTTP Error 401: Unauthorized");
  EXPECT_EQ(row(), before);
  sisreg.answer({500, R"({"eco":"Basic bm92YQ=="})"});
  const Answer echoed = post("action=test_sisreg&sisreg_authorization=Basic+bm92YQ%3D%3D&" + url);
  EXPECT_EQ(echoed.json_body()["message"], "Falha ao conectar no SISREG. HTTP: 500");
  EXPECT_EQ(echoed.body.find("bm92YQ"), std::string::npos) << echoed.body;

  // Activation passes: the new value stored sealed, both switches on.
  sisreg.answer({200, R"({"hits":{"hits":[]}})"});
  const Answer on = post("action=save_sisreg&active=on&sisreg_authorization=Basic+bm92YQ%3D%3D&" + url);
  EXPECT_EQ(message(on), "SISREG salvo e ativado.") << on.body;
  EXPECT_EQ(on.body.find("bm92YQ"), std::string::npos);
  json stored = row();
  EXPECT_EQ(stored["sisreg_url"], sisreg.base() + "/busca?x=1");
  EXPECT_EQ(messaging::open_credential(stored["sisreg_authorization"].get<std::string>()), "Basic bm92YQ==");
  EXPECT_EQ(stored["sisreg_authorization"].get<std::string>().find("bm92YQ"), std::string::npos);
  EXPECT_EQ(stored["sisreg_active"], true);
  EXPECT_EQ(stored["sisreg_whatsapp_active"], true);

  // Off with an empty URL: no test, the URL emptied, the Authorization kept.
  const auto calls = sisreg.calls().size();
  EXPECT_EQ(message(post("action=save_sisreg&active=")), "SISREG salvo e desativado.");
  EXPECT_EQ(sisreg.calls().size(), calls);
  stored = row();
  EXPECT_EQ(stored["sisreg_url"], "");
  EXPECT_EQ(messaging::open_credential(stored["sisreg_authorization"].get<std::string>()), "Basic bm92YQ==");
  EXPECT_EQ(stored["sisreg_active"], false);
  EXPECT_EQ(stored["sisreg_whatsapp_active"], false);
  // The kept Authorization is not sent to the next address either.
  EXPECT_EQ(message(post("action=save_sisreg&active=on&" + url)), retype);
  EXPECT_EQ(sisreg.calls().size(), calls);
}

TEST_F(IntegrationApi, WhatsappCredentialsAreTestedBeforeActivation) {
  Peer graph;
  ScopedEnv base("QUORVEL_WHATSAPP_GRAPH_BASE_URL", graph.base().c_str());
  store_credentials(false);

  // A new phone number id with the token field empty: the stored token is tested.
  const Answer on = post("action=save_whatsapp&active=on&whatsapp_phone_number_id=+5581%2F777+");
  EXPECT_EQ(message(on), "WhatsApp salvo e ativado.") << on.body;
  ASSERT_EQ(graph.calls().size(), 1u);
  EXPECT_EQ(graph.calls()[0].authorization, "Bearer EAAtoken-salvo");
  EXPECT_EQ(graph.targets()[0], "/v20.0/5581%2F777");
  json r = row();
  EXPECT_EQ(r["whatsapp_phone_number_id"], "5581/777");
  EXPECT_EQ(messaging::open_credential(r["whatsapp_token"].get<std::string>()), "EAAtoken-salvo");
  EXPECT_EQ(r["whatsapp_active"], true);
  EXPECT_EQ(on.body.find("EAAtoken"), std::string::npos);

  const json tested = post("action=test_whatsapp&whatsapp_phone_number_id=5581").json_body();
  EXPECT_EQ(tested, json::parse(R"({"status":true,"message":"API WhatsApp testada com sucesso.",
      "tested_phone_number_id":"5581","credential_source":"saved"})"));

  // No answer at all: HTTP 0, the connection error in `debug`, nothing stored.
  const json before = row();
  ScopedEnv gone("QUORVEL_WHATSAPP_GRAPH_BASE_URL", "http://127.0.0.1:1");
  const json failed = post("action=save_whatsapp&active=on&whatsapp_phone_number_id=9&whatsapp_token=EAAnovo").json_body();
  EXPECT_EQ(failed["message"], "Não foi possível ativar WhatsApp. Teste falhou. HTTP: 0");
  EXPECT_FALSE(failed["debug"].get<std::string>().empty());
  EXPECT_EQ(failed["credential_source"], "input");
  EXPECT_EQ(failed.dump().find("EAAnovo"), std::string::npos);
  EXPECT_EQ(row(), before);
}

TEST_F(IntegrationApi, WhatsappAppSecretIsSealedKeptWhenLeftEmptyAuditedAndChecksTheWebhook) {
  store_credentials(false);
  db::execute("DELETE FROM public.quorvel_usuario_log WHERE acao = 'credencial_alterada'");
  const std::string secret = "segredo-do-app-meta";
  const auto app_secret = [] {
    const json r = row();
    return r["whatsapp_app_secret"].is_string() ? r["whatsapp_app_secret"].get<std::string>() : std::string();
  };
  const auto audited = [] {
    return db::fetch_all("SELECT detalhe, config FROM public.quorvel_usuario_log WHERE acao = 'credencial_alterada'");
  };

  // A refused activation stores nothing, the App Secret included.
  {
    ScopedEnv gone("QUORVEL_WHATSAPP_GRAPH_BASE_URL", "http://127.0.0.1:1");
    const Answer refused = post("action=save_whatsapp&active=on&whatsapp_phone_number_id=5581000&whatsapp_app_secret=" + secret);
    EXPECT_EQ(message(refused), "Não foi possível ativar WhatsApp. Teste falhou. HTTP: 0");
    EXPECT_EQ(app_secret(), "");
    EXPECT_TRUE(audited().empty());
  }

  const Answer saved = post("action=save_whatsapp&active=&whatsapp_phone_number_id=5581000&whatsapp_app_secret=+" + secret + "+");
  EXPECT_EQ(message(saved), "WhatsApp salvo e desativado.") << saved.body;
  EXPECT_EQ(saved.body.find(secret), std::string::npos);
  EXPECT_EQ(app_secret().find(secret), std::string::npos);  // sealed
  EXPECT_EQ(messaging::open_credential(app_secret()), secret);
  const db::Rows audit = audited();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["config"], "Cidade A");
  EXPECT_EQ(audit[0]["detalhe"].get<std::string>().find(secret), std::string::npos);
  EXPECT_EQ(audit[0]["detalhe"], "App Secret do WhatsApp alterado na integracao Cidade A");

  // The screen tells only that one is stored; an empty field keeps it, unaudited.
  const Answer screen = admin_->get("/painel/clientes/connections?base=cidadea");
  EXPECT_EQ(screen.json_body()["whatsapp"]["has_app_secret"], true);
  EXPECT_EQ(screen.json_body()["whatsapp"]["app_secret_placeholder"], "App Secret salvo; preencha para substituir");
  EXPECT_EQ(screen.body.find(secret), std::string::npos);
  const std::string sealed = app_secret();
  EXPECT_EQ(message(post("action=save_whatsapp&active=&whatsapp_phone_number_id=5581000&whatsapp_app_secret=+")),
            "WhatsApp salvo e desativado.");
  EXPECT_EQ(app_secret(), sealed);
  EXPECT_EQ(audited().size(), 1u);

  // The webhook checks notifications to that phone number id against it.
  const std::string body = R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages",)"
                           R"("value":{"metadata":{"phone_number_id":"5581000"},"statuses":[{"id":"wamid.X",)"
                           R"("status":"delivered","timestamp":"1741000000","recipient_id":"5581999990001"}]}}]}]})";
  const auto events = [] { return count("public.wpp_webhook_events WHERE phone_number_id = '5581000'"); };
  WebClient meta(app_);
  const struct {
    const char* signature;  // nullptr: no header
    int status;
  } posts[] = {{nullptr, 403}, {"sha256=0000", 403}, {"", 200}};
  for (const auto& p : posts) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (p.signature) {
      const std::string given = *p.signature ? p.signature : messaging::webhook_signature(secret, body);
      headers.emplace_back("x-hub-signature-256", given);
    }
    const long long before = events();
    const Answer a = meta.send("POST", "/whatsapp/webhook", headers, body);
    EXPECT_EQ(a.status, p.status) << (p.signature ? p.signature : "(none)");
    EXPECT_EQ(events(), before + (p.status == 200 ? 1 : 0));
  }
}

TEST_F(IntegrationApi, UnitSettingsAreKeptPerClientWithTheirSendRule) {
  EXPECT_EQ(post("action=list_unit_maps").json_body(), json::parse(R"({"status":true,"data":[]})"));
  EXPECT_EQ(message(post("action=save_unit_maps&nu_cnes=123")), "Informe o numero do CNES e link do Google Maps.");

  const std::string long_message = "  " + std::string(200, 'm') + "  ";
  const Answer created = post("action=save_unit_maps&nu_cnes=2345678&unit_name=UBS+Centro&maps_token=abc123"
                              "&custom_message=" + http::percent_encode(long_message) + "&uf_name=+pe+&city_name=Recife");
  EXPECT_EQ(message(created), "Unidade cadastrada e habilitada para envio.") << created.body;
  const json units = post("action=list_unit_maps").json_body()["data"];
  ASSERT_EQ(units.size(), 1u);
  const json unit = units[0];
  EXPECT_EQ(unit["service_type"], "Agenda");
  EXPECT_EQ(unit["custom_message"], std::string(120, 'm'));
  EXPECT_EQ(unit["uf_name"], " PE ");
  EXPECT_EQ(unit["integration_name"], "Cidade A");
  const auto rule = db::fetch_one("SELECT source_type, nu_cnes, unit_name, active FROM public.wpp_agenda_unit_rules "
                                  "WHERE integration_name = 'Cidade A'");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(*rule, json::parse(R"({"source_type":"ambos","nu_cnes":"2345678","unit_name":"UBS Centro","active":true})"));

  // Another client's unit is neither changed nor deleted through this client.
  db::execute("INSERT INTO public.wpp_unit_settings (integration_name, nu_cnes, unit_name, maps_token) "
              "VALUES ('Cidade B', '999', 'UBS B', 'bbb')");
  const std::string other = std::to_string(
      (*db::fetch_one("SELECT id FROM public.wpp_unit_settings WHERE integration_name = 'Cidade B'"))["id"].get<long long>());
  const Answer foreign = post("action=save_unit_maps&id=" + other + "&nu_cnes=555&unit_name=X&maps_token=zzz");
  EXPECT_EQ(message(foreign), "Unidade atualizada e habilitada para envio.");
  EXPECT_EQ(message(post("action=delete_unit_maps&id=" + other)), "Unidade excluida com sucesso.");
  EXPECT_EQ(count("public.wpp_unit_settings WHERE integration_name = 'Cidade B' AND maps_token = 'bbb'"), 1);

  // A CNES the send lists refuse, a duplicate and an id that is no number:
  // clear refusals and no unit row written.
  const struct {
    std::string form, message;
  } refusals[] = {
      {"action=save_unit_maps&nu_cnes=abc&unit_name=Sem+CNES&maps_token=t", "Informe o numero CNES da unidade."},
      {"action=save_unit_maps&nu_cnes=2345678&unit_name=UBS+Centro&maps_token=t2",
       "Unidade ja cadastrada com este CNES e nome."},
      {"action=save_unit_maps&id=um&nu_cnes=1&maps_token=t", "Unidade invalida."},
      {"action=delete_unit_maps&id=+++", "Unidade invalida."},
  };
  for (const auto& r : refusals) {
    const Answer a = post(r.form);
    EXPECT_EQ(a.status, 200) << r.form << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.form;
  }
  EXPECT_EQ(count("public.wpp_unit_settings WHERE integration_name = 'Cidade A'"), 1);
  // The foreign id changed no row, but the send rule follows this client's values.
  EXPECT_EQ(count("public.wpp_agenda_unit_rules WHERE integration_name = 'Cidade A'"), 2);
  EXPECT_EQ(count("public.wpp_agenda_unit_rules WHERE nu_cnes = ''"), 0);
}

}  // namespace
}  // namespace quorvel::testing
