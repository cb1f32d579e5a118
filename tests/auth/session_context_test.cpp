// The request context rebuilt from the session, the anti-forgery token and
// the client switch.
#include "auth/session_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/login.hpp"
#include "support/auth_fixture.hpp"

namespace auth = quorvel::auth;
using nlohmann::ordered_json;

namespace {

// The session as the login route stores it: the payload with a token, derived keys removed.
ordered_json logged_in(const std::string& login, const std::string& senha, const std::string& alias) {
  ordered_json session = auth::login_user(login, senha, alias);
  session["token"] = auth::new_token();
  // Pruning comes last, so a test starts from what a later request would find in the store, a
  // token but no derived key. Tests that plant a derived key or compare dumps count on this
  // starting point.
  auth::prune_session_payload(session);
  return session;
}

std::vector<std::string> field_list(const ordered_json& list, const char* field) {
  std::vector<std::string> out;
  // An item without the field yields the marker text, so a wrong record shows up as a plain
  // mismatch in the compared list instead of an exception that ends the test.
  for (const auto& item : list) out.push_back(item.value(field, std::string("<missing>")));
  return out;
}

class Context : public quorvel::testing::AuthDatabase {};

TEST_F(Context, BuiltFromTheSessionWithFreshDerivedValues) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string token = session["token"];
  // Stale values of the wrong type are planted under two derived keys: a string where the context
  // gives an array, and a number where it gives the user's row. If either were carried over, the
  // checks on menus and row below would fail.
  session["menus"] = "velho";
  session["row"] = 1;
  session["quad_atual"] = "Q1.2026";
  // The expected session is the same one minus the two planted keys. The dumps are compared as
  // text and ordered_json keeps insertion order, so a key that was moved, added or rewritten fails
  // too. quad_atual stays, since it belongs to the stored session and is handed on to the context.
  const ordered_json stored_before = [&] {
    ordered_json s = session;
    s.erase("menus");
    s.erase("row");
    return s;
  }();

  const ordered_json ctx = auth::require_context(session);
  EXPECT_EQ(session.dump(), stored_before.dump());  // derived keys pruned, nothing added
  EXPECT_EQ(ctx["token"], token);
  EXPECT_EQ(ctx["quad_atual"], "Q1.2026");
  EXPECT_EQ(ctx["nivel_de_acesso"], 3);
  EXPECT_EQ(ctx["tipo_perfil"], "gerente");
  EXPECT_EQ(ctx["descricao_perfil"], "Gerente");
  EXPECT_EQ(ctx["descricao_perfil_show"], "Administrador Municipal");
  EXPECT_EQ(ctx["nome_login"], "Gestora Municipal");
  EXPECT_EQ(ctx["cliente"], "Cidade A");
  EXPECT_EQ(ctx["base_suffix"], "_cidadea");
  EXPECT_EQ(ctx["co_ibge"], "2611606");
  EXPECT_EQ(ctx["populacao_ibge"], 1500);
  EXPECT_EQ(ctx["titulo_site"], "  Saúde de A ");
  EXPECT_EQ(ctx["row"]["login_usuario"], "gestor");
  EXPECT_TRUE(ctx["menus"].is_array());
  EXPECT_EQ(ctx["menus"].size(), 11u);  // the fixed menus of a "talvane" client
  EXPECT_EQ(ctx["user_access"], ordered_json::object());
  EXPECT_EQ(ctx["menus_visiveis"], ordered_json::array());
  EXPECT_EQ(ctx["equipes_permitidas"].dump(), R"({"restricted":false,"ines":[],"labels":{}})");
  EXPECT_EQ(field_list(ctx["clientes_usuario"], "nome"), (std::vector<std::string>{"Cidade A", "Cidade B"}));
  EXPECT_EQ(ctx["clientes_usuario"][0]["titulo_site"], "  Saúde de A ");
  // The value moves with the clock, so only its length is checked, and the year below only has a
  // lower bound.
  EXPECT_EQ(ctx["now_br"].get<std::string>().size(), 19u);
  EXPECT_GE(ctx["current_year"].get<int>(), 2024);

  // A client without branding gets the context defaults.
  ordered_json on_b = logged_in("gestor", "gestor1", "cidadeb");
  const ordered_json b = auth::require_context(on_b);
  EXPECT_EQ(b["titulo_site"], "Inicio");
  EXPECT_EQ(b["titulo_boas_vindas"], "Bem-vindo");
  EXPECT_EQ(b["favicon"], "quorvel.ico");
  EXPECT_EQ(b["logo_in"], "");
  EXPECT_EQ(field_list(b["menus"], "page"), (std::vector<std::string>{"Pesquisa de Satisfação"}));
}

