// The WhatsApp console endpoint over HTTP: only the global administrator
// reaches it, actions are matched exactly, filters and page values are
// checked for every action, and the switch change is guarded (POST, form
// token, known column, preconditions) before its single update. Then the
// console page's fields and token.
#include <gtest/gtest.h>

#include "platform/http_router.hpp"
#include "support/committed_row.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/whatsapp_console.hpp"
#include "web/admin/whatsapp_console_page.hpp"

namespace quorvel::testing {
namespace {

// Drives the endpoint through an HTTP client and then reads the table directly, so each
// expectation covers both the reply and the stored row. SetUp empties the integrations table
// before each test. Rows come from integration(), and the ids it returns feed the requests and
// row().
class WhatsAppConsole : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    db::execute("DELETE FROM public.wpp_integrations");
  }
  static long long integration(const std::string& name, bool whatsapp, bool sisreg) {
    // The fixed 2020 date makes a later write visible, because a successful switch change moves
    // updated_at. The e-SUS switch is not set here, so it takes the column's default, which the
    // switch test expects to be true.
    const auto row = committed_row(
        "INSERT INTO public.wpp_integrations (name, whatsapp_active, sisreg_active, sisreg_whatsapp_active, "
        "updated_at) VALUES ($1, $2, $3, FALSE, '2020-01-01') RETURNING id",
        {name, whatsapp, sisreg});
    // Tests use the returned id and not a literal one, because DELETE does not reset a PostgreSQL
    // sequence.
    return (*row)["id"].get<long long>();
  }
  // The result is dereferenced without a check, so the id must belong to an existing row. Callers
  // pass only ids that came from integration().
  static db::Row row(long long id) { return *db::fetch_one("SELECT * FROM public.wpp_integrations WHERE id = $1", {id}); }
  // A reply without a message reads as an empty string, so a comparison fails with readable text
  // instead of an exception.
  static std::string message(const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); }

  static constexpr const char* URL = "/painel/whatsapp_api/wpp_integrations";
  // Declared before app_, so it is built first and destroyed after the fixture has dropped its
  // hold on the application.
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(WhatsAppConsole, ReadsAreForTheGlobalAdministratorAndCheckTheirValues) {
  WebClient gestor(app_);
  sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The toggle is sent by GET here and still gives 403, while the administrator gets 405 for it
  // below. The access check therefore comes before the method check.
  for (const char* action : {"summary", "queue", "clients", "details", "audit", "conversation", "toggle_connection"}) {
    const Answer a = gestor.get(std::string(URL) + "?ajax_action=" + action);
    EXPECT_EQ(a.status, 403) << action;
    EXPECT_EQ(message(a), "Acesso não autorizado.") << action;
  }

  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  // The action is trimmed but case-sensitive: %20summary%20 works and Summary does not. The
  // unknown action nada with reversed dates reports the period, so filters are checked before the
  // action is looked up. An empty message in this table means that the text is not compared.
  const struct {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"ajax_action=%20summary%20", 200, ""},
      {"ajax_action=Summary", 400, "Ação AJAX inválida."},
      {"", 400, "Ação AJAX inválida."},
      {"ajax_action=summary&data_inicio=2025-05-02&data_fim=2025-05-01", 400, "Periodo invalido."},
      {"ajax_action=nada&data_inicio=2025-05-02&data_fim=2025-05-01", 400, "Periodo invalido."},
      {"ajax_action=audit&limit=abc", 400, "Valor inteiro invalido para limit: abc"},
      {"ajax_action=queue&limit=abc", 400, "Valor inteiro invalido para limit: abc"},
      {"ajax_action=conversation&integration_name=&telefone=", 400, "Cliente da conversa nao informado."},
      {"ajax_action=toggle_connection&csrf_token=x", 405, "Metodo invalido."},
  };
  for (const auto& c : cases) {
    const Answer a = admin.get(std::string(URL) + "?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    // The success flag must agree with the status, true for 200 and false for each refusal.
    EXPECT_EQ(a.json_body()["success"], c.status == 200) << c.query;
    if (!c.message.empty()) {
      EXPECT_EQ(message(a), c.message) << c.query;
    }
  }
  const json clients = admin.get(std::string(URL) + "?ajax_action=clients&limit=5").json_body();
  EXPECT_EQ(clients["success"], true);
  // No offset is sent, so the next page starts right after the rows just loaded. Comparing the two
  // fields keeps the check independent of how many clients exist.
  EXPECT_EQ(clients["next_offset"], clients["loaded"]);
}

