// Client registration and edit over HTTP: provisioning, the refusal of a base
// that would share another client's tables, the administrative client's
// name and alias, edits of clients that do not exist.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/session_cookie.hpp"
#include "support/log_capture.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/client_admin.hpp"
#include "web/admin/client_lists.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

// Runs the real application against the test database. Several WebClients share app_ while each
// holds its own session, which lets one test compare what a manager and the administrator may do.
class ClientAdmin : public WebDatabase {
protected:
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  // Clears the generator that the registration test installs, even when a failed ASSERT ends that
  // test early. A fixed base left behind would be given to the next client registered, as the
  // Power BI test does.
  void TearDown() override { web::detail::set_client_base_generator(nullptr); }

  // Logs in, makes one more request and takes the form token out of the session cookie as it then
  // stands. The result is empty when the cookie does not decode or holds no token; tests that only
  // read may ignore it.
  std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias) {
    login(c, user, senha, alias);
    EXPECT_TRUE(c.session.has_value()) << user;
    (void)c.get("/painel/users/list");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }
  // Reads the row straight from the database, so a check does not rest on what the route answered.
  // The alias has a unique index, so there is at most one row.
  static std::optional<db::Row> client_by_alias(const std::string& alias) {
    return db::fetch_one("SELECT * FROM public.cd_clientes WHERE alias = $1", {alias});
  }

  std::shared_ptr<http::Application> app_;
  WebInstall install_;
};

