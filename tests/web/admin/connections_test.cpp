// The client connection screen over HTTP: the settings payload never carries a
// stored secret, and the e-SUS connection save checks, tests and writes.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/database_file.hpp"
#include "db/migrations/runner.hpp"
#include "messaging/admin/integration.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/secrets.hpp"
#include "platform/http_router.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/connections.hpp"
#include "web/admin/connections_page.hpp"

namespace quorvel::testing {
namespace {

// Drives the connection screen through a real application and a real database: tests write rows
// with SQL, send requests through signed-in web clients, and read the JSON answers and the rows
// back. Two places hold the state. One row of the client's own table carries the PEC connection,
// and public.wpp_integrations carries the messaging switches and credentials. TearDown empties
// only the second, so a test that depends on the PEC row has to set the columns it relies on
// first. Just Cidade A is provisioned for the whole suite, which lets Cidade B stand for a client
// with no table of its own.
class Connections : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    db::provision_client_schema(json{{"id_cliente", cidade_a_}, {"base", "cidadea"}, {"nome", "Cidade A"},
                                     {"alias", "cidadea"}});
  }
  void SetUp() override { app_ = installed_app(); }
  // The client's messaging switches a test saved go with it.
  void TearDown() override { db::execute("DELETE FROM public.wpp_integrations"); }

