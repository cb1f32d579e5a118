// User administration over HTTP: the manager scope, create, update and
// delete with the end of the target's sessions, the anti-forgery token,
// permission rows a manager cannot grant, login renames and concurrent saves.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "auth/password_hash.hpp"
#include "platform/session_cookie.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/user_admin.hpp"
#include "web/admin/user_editor.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

namespace adm = quorvel::web;

class UserAdmin : public WebDatabase {
protected:
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
    last_user_ = last_id("id_usuario", "cd_usuarios");
    last_client_ = last_id("id_cliente", "cd_clientes");
  }
  // The users and clients a test added go with it (their links and pages with them).
  void TearDown() override {
    db::execute("DELETE FROM public.cd_usuarios WHERE id_usuario > $1", {last_user_});
    db::execute("DELETE FROM public.cd_clientes WHERE id_cliente > $1", {last_client_});
  }
  static long long last_id(const char* column, const char* table) {
    return db::fetch_one(std::string("SELECT COALESCE(max(") + column + "), 0) AS id FROM public." + table)
        ->at("id")
        .get<long long>();
  }

  WebClient client() { return WebClient(app_); }

  // Logs in and returns the session's anti-forgery token.
  std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias) {
    Answer a = login(c, user, senha, alias);
    EXPECT_TRUE(c.session.has_value()) << user << " " << a.status << " " << a.body;
    (void)c.get("/painel/users/list");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    EXPECT_TRUE(s && s->contains("token")) << user;
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }

  static long long user_id(const std::string& login) {
    auto r = db::fetch_one("SELECT id_usuario FROM public.cd_usuarios WHERE login = $1", {login});
    return r ? (*r)["id_usuario"].get<long long>() : 0;
  }
  static void link(long long user, long long client) {
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                {user, client});
  }
  static std::string location_status(const Answer& a) {
    const std::string loc = a.header("location");
    for (const char* key : {"update=", "new="}) {
      auto p = loc.find(key);
      if (p != std::string::npos) return loc.substr(p + std::string(key).size(), loc.find('&', p) - p - std::string(key).size());
    }
    return std::to_string(a.status);
  }

  std::shared_ptr<http::Application> app_;
  long long last_user_ = 0;
  long long last_client_ = 0;
  WebInstall install_;
};

