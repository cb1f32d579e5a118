// The reminder panel's SISREG status rules route: a client's own rules only,
// the form token on changes, the runtime's refusals as 422.
#include <gtest/gtest.h>

#include <optional>

#include "common/text.hpp"
#include "messaging/rules/status_rules.hpp"
#include "support/served_app.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Form posts go to a single route whose action field chooses between listing, saving and deleting,
// and the rules list in its answers shows the effect. Each test carries its state forward, so the
// order of steps matters. The first saves two rules, deletes one and expects one left, with a rule
// of another source added midway. The second takes the list's initial size as a baseline and
// checks differences from it while sending the same fields in different kinds of body.
class ReminderRules : public WebDatabase {
protected:
  void SetUp() override { app_ = installed_app(); }
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(ReminderRules, ListSaveDeleteOfTheClientsOwnSisregRules) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // Sends the form text exactly as given, so a case can leave out the token, repeat a field or
  // omit the action.
  auto post = [&](const std::string& form) { return admin.post_form("/painel/esus_sisreg/status_rules", form); };
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };
  const std::string t = "csrf_token=" + token + "&cliente=cidadea";

  // Neither token nor action is sent: listing needs no token, and a missing action means listing.
  // The empty list is also the starting point for the exact counts below.
  const Answer empty = post("cliente=cidadea");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(message(empty), "Regras carregadas.");
  EXPECT_EQ(empty.json_body()["rules"], json::array());  // the defaults are never listed

  EXPECT_EQ(message(post("cliente=cidadea&action=save&status_text=Falta&event_type=ignore")),
            "Sessão inválida. Atualize a página e tente novamente.");

  // The token may come as the X-CSRF-Token header, with or without an empty field.
  for (const std::string& field : {std::string(""), std::string("&csrf_token=")}) {
    // The id is invalid on purpose: "Regra invalida." can only come after the token was accepted,
    // and nothing is deleted on the way.
    const Answer by_header =
        admin.send("POST", "/painel/esus_sisreg/status_rules",
                   {{"content-type", "application/x-www-form-urlencoded"}, {"x-csrf-token", token}},
                   "cliente=cidadea&action=delete&id=abc" + field);
    EXPECT_EQ(message(by_header), "Regra invalida.") << field;
    // The same body with one character added to the token stops at the token check, so the
    // header's value is really compared.
    const Answer wrong = admin.send("POST", "/painel/esus_sisreg/status_rules",
                                    {{"content-type", "application/x-www-form-urlencoded"}, {"x-csrf-token", token + "x"}},
                                    "cliente=cidadea&action=delete&id=abc" + field);
    EXPECT_EQ(message(wrong), "Sessão inválida. Atualize a página e tente novamente.") << field;
  }

  // "+Save+" decodes to " Save " and still saves, as does the capitalised event type. The value
  // "on", which browsers send for a checkbox without a value of its own, stores the rule as
  // inactive.
  const Answer inactive = post(t + "&action=+Save+&status_text=Falta&event_type=IGNORE&active=on");
  ASSERT_EQ(inactive.status, 200) << inactive.body;
  EXPECT_EQ(message(inactive), "Regra de status salva.");
  EXPECT_EQ(inactive.json_body()["rule"]["active"], false);
  // An empty active field, unlike "on", stores the rule as active.
  const Answer active = post(t + "&action=save&status_text=Remarcada&event_type=appointment&active=");
  EXPECT_EQ(active.json_body()["rule"]["active"], true);
  // Both rules are listed, so being inactive does not hide a rule from the panel.
  EXPECT_EQ(active.json_body()["rules"].size(), 2u);

  // An e-SUS rule of the same client stays out of this route's answers.
  messaging::save_custom_agenda_status_rule("Cidade A", "esus", "Cancelado pelo PEC", "cancellation");
  // The client now has three saved rules, but only its two SISREG ones are returned. The explicit
  // "load" lists just as a missing action does.
  EXPECT_EQ(post("cliente=cidadea&action=load").json_body()["rules"].size(), 2u);
  // Another client's list is its own.
  EXPECT_EQ(post("cliente=cidadeb").json_body()["rules"], json::array());

  // An empty message means that only the status is compared. In the last row cliente appears
  // twice, first cidadea from the shared prefix and then nao_existe; the 403 shows that the later
  // value is the one used.
  const struct {
    std::string form;
    int status;
    std::string message;
  } refusals[] = {
      {t + "&action=save&status_text=&event_type=ignore", 422, "Informe o status que deve disparar a mensagem."},
      {t + "&action=delete&id=abc", 422, "Regra invalida."},
      {t + "&action=purge", 400, "Acao invalida."},
      {t + "&action=+++", 400, "Acao invalida."},  // blanks only: no action, not the list
      {t + "&cliente=nao_existe&action=purge", 403, ""},  // the context refusal comes first
  };
  for (const auto& r : refusals) {
    const Answer a = post(r.form);
    EXPECT_EQ(a.status, r.status) << r.form << " " << a.body;
    if (!r.message.empty()) {
      EXPECT_EQ(message(a), r.message) << r.form;
    }
  }

  // The id comes from the answer to the first save, so the inactive "Falta" rule is deleted and
  // "Remarcada" must be the one that remains.
  const long long first = inactive.json_body()["rule"]["id"].get<long long>();
  const Answer removed = post(t + "&action=delete&id=" + std::to_string(first));
  EXPECT_EQ(message(removed), "Regra personalizada removida.");
  // Stops the test on any other size, because the next line indexes the first element.
  ASSERT_EQ(removed.json_body()["rules"].size(), 1u);
  EXPECT_EQ(removed.json_body()["rules"][0]["status_text"], "Remarcada");

  WebClient usuario(app_);
  sign_in(usuario, "usuario", "usuario1", "cidadea");
  // A plain listing, which asked for no token above, so the 403 concerns this user's access and
  // not the form.
  const Answer refused = usuario.post_form("/painel/esus_sisreg/status_rules", "cliente=cidadea");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["message"], "Acesso nao autorizado.");
}