TEST_F(WhatsAppConsole, SwitchChangesAreGuardedBeforeTheirUpdate) {
  // The three rows separate the preconditions. The first has both WhatsApp and the service on, the
  // second lacks only the service, and the third lacks both, so its refusal shows which check
  // comes first.
  const long long on = integration("Cidade A", true, true);
  const long long no_service = integration("Cidade B", true, false);
  const long long no_whatsapp = integration("Cidade C", false, false);
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // An empty token would make the wrong-token cases below meaningless, so the test stops here.
  ASSERT_FALSE(token.empty());
  auto post = [&](const std::string& form) { return admin.post_form(URL, form); };
  // Values are joined into the form as they are, so callers must percent-encode special characters
  // themselves, as the %20 and %3B cases do.
  auto toggle = [&](long long id, const std::string& field, const std::string& value) {
    return post("ajax_action=toggle_connection&csrf_token=" + token + "&integration_id=" + std::to_string(id) +
                "&field=" + field + "&value=" + value);
  };

  // A missing or wrong token is refused with the session's current token.
  for (const std::string& sent : {std::string(""), std::string("&csrf_token=") + token + "x",
                                  std::string("&csrf_token=%20") + token}) {
    // The three variants are no token, the token with an extra letter and the token after a space.
    // The last shows that the token is compared without trimming, unlike the action.
    const Answer a = post("ajax_action=toggle_connection&integration_id=" + std::to_string(on) +
                          "&field=sisreg_whatsapp_active&value=1" + sent);
    EXPECT_EQ(a.status, 400) << sent;
    EXPECT_EQ(message(a), "Sessão inválida. Atualize a página e tente novamente.");
    EXPECT_EQ(a.json_body()["csrf_token"], token);
  }
  EXPECT_EQ(row(on)["sisreg_whatsapp_active"], false);

  // Id 0 is an invalid parameter (400), while 999999 is well formed but matches no client (404).
  // whatsapp_active is a real column and is still refused, so existing in the table is not enough.
  // The field name is not trimmed either. The third row lacks both conditions and reports
  // WhatsApp, so that check precedes the service check.
  const struct {
    long long id;
    std::string field;
    std::string value;
    int status;
    std::string message;
  } refusals[] = {
      {0, "sisreg_whatsapp_active", "1", 400, "Parametros invalidos para atualizacao."},
      {on, "whatsapp_active", "1", 400, "Parametros invalidos para atualizacao."},
      {on, "sisreg_whatsapp_active%20", "1", 400, "Parametros invalidos para atualizacao."},
      {on, "sisreg_whatsapp_active%3B%20DROP%20TABLE%20x", "1", 400, "Parametros invalidos para atualizacao."},
      {999999, "sisreg_whatsapp_active", "1", 404, "Cliente nao encontrado."},
      {no_whatsapp, "sisreg_whatsapp_active", "1", 409, web::WHATSAPP_DESLIGADO},
      {no_service, "sisreg_whatsapp_active", "1", 409, web::SERVICO_DESLIGADO},
  };
  for (const auto& r : refusals) {
    const Answer a = toggle(r.id, r.field, r.value);
    EXPECT_EQ(a.status, r.status) << r.field;
    EXPECT_EQ(message(a), r.message) << r.field;
  }
  // The date set at insertion is still there, so none of the refusals wrote to its row.
  for (long long id : {on, no_service, no_whatsapp}) EXPECT_EQ(row(id)["updated_at"], "2020-01-01T00:00:00") << id;

  const Answer switched = toggle(on, "sisreg_whatsapp_active", "1");
  EXPECT_EQ(switched.status, 200);
  // The body is compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(switched.body, "{\"success\":true,\"message\":\"Status atualizado com sucesso.\",\"integration_id\":" +
                               std::to_string(on) + ",\"field\":\"sisreg_whatsapp_active\",\"active\":true}");
  EXPECT_EQ(row(on)["sisreg_whatsapp_active"], true);
  EXPECT_EQ(row(on)["esus_whatsapp_active"], true);  // the other switches stay
  // "true" is not "1": it switches off, which needs no precondition.
  EXPECT_EQ(toggle(on, "sisreg_whatsapp_active", "true").json_body()["active"], false);
  // The switch was on just before, so this false comes from the request and not from the inserted
  // value.
  EXPECT_EQ(row(on)["sisreg_whatsapp_active"], false);
  // WhatsApp is off for this client, yet switching off succeeds, because the preconditions apply
  // only to switching on.
  EXPECT_EQ(toggle(no_whatsapp, "esus_whatsapp_active", "0").status, 200);
  EXPECT_EQ(row(no_whatsapp)["esus_whatsapp_active"], false);
  EXPECT_NE(row(no_whatsapp)["updated_at"], "2020-01-01T00:00:00");
  // The action in the query string and the rest in the form; a form field wins.
  const Answer mixed = admin.post_form(std::string(URL) + "?ajax_action=toggle_connection&value=0",
                                       "csrf_token=" + token + "&integration_id=" + std::to_string(on) +
                                           "&field=satisfaction_whatsapp_active&value=1");
  // The 409 is possible only if the form's value=1 was used. The query's value=0 would have
  // switched off, which has no precondition.
  EXPECT_EQ(mixed.status, 409);
  EXPECT_EQ(message(mixed), web::SERVICO_DESLIGADO);
}