TEST_F(Context, LevelsAndProfileLabels) {
  struct Case {
    const char* login;
    const char* senha;
    const char* alias;
    int level;
    const char* shown;
  };
  // Level 3 comes with two labels: gestor in the test above is shown as "Administrador Municipal",
  // while gerente here is plain "Gerente". A user type that is not recognised still gets a
  // context, but at level 0 with the label "Outro".
  const std::vector<Case> cases = {
      {"admin", "segredo1", "admin", 1, "Administrador"},
      {"gerente", "gerente1", "cidadea", 3, "Gerente"},  // registered by another manager
      {"usuario", "usuario1", "cidadea", 2, "Usuário"},
      {"estranho", "estranho1", "cidadea", 0, "Outro"},  // type "Admin" is not "admin"
  };
  for (const auto& c : cases) {
    ordered_json session = logged_in(c.login, c.senha, c.alias);
    const ordered_json ctx = auth::require_context(session);
    EXPECT_EQ(ctx["nivel_de_acesso"], c.level) << c.login;
    EXPECT_EQ(ctx["descricao_perfil_show"], c.shown) << c.login;
  }
  ordered_json admin = logged_in("admin", "segredo1", "admin");
  const ordered_json ctx = auth::require_context(admin);
  EXPECT_EQ(ctx["base_suffix"], "_admin");
  // The administrator's access is a single wildcard entry, whereas gestor above gets an empty
  // object. The menu lists stay empty here, so an empty list does not by itself mean that access
  // is denied.
  EXPECT_EQ(ctx["user_access"].dump(), R"({"*":true})");
  EXPECT_EQ(ctx["menus_visiveis"], ordered_json::array());
  EXPECT_EQ(ctx["menus_powerbi"], ordered_json::array());
  EXPECT_EQ(ctx["menus_quorvelamento"], ordered_json::array());
}

TEST_F(Context, TokenIsStoredOnlyForALoggedInSessionAndKept) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  // logged_in has already stored a token, so it is taken out to make require_context create one
  // and write it back into the session.
  session.erase("token");
  const ordered_json first = auth::require_context(session);
  ASSERT_TRUE(session.contains("token"));
  const std::string token = session["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["token"], token);
  // A second request must reuse the stored token. A fresh one on each call would no longer match
  // the token that the first context handed out.
  auth::require_context(session);
  EXPECT_EQ(session["token"], token);

  // Without access_true the context still builds; its token is not stored.
  ordered_json bare = {{"login", "usuario"}, {"id_perfil", 2}, {"alias", "cidadea"}};
  const ordered_json ctx = auth::require_context(bare);
  EXPECT_EQ(ctx["token"].get<std::string>().size(), 64u);
  EXPECT_FALSE(bare.contains("token"));
}

TEST_F(Context, SessionsThatNoLongerNameAnActiveUserOfAnActiveClientAreRefused) {
  const ordered_json good = logged_in("usuario", "usuario1", "cidadea");
  std::vector<ordered_json> refused;
  refused.push_back(ordered_json::object());
  refused.push_back({{"access_true", true}});
  // Each pair replaces a single key in a copy of a session that is otherwise good, so the refusal
  // can only come from that key. The values are compared exactly: "Usuario" does not pass for
  // "usuario".
  for (const auto& [key, value] : std::vector<std::pair<std::string, ordered_json>>{
           {"id_perfil", 3},          // profile changed since the login
           {"login", "Usuario"},      // login changed
           {"alias", "cidadeb"},      // not linked
           {"alias", "parada"},       // linked, client inactive
       }) {
    ordered_json s = good;
    s[key] = value;
    refused.push_back(s);
  }
  // This session is written by hand because logged_in would first have to log the inactive user
  // in. It carries access_true, so that flag alone does not keep a session alive.
  refused.push_back({{"login", "inativo"}, {"id_perfil", 2}, {"alias", "cidadea"}, {"access_true", true}});
  for (auto& session : refused) {
    try {
      auth::require_context(session);
      ADD_FAILURE() << "accepted " << session.dump();
    } catch (const auth::NotAuthenticated& e) {
      // Message and status are the same for each cause, so the caller is not told whether the
      // user, the profile or the client was at fault.
      EXPECT_STREQ(e.what(), "Sessao nao autenticada.");
      EXPECT_EQ(e.status(), 401);
    }
  }
}