  // Dereferences the result without a check, so the 'e-SUS APS' row must already exist. The tests
  // only UPDATE it and never insert it; they count on the suite setup for that.
  static db::Row esus_row() {
    return *db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active, dt_ativacao "
                          "FROM public.rl_integrador_cidadea WHERE descricao = 'e-SUS APS'");
  }
  // A missing row comes back as an empty object instead of failing, so a caller can tell "no row"
  // from "switched off" by choosing the default it passes to value().
  static db::Row integration(const std::string& name) {
    auto row = db::fetch_one("SELECT * FROM public.wpp_integrations WHERE name = $1", {name});
    return row ? *row : json::object();
  }
  // An answer without a "message" key gives an empty string, so a comparison fails with a readable
  // difference instead of an exception.
  static std::string message(const Answer& a) {
    return a.json_body().value("message", json("")).get<std::string>();
  }
  // Reads one setting of the database the program itself is configured with. The successful
  // connection test below uses it as the PEC server, since that server is known to answer.
  static std::string own_db(const char* key) { return config::database_kwargs()[key]; }

  // Declared before app_ on purpose to keep: members are destroyed in reverse order, so the
  // fixture lets go of the application before the installation goes away.
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(Connections, PayloadShowsOnlyWhetherSecretsAreStored) {
  // The NULL sslmode and the integer port are both deliberate inputs: the payload has to show them
  // as "prefer" and as the string "6543".
  db::execute("UPDATE public.rl_integrador_cidadea SET host = 'pec.cidadea', port = 6543, sslmode = NULL, "
              "dbname = 'esus', username = 'leitor', password = $1, active = TRUE WHERE descricao = 'e-SUS APS'",
              {pec::selar_senha_pec("senha-do-pec-guardada")});
  // The upsert gives the same row whether or not one named 'Cidade A' is already there. Both
  // WhatsApp secrets go in sealed, while the Authorization is three blanks, to pin how a blank but
  // non-empty value is reported.
  db::execute(
      "INSERT INTO public.wpp_integrations (name, sisreg_url, sisreg_authorization, whatsapp_phone_number_id, "
      "whatsapp_token, whatsapp_app_secret, whatsapp_active) VALUES ('Cidade A', 'https://sisreg.cidadea/busca', "
      "'   ', '5581999', $1, $2, TRUE) ON CONFLICT (name) DO UPDATE SET "
      "sisreg_url = EXCLUDED.sisreg_url, sisreg_authorization = EXCLUDED.sisreg_authorization, "
      "whatsapp_phone_number_id = EXCLUDED.whatsapp_phone_number_id, whatsapp_token = EXCLUDED.whatsapp_token, "
      "whatsapp_app_secret = EXCLUDED.whatsapp_app_secret, whatsapp_active = TRUE",
      {messaging::seal_credential("EAAtoken-guardado-da-meta"), messaging::seal_credential("segredo-do-app-guardado")});

  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  // The base is sent without its underscore, and the payload answers with "_cidadea", so both
  // spellings have to lead to the same client.
  const Answer a = admin.get("/painel/clientes/connections?base=cidadea");
  ASSERT_EQ(a.status, 200) << a.body;
  const json p = a.json_body();
  EXPECT_EQ(p["cliente"], "Cidade A");
  EXPECT_EQ(p["base"], "_cidadea");
  EXPECT_EQ(p["whatsapp_webhook"]["path"], "/whatsapp/webhook");
  // The whole object is compared, so an extra field would fail here too. The password is an empty
  // string, and has_secret alone tells that one is stored.
  EXPECT_EQ(p["esus"], json::parse(R"({"host":"pec.cidadea","port":"6543","sslmode":"prefer","dbname":"esus",
      "user":"leitor","password":"","has_secret":true,"active":true})"));
  // These switches are separate from the connection's own active flag: esus_active is false here
  // although the PEC connection above is active, and whatsapp_active is true because the inserted
  // row says so.
  EXPECT_EQ(p["quorvel"], json::parse(R"({"esus_active":false,"sisreg_active":false,"whatsapp_active":true,
      "satisfaction_active":false})"));
  // A stored Authorization of blanks still counts as stored.
  EXPECT_EQ(p["sisreg"]["has_secret"], true);
  EXPECT_EQ(p["sisreg"]["placeholder"], "Authorization salvo; preencha para testar/substituir");
  EXPECT_EQ(p["whatsapp"]["phone_number_id"], "5581999");
  EXPECT_EQ(p["whatsapp"]["placeholder"], "Token salvo; preencha para testar/substituir");
  EXPECT_EQ(p["whatsapp"]["has_app_secret"], true);
  EXPECT_EQ(p["whatsapp"]["app_secret_placeholder"], "App Secret salvo; preencha para substituir");
  EXPECT_TRUE(p["pec_atendimento"].contains("has_signing_key"));
  // Only the path is looked for, so whatever stands before it in the address may vary.
  EXPECT_EQ(p["pec_assistente"]["api_endpoint"].get<std::string>().find("/api/pec-assistente/contexto") !=
                std::string::npos,
            true);
  // Searches the raw body rather than single fields, so a secret that slips into a field not
  // checked above still fails the test.
  for (const char* secret : {"senha-do-pec-guardada", "EAAtoken-guardado-da-meta", "segredo-do-app-guardado", "v1:"}) {
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
  }

  // A client without its per-client table gets the defaults, and its
  // integration row is created with everything off.
  const json b = admin.get("/painel/clientes/connections?base=_cidadeb").json_body();
  // The defaults have to match what the form expects to show: an empty host, and the port as the
  // string "5432", not a number.
  EXPECT_EQ(b["esus"]["host"], "");
  EXPECT_EQ(b["esus"]["port"], "5432");
  EXPECT_EQ(b["esus"]["has_secret"], false);
  EXPECT_EQ(b["sisreg"], json::parse(R"({"url":"","has_secret":false,"placeholder":"Basic ..."})"));
  EXPECT_EQ(b["whatsapp"]["has_secret"], false);
  EXPECT_EQ(b["whatsapp"]["has_app_secret"], false);
  EXPECT_EQ(b["whatsapp"]["app_secret_placeholder"], "Chave secreta do app na Meta");
  // The default passed to value() is false, so a missing row would fail. Passing shows that the
  // GET itself created the row and that the row's own active flag is on, unlike the feature
  // switches.
  EXPECT_EQ(integration("Cidade B").value("active", json(false)), true);
}

TEST_F(Connections, ScreenIsForTheGlobalAdministratorOnly) {
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The manager is refused even for the client it signed in to, so the role decides and not the
  // base. An unknown base gives 403 like a forbidden one, whereas leaving the parameter out is a
  // malformed request, 422.
  const struct {
    WebClient* who;
    const char* target;
    int status;
  } cases[] = {
      {&gestor, "/painel/clientes/connections?base=cidadea", 403},
      {&admin, "/painel/clientes/connections?base=nao_existe", 403},
      {&admin, "/painel/clientes/connections?base=", 403},  // the session's client is the administrative one
      {&admin, "/painel/clientes/connections", 422},
  };
  for (const auto& c : cases) EXPECT_EQ(c.who->get(c.target).status, c.status) << c.target;
}