TEST(WhatsAppConsolePage, FillsTheFiltersAndTheToken) {
  const std::string tpl =
      "<div class=\"alert alert- app-alert\" role=\"alert\">  </div>\n<div class=\"alert alert- app-alert\" "
      "role=\"alert\"></div><input type=\"hidden\" name=\"' . e() . '\" value=\"' . e() . '\">"
      "<input type=\"hidden\" name=\"' . e() . '\" value=\"' . e() . '\">"
      "<input id=\"data_inicio\" value=\"\"><input id=\"data_fim\" value=\"\"><input id=\"cliente\" value=\"\">"
      "<input id=\"valor_msg\" value=\"\"><input type=\"hidden\" name=\"csrf_token\" value=\"\">";
  // Each parameter covers one case: a plain value, one that needs escaping and an empty one.
  // data_fim is left out altogether.
  const json context{{"query_params", {{"data_inicio", "2026-03-01"}, {"cliente", "a\"b<c>"}, {"valor_msg", ""}}},
                     {"token", "abc\"def"}};
  const std::string page = web::_hydrate_whatsapp_api_template(tpl, context);
  // Both alert blocks go, the one holding only spaces as well as the one with nothing inside.
  EXPECT_EQ(page.find("app-alert"), std::string::npos);
  size_t leftovers = 0;
  // The search resumes one character after each match, so it moves forward and ends. The template
  // holds two such inputs, and removing one leaves a count of 1.
  for (auto at = page.find("<input type=\"hidden\" name=\"' . e()"); at != std::string::npos;
       at = page.find("<input type=\"hidden\" name=\"' . e()", at + 1))
    ++leftovers;
  EXPECT_EQ(leftovers, 1u);  // only the first leftover input is removed
  EXPECT_NE(page.find("id=\"data_inicio\" value=\"2026-03-01\""), std::string::npos);
  EXPECT_NE(page.find("id=\"cliente\" value=\"a&quot;b&lt;c&gt;\""), std::string::npos);
  // An empty valor_msg is replaced by the default 0,035 and is not shown as blank.
  EXPECT_NE(page.find("id=\"valor_msg\" value=\"0,035\""), std::string::npos);
  EXPECT_NE(page.find("name=\"csrf_token\" value=\"abc&quot;def\""), std::string::npos);
  // A context without a token still renders the page and leaves the field empty.
  EXPECT_NE(web::_hydrate_whatsapp_api_template(tpl, json::object()).find("name=\"csrf_token\" value=\"\""),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