TEST_F(UserAdmin, ManagerScopeCreateUpdateDeleteAndSessions) {
  WebClient admin = client();
  const std::string admin_token = sign_in(admin, "admin", "segredo1", "admin");

  // Without the anti-forgery token nothing is created.
  Answer no_token = admin.post_form("/api/new_user", "nome=Ana&login=ana&senha=ana12345&cpf=111&id_cliente=" +
                                                         std::to_string(cidade_a_));
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(user_id("ana"), 0);

  // Linking to the administrative client is refused.
  EXPECT_EQ(location_status(admin.post_form("/api/new_user", "csrf_token=" + admin_token +
                                                                 "&nome=X&login=xadm&senha=x&cpf=1&id_cliente=1")),
            "infonull");

  // The global administrator creates a manager (profile 3 whatever is posted).
  Answer created = admin.post_form("/api/new_user", "csrf_token=" + admin_token +
                                                        "&nome=Ana&login=ana&senha=ana12345&cpf=123.456.789-01&id_perfil=2"
                                                        "&id_cliente=" + std::to_string(cidade_a_));
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.header("location"), "../home?page=users&new=success");
  const long long ana = user_id("ana");
  ASSERT_GT(ana, 0);
  auto row = db::fetch_one("SELECT * FROM public.cd_usuarios WHERE id_usuario = $1", {ana});
  EXPECT_EQ((*row)["id_perfil"], 3);
  EXPECT_EQ((*row)["cpf"], "12345678901");
  EXPECT_EQ((*row)["responsavel"], "admin");
  EXPECT_TRUE(auth::verify_password("ana12345", (*row)["senha"].get<std::string>()));
  EXPECT_NE((*row)["senha"], "ana12345");
  EXPECT_FALSE(audit_rows("usuario_criado").empty());

  // The manager creates two users of her client; posted clients are ignored.
  WebClient mgr = client();
  const std::string mgr_token = sign_in(mgr, "ana", "ana12345", "cidadea");
  for (const auto& [login, perfil] : std::vector<std::pair<std::string, int>>{{"u1", 2}, {"m1", 3}}) {
    Answer a = mgr.post_form("/api/new_user", "csrf_token=" + mgr_token + "&nome=N+" + login + "&login=" + login +
                                                  "&senha=s&cpf=1&id_perfil=" + std::to_string(perfil) +
                                                  "&id_cliente=" + std::to_string(cidade_b_));
    EXPECT_EQ(location_status(a), "success") << login;
    EXPECT_EQ(db::fetch_all("SELECT id_cliente FROM public.cd_usuario_clientes WHERE id_usuario = $1",
                            {user_id(login)})[0]["id_cliente"],
              cidade_a_);
  }
  EXPECT_EQ(mgr.post_form("/api/new_user", "csrf_token=" + mgr_token + "&nome=N&login=p1&senha=s&cpf=1&id_perfil=1")
                .status,
            403);
  const long long espaco = add_user("espaco", 2, "Espaco", "x", "  ana ");
  link(espaco, cidade_a_);
  const long long outro = add_user("outro", 2, "Outro", "x", "gestor");
  link(outro, cidade_a_);
  const long long duplo = add_user("duplo", 2, "Duplo", "x", "ana");
  link(duplo, cidade_a_);
  link(duplo, cidade_b_);
  const long long alheio = add_user("alheio", 2, "Alheio", "x", "ana");
  link(alheio, cidade_b_);

  // The list: the municipal administrator reads every profile 2 and 3
  // account of her client, herself included; only the users she created, of
  // her client alone, carry actions. Filters of the query change nothing.
  json list = mgr.get("/painel/users/list?length=x&start=y&responsavel=gestor").json_body();
  std::set<std::string> seen, editable;
  for (const auto& r : list["data"]) {
    seen.insert(r["login_usuario"].get<std::string>());
    if (r["acoes"].get<std::string>().find("data-user-action='edit'") != std::string::npos) {
      editable.insert(r["login_usuario"].get<std::string>());
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ana", "duplo", "espaco", "gestor", "m1", "outro", "u1", "usuario"}))
      << list.dump();
  EXPECT_EQ(editable, (std::set<std::string>{"espaco", "m1", "u1"})) << list.dump();
  EXPECT_EQ(list["recordsTotal"], 8);
  // The list only identifies the accounts: their CPFs under the one mask.
  for (const auto& r : list["data"]) {
    const std::string cpf = r["cpf_usuario"].get<std::string>();
    EXPECT_TRUE(cpf.size() == 14 && cpf.compare(0, 4, "***.") == 0 && cpf.compare(11, 3, "-**") == 0)
        << r["login_usuario"] << " " << cpf;
    if (r["login_usuario"] == "usuario") {
      EXPECT_EQ(cpf, "***.456.789-**");
    }
  }

  // The search looks at a read-only row's CPF only as far as the list shows
  // it (***.982.247-**); a row she administers, and every row for the
  // global administrator, is searched by the whole CPF.
  db::execute("UPDATE public.cd_usuarios SET cpf = '11198224733' WHERE id_usuario = $1", {outro});
  db::execute("UPDATE public.cd_usuarios SET cpf = '55566677788' WHERE id_usuario = $1", {espaco});
  db::execute("UPDATE public.cd_usuarios SET nome = 'Álvaro Órfão' WHERE id_usuario = $1", {espaco});
  const auto found = [](WebClient& c, const std::string& search, const std::string& filters = "") {
    json page = c.get("/painel/users/list?length=100&search%5Bvalue%5D=" + search + filters).json_body();
    std::set<std::string> logins;
    for (const auto& r : page["data"]) logins.insert(r["login_usuario"].get<std::string>());
    return logins;
  };
  using Logins = std::set<std::string>;
  const std::string cidade_a = "&id_cliente=" + std::to_string(cidade_a_);
  const struct {
    WebClient* who;
    std::string search;
    Logins expected;
  } searches[] = {
      {&mgr, "11198224733", {}},           // the whole CPF of a row she only reads
      {&mgr, "1119", {}},                  // hidden digits, one more at a time
      {&mgr, "2473", {}},                  // a shown digit run on into the hidden ones
      {&mgr, "982247", {"outro"}},         // what the list shows
      {&mgr, "8224", {"outro"}},
      {&mgr, "55566677788", {"espaco"}},   // the whole CPF of a row she administers
      {&mgr, "555", {"espaco"}},
      {&admin, "11198224733", {"outro"}},  // the global administrator searches whole CPFs
      // Letter case ignored for accented letters too ("Álvaro", "ÁLVARO", "ÓRFÃO").
      {&mgr, "%C3%81lvaro", {"espaco"}},
      {&mgr, "%C3%81LVARO", {"espaco"}},
      {&mgr, "%C3%93RF%C3%83O", {"espaco"}},
      {&admin, "%C3%A1LVARO+%C3%B3rf", {"espaco"}},
  };
  for (const auto& s : searches) {
    EXPECT_EQ(found(*s.who, s.search, s.who == &admin ? cidade_a : ""), s.expected) << s.search;
  }
  // A search of more than 200 characters is refused before any statement.
  const struct {
    std::string target;
    int status;
    json expected;  // members of the answer
  } too_long[] = {
      {"/painel/users/list?draw=4&search%5Bvalue%5D=" + std::string(100000, 'a'), 400,
       {{"draw", 4}, {"data", json::array()}, {"error", "A busca aceita no máximo 200 caracteres."}}},
      {"/painel/users/list?draw=4&search%5Bvalue%5D=" + std::string(201, 'a'), 400,
       {{"error", "A busca aceita no máximo 200 caracteres."}}},
      {"/painel/users/list?draw=4&search%5Bvalue%5D=" + std::string(200, 'a'), 200, {{"recordsFiltered", 0}}},
  };
  for (const auto& c : too_long) {
    Answer a = mgr.get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target.size();
    const json body = a.json_body();
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(body[it.key()], it.value()) << a.body;
  }
  Answer options = admin.get("/painel/users/client_options?q=" + std::string(100000, 'a'));
  EXPECT_EQ(options.status, 400);
  EXPECT_EQ(options.json_body()["results"], json::array());

  // Nor does the CPF column's order tell the hidden digits: a read-only row
  // takes its place by the digits shown (982247 after 55566677788), not by
  // its whole CPF (11198224733, before all but 00000000001).
  json by_cpf = mgr.get("/painel/users/list?length=100&order%5B0%5D%5Bcolumn%5D=2").json_body();
  ASSERT_FALSE(by_cpf["data"].empty()) << by_cpf.dump();
  EXPECT_EQ(by_cpf["data"].back()["login_usuario"], "outro") << by_cpf.dump();
  EXPECT_EQ(by_cpf["data"][by_cpf["data"].size() - 2]["login_usuario"], "espaco") << by_cpf.dump();

  // The scope table: (actor, target) -> outcome of an update.
  struct Case {
    WebClient* actor;
    std::string token;
    long long target;
    std::string expected;
  };
  const std::string cli = "&id_cliente=" + std::to_string(cidade_a_);
  const std::vector<Case> cases = {
      {&mgr, mgr_token, user_id("u1"), "success"},  {&mgr, mgr_token, user_id("m1"), "success"},
      {&mgr, mgr_token, espaco, "success"},         {&mgr, mgr_token, outro, "403"},
      {&mgr, mgr_token, duplo, "403"},              {&mgr, mgr_token, alheio, "403"},
      {&mgr, mgr_token, 1, "403"},                  {&mgr, mgr_token, ana, "403"},
      {&admin, admin_token, outro, "success"},      {&admin, admin_token, duplo, "success"},
  };
  for (const auto& c : cases) {
    const std::string login = db::fetch_one("SELECT login FROM public.cd_usuarios WHERE id_usuario = $1",
                                            {c.target})->at("login").get<std::string>();
    Answer a = c.actor->post_form("/api/update_user", "csrf_token=" + c.token + "&id_usuario=" +
                                                          std::to_string(c.target) + "&id_perfil=2&nome=Editado&login=" +
                                                          login + "&active=on" + cli);
    EXPECT_EQ(location_status(a), c.expected) << login << " " << a.body;
  }

  // A level-2 user reaches nothing.
  WebClient plain = client();
  const std::string plain_token = sign_in(plain, "usuario", "usuario1", "cidadea");
  EXPECT_EQ(plain.get("/painel/users/list?draw=7").json_body()["draw"], 0);
  EXPECT_EQ(plain.post_form("/api/delete_user", "csrf_token=" + plain_token + "&id_usuario=" + std::to_string(outro))
                .status,
            403);

  // A password change ends the target's sessions; a save without a password keeps them.
  WebClient u1 = client();
  sign_in(u1, "u1", "s", "cidadea");
  const long long u1_id = user_id("u1");
  const std::string base = "csrf_token=" + mgr_token + "&id_usuario=" + std::to_string(u1_id) +
                           "&id_perfil=2&nome=U1&login=u1&active=on";
  EXPECT_EQ(location_status(mgr.post_form("/api/update_user", base)), "success");
  EXPECT_EQ(u1.get("/painel/users/list").status, 403);  // still logged in, level 2
  EXPECT_EQ(location_status(mgr.post_form("/api/update_user", base + "&senha=nova")), "success");
  EXPECT_EQ(u1.get("/painel/users/list").status, 401);
  sign_in(u1, "u1", "nova", "cidadea");
  // Deactivation ends them too.
  EXPECT_EQ(location_status(mgr.post_form("/api/update_user", "csrf_token=" + mgr_token + "&id_usuario=" +
                                                                  std::to_string(u1_id) + "&id_perfil=2&nome=U1&login=u1")),
            "success");
  EXPECT_EQ(u1.get("/painel/users/list").status, 401);

  // Deletion: outside the scope refused; own account and user 1 untouched.
  EXPECT_EQ(mgr.post_form("/api/delete_user", "csrf_token=" + mgr_token + "&id_usuario=" + std::to_string(outro)).status,
            403);
  EXPECT_EQ(location_status(admin.post_form("/api/delete_user", "csrf_token=" + admin_token + "&id_usuario=1")),
            "noupdate");
  // An account manager registered by another manager lists only the users she created.
  EXPECT_EQ(location_status(mgr.post_form("/api/new_user", "csrf_token=" + mgr_token +
                                                               "&nome=M2&login=m2&senha=s&cpf=1&id_perfil=3")),
            "success");
  WebClient m2 = client();
  const std::string m2_token = sign_in(m2, "m2", "s", "cidadea");
  EXPECT_EQ(location_status(m2.post_form("/api/new_user", "csrf_token=" + m2_token +
                                                              "&nome=M2U&login=m2u&senha=s&cpf=1&id_perfil=2")),
            "success");
  json narrow = m2.get("/painel/users/list").json_body();
  ASSERT_EQ(narrow["data"].size(), 1u) << narrow.dump();
  EXPECT_EQ(narrow["data"][0]["login_usuario"], "m2u");
  WebClient m1 = client();
  sign_in(m1, "m1", "s", "cidadea");
  Answer del = mgr.post_form("/api/delete_user", "csrf_token=" + mgr_token + "&id_usuario=" +
                                                     std::to_string(user_id("m1")) + "&return_responsavel=ana");
  EXPECT_EQ(del.header("location"), "../home?page=users&update=success&responsavel=ana");
  EXPECT_EQ(user_id("m1"), 0);
  EXPECT_EQ(m1.get("/painel/users/list").status, 401);
  EXPECT_FALSE(audit_rows("usuario_excluido").empty());
  EXPECT_FALSE(audit_rows("usuario_alterado").empty());

  // Renaming the manager carries her login to the users she created; the
  // old login, no longer anyone's creator, can then be taken again.
  EXPECT_EQ(location_status(admin.post_form("/api/update_user", "csrf_token=" + admin_token + "&id_usuario=" +
                                                                    std::to_string(ana) +
                                                                    "&id_perfil=3&nome=Ana&login=ana2&active=1" + cli)),
            "success");
  EXPECT_EQ(db::fetch_one("SELECT responsavel FROM public.cd_usuarios WHERE id_usuario = $1", {u1_id})->at("responsavel"),
            "ana2");
  EXPECT_EQ(db::fetch_one("SELECT responsavel FROM public.cd_usuarios WHERE id_usuario = $1", {espaco})->at("responsavel"),
            "ana2");
  // A login that is still the creator of users cannot be taken.
  db::execute("UPDATE public.cd_usuarios SET responsavel = 'orfao' WHERE id_usuario = $1", {alheio});
  EXPECT_EQ(location_status(admin.post_form("/api/new_user", "csrf_token=" + admin_token +
                                                                 "&nome=O&login=orfao&senha=s&cpf=1" + cli)),
            "error");
  EXPECT_EQ(user_id("orfao"), 0);
}

TEST_F(UserAdmin, ManagerKeepsRowsItCannotGrantAndConcurrentSavesSerialise) {
  WebClient admin = client();
  const std::string admin_token = sign_in(admin, "admin", "segredo1", "admin");
  const long long bea = add_user("bea", 3, "Bea", "bea1", "admin");
  link(bea, cidade_a_);
  const long long alvo = add_user("alvo", 2, "Alvo", "x", "bea");
  link(alvo, cidade_a_);
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES"
              " ($1, $2, 'RAAS', TRUE), ($1, $2, 'Orvalis_360', TRUE)",
              {alvo, cidade_a_});
  WebClient mgr = client();
  const std::string mgr_token = sign_in(mgr, "bea", "bea1", "cidadea");
  const std::string form = "csrf_token=" + mgr_token + "&id_usuario=" + std::to_string(alvo) +
                           "&id_perfil=2&nome=Alvo&login=alvo&active=1&permissions_pages_loaded=1&Tarnel_360_" +
                           std::to_string(cidade_a_) + "=&RAAS_" + std::to_string(cidade_a_) + "=";
  EXPECT_EQ(location_status(mgr.post_form("/api/update_user", form)), "success");
  std::set<std::string> keys;
  for (const auto& r : db::fetch_all("SELECT page_key FROM public.cd_usuario_page_access WHERE id_usuario = $1", {alvo})) {
    keys.insert(r["page_key"].get<std::string>());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"RAAS", "Tarnel_360"}));

  // The global administrator and the manager save the same user at once: both
  // saves land one after the other, leaving one consistent row and link.
  std::string s1, s2;
  std::thread t1([&] {
    WebClient c(admin);
    s1 = location_status(c.post_form("/api/update_user", "csrf_token=" + admin_token + "&id_usuario=" +
                                                             std::to_string(alvo) + "&id_perfil=2&nome=Primeiro&login=alvo"
                                                             "&active=1&id_cliente=" + std::to_string(cidade_a_)));
  });
  std::thread t2([&] {
    WebClient c(mgr);
    s2 = location_status(c.post_form("/api/update_user", "csrf_token=" + mgr_token + "&id_usuario=" +
                                                             std::to_string(alvo) + "&id_perfil=2&nome=Segundo&login=alvo"
                                                             "&active=1"));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(s1, "success");
  EXPECT_EQ(s2, "success");
  const std::string nome =
      db::fetch_one("SELECT nome FROM public.cd_usuarios WHERE id_usuario = $1", {alvo})->at("nome").get<std::string>();
  EXPECT_TRUE(nome == "Primeiro" || nome == "Segundo") << nome;
  EXPECT_EQ(db::fetch_all("SELECT * FROM public.cd_usuario_clientes WHERE id_usuario = $1", {alvo}).size(), 1u);

  // Client choices: level 1 only, never the administrative client.
  json options = admin.get("/painel/users/client_options?q=+CIDADE+").json_body();
  ASSERT_EQ(options["results"].size(), 2u);
  EXPECT_EQ(options["results"][0]["text"], "Cidade A");
  EXPECT_EQ(options["results"][0]["base"], "_cidadea");
  EXPECT_EQ(options["pagination"]["more"], false);
  EXPECT_EQ(mgr.get("/painel/users/client_options").status, 403);

  // Paged by name, clients of one name are each listed once: 25 "Homonima"
  // over two pages of 20.
  std::set<std::string> seen;
  for (int i = 0; i < 25; ++i) add_client("Homonima", "homonima" + std::to_string(i), "homonima" + std::to_string(i));
  for (const char* page : {"1", "2"}) {
    const json listed = admin.get(std::string("/painel/users/client_options?q=homonima&page=") + page).json_body();
    for (const auto& r : listed["results"]) seen.insert(r["id"].get<std::string>());
  }
  EXPECT_EQ(seen.size(), 25u);
}

TEST_F(UserAdmin, EditorAndPermissionSections) {
  WebClient admin = client();
  sign_in(admin, "admin", "segredo1", "admin");
  const std::string uid = std::to_string(usuario_);
  json pages = admin.get("/painel/users/modal?id_usuario=" + uid + "&section=pages").json_body();
  EXPECT_EQ(pages["section"], "pages");
  const std::string html = pages["html"].get<std::string>();
  const std::string box = "name='Orvalis_360_" + std::to_string(cidade_a_) + "'";
  ASSERT_NE(html.find(box), std::string::npos) << html;
  EXPECT_NE(html.find("checked", html.find(box)), std::string::npos);
  EXPECT_NE(html.find("Financiamento_APS_"), std::string::npos);
  json teams = admin.get("/painel/users/modal?id_usuario=" + uid + "&section=teams").json_body();
  EXPECT_NE(teams["html"].get<std::string>().find("Todas as equipes"), std::string::npos);
  EXPECT_EQ(admin.get("/painel/users/modal?id_usuario=" + uid + "&section=Pages").status, 400);
  json editor = admin.get("/painel/users/modal?id_usuario=" + uid).json_body();
  const std::string e = editor["html"].get<std::string>();
  EXPECT_NE(e.find("id='list_cliente_" + uid + "'"), std::string::npos);
  EXPECT_NE(e.find("data-user-step='3'"), std::string::npos);
  EXPECT_EQ(e.find("name='senha' value"), std::string::npos);
  // The editor of an account the viewer administers shows its CPF in full.
  EXPECT_NE(e.find("value='12345678901' disabled"), std::string::npos);
  json own = admin.get("/painel/users/modal?id_usuario=1").json_body();
  EXPECT_EQ(own["html"].get<std::string>().find("data-user-step='3'"), std::string::npos);
  EXPECT_NE(own["html"].get<std::string>().find("Atualize os dados cadastrais do usuário."), std::string::npos);
  json global_pages = admin.get("/painel/users/modal?id_usuario=1&section=pages").json_body();
  EXPECT_NE(global_pages["html"].get<std::string>().find("O administrador global não usa"), std::string::npos);

  // The manager "gestor" created nobody: every user is outside his scope.
  WebClient mgr = client();
  sign_in(mgr, "gestor", "gestor1", "cidadea");
  Answer out = mgr.get("/painel/users/modal?id_usuario=" + uid);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.json_body()["message"], "Usuário fora do escopo de administração.");
}