// The fields come from the form body alone, URL-encoded or multipart: a JSON
// body, or a query string beside an empty body, names no action, so the
// request lists the rules of the session's client and changes nothing, even
// with the form token sent as its header.
TEST_F(ReminderRules, OnlyAFormBodySavesOrDeletes) {
  const std::string page = common::page_key(std::string_view("Agenda e-SUS SISREG"));
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, "
              "$3, TRUE) ON CONFLICT DO NOTHING",
              {gestor_, cidade_a_, page});
  WebClient gestor(app_);
  // Kept on the client so that its later requests carry the token; a request that changes nothing
  // then cannot be explained by a missing one.
  gestor.csrf = sign_in(gestor, "gestor", "gestor1", "cidadea");
  const std::string path = "/painel/esus_sisreg/status_rules";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // No kind means no body and no content type at all. Otherwise the fields are encoded for that
  // kind and sent with the matching type. No cliente is named, so the session's client applies.
  auto send = [&](std::optional<BodyKind> kind, const Fields& fields, const std::string& query) {
    if (!kind) return gestor.send("POST", path + query);
    const SentBody body = body_of(*kind, fields);
    return gestor.send("POST", path + query, {{"content-type", body.type}}, body.bytes);
  };
  // Rules may already exist for this client, so later checks use the difference from this count
  // and not an absolute size.
  const std::size_t before = gestor.post_form(path, "").json_body()["rules"].size();
  // Folds status, message and change in rule count into one string, such as "200 Regra de status
  // salva. +1". An answer without rules counts as 0. The subtraction is unsigned, so a list
  // shorter than the baseline wraps to a huge number and fails the comparison.
  auto told = [&](const Answer& a) {
    const json b = a.json_body();
    const std::size_t rules = b.contains("rules") ? b["rules"].size() : 0;
    return std::to_string(a.status) + " " + b.value("message", json("")).get<std::string>() + " +" +
           std::to_string(rules - before);
  };
  const Fields save = {{"action", "save"}, {"status_text", "Faltou ao exame"}, {"event_type", "ignore"}};
  // The same three values as the form fields above. Those fields do save when sent as a form, so
  // the ignored attempts cannot be blamed on bad values.
  const std::string save_query = "?action=save&status_text=Faltou+ao+exame&event_type=ignore";
  EXPECT_EQ(told(send(BodyKind::json, save, "")), "200 Regras carregadas. +0");
  EXPECT_EQ(told(send(std::nullopt, {}, save_query)), "200 Regras carregadas. +0");
  // The content type is right but the body is empty: the query string is not used as a fallback.
  EXPECT_EQ(told(send(BodyKind::form, {}, save_query)), "200 Regras carregadas. +0");

  const Answer saved = send(BodyKind::form, save, "");
  ASSERT_EQ(told(saved), "200 Regra de status salva. +1") << saved.body;
  const std::string id = std::to_string(saved.json_body()["rule"]["id"].get<long long>());
  // The order matters: the first three attempts must leave the saved rule in place, still "+1", so
  // that the multipart one at the end has something to remove and brings the count back to "+0".
  const struct {
    std::optional<BodyKind> kind;
    Fields fields;
    std::string query, told;
  } deletes[] = {
      {BodyKind::json, {{"action", "delete"}, {"id", id}}, "", "200 Regras carregadas. +1"},
      {std::nullopt, {}, "?action=delete&id=" + id, "200 Regras carregadas. +1"},
      {BodyKind::form, {}, "?action=delete&id=" + id, "200 Regras carregadas. +1"},
      {BodyKind::multipart, {{"action", "delete"}, {"id", id}}, "", "200 Regra personalizada removida. +0"},
  };
  for (const auto& d : deletes) {
    const std::string kind = d.kind ? body_kind_name(*d.kind) : "none";
    EXPECT_EQ(told(send(d.kind, d.fields, d.query)), d.told) << kind << " " << d.query;
  }
  // Takes back the page access granted at the start. The match is on user and page without the
  // client, so it covers that user's grants of this page for every client.
  db::execute("DELETE FROM public.cd_usuario_page_access WHERE id_usuario = $1 AND page_key = $2", {gestor_, page});
}

}  // namespace
}  // namespace quorvel::testing