// The steps build on each other: "nova" must not exist until the good registration, and the edits
// at the end work on that same row.
TEST_F(ClientAdmin, RegistrationProvisioningAndEdits) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  const std::string t = "csrf_token=" + token;

  // The administrator has the right but sends no token; the manager below sends a valid token but
  // has no right. Both get 403, so neither check stands in for the other.
  EXPECT_EQ(admin.post_form("/api/new_cliente", "new_name=Nova&new_ibge=1&new_alias=nova").status, 403);
  EXPECT_FALSE(client_by_alias("nova"));
  WebClient mgr(app_);
  const std::string mgr_token = sign_in(mgr, "gestor", "gestor1", "cidadea");
  EXPECT_EQ(mgr.post_form("/api/new_cliente", "csrf_token=" + mgr_token + "&new_name=Nova&new_ibge=1&new_alias=nova")
                .status,
            403);

  // "sem" holds no digit and "+" decodes to a blank, so both count as missing data. The alias
  // cidadea is well formed but taken, which gives "error" instead.
  const struct {
    std::string form;
    std::string location;
  } bad[] = {
      {"&new_name=Nova&new_ibge=sem&new_alias=nova", "/home?page=clientes&new=infonull"},
      {"&new_name=+&new_ibge=1&new_alias=nova", "/home?page=clientes&new=infonull"},
      {"&new_name=Outra&new_ibge=1&new_alias=cidadea", "/home?page=clientes&new=error"},
  };
  for (const auto& b : bad) EXPECT_EQ(admin.post_form("/api/new_cliente", t + b.form).header("location"), b.location) << b.form;
  EXPECT_FALSE(client_by_alias("nova"));
  // Looked up by name, because the alias cidadea would find the client that already owns it.
  EXPECT_EQ(db::fetch_all("SELECT * FROM public.cd_clientes WHERE nome = 'Outra'").size(), 0u);

  // Punctuation is dropped from the IBGE code, so 26.11606-0 is stored as 26116060. The population
  // is not treated that way: 12.345 is no whole number and is stored as 0, without refusing the
  // registration.
  Answer ok = admin.post_form("/api/new_cliente", t + "&new_name=Nova+Cidade&new_ibge=26.11606-0&new_alias=nova"
                                                      "&populacao_ibge=12.345");
  EXPECT_EQ(ok.header("location"), "/home?page=clientes&new=success");
  auto row = client_by_alias("nova");
  ASSERT_TRUE(row);
  const std::string base = (*row)["base"].get<std::string>();
  EXPECT_EQ(base.size(), 13u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*row)["co_ibge"], "26116060");
  EXPECT_EQ((*row)["populacao_ibge"], 0);
  EXPECT_EQ((*row)["ativo"], true);
  // The base is the suffix of the client's own tables, which is why two clients may never end up
  // with the same one.
  for (const char* prefix : {"powerbi_embed_", "powerbi_cache_", "rl_integrador_"}) {
    EXPECT_TRUE(db::table_exists(prefix + base)) << prefix;
  }
  EXPECT_TRUE(audit_rows("cliente_criado").empty());  // the route writes no audit row

  // A base whose tables would be another client's is refused: the new row
  // stays, inactive, and the other client's tables are untouched.
  // The failure goes to the routes' log with the new client's id and base;
  // an insert that fails (an alias already taken) names no id.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto routes_log = log::channel("app.routes");
  // The sink keeps the last 8 lines only, so much more logging between here and its removal would
  // push the first failure out.
  routes_log->sinks().push_back(sink);
  // Differs from the existing base cidadea in letter case alone. PostgreSQL folds unquoted names
  // to lower case, so the tables of CIDADEA would be those of cidadea.
  web::detail::set_client_base_generator([] { return std::string("CIDADEA"); });
  EXPECT_EQ(admin.post_form("/api/new_cliente", t + "&new_name=Clone&new_ibge=1&new_alias=clone").header("location"),
            "/home?page=clientes&new=error");
  // This base is free, so the second failure can come only from the alias already taken.
  web::detail::set_client_base_generator([] { return std::string("0123456789abc"); });
  EXPECT_EQ(admin.post_form("/api/new_cliente", t + "&new_name=Outra&new_ibge=1&new_alias=cidadea").header("location"),
            "/home?page=clientes&new=error");
  // Removes whatever sink was added last, so nothing else may add one in between. It comes before
  // the ASSERTs, which could otherwise leave the test with the sink still attached.
  routes_log->sinks().pop_back();
  auto clone = client_by_alias("clone");
  ASSERT_TRUE(clone);
  EXPECT_EQ((*clone)["ativo"], false);
  std::vector<std::string> failures;
  // The payload is a view with a length and need not end in a null character, so it is copied by
  // size. Other lines of the channel are passed over, and the rest stay in the order they were
  // logged: clone first, then the taken alias.
  for (const auto& line : sink->last_raw()) {
    const std::string text(line.payload.data(), line.payload.size());
    if (text.rfind("Falha ao cadastrar", 0) != 0) continue;
    EXPECT_EQ(line.level, spdlog::level::err);
    failures.push_back(text);
  }
  ASSERT_EQ(failures.size(), 2u);
  const std::string& first = failures[0];
  const std::string& second = failures[1];
  const std::string clone_id = std::to_string((*clone)["id_cliente"].get<long long>());
  // Each line with the trace of its failure: the refused provisioning, the
  // insert refused by the alias's unique index.
  EXPECT_TRUE(failure_line(first, "Falha ao cadastrar/provisionar cliente id=" + clone_id + " base=CIDADEA.", ""));
  EXPECT_TRUE(
      failure_line(second, "Falha ao cadastrar/provisionar cliente id=nao-criado base=0123456789abc.", "db::Connection::"));

  // Edits.
  const std::string id = std::to_string((*row)["id_cliente"].get<long long>());
  // The same 12.345 that registration stored as 0 is refused by the edit, and nothing is saved.
  EXPECT_EQ(admin.post_form("/api/update_cliente", t + "&id_cliente=" + id +
                                                       "&nome_cliente=Nova&ibge=1&alias=nova&populacao_ibge=12.345")
                .header("location"),
            "/home?page=clientes&update=infonull");
  EXPECT_EQ(admin.post_form("/api/update_cliente", t + "&id_cliente=" + id +
                                                       "&nome_cliente=Renomeada&ibge=2&alias=nova&populacao_ibge=10")
                .header("location"),
            "/home?page=clientes&update=success");
  // A form does not send an unticked box, so a missing field has to mean off, not "leave as it
  // is".
  EXPECT_EQ(client_by_alias("nova")->at("ativo"), false);  // no switch posted
  EXPECT_EQ(client_by_alias("nova")->at("nome"), "Renomeada");
  // An edit whose id matches no client reports that nothing was updated and must not create the
  // row.
  EXPECT_EQ(admin.post_form("/api/update_cliente", t + "&id_cliente=99999&nome_cliente=X&ibge=2&alias=xx&populacao_ibge=1")
                .header("location"),
            "/home?page=clientes&update=noupdate");
  EXPECT_FALSE(client_by_alias("xx"));
  // The save of client 1 answers success, yet its name and alias stay "admin", and it stays active
  // although no switch was posted.
  EXPECT_EQ(admin.post_form("/api/update_cliente", t + "&id_cliente=1&nome_cliente=Outro&ibge=2&alias=outro&populacao_ibge=1")
                .header("location"),
            "/home?page=clientes&update=success");
  auto one = db::fetch_one("SELECT * FROM public.cd_clientes WHERE id_cliente = 1");
  EXPECT_EQ((*one)["nome"], "admin");
  EXPECT_EQ((*one)["alias"], "admin");
  EXPECT_EQ((*one)["ativo"], true);
  EXPECT_TRUE(audit_rows("cliente_alterado").empty());  // the route writes no audit row
  // The suite's later lists count the fixture's clients only.
  db::execute("DELETE FROM public.cd_clientes WHERE alias IN ('nova', 'clone')");
}