// The checkbox id keeps A-Z, a-z, 0-9, "_" and "-" and writes one "_" for
// each other character of the alias, an accented letter included.
TEST_F(UserAdmin, PageCheckboxIdsReplaceEachCharacterOfTheAlias) {
  const json clients = json::array({json{{"id_cliente", 7}, {"nome", "São José"}, {"alias", "São José"},
                                         {"base", ""}, {"info", "talvane"}}});
  const std::string html = adm::_render_user_page_groups(15, clients, json());
  EXPECT_NE(html.find("name='Agenda_e_SUS_SISREG_7' id='page_edit_Agenda_e_SUS_SISREG_15_S_o_Jos_'"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("data-checkbox-group='edit15'"), std::string::npos);
}

TEST(UserAdminForms, ClientIdsFieldsAndMarkers) {
  EXPECT_EQ(adm::_normalize_client_ids({"3", " 3 ", "x", "0", "-2", "5"}), (std::vector<long long>{3, 5}));
  EXPECT_EQ(adm::_normalize_client_ids({}, 7), (std::vector<long long>{7}));
  EXPECT_TRUE(adm::_normalize_client_ids({}).empty());
  EXPECT_TRUE(adm::_normalize_client_ids({"x"}, 7).empty());
  http::Params form = http::parse_query("id_cliente=2&id_cliente%5B%5D=5&id_cliente%5B%5D=+&id_cliente%5B%5D=2&m=On");
  EXPECT_EQ(adm::_form_values_list(form, "id_cliente"), (std::vector<std::string>{"2", "5", "2"}));
  EXPECT_TRUE(adm::_form_loaded(form, {"x", "m"}));
  EXPECT_FALSE(adm::_form_loaded(form, {}));
  EXPECT_EQ(adm::_perfil_descricao_for_row(json{{"id_perfil_padrao", 3}, {"responsavel", "Admin"}}),
            "Gerenciador de contas");
  EXPECT_EQ(adm::_perfil_descricao_for_row(json{{"id_perfil_padrao", "3"}, {"responsavel", "admin"}}),
            "Administrador Municipal");
  EXPECT_TRUE(adm::_is_global_admin_user(5, json{{"login", " Admin"}, {"id_perfil", 1}}));
  EXPECT_FALSE(adm::_is_global_admin_user(5, json{{"login", "admin"}, {"id_perfil", 3}}));
  http::Params ret = http::parse_query("return_cliente_base=_x&return_responsavel=ana&return_id_cliente=+4+");
  EXPECT_EQ(adm::_redirect_users("success", &ret).headers.value("location"),
            "../home?page=users&update=success&cliente_base=_x&id_cliente=4");
  http::Params pages = http::parse_query("_12=&__12=&Agenda_e_SUS_SISREG_7=&raas_7=&RAAS_7=");
  auto sel = adm::_selected_page_permissions(pages, {7, 12}, false);
  ASSERT_EQ(sel[7].size(), 1u);
  EXPECT_EQ(sel[7][0], (std::pair<std::string, std::string>{"Agenda_e_SUS_SISREG", "Agenda e SUS SISREG"}));
  EXPECT_TRUE(sel[12].empty());
}

}  // namespace
}  // namespace quorvel::testing
