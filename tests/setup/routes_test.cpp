// The setup wizard's routes on the web application, from a fresh
// installation (no configuration file) on the test server to the first
// login: the page, the status by caller, the installation code required from
// another computer, a failed run completed by a second submission, database
// creation, and the routes once installed.
#include "setup/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "db/db.hpp"
#include "setup/install.hpp"
#include "setup/run.hpp"
#include "setup/setup_code.hpp"
#include "setup/status.hpp"
#include "setup_fixtures.hpp"
#include "support/web_fixture.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ss = quorvel::setup;

namespace quorvel::testing {
namespace {

// Together with the process id this keeps database names apart, both between tests of one process
// and between processes running at once on the same server.
std::atomic<int> g_databases{0};

class SetupRoutes : public ::testing::Test {
protected:
  // The remembered installation state belongs to the process, so it is cleared before the
  // application is built; otherwise an earlier test's completed setup would make the wizard look
  // installed.
  void SetUp() override {
    register_subsystems();
    quorvel::entry::use_schema_plan();
    ss::forget_installation();
    app_ = web::build_app();
  }
  // The pool is closed before the drops because PostgreSQL refuses to drop a database that still
  // has connections; FORCE ends those that remain.
  void TearDown() override {
    ss::forget_installation();
    db::fechar_pool();
    for (const auto& name : created_) pg_exec("DROP DATABASE IF EXISTS " + db::quote_ident(name) + " WITH (FORCE)");
  }

  // A database name of this test (dropped at the end).
  std::string database(const std::string& prefix) {
    // The name is recorded before the database exists, so a test that stops early is still tidied
    // up, and IF EXISTS covers a run that did not get as far as creating it.
    created_.push_back(prefix + std::to_string(::getpid()) + "_" + std::to_string(++g_databases));
    return created_.back();
  }
  // The URL-encoded form for the test server and `dbname`, with the given extras.
  static std::string form(const std::string& dbname, const std::vector<std::pair<std::string, std::string>>& extra) {
    auto p = pg_params();
    std::vector<std::pair<std::string, std::string>> fields = {
        {"dbhost", p["host"]}, {"dbport", p["port"]}, {"dbuser", p["user"]},
        {"dbpass", p.count("password") ? p["password"] : ""}, {"dbname", dbname}, {"sslmode", "disable"},
        {"admin_name", "Ana Admin"}, {"admin_cpf", "123.456.789-09"}};
    // Extras are appended after the fixed fields and do not replace them, so a key given in both
    // would be sent twice. Values are percent-encoded and keys are not, which suits the plain
    // names used here.
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + http::percent_encode(v);
    return out;
  }
  fs::path config_file() const { return install_.root() / "config" / "variaveis.json"; }

  // install_ must stay above at_, whose initialiser reads its root.
  WebInstall install_;
  ConfigAt at_{install_.root() / "config" / "variaveis.json", install_.root()};
  std::shared_ptr<http::Application> app_;
  std::vector<std::string> created_;
};

TEST_F(SetupRoutes, FromAnotherComputerTheCodeIsNeededAndASecondSubmissionCompletesAFailedRun) {
  WebClient local(app_), far(app_);
  // The peer address is what makes this client another computer; `local` keeps the default address
  // and is not asked for a code.
  far.peer = "198.51.100.7";

  Answer page = local.navigate("/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"setup-form\""), std::string::npos);
  // A "{{" left in the page would be a template placeholder that was not filled in.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"setup_code\""), std::string::npos);
  EXPECT_NE(far.navigate("/setup").body.find("name=\"setup_code\""), std::string::npos);
  EXPECT_EQ(local.get("/login").header("location"), "./setup");

  json status = local.get("/setup/status").json_body();
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["config_path"], config_file().string());
  // rfind with position 0 returns 0 exactly when the message starts with this text, so the path
  // that may follow does not matter.
  EXPECT_EQ(status["message"].get<std::string>().rfind("Arquivo de banco nao encontrado", 0), 0u);
  const json hidden = far.get("/setup/status").json_body();
  EXPECT_EQ(hidden["configured"], false);
  // A caller from another computer learns that the system is not configured, but gets no path,
  // message or configuration.
  for (const char* key : {"config_path", "env_file_path", "message", "config"}) EXPECT_FALSE(hidden.contains(key)) << key;

  const std::string dbname = database("qsetup_far_");
  const std::string code = ss::issue_setup_code();
  struct stat st {};
  ASSERT_EQ(::stat(ss::setup_code_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"admin_password", "segredo-adm"}, {"admin_password_confirm", "segredo-adm"}, {"create_database", "sim"}};
  // A missing code and a wrong one get the same status and message, so the reply does not tell
  // them apart.
  for (const std::string& wrong : {std::string(), std::string("AAAA-BBBB-CCCC")}) {
    auto fields = admin;
    fields.emplace_back("setup_code", wrong);
    Answer refused = far.post_form("/setup", form(dbname, fields));
    EXPECT_EQ(refused.status, 403) << wrong;
    EXPECT_EQ(refused.json_body(), json({{"status", false}, {"message", "Código de instalação inválido."}}));
  }
  // The local client needs no code, yet the cross-site header alone gets this request refused.
  Answer cross = local.send("POST", "/setup",
                            {{"content-type", "application/x-www-form-urlencoded"}, {"sec-fetch-site", "cross-site"}},
                            form(dbname, admin));
  EXPECT_EQ(cross.status, 403);
  // None of the three refused requests reached the step that writes the configuration.
  EXPECT_FALSE(fs::exists(config_file()));

