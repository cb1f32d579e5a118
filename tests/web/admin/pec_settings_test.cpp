// The clients admin page's PEC signed-link settings over HTTP.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/session_cookie.hpp"
#include "support/web_fixture.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

// Exercises the settings form end to end: an administrator signs in, the form is posted to one
// route, and the result is checked both in the JSON answer and in the database row. SetUp builds
// the application the clients talk to, while stored() bypasses HTTP, so a wrong answer and a wrong
// save show up separately. The posts run in one test because they build on each other: activation
// first fails for want of a key, then succeeds, and later posts rely on the key and origin already
// saved.
class PecSettings : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
  }
  // Gives a null json when the client has no row; a row's own NULL column also reads as null.
  static json stored(long long id) {
    auto row = db::fetch_one("SELECT enabled, signing_key, pec_origin FROM public.pec_external_integrations WHERE id_cliente = $1",
                             {id});
    return row ? *row : json();
  }
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(PecSettings, SaveRulesAndRefusals) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  auto post = [&](WebClient& c, const std::string& form) { return c.post_form("/painel/clientes/pec_atendimento", form); };
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };

  EXPECT_EQ(message(post(admin, "base=cidadea&active=1")), "Sessao expirada ou requisicao invalida. Recarregue a pagina.");
  // A cut token is refused like a missing one, so presence alone is not enough.
  EXPECT_EQ(post(admin, "csrf_token=" + token.substr(0, 10) + "&base=cidadea").status, 403);
  WebClient gestor(app_);
  const std::string gestor_token = sign_in(gestor, "gestor", "gestor1", "cidadea");
  // The manager's token is valid and the client is his own, so the 403 comes from who he is.
  EXPECT_EQ(post(gestor, "csrf_token=" + gestor_token + "&base=cidadea&active=1").status, 403);

  const std::string t = "csrf_token=" + token;
  // Has to run before a key is saved; the same form answers 200 further down, once one is stored.
  const Answer no_key = post(admin, t + "&base=cidadea&active=1");
  EXPECT_EQ(no_key.status, 422);
  EXPECT_EQ(message(no_key), "Informe a chave de assinatura antes de ativar a integração.");
  const Answer unknown = post(admin, t + "&base=nao_existe&active=0");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(message(unknown), "Base nao encontrada para cliente.");
  EXPECT_EQ(post(admin, t + "&active=0").status, 403);  // the session's own client is the administrative one

  const Answer on = post(admin, t + "&base=cidadea&active=on&signing_key=chave-de-assinatura-do-pec&pec_origin=https%3A%2F%2Fpec.cidadea.exemplo%2F");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(message(on), "Integracao de atendimento do PEC ativada.");
  const json view = on.json_body()["pec_atendimento"];
  EXPECT_EQ(view["has_signing_key"], true);
  EXPECT_EQ(view["pec_origin"], "https://pec.cidadea.exemplo");
  EXPECT_TRUE(on.json_body()["warnings"].is_array());
  EXPECT_EQ(on.body.find("chave-de-assinatura-do-pec"), std::string::npos);  // the key is never answered
  EXPECT_EQ(stored(cidade_a_)["enabled"], true);

  // "TRUE" switches off; without a pec_origin field the origin stays, an empty one clears it.
  const Answer off = post(admin, t + "&base=cidadea&active=TRUE");
  EXPECT_EQ(message(off), "Integracao de atendimento do PEC desativada.");
  EXPECT_EQ(stored(cidade_a_)["pec_origin"], "https://pec.cidadea.exemplo");
  EXPECT_EQ(post(admin, t + "&base=cidadea&active=1").status, 200);  // the stored key is kept
  post(admin, t + "&base=cidadea&active=0&pec_origin=");
  EXPECT_TRUE(stored(cidade_a_)["pec_origin"].is_null());
  EXPECT_EQ(message(post(admin, t + "&base=cidadea&active=0&pec_origin=https%3A%2F%2Fpec%2Fcaminho")).rfind("Informe somente", 0), 0u);
  // A pasted origin's line breaks around it are trimmed like its blanks; one inside it is refused.
  const Answer pasted = post(admin, t + "&base=cidadea&active=0&pec_origin=%0D%0Ahttps%3A%2F%2Fpec.cidadea.exemplo%0A");
  EXPECT_EQ(pasted.status, 200) << pasted.body;
  EXPECT_EQ(stored(cidade_a_)["pec_origin"], "https://pec.cidadea.exemplo");
  EXPECT_EQ(message(post(admin, t + "&base=cidadea&active=0&pec_origin=https%3A%2F%2Fpec%0A.cidadea.exemplo")).rfind("Informe somente", 0), 0u);
  // The refused post left the earlier origin in place.
  EXPECT_EQ(stored(cidade_a_)["pec_origin"], "https://pec.cidadea.exemplo");
}

}  // namespace
}  // namespace quorvel::testing