class ClientSwitch : public quorvel::testing::AuthDatabase {};

TEST_F(ClientSwitch, TakesTheClientFromTheUsersOwnLinksOnly) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string token = session["token"];
  // Only the alias picks the client here. The empty id counts as not given, and the forged name
  // and base are ignored: the values checked below come from the linked client's own record.
  auth::apply_client_switch(session, {{"new_session", "1"},
                                      {"new_session_alias", "cidadeb"},
                                      {"new_session_cliente", "Nome forjado"},
                                      {"new_session_id_cliente", ""},
                                      {"new_session_base", "../outra"}});
  EXPECT_EQ(session["alias"], "cidadeb");
  EXPECT_EQ(session["cliente"], "Cidade B");
  EXPECT_EQ(session["id_cliente"], seed_.cidade_b);
  EXPECT_EQ(session["base"], "cidadeb");
  EXPECT_EQ(session["token"], token);
  EXPECT_EQ(session["login"], "gestor");
  EXPECT_EQ(auth::require_context(session)["cliente"], "Cidade B");

  // By id alone.
  auth::apply_client_switch(session, {{"new_session", "1"}, {"new_session_id_cliente", std::to_string(seed_.cidade_a)}});
  EXPECT_EQ(session["alias"], "cidadea");
  EXPECT_EQ(session["base"], "cidadea");

  // A form without new_session changes nothing, not even the derived keys.
  session["menus"] = "x";
  // The dump is taken after a derived key was planted. If the switch pruned the session before
  // looking for new_session, the texts would differ.
  const std::string before = session.dump();
  auth::apply_client_switch(session, {{"new_session_alias", "cidadeb"}});
  EXPECT_EQ(session.dump(), before);
}

TEST_F(ClientSwitch, TamperedSwitchIsRefusedAndTheSessionStaysAsItWas) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string before = session.dump();
  // The third form names cidadeb by alias and cidadea by id. Both are linked to this user, yet the
  // contradiction is refused instead of letting one field win. The last two ids are no number at
  // all and one too large for 32 bits; both must end as an ordinary refusal, not as a conversion
  // or database error.
  const std::vector<ordered_json> forms = {
      {{"new_session", "1"}, {"new_session_alias", "parada"}},     // a client of someone else
      {{"new_session", "1"}, {"new_session_alias", "admin"}},      // the installation's own client
      {{"new_session", "1"}, {"new_session_alias", "cidadeb"}, {"new_session_id_cliente", std::to_string(seed_.cidade_a)}},
      {{"new_session", "1"}, {"new_session_id_cliente", "1"}},
      {{"new_session", "1"}, {"new_session_id_cliente", "1 OR 1=1"}},
      {{"new_session", "1"}, {"new_session_id_cliente", "99999999999"}},
  };
  for (const auto& form : forms) {
    EXPECT_THROW(auth::apply_client_switch(session, form), auth::ClientSwitchRefused) << form.dump();
    // One session goes through all the forms, and it is compared after each, so a form that
    // changed a field before being refused is caught at once.
    EXPECT_EQ(session.dump(), before);
  }
  ordered_json anonymous = ordered_json::object();
  // The login is checked before the form: the form that gives ClientSwitchRefused to gestor gives
  // NotAuthenticated to an empty session.
  EXPECT_THROW(auth::apply_client_switch(anonymous, forms[0]), auth::NotAuthenticated);
}

TEST_F(ClientSwitch, SwitchToALinkedInactiveClientLosesTheSessionAtTheNextRequest) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  // The switch asks only whether the client is linked to the user, not whether it is active, and
  // "on" is accepted as well as "1". The active state is left to require_context, which is why the
  // next call throws.
  auth::apply_client_switch(session, {{"new_session", "on"}, {"new_session_alias", "parada"}});
  EXPECT_EQ(session["alias"], "parada");
  EXPECT_THROW(auth::require_context(session), auth::NotAuthenticated);
}

TEST(Token, ThirtyTwoRandomBytesAsLowerCaseHex) {
  const std::string a = auth::new_token();
  const std::string b = auth::new_token();
  // Two hex digits for each byte: 32 bytes give 64 characters. Two equal tokens of that size would
  // point to a constant or repeated seed, not to chance.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