// Registers a client of its own, because the settings are kept in the powerbi_embed_ table that
// registration creates for a base.
TEST_F(ClientAdmin, PowerBiCredentialsSealedPairedAndKept) {
  WebClient admin(app_);
  const std::string t = "csrf_token=" + sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_EQ(admin.post_form("/api/new_cliente", t + "&new_name=Pbi&new_ibge=1&new_alias=pbi").header("location"),
            "/home?page=clientes&new=success");
  const std::string base = client_by_alias("pbi")->at("base").get<std::string>();
  const std::string table = "public.powerbi_embed_" + base;
  // What the saves have in common; each adds the secret and its report rows. The base comes from
  // the stored row, as it is generated at registration.
  const std::string creds = t + "&base=" + base + "&locatario_id=ten&client_id=app&group_id=grp&active=on";
  const std::string secret = "segredo-muito-secreto-123";

  // No stored secret yet: an empty field is refused.
  EXPECT_EQ(admin.post_form("/painel/clientes/powerbi", creds + "&client_secret=").header("location"),
            "/home?page=clientes&update=infonull");
  // Rows paired by position: the blank name of the first row skips it alone.
  Answer ok = admin.post_form("/painel/clientes/powerbi",
                              creds + "&client_secret=" + secret +
                                  "&report_ids=r1&names=&pages=p1&configs=c1"
                                  "&report_ids=r2&names=Dois&pages=p2&configs=c2");
  EXPECT_EQ(ok.header("location"), "/home?page=clientes&update=success");
  db::Rows rows = db::fetch_all("SELECT * FROM " + table + " WHERE active_report = 1 ORDER BY id_embed");
  // Repeated fields are matched by position, blanks included. If the empty name were dropped
  // first, "Dois" would slide to r1 and the wrong report would be stored.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["report_id"], "r2");
  EXPECT_EQ(rows[0]["name"], "Dois");
  EXPECT_EQ(rows[0]["config"], "c2");
  const std::string stored = rows[0]["client_secret"].get<std::string>();
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // An empty column would pass the search above as well, so the value must also be there.
  EXPECT_FALSE(stored.empty());

  // An empty secret on a later save keeps the stored one.
  const std::string id = std::to_string(rows[0]["id_embed"].get<long long>());
  // The row's id in id_embeds makes this an edit of the stored report, whose name changes in place
  // while the secret field is left blank.
  EXPECT_EQ(admin.post_form("/painel/clientes/powerbi", creds + "&client_secret=&report_ids=r2&names=Dois2&pages=p2"
                                                                "&configs=c2&id_embeds=" + id)
                .header("location"),
            "/home?page=clientes&update=success");
  auto kept = db::fetch_one("SELECT * FROM " + table + " WHERE id_embed = " + id);
  EXPECT_EQ((*kept)["name"], "Dois2");
  EXPECT_FALSE((*kept)["client_secret"].get<std::string>().empty());
  EXPECT_EQ((*kept)["client_secret"].get<std::string>().find(secret), std::string::npos);

  // No answer carries the secret in the clear.
  for (const std::string& target : {std::string("/api/getReports?base=") + base, std::string("/painel/users/list")}) {
    Answer a = admin.get(target);
    EXPECT_EQ(a.body.find(secret), std::string::npos) << target;
  }
  // The administrative client holds no Power BI settings; a bad time stamp changes nothing.
  EXPECT_EQ(admin.post_form("/painel/clientes/powerbi", t + "&base=admin&locatario_id=a&client_id=b&group_id=c"
                                                            "&client_secret=d&report_ids=r&names=n&pages=p&configs=c")
                .header("location"),
            "/home?page=clientes&update=error");
  EXPECT_EQ(admin.post_form("/painel/clientes/powerbi", creds + "&client_secret=x&expiration=ontem&report_ids=r9"
                                                                "&names=n&pages=p&configs=c")
                .header("location"),
            "/home?page=clientes&update=error");
  // Still one active report: the refused save neither added r9 nor switched off the report stored
  // before.
  EXPECT_EQ(db::fetch_all("SELECT * FROM " + table + " WHERE active_report = 1").size(), 1u);
  EXPECT_FALSE(audit_rows("powerbi_alterado").empty());
}

