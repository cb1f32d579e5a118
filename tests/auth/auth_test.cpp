/*
 * Drives login, login-page branding, session checks, client switching, menus and page grants
 * against the seeded database that the AuthDatabase fixture provides. A login yields a JSON
 * payload, logged_in turns it into a session, apply_client_switch edits that session in place, and
 * require_context checks it against the database and returns a separate context with the derived
 * values. The menu, grant and team assertions then read that context or call the loaders directly.
 * Ids of seeded users and clients come from the fixture's seed_. Many checks compare dump()
 * strings, so key order counts as well as content.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "auth/password_hash.hpp"
#include "support/auth_fixture.hpp"

namespace auth = quorvel::auth;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::legacy_sha256;

namespace {

// Returns the refusal text, or an empty string when the login succeeds, so comparing with a
// message also fails if the login was accepted. The status is checked here for every refusal. Only
// LoginRefused is caught; any other exception escapes and fails the calling test.
std::string login_error(const std::string& login, const std::string& senha, const std::string& alias) {
  try {
    auth::login_user(login, senha, alias);
  } catch (const auth::LoginRefused& e) {
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

// Reads the password column directly, so tests can tell whether a login rewrote it. The row is
// dereferenced unchecked: the login must exist exactly as spelled.
std::string stored_password(const std::string& login) {
  auto row = db::fetch_one("SELECT senha FROM public.cd_usuarios WHERE login = $1", {login});
  return (*row)["senha"].get<std::string>();
}

// The session as the login route stores it: the payload with a token, derived keys removed.
ordered_json logged_in(const std::string& login, const std::string& senha, const std::string& alias) {
  ordered_json session = auth::login_user(login, senha, alias);
  // login_user returns no token, so it is added here; pruning leaves it in place, as the context
  // tests rely on it.
  session["token"] = auth::new_token();
  auth::prune_session_payload(session);
  return session;
}

// ordered_json iterates in insertion order, so comparing this result checks the order of the keys
// too.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// An absent field shows up as "<missing>" in the compared list instead of throwing. A field that
// is present but not a string, null included, still throws.
std::vector<std::string> field_list(const ordered_json& list, const char* field) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(field, std::string("<missing>")));
  return out;
}

// Adds nothing to the fixture; the separate class gives these tests their own suite, for which
// gtest runs the suite set-up again.
class Login : public quorvel::testing::AuthDatabase {};

TEST_F(Login, RefusalsGiveTheirTextsAndInactiveAccountsAreNamedOnlyAfterThePassword) {
  struct Case {
    const char* login;
    const char* senha;
    const char* alias;
    const char* message;
  };
  // A blank login counts as missing while a blank password is merely wrong, because only the login
  // and the alias are trimmed. The last row shows this: " usuario " and " parada " are found, and
  // the message quotes the alias without its blanks. Unknown user, wrong password and unlinked
  // client share one text, so that text does not tell which check failed.
  const std::vector<Case> cases = {
      {"", "usuario1", "cidadea", "Informe login e senha."},
      {"   ", "usuario1", "cidadea", "Informe login e senha."},
      {"usuario", "", "cidadea", "Informe login e senha."},
      {"usuario", "errada", "cidadea", "Usuario ou senha incorretos."},
      {"usuario", "   ", "cidadea", "Usuario ou senha incorretos."},
      {"usuario", " usuario1", "cidadea", "Usuario ou senha incorretos."},  // the password is not trimmed
      {"Usuario", "usuario1", "cidadea", "Usuario ou senha incorretos."},   // logins match case-sensitively
      {"usuario", "usuario1", "cidadeb", "Usuario ou senha incorretos."},   // not linked to that client
      {"usuario", "usuario1", "nenhum", "Usuario ou senha incorretos."},    // no client has the alias
      {"ninguem", "qualquer", "cidadea", "Usuario ou senha incorretos."},
      {"inativo", "errada", "cidadea", "Usuario ou senha incorretos."},     // inactive, wrong password
      {"inativo", "inativo1", "cidadea", "Usuario (inativo) inativo."},
      {"usuario", "errada", "parada", "Usuario ou senha incorretos."},      // inactive client, wrong password
      {" usuario ", "usuario1", " parada ", "Cliente (parada) inativo."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_error(c.login, c.senha, c.alias), c.message) << c.login << "/" << c.senha << "/" << c.alias;
  }
  // Refused attempts never rewrite a stored legacy password.
  EXPECT_EQ(stored_password("inativo"), legacy_sha256("inativo1"));
  // Several rows above gave this account's correct password and failed on the client, so a
  // matching password alone must not trigger the rewrite; the whole login has to succeed.
  EXPECT_EQ(stored_password("usuario"), legacy_sha256("usuario1"));
}

TEST_F(Login, PayloadCarriesIdentityClientAndBrandingWithDefaults) {
  // The blanks around login and alias must not reach the payload, which is compared with the
  // trimmed values below.
  const ordered_json a = auth::login_user(" gestor ", "gestor1", " cidadea ");
  // Compares the complete key list in order, so adding, dropping or moving a payload key fails
  // here.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id", "login", "nome_login", "id_perfil", "responsavel", "info",
                                                  "alias", "cliente", "id_cliente", "base", "titulo_site",
                                                  "titulo_boas_vindas", "mensagem_boas_vindas", "logo_in", "favicon",
                                                  "access_true"}));
  EXPECT_EQ(a["id"], seed_.gestor);
  EXPECT_EQ(a["login"], "gestor");
  EXPECT_EQ(a["nome_login"], "Gestora Municipal");
  EXPECT_EQ(a["id_perfil"], 3);
  EXPECT_EQ(a["responsavel"], "admin");
  EXPECT_EQ(a["info"], "talvane");
  EXPECT_EQ(a["alias"], "cidadea");
  EXPECT_EQ(a["cliente"], "Cidade A");
  EXPECT_EQ(a["id_cliente"], seed_.cidade_a);
  EXPECT_EQ(a["base"], "cidadea");
  // The title keeps its stored blanks in the payload; only brand_title from login_brand is
  // trimmed.
  EXPECT_EQ(a["titulo_site"], "  Saúde de A ");
  EXPECT_EQ(a["logo_in"], "a_in.png");
  EXPECT_EQ(a["favicon"], "a.ico");
  EXPECT_EQ(a["access_true"], true);
  // Searches the whole serialized text, so the word is caught as a key at any depth and also
  // inside a value.
  EXPECT_EQ(a.dump().find("senha"), std::string::npos);

  const ordered_json b = auth::login_user("gestor", "gestor1", "cidadeb");  // no branding row
  // The login default is accented, while require_context falls back to "Inicio" without the
  // accent; the two defaults are checked separately.
  EXPECT_EQ(b["titulo_site"], "Início");
  EXPECT_EQ(b["titulo_boas_vindas"], "Bem-vindo");
  EXPECT_EQ(b["mensagem_boas_vindas"], "Acesse os recursos disponiveis no sistema.");
  EXPECT_EQ(b["logo_in"], "");
  EXPECT_EQ(b["favicon"], "quorvel.ico");
}

TEST_F(Login, CurrentHashVerifiesAndLegacyHashIsRewrittenAtTheFirstLogin) {
  // The administrator's password was stored by the setup wizard in the current form.
  const std::string admin_before = stored_password("admin");
  // rfind with position 0 can match only at the start, which makes it a prefix test. Being an
  // ASSERT, it ends the test if the precondition fails, since the unchanged check below would then
  // prove nothing.
  ASSERT_EQ(admin_before.rfind("pbkdf2_sha256$", 0), 0u);
  const ordered_json admin = auth::login_user("admin", "segredo1", "");  // empty alias: the own client
  EXPECT_EQ(admin["alias"], "admin");
  EXPECT_EQ(admin["id"], 1);
  // A password already in the current form must stay byte for byte the same after a successful
  // login.
  EXPECT_EQ(stored_password("admin"), admin_before);
  EXPECT_EQ(login_error("admin", "segredo2", ""), "Usuario ou senha incorretos.");

  // The upgrade can be observed only from the legacy form. If an earlier login had already
  // rewritten this row, the test stops here.
  ASSERT_EQ(stored_password("gerente"), legacy_sha256("gerente1"));
  auth::login_user("gerente", "gerente1", "cidadea");
  const std::string upgraded = stored_password("gerente");
  EXPECT_EQ(upgraded.rfind("pbkdf2_sha256$", 0), 0u);
  // If needs_rehash were still true for the fresh value, each login would rewrite the row again.
  EXPECT_FALSE(quorvel::auth::needs_rehash(upgraded));
  EXPECT_TRUE(quorvel::auth::verify_password("gerente1", upgraded));
  // The next login verifies the new form and leaves it alone.
  EXPECT_NO_THROW(auth::login_user("gerente", "gerente1", "cidadea"));
  EXPECT_EQ(stored_password("gerente"), upgraded);
  EXPECT_EQ(login_error("gerente", "gerente2", "cidadea"), "Usuario ou senha incorretos.");
}

TEST_F(Login, BrandOfTheLoginPage) {
  const ordered_json a = auth::login_brand("cidadea");
  // The same stored title appears twice in the result: trimmed as brand_title and untouched as
  // titulo_site.
  EXPECT_EQ(a["brand_title"], "Saúde de A");
  EXPECT_EQ(a["brand_subtitle"], "Inteligência municipal");  // "Bem Vindo" is a placeholder
  EXPECT_EQ(a["logo_out"], "a_out.png");
  EXPECT_EQ(a["nome"], "Cidade A");
  EXPECT_EQ(a["titulo_site"], "  Saúde de A ");

  const ordered_json own = auth::login_brand("admin");  // seeded "Quorvel"
  EXPECT_EQ(own["brand_title"], "Quorvel APS");

  const ordered_json b = auth::login_brand("cidadeb");  // no branding row: the key is there, null
  // Must be an ASSERT: operator[] on a const JSON object requires the key to exist, so the next
  // line may run only once its presence is proven.
  ASSERT_TRUE(b.contains("titulo_site"));
  EXPECT_TRUE(b["titulo_site"].is_null());
  EXPECT_EQ(b["brand_title"], "Quorvel APS");

  const ordered_json none = auth::login_brand("nenhum");
  // An unknown alias still yields a full brand instead of an error. Unlike a client without a
  // branding row, it gets a default titulo_site rather than null, and there is no nome key.
  EXPECT_EQ(none.dump(), ordered_json({{"logo_out", "quorvel.ico"},
                                       {"alias", "nenhum"},
                                       {"brand_title", "Quorvel APS"},
                                       {"brand_subtitle", "Inteligência municipal"},
                                       {"titulo_site", "Quorvel APS"}})
                             .dump());
  EXPECT_EQ(auth::login_brand(" cidadea ")["alias"], " cidadea ");  // the alias is not trimmed
}

class Context : public quorvel::testing::AuthDatabase {};

TEST_F(Context, BuiltFromTheSessionWithFreshDerivedValues) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string token = session["token"];
  // Plants two stale derived keys, menus and row, beside quad_atual, an ordinary session key. The
  // first two must be pruned and the third must survive into the context.
  session["menus"] = "velho";
  session["row"] = 1;
  session["quad_atual"] = "Q1.2026";
  // The expected session is copied before the call, since require_context modifies its argument.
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
  // Level 3 has two shown labels. This user, whose responsavel is "admin", is shown as "Gestor
  // municipal", while gerente in the next test has the same level and is shown as "Gerente".
  EXPECT_EQ(ctx["nivel_de_acesso"], 3);
  EXPECT_EQ(ctx["tipo_perfil"], "gerente");
  EXPECT_EQ(ctx["descricao_perfil"], "Gerente");
  EXPECT_EQ(ctx["descricao_perfil_show"], "Gestor municipal");
  EXPECT_EQ(ctx["nome_login"], "Gestora Municipal");
  EXPECT_EQ(ctx["cliente"], "Cidade A");
  // The suffix is an underscore plus the client's base; load_menus takes it in this form to pick
  // the client's report table.
  EXPECT_EQ(ctx["base_suffix"], "_cidadea");
  EXPECT_EQ(ctx["co_ibge"], "2611606");
  EXPECT_EQ(ctx["populacao_ibge"], 1500);
  EXPECT_EQ(ctx["titulo_site"], "  Saúde de A ");
  EXPECT_EQ(ctx["row"]["login_usuario"], "gestor");
  // The planted string "velho" must have been replaced by a freshly built array.
  EXPECT_TRUE(ctx["menus"].is_array());
  EXPECT_EQ(ctx["menus"].size(), 11u);  // the fixed menus of a "talvane" client
  EXPECT_EQ(ctx["user_access"], ordered_json::object());
  // Having menus is not the same as seeing them: the client has 11, but this user holds no grants,
  // so none is visible.
  EXPECT_EQ(ctx["menus_visiveis"], ordered_json::array());
  EXPECT_EQ(ctx["equipes_permitidas"].dump(), R"({"restricted":false,"ines":[],"labels":{}})");
  EXPECT_EQ(field_list(ctx["clientes_usuario"], "nome"), (std::vector<std::string>{"Cidade A", "Cidade B"}));
  EXPECT_EQ(ctx["clientes_usuario"][0]["titulo_site"], "  Saúde de A ");
  // The value depends on the clock, so only its length is fixed; the year below gets just a lower
  // bound.
  EXPECT_EQ(ctx["now_br"].get<std::string>().size(), 19u);
  EXPECT_GE(ctx["current_year"].get<int>(), 2024);

  // A client without branding gets the context defaults.
  ordered_json on_b = logged_in("gestor", "gestor1", "cidadeb");
  const ordered_json b = auth::require_context(on_b);
  EXPECT_EQ(b["titulo_site"], "Inicio");
  EXPECT_EQ(b["titulo_boas_vindas"], "Bem-vindo");
  EXPECT_EQ(b["favicon"], "quorvel.ico");
  EXPECT_EQ(b["logo_in"], "");
  // This client does not get the "talvane" set, so a single fixed menu remains.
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
  const std::vector<Case> cases = {
      {"admin", "segredo1", "admin", 1, "Administrador"},
      {"gerente", "gerente1", "cidadea", 3, "Gerente"},  // registered by another manager
      {"usuario", "usuario1", "cidadea", 2, "Usuário"},
      {"estranho", "estranho1", "cidadea", 0, "Outro"},  // type "Admin" is not "admin"
  };
  for (const auto& c : cases) {
    // Each case logs in for real, so the level is derived from the seeded user and not from a
    // hand-written session.
    ordered_json session = logged_in(c.login, c.senha, c.alias);
    const ordered_json ctx = auth::require_context(session);
    EXPECT_EQ(ctx["nivel_de_acesso"], c.level) << c.login;
    EXPECT_EQ(ctx["descricao_perfil_show"], c.shown) << c.login;
  }
  ordered_json admin = logged_in("admin", "segredo1", "admin");
  const ordered_json ctx = auth::require_context(admin);
  EXPECT_EQ(ctx["base_suffix"], "_admin");
  // An administrator gets a wildcard instead of a list of grants. The visible menu lists below are
  // empty on the own client all the same.
  EXPECT_EQ(ctx["user_access"].dump(), R"({"*":true})");
  EXPECT_EQ(ctx["menus_visiveis"], ordered_json::array());
  EXPECT_EQ(ctx["menus_powerbi"], ordered_json::array());
  EXPECT_EQ(ctx["menus_quorvelamento"], ordered_json::array());
}

TEST_F(Context, TokenIsStoredOnlyForALoggedInSessionAndKept) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  // Removing the token makes require_context create one and write it back, which is possible
  // because it takes the session by reference.
  session.erase("token");
  const ordered_json first = auth::require_context(session);
  ASSERT_TRUE(session.contains("token"));
  const std::string token = session["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["token"], token);
  // A second call must reuse the stored token; a new one per request would invalidate the value
  // already handed out.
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
  // Each entry alters one key of an otherwise valid session, so a refusal can only come from that
  // key. For example, id_perfil 3 no longer matches this user's stored profile 2.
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
  refused.push_back({{"login", "inativo"}, {"id_perfil", 2}, {"alias", "cidadea"}, {"access_true", true}});
  for (auto& session : refused) {
    // Written as try and catch because EXPECT_THROW would not let the text and status be checked;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
      auth::require_context(session);
      ADD_FAILURE() << "accepted " << session.dump();
    } catch (const auth::NotAuthenticated& e) {
      EXPECT_STREQ(e.what(), "Sessao nao autenticada.");
      EXPECT_EQ(e.status(), 401);
    }
  }
}

class ClientSwitch : public quorvel::testing::AuthDatabase {};

TEST_F(ClientSwitch, TakesTheClientFromTheUsersOwnLinksOnly) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string token = session["token"];
  // The alias picks the client, and the empty id counts as not given. The name and base sent in
  // the form must be ignored: the session gets "Cidade B" and "cidadeb" from the linked client's
  // own data.
  auth::apply_client_switch(session, {{"new_session", "1"},
                                      {"new_session_alias", "cidadeb"},
                                      {"new_session_cliente", "Nome forjado"},
                                      {"new_session_id_cliente", ""},
                                      {"new_session_base", "../outra"}});
  EXPECT_EQ(session["alias"], "cidadeb");
  EXPECT_EQ(session["cliente"], "Cidade B");
  EXPECT_EQ(session["id_cliente"], seed_.cidade_b);
  EXPECT_EQ(session["base"], "cidadeb");
  // A switch replaces the client fields only; token and user stay as they were.
  EXPECT_EQ(session["token"], token);
  EXPECT_EQ(session["login"], "gestor");
  // The switched session must also pass the full check that the next request makes.
  EXPECT_EQ(auth::require_context(session)["cliente"], "Cidade B");

  // By id alone.
  auth::apply_client_switch(session, {{"new_session", "1"}, {"new_session_id_cliente", std::to_string(seed_.cidade_a)}});
  EXPECT_EQ(session["alias"], "cidadea");
  EXPECT_EQ(session["base"], "cidadea");

  // A form without new_session changes nothing, not even the derived keys.
  session["menus"] = "x";
  const std::string before = session.dump();
  auth::apply_client_switch(session, {{"new_session_alias", "cidadeb"}});
  EXPECT_EQ(session.dump(), before);
}

TEST_F(ClientSwitch, TamperedSwitchIsRefusedAndTheSessionStaysAsItWas) {
  ordered_json session = logged_in("gestor", "gestor1", "cidadea");
  const std::string before = session.dump();
  // The third form names two clients that are both linked to this user, but alias and id disagree,
  // so it is refused too. In the last two, the id is not a plain number or is too large for a
  // 32-bit integer.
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
    // Checked after each form, because all forms share this session: a partly applied switch would
    // also distort the cases that follow.
    EXPECT_EQ(session.dump(), before);
  }
  ordered_json anonymous = ordered_json::object();
  // The same form that gave ClientSwitchRefused above now gives NotAuthenticated, so the session
  // is checked before the requested client.
  EXPECT_THROW(auth::apply_client_switch(anonymous, forms[0]), auth::NotAuthenticated);
}

TEST_F(ClientSwitch, SwitchToALinkedInactiveClientLosesTheSessionAtTheNextRequest) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  // The value "on" starts a switch just as "1" does. The switch itself accepts any linked client,
  // active or not; the inactive state is noticed by require_context.
  auth::apply_client_switch(session, {{"new_session", "on"}, {"new_session_alias", "parada"}});
  EXPECT_EQ(session["alias"], "parada");
  EXPECT_THROW(auth::require_context(session), auth::NotAuthenticated);
}

// Extends the seed with reports, page grants and team rows once for the whole suite, so tests here
// share these rows and should not change them.
class MenusAndGrants : public quorvel::testing::AuthDatabase {
protected:
  static void SetUpTestSuite() {
    // This function hides the base version, which gtest then does not call itself. It must run
    // first, because the statements below need its tables and the ids in seed_.
    AuthDatabase::SetUpTestSuite();
    db::execute(
        "CREATE TABLE public.powerbi_embed_cidadea (id_embed SERIAL PRIMARY KEY,"
        " active_report INTEGER NOT NULL DEFAULT 1, active INTEGER NOT NULL DEFAULT 0,"
        " report_id TEXT NOT NULL DEFAULT '', dataset_id TEXT, name TEXT NOT NULL DEFAULT '',"
        " page TEXT NOT NULL DEFAULT '', config TEXT NOT NULL DEFAULT '')");
    // Of the seven rows, Oculto and Parado each have one of the two active flags at 0 and drop
    // out, which leaves five. The row with an empty page still counts among those five.
    db::execute(
        "INSERT INTO public.powerbi_embed_cidadea (active_report, active, report_id, dataset_id, name, page, config)"
        " VALUES (1, 1, 'r1', 'd1', 'Relatorio', 'Relatório Z', 'powerbi_embed'),"
        " (1, 1, '', NULL, 'Painel', 'Painel A', 'powerbi_embed2'),"
        " (1, 0, 'r2', NULL, 'Oculto', 'Oculto', 'powerbi_embed'),"
        " (0, 1, 'r3', NULL, 'Parado', 'Parado', 'powerbi_embed'),"
        " (1, 1, 'r4', NULL, 'Sem pagina', '', 'powerbi_embed'),"
        " (1, 1, '', NULL, '', 'Pesquisa de Satisfação', 'pesquisa_satisfacao'),"
        " (1, 1, 'r9', NULL, 'Pesquisa', 'Pesquisa de Satisfação', 'powerbi_embed')");
    // A grant key is the page name without accents, with blanks and hyphens as underscores:
    // "Relatório Z" becomes Relatorio_Z and "BPA-I" becomes BPA_I. Oculto and Parado are granted
    // on purpose, to show that a grant does not bring back an inactive report.
    for (const char* key : {"Pesquisa_de_Satisfacao", "BPA_I", "Painel_A", "Relatorio_Z", "Oculto", "Parado"}) {
      grant(seed_.usuario, seed_.cidade_a, key);
    }
    grant(seed_.usuario, seed_.cidade_a, "Orvalis_360", false);
    grant(seed_.usuario, seed_.cidade_b, "Financiamento_APS");  // another client
    grant(seed_.gerente, seed_.cidade_a, "pesquisa_de_satisfacao");  // wrong case: opens nothing
    // Covers the awkward team rows: a code with blanks around it, the same code twice, a blank
    // code and an empty name. The last row belongs to another user and client, and must not leak
    // into the first user's list.
    db::execute(
        "INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES"
        " ($1, $2, ' 0000000002 ', 'Equipe A'), ($1, $2, '0000000001', 'Equipe B'),"
        " ($1, $2, '0000000002', 'Equipe C'), ($1, $2, '   ', 'Vazia'), ($1, $2, '0000000009', ''),"
        " ($3, $4, '0000000005', 'Equipe de B')",
        {seed_.usuario, seed_.cidade_a, seed_.gestor, seed_.cidade_b});
  }
};

TEST_F(MenusAndGrants, MenusOfAClientCombineFixedModulesAndActiveReports) {
  const ordered_json menus = auth::load_menus("_cidadea", "talvane");
  std::vector<std::string> pages = field_list(menus, "page");
  ASSERT_EQ(pages.size(), 11u + 5u);
  EXPECT_EQ(pages[0], "Financiamento APS");
  EXPECT_EQ(pages[10], "RAAS");
  // Reports follow the fixed modules in page order, so the row with the empty page comes first, at
  // index 11.
  EXPECT_EQ(std::vector<std::string>(pages.begin() + 11, pages.begin() + 13), (std::vector<std::string>{"", "Painel A"}));
  EXPECT_EQ(pages.back(), "Relatório Z");
  EXPECT_EQ(menus[0].dump(),
            R"({"report_id":"","dataset_id":"","name":"","page":"Financiamento APS","config":"financiamento_aps"})");

  // The client type is matched with its exact letter case: "Talvane" gets one fixed menu instead
  // of 11, plus the same five reports.
  EXPECT_EQ(field_list(auth::load_menus("_cidadea", "Talvane"), "page").size(), 1u + 5u);
  EXPECT_EQ(field_list(auth::load_menus("_", ""), "page"), (std::vector<std::string>{"Pesquisa de Satisfação"}));
  // The constant lists are handed out as copies.
  EXPECT_EQ(auth::MENU_EXTRAS_TALVANE.size(), 11u);
}

TEST_F(MenusAndGrants, OrdinaryUserSeesOnlyGrantedMenusOfTheSessionClient) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  const ordered_json ctx = auth::require_context(session);
  // Converting to nlohmann::json sorts the keys, which makes the comparison independent of the
  // order in which the grants were read.
  EXPECT_EQ(nlohmann::json(ctx["user_access"]),  // the grants come in no fixed order
            nlohmann::json::parse(
                R"({"Pesquisa_de_Satisfacao":true,"BPA_I":true,"Painel_A":true,"Relatorio_Z":true,"Oculto":true,"Parado":true})"));

  const ordered_json& visible = ctx["menus_visiveis"];
  // Pesquisa_de_Satisfacao appears twice because one grant opens each visible entry with that key,
  // here one with config pesquisa_satisfacao and one with powerbi_embed. Oculto and Parado are
  // granted but have no active report, so they are absent.
  EXPECT_EQ(field_list(visible, "page_for_id"),
            (std::vector<std::string>{"Pesquisa_de_Satisfacao", "BPA_I", "Painel_A", "Pesquisa_de_Satisfacao",
                                      "Relatorio_Z"}));
  EXPECT_EQ(field_list(visible, "icon"),
            (std::vector<std::string>{"fa fa-smile-beam fa-fw", "fa fa-file-medical-alt fa-fw", "fa fa-chart-area fa-fw",
                                      "fa fa-chart-area fa-fw", "fa fa-chart-area fa-fw"}));
  EXPECT_EQ(field_list(visible, "config"), (std::vector<std::string>{"pesquisa_satisfacao", "bpai", "powerbi_embed2",
                                                                     "powerbi_embed", "powerbi_embed"}));
  // The visible menus are split by config: the two modules land here, and the three entries whose
  // config starts with powerbi_embed go to menus_powerbi.
  EXPECT_EQ(field_list(ctx["menus_quorvelamento"], "page"), (std::vector<std::string>{"Pesquisa de Satisfação", "BPA-I"}));
  EXPECT_EQ(field_list(ctx["menus_powerbi"], "page"),
            (std::vector<std::string>{"Painel A", "Pesquisa de Satisfação", "Relatório Z"}));

  EXPECT_TRUE(auth::can_access(ctx, "BPA-I"));
  // The optional third argument also requires the entry's config to match; this report is stored
  // as powerbi_embed, so asking for powerbi_embed2 fails.
  EXPECT_TRUE(auth::can_access(ctx, "Relatório Z", "powerbi_embed"));
  EXPECT_FALSE(auth::can_access(ctx, "Relatório Z", "powerbi_embed2"));
  EXPECT_FALSE(auth::can_access(ctx, "Orvalis 360"));
  EXPECT_FALSE(auth::can_access(ctx, "orvalis_360"));
  EXPECT_TRUE(auth::can_access(ctx, "powerbi_catalog"));
  EXPECT_FALSE(auth::can_access(ctx, "users"));

  // A grant stored in another letter case opens nothing.
  ordered_json other = logged_in("gerente", "gerente1", "cidadea");
  const ordered_json manager = auth::require_context(other);
  EXPECT_EQ(manager["menus_visiveis"], ordered_json::array());
  // This manager sees no menu at all yet may open users, so that page does not depend on grants;
  // the ordinary user above is refused it.
  EXPECT_TRUE(auth::can_access(manager, "users"));
  EXPECT_FALSE(auth::can_access(manager, "personalizar"));
}

TEST_F(MenusAndGrants, RestrictedUserHasItsTeamsOfTheSessionClientOnly) {
  ordered_json session = logged_in("usuario", "usuario1", "cidadea");
  const ordered_json ctx = auth::require_context(session);
  // The blank code is gone and 0000000002 is listed once, after trimming. This fits reading the
  // rows by team name: the empty name first, then A, B and C, where C replaces the label of
  // 0000000002 but keeps its position.
  EXPECT_EQ(ctx["equipes_permitidas"].dump(),
            R"({"restricted":true,"ines":["0000000009","0000000002","0000000001"],)"
            R"("labels":{"0000000009":"","0000000002":"Equipe C","0000000001":"Equipe B"}})");
  EXPECT_EQ(auth::allowed_team_ines(ctx), (std::vector<std::string>{"0000000009", "0000000002", "0000000001"}));

  // The manager has rows for Cidade B only: unrestricted on Cidade A.
  ordered_json manager = logged_in("gestor", "gestor1", "cidadea");
  // No value at all means unrestricted, which callers must keep apart from an empty list of teams.
  EXPECT_EQ(auth::allowed_team_ines(auth::require_context(manager)), std::nullopt);
  EXPECT_EQ(auth::load_team_permissions(seed_.gestor, seed_.cidade_b)["ines"].dump(), R"(["0000000005"])");
  EXPECT_EQ(auth::load_team_permissions(seed_.gestor, seed_.cidade_a)["restricted"], false);
}

TEST_F(MenusAndGrants, PageAccessMapReadsOnlyActiveGrantsOfTheClient) {
  // A hand-made context with just level, user and client is enough for load_user_access.
  ordered_json ctx = {{"nivel_de_acesso", 2}, {"id", seed_.usuario}, {"id_cliente", seed_.cidade_b}};
  EXPECT_EQ(auth::load_user_access(ctx).dump(), R"({"Financiamento_APS":true})");
  ctx["nivel_de_acesso"] = 1;
  EXPECT_EQ(auth::load_user_access(ctx).dump(), R"({"*":true})");
  // The level may also arrive as a string. With no grants for this user, the result is an empty
  // object, not null.
  ctx = {{"nivel_de_acesso", "3"}, {"id", seed_.gestor}, {"id_cliente", seed_.cidade_a}};
  EXPECT_EQ(auth::load_user_access(ctx), ordered_json::object());
}

}  // namespace