TEST_F(Connections, EsusSaveChecksTestsAndWrites) {
  WebClient admin(app_);
  // The token belongs to this session and has to accompany each POST; the lambda below adds it
  // together with the base, so the forms list only the fields under test.
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  auto post = [&](const std::string& form) {
    return admin.post_form("/painel/connections/conn_esus_aps", "csrf_token=" + token + "&base=cidadea&" + form);
  };
  // Starts from a known host, a sealed password and an inactive connection. The password matters
  // most: later saves leave the field empty and must still end up with "senha-antiga".
  db::execute("UPDATE public.rl_integrador_cidadea SET host = 'antigo', password = $1, active = FALSE "
              "WHERE descricao = 'e-SUS APS'",
              {pec::selar_senha_pec("senha-antiga")});
  // Both switches start on, because the inactive save further down can only prove that it turns
  // them off if they were on.
  db::execute("INSERT INTO public.wpp_integrations (name, esus_active, satisfaction_active) VALUES "
              "('Cidade A', TRUE, TRUE) ON CONFLICT (name) DO UPDATE SET esus_active = TRUE, satisfaction_active = TRUE");
  // Taken once and compared after the refusals and both connection tests, so a write by any of
  // them shows up in that single comparison.
  const json before = esus_row();

  // Refusals: none of them writes anything.
  const std::string full = "host=127.0.0.1&port=1&dbname=esus&user=leitor&password=senha-digitada-123&active=on";
  // Port 0 counts as an empty field, hence the "fill in" message, while "abc" is an invalid port.
  // In "+save_conexao_esus" the plus decodes to a leading space; the type is not trimmed, so it
  // matches no action. A client that exists but belongs to another base gives 403, an unknown one
  // 404. Some refusals answer 200, so the message has to be checked along with the status.
  const struct {
    std::string form;
    int status;
    std::string message;
  } refusals[] = {
      {"port=abc&type=test_conexao_esus", 400, "Porta da conexao e-SUS invalida."},
      {"host=h&port=0&dbname=d&user=u&active=on&type=save_conexao_esus", 200,
       "Preencha todos os campos da conexão e-SUS."},
      {full + "&type=+save_conexao_esus", 200, "Ação vazia."},
      {full + "&type=save_conexao_esus&cliente=Cidade+B", 403, "Cliente divergente da base."},
      {full + "&type=save_conexao_esus&cliente=Ninguem", 404, "Cliente nao encontrado."},
  };
  for (const auto& r : refusals) {
    const Answer a = post(r.form);
    EXPECT_EQ(a.status, r.status) << r.form << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.form;
  }
  // Bypasses the lambda, which would add the token. The session is still signed in, so the missing
  // token alone causes the 403.
  const Answer no_token = admin.post_form("/painel/connections/conn_esus_aps", "base=cidadea&type=save_conexao_esus");
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(message(no_token), "Sessão inválida. Atualize a página e tente novamente.");

  // A failed test tells the layer's message, never the password.
  const Answer failed = post(full + "&type=test_conexao_esus");
  EXPECT_EQ(failed.json_body()["status"], false);
  // rfind with position 0 is a prefix test: the fixed text must open the message, and details may
  // follow it.
  EXPECT_EQ(message(failed).rfind(web::FALHA_CONEXAO_ESUS, 0), 0u) << failed.body;
  EXPECT_EQ(failed.body.find("senha-digitada-123"), std::string::npos);

  // A test against a reachable server, with the stored password when none is typed.
  const std::string reachable = "host=" + own_db("host") + "&port=" + own_db("port") + "&dbname=" + own_db("dbname") +
                                "&user=" + own_db("user") + "&password=" + http::percent_encode(own_db("password")) +
                                "&sslmode=disable&active=on&type=test_conexao_esus";
  // The password is percent-encoded because a character such as & or + in it would otherwise be
  // split off or turned into a space when the form is decoded.
  const Answer ok = post(reachable);
  EXPECT_EQ(message(ok), "Conexão bem-sucedida!") << ok.body;
  // The form just tested holds values different from the row's, so equality shows that testing a
  // connection does not save it.
  EXPECT_EQ(esus_row(), before);
  EXPECT_EQ(integration("Cidade A")["esus_active"], true);

  // An inactive save with empty fields keeps the stored password and turns the
  // notices and the survey off.
  const Answer saved = post("active=&type=save_conexao_esus");
  EXPECT_EQ(message(saved), "As configuracoes foram guardadas com sucesso!") << saved.body;
  const json row = esus_row();
  // The old host 'antigo' is overwritten with the empty value, while port and sslmode fall back to
  // 5432 and "prefer". Only the password survives an empty field.
  EXPECT_EQ(row["host"], "");
  EXPECT_EQ(row["port"], 5432);
  EXPECT_EQ(row["sslmode"], "prefer");
  EXPECT_EQ(row["active"], false);
  EXPECT_FALSE(row["dt_ativacao"].is_null());
  EXPECT_EQ(pec::senha_pec(row), "senha-antiga");
  const json inactive = integration("Cidade A");
  for (const char* k : {"esus_active", "esus_whatsapp_active", "satisfaction_active", "satisfaction_whatsapp_active"}) {
    EXPECT_EQ(inactive[k], false) << k;
  }

  // An active save: the stored password fills the empty field; a mode with a
  // slash is percent-encoded in the messaging copy only.
  db::execute("UPDATE public.wpp_integrations SET esus_active = TRUE WHERE name = 'Cidade A'");
  // The plus signs decode to blanks, so " 5433 " has to be trimmed before it becomes the number
  // 5433. No password is sent at all, which must behave like an empty one.
  const Answer active =
      post("host=pec.cidadea&port=+5433+&dbname=esus&user=leitor&sslmode=ver/ify&active=on&type=save_conexao_esus");
  EXPECT_EQ(message(active), "As configuracoes foram guardadas com sucesso!") << active.body;
  EXPECT_EQ(esus_row()["sslmode"], "ver/ify");
  EXPECT_EQ(esus_row()["port"], 5433);
  const json copy = integration("Cidade A");
  // Built from the saved fields: host, port and database go in as they are, and "ver/ify" becomes
  // "ver%2Fify" so that the slash stays inside the parameter.
  EXPECT_EQ(copy["esus_url"], "jdbc:postgresql://pec.cidadea:5433/esus?sslmode=ver%2Fify");
  EXPECT_EQ(copy["esus_user"], "leitor");
  // The client table and the messaging table are read with different functions, so the save has to
  // open the stored PEC password and seal it again for the copy; the sealed text cannot simply be
  // carried over.
  EXPECT_EQ(messaging::open_credential(copy["esus_password"].get<std::string>()), "senha-antiga");
  EXPECT_NE(copy["esus_password"], "senha-antiga");  // stored sealed
  EXPECT_EQ(copy["esus_active"], true);               // an active save never switches notices
}