TEST_F(ClientAdmin, WebhookVerifyTokenReadAndRegenerated) {
  WebClient mgr(app_);
  sign_in(mgr, "gestor", "gestor1", "cidadea");
  EXPECT_EQ(mgr.get("/painel/clientes/webhook_config").status, 403);
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // Empties the stored token so that the first read has to create one.
  db::execute("UPDATE public.wpp_runtime_settings SET value = '' WHERE key = 'whatsapp_verify_token'");
  Answer first = admin.get("/painel/clientes/webhook_config");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  const std::string t1 = first.json_body()["verify_token"].get<std::string>();
  EXPECT_EQ(t1.size(), 43u);
  // Letters, digits, "-" and "_" can stand in a URL without escaping.
  EXPECT_EQ(t1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // The same value on a second read shows that the first one stored what it created; a token made
  // anew for each read would differ.
  EXPECT_EQ(admin.get("/painel/clientes/webhook_config").json_body()["verify_token"], t1);
  EXPECT_EQ(admin.get("/painel/clientes/webhook_config").json_body()["path"], "/whatsapp/webhook");
  EXPECT_EQ(admin.send("POST", "/painel/clientes/webhook_config/regenerate").status, 403);  // no token
  // With no form to carry it, the token travels in a header. The read below must then give the new
  // value, so the change was stored and not just answered.
  Answer again = admin.send("POST", "/painel/clientes/webhook_config/regenerate", {{"x-csrf-token", token}});
  const std::string t2 = again.json_body()["verify_token"].get<std::string>();
  EXPECT_NE(t2, t1);
  EXPECT_EQ(admin.get("/painel/clientes/webhook_config").json_body()["verify_token"], t2);
  EXPECT_TRUE(audit_rows("webhook_token_regenerado").empty());  // the route writes no audit row
}

TEST_F(ClientAdmin, ClientAndClientUserLists) {
  WebClient mgr(app_);
  sign_in(mgr, "gestor", "gestor1", "cidadea");
  Answer refused = mgr.get("/painel/clientes/list?draw=7");
  EXPECT_EQ(refused.status, 403);
  // A table in the browser matches answers to its requests by this number, so a refusal has to
  // echo it too.
  EXPECT_EQ(refused.json_body()["draw"], 7);
  WebClient admin(app_);
  sign_in(admin, "admin", "segredo1", "admin");
  // The search decodes to " CIDADE " with a blank on each side and must find both cities, so it is
  // trimmed and letter case is ignored. DESC in capitals is understood, and a length that is no
  // number does not fail the request.
  json list = admin.get("/painel/clientes/list?search%5Bvalue%5D=+CIDADE+&order%5B0%5D%5Bcolumn%5D=3&order%5B0%5D%5Bdir%5D=DESC"
                        "&length=x").json_body();
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"][0]["nome"], "Cidade B");
  EXPECT_EQ(list["data"][0]["base_param"], "_cidadeb");
  EXPECT_EQ(list["data"][0]["populacao_html"], "<span data-feather='users'></span> 1500");
  // A lower bound, because other tests may leave clients behind, such as "pbi"; the search keeps
  // those out of the filtered count, which can be exact.
  EXPECT_GE(list["recordsTotal"].get<long long>(), 3);
  EXPECT_EQ(list["recordsFiltered"], 2);
  EXPECT_EQ(admin.get("/painel/clientes/client_users?id_cliente=0&draw=3").status, 400);
  json users = admin.get("/painel/clientes/client_users?id_cliente=" + std::to_string(cidade_a_)).json_body();
  std::set<std::string> logins;
  for (const auto& u : users["data"]) logins.insert(u["login_usuario"].get<std::string>());
  EXPECT_TRUE(logins.count("usuario") && logins.count("gestor")) << users.dump();
  EXPECT_EQ(users["data"][0]["cpf_usuario"], "***.456.789-**");  // the list only identifies the account
  // The search ignores letter case for accented letters too.
  db::execute("UPDATE public.cd_usuarios SET nome = 'Álvaro Órfão' WHERE login = 'usuario'");
  // Takes the search already percent-encoded and returns a set, so the order of the list does not
  // matter.
  const auto found = [&](const std::string& search) {
    json page = admin.get("/painel/clientes/client_users?id_cliente=" + std::to_string(cidade_a_) +
                          "&search%5Bvalue%5D=" + search).json_body();
    std::set<std::string> found_logins;
    for (const auto& u : page["data"]) found_logins.insert(u["login_usuario"].get<std::string>());
    return found_logins;
  };
  // The stored name is "Álvaro Órfão". Lowering ASCII letters alone would leave Ó and Ã as they
  // are, and "ÓRFÃO" would not match "Órfão".
  for (const char* search : {"%C3%81lvaro", "%C3%81LVARO", "%C3%93RF%C3%83O", "%C3%A1lvaro"})
    EXPECT_EQ(found(search), std::set<std::string>{"usuario"}) << search;
  // A search of more than 200 characters is refused before any statement, on both lists.
  const std::vector<std::string> lists = {"/painel/clientes/list?draw=5",
                                         "/painel/clientes/client_users?draw=5&id_cliente=" + std::to_string(cidade_a_)};
  for (const std::string& path : lists) {
    Answer a = admin.get(path + "&search%5Bvalue%5D=" + std::string(100000, 'a'));
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.json_body()["error"], "A busca aceita no máximo 200 caracteres.") << path;
    EXPECT_EQ(a.json_body()["draw"], 5) << path;
  }
  // Ten digits are filled up with a leading zero to the eleven of a CPF: 1234567890 becomes
  // 01234567890 and then 012.345.678-90. Text without digits gives an empty string.
  EXPECT_EQ(web::_format_cpf("1234567890"), "012.345.678-90");
  EXPECT_EQ(web::_format_cpf("sem"), "");
  EXPECT_EQ(web::_client_tipo_badge("web").find("Não informado") != std::string::npos, true);
  // Particular spellings are accepted, not any letter case: "TRUE" counts as true and "True" does
  // not.
  EXPECT_TRUE(web::_dt_bool("TRUE"));
  EXPECT_FALSE(web::_dt_bool("True"));
}

}  // namespace
}  // namespace quorvel::testing