  // The code as typed by hand (lower case, no hyphens); a password that is too short.
  std::string typed;
  // The cast is needed because std::tolower is undefined for negative char values.
  for (char c : code) {
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The code is accepted, and the database and configuration are in place before the password is
  // rejected. The reply is therefore a 400 that already reports configured and database_exists as
  // true.
  Answer shortpw = far.post_form(
      "/setup", form(dbname, {{"admin_password", "12345"}, {"admin_password_confirm", "12345"},
                              {"create_database", "on"}, {"setup_code", typed}}));
  EXPECT_EQ(shortpw.status, 400);
  json failed = shortpw.json_body();
  EXPECT_EQ(failed["message"], ss::SENHA_CURTA);
  EXPECT_EQ(failed["installation"]["configured"], true);
  EXPECT_EQ(failed["installation"]["database_exists"], true);
  // The new database is still empty, so all the required tables are missing.
  EXPECT_EQ(failed["installation"]["missing_tables"].size(), 5u);
  EXPECT_EQ(failed["config"]["dbname"], dbname);
  EXPECT_EQ(failed["config"]["dbpass"], "");
  EXPECT_EQ(shortpw.body.find("12345"), std::string::npos);
  EXPECT_TRUE(fs::exists(install_.root() / "config" / "quorvel.env"));
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same code is sent again, now with its hyphens: the failed run did not use it up. Its
  // removal is checked after the successful one.
  auto fields = admin;
  fields.emplace_back("setup_code", code);
  Answer done = far.post_form("/setup", form(dbname, fields));
  ASSERT_EQ(done.status, 200) << done.body;
  json ok = done.json_body();
  EXPECT_EQ(ok["message"], "Sistema instalado/atualizado com sucesso.");
  // False although create_database was sent, because the failed run had already created the
  // database.
  EXPECT_EQ(ok["created_database"], false);
  EXPECT_EQ(ok["installation"]["installed"], true);
  EXPECT_TRUE(ok["backend"].contains("orvalis"));
  EXPECT_TRUE(ok["backend"].contains("selvan"));
  EXPECT_EQ(ok["login_url"], "./login?cliente=admin");
  EXPECT_EQ(done.body.find("segredo-adm"), std::string::npos);
  EXPECT_FALSE(fs::exists(ss::setup_code_path()));  // used up

  // Installed: the wizard sends browsers to the login page; POST only re-attaches the routes.
  EXPECT_EQ(local.get("/setup").header("location"), "./login?cliente=admin");
  // The form is empty and carries no code: once installed, the request is answered from the
  // installation state before any field is needed.
  json again = local.post_form("/setup", "").json_body();
  EXPECT_EQ(again["already_installed"], true);
  EXPECT_TRUE(again.contains("backend"));
  json again_far = far.post_form("/setup", "").json_body();
  EXPECT_EQ(again_far["already_installed"], true);
  // The far caller gets the same already_installed answer without the backend details, in line
  // with the shortened status above.
  EXPECT_FALSE(again_far.contains("backend"));
  EXPECT_FALSE(again_far["installation"].contains("config"));
  // Signing in with the submitted password shows that the account was really stored, and the
  // session check confirms the submitted name.
  EXPECT_EQ(local.post_form("/login/new_login", "cliente=admin&login=admin&senha=segredo-adm").header("location"),
            "../home?page=home");
  EXPECT_EQ(local.get("/api/v2/session").json_body()["user"]["name"], "Ana Admin");
}

TEST_F(SetupRoutes, ALocalRunCreatesTheDatabaseOnlyWhenAsked) {
  WebClient local(app_);
  // The capitals matter because PostgreSQL folds unquoted names to lower case; creation and lookup
  // must both keep the name exactly.
  const std::string dbname = database("QSetup_Caps_");
  const std::vector<std::pair<std::string, std::string>> admin = {{"admin_password", "segredo-adm"},
                                                                   {"admin_password_confirm", "segredo-adm"}};
  // create_database is absent, which counts as no. The run ends before the configuration is
  // written, so the wizard starts from the same point next time.
  Answer absent = local.post_form("/setup", form(dbname, admin));
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.json_body()["message"], ss::BANCO_NAO_ENCONTRADO);
  EXPECT_FALSE(fs::exists(config_file()));

  auto create = admin;
  // " T " counts as yes after trimming and ignoring case, as the form's other yes values do.
  create.emplace_back("create_database", " T ");
  Answer done = local.post_form("/setup", form(dbname, create));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body()["message"], "Banco criado e sistema instalado com sucesso.");
  EXPECT_EQ(done.json_body()["created_database"], true);
  // Created with its capitals and found again.
  EXPECT_TRUE(ss::_database_exists(json::parse(read_text(config_file()))).first);
  EXPECT_EQ(ss::installation_state(), ss::InstallState::installed);
  EXPECT_EQ(db::fetch_one("SELECT cpf FROM public.cd_usuarios WHERE id_usuario = 1")->at("cpf"), "12345678909");
}

}  // namespace
}  // namespace quorvel::testing