TEST_F(Connections, IdentityLookupsAndTypedOrSavedValues) {
  // Blank, null and false identities give an empty base rather than an error, as does an unknown
  // name. Alias, padded name and suffixed base are all accepted, and "_cidadeb" resolves although
  // that client has no table of its own.
  const struct {
    json identity;
    std::string base;
  } identities[] = {
      {"", ""},         {"   ", ""},          {json(), ""},           {false, ""},
      {"cidadea", "_cidadea"},  // the alias; the stored base has no underscore
      {" Cidade A ", "_cidadea"}, {"_cidadeb", "_cidadeb"}, {"ninguem", ""},
  };
  for (const auto& c : identities) {
    EXPECT_EQ(messaging::_client_base_by_identity(c.identity), c.base) << c.identity.dump();
  }
  // The saved value has blanks around it to show that trimming applies to it as well as to typed
  // input. Typed text wins, unless nothing is left of it after trimming.
  const json saved{{"token", " guardado "}};
  EXPECT_EQ(messaging::_input_or_saved(json{{"token", "   "}}, saved, "token"), "guardado");
  EXPECT_EQ(messaging::_input_or_saved(json{{"token", " novo "}}, saved, "token"), "novo");
  EXPECT_EQ(messaging::_input_or_saved(json::object(), json::object(), "token"), "");
  EXPECT_EQ(messaging::_connections_current_integration("sem-integracao"), json::object());
}

TEST_F(Connections, PageShowsSavedSettingsAndPaintsTheCards) {
  db::execute("UPDATE public.rl_integrador_cidadea SET host = 'pec.cidadea', port = 5433, sslmode = 'require', "
              "dbname = 'esus', username = 'leitor', password = $1, active = TRUE WHERE descricao = 'e-SUS APS'",
              {pec::selar_senha_pec("senha-do-pec-na-pagina")});
  // Works as a pair with the INSERT below. If a row named 'cidadea' exists, this sets it and the
  // INSERT does nothing; if not, this matches no row and the INSERT creates it. Both paths end
  // with SISREG on and an Authorization stored.
  db::execute("UPDATE public.wpp_integrations SET sisreg_authorization = 'Basic c2VncmVkbw==', whatsapp_token = '', "
              "sisreg_active = TRUE, esus_active = FALSE, whatsapp_active = FALSE, satisfaction_active = TRUE "
              "WHERE name = 'cidadea'");
  db::execute("INSERT INTO public.wpp_integrations (name, sisreg_authorization, sisreg_active, satisfaction_active) "
              "VALUES ('cidadea', 'Basic c2VncmVkbw==', TRUE, TRUE) ON CONFLICT (name) DO NOTHING");
  // Reads the template from the source tree. If it cannot be opened the text is empty, and the
  // fragment checks below are what fail.
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/templates/modules/connections.html");
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A title already marked active for an inactive card ends inactive only.
  const std::string tpl = std::regex_replace(buffer.str(), std::regex("<h5 class=\"card-status\">Avisos e-SUS"),
                                             "<h5 class=\"card-status status-active\">Avisos e-SUS");
  // The client's name is empty: its alias names the integration.
  const json context{{"cliente", ""}, {"alias", "cidadea"}, {"base", "cidadea"}, {"base_suffix", "_cidadea"}};
  // The context carries an empty "cliente", so the alias has to fill the name fields and also find
  // the integration row.
  const std::string once = web::_hydrate_connections_template(tpl, context);
  EXPECT_EQ(web::_hydrate_connections_template(once, context), once);  // painting twice changes nothing
  // The fragments are matched character by character, including attribute order and spacing, so a
  // change to the template's markup has to be mirrored here. The e-SUS notices card is the one
  // whose title was marked active beforehand.
  const struct {
    const char* fragment;
  } present[] = {
      {"id=\"cliente\" name=\"cliente\" value=\"cidadea\""},
      {"id=\"maps_integration_name\" name=\"maps_integration_name\" value=\"cidadea\""},
      {"id=\"host\" name=\"host\" value=\"pec.cidadea\""},
      {"id=\"port\" name=\"port\" value=\"5433\""},
      {"<option value=\"require\" selected>"},
      {"id=\"active\" name=\"active\" checked"},
      {"data-has-secret=\"1\" placeholder=\"Authorization salvo; preencha para testar/substituir\""},
      {"data-card=\"esus-connection\"><h5 class=\"card-status status-active\">"},
      {"data-card=\"esus-quorvel\"><h5 class=\"card-status status-inactive\">Avisos e-SUS</h5><span "
       "class=\"badge connection-status-badge bg-secondary-subtle text-secondary\">Desativado</span>"},
      {"data-card=\"sisreg\"><h5 class=\"card-status status-active\">SISREG</h5><span class=\"badge "
       "connection-status-badge bg-success-subtle text-success\">Ativado</span>"},
  };
  for (const auto& p : present) EXPECT_NE(once.find(p.fragment), std::string::npos) << p.fragment << "\n" << once;
  // The Authorization is searched without its trailing equals signs, so an escaped form of them
  // would not hide it. "alert-" is no secret: it checks that the painted page carries no alert
  // markup.
  for (const char* secret : {"senha-do-pec-na-pagina", "c2VncmVkbw", "alert-"}) {
    EXPECT_EQ(once.find(secret), std::string::npos) << secret;
  }
  // No token is stored, so the field shows the generic hint instead of the "salvo" text that a
  // stored one would bring.
  EXPECT_NE(once.find("id=\"whatsapp_token\" name=\"whatsapp_token\" value=\"\" class=\"form-control\" "
                      "autocomplete=\"off\" placeholder=\"EAA...\""),
            std::string::npos);
  EXPECT_NE(once.find("id=\"whatsapp_app_secret\" name=\"whatsapp_app_secret\" value=\"\" class=\"form-control\" "
                      "autocomplete=\"off\" placeholder=\"Chave secreta do app na Meta\""),
            std::string::npos);

  // Without any readable settings the page still renders, all off.
  const std::string bare = web::_hydrate_connections_template(tpl, json{{"alias", "ninguem"}});
  EXPECT_NE(bare.find("<option value=\"prefer\" selected>"), std::string::npos);
  // The template passed in already has one title marked active, so this also shows that painting
  // removes the mark and does not merely leave it out.
  EXPECT_EQ(bare.find("status-active"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
