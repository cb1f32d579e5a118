// The update channel as the web program mounts it: the administrator's
// routes over HTTP through the whole application (who may use them, the
// session token of the two routes that change the installation, the answers
// of their failures) and the gate in front of them during an apply.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/session_cookie.hpp"
#include "support/update_world.hpp"
#include "support/web_fixture.hpp"
#include "update/stage.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

// Fixture for the update routes: each test gets its own installation, update world and
// application. Tests act through WebClient over the application and then read the outcome from
// world_, which holds the stored update state, the publishing server and the recorded task calls.
class UpdateRoutes : public WebDatabase {
protected:
  void SetUp() override {
    app_ = installed_app();
    // The first test signs admin in under the client base cidadea as well as under admin, which
    // relies on this link. WHERE NOT EXISTS adds nothing when the pair is already there.
    db::execute(
        "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT 1, $1 WHERE NOT EXISTS "
        "(SELECT 1 FROM public.cd_usuario_clientes WHERE id_usuario = 1 AND id_cliente = $1)",
        {cidade_a_});
  }


  // Falls back to the raw body when the answer is not a JSON object with a detail, so a failed
  // comparison prints what the route really sent.
  static std::string detail(const Answer& a) {
    const auto j = a.json_body();
    return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : a.body;
  }

  WebInstall install_;
  // Held by pointer so that a test can drop this world and build another kind. Members are
  // initialised in this order, so the installation and the world exist before SetUp builds app_,
  // and app_ is released first.
  std::unique_ptr<UpdateWorld> world_ = std::make_unique<UpdateWorld>();
  std::shared_ptr<http::Application> app_;
};

TEST_F(UpdateRoutes, OnlyTheGlobalAdministratorWithTheSessionTokenDrivesTheChannel) {
  WebClient anonymous(app_);
  // The POST routes carry no token here and still answer 401, not 403: the missing session is
  // reported ahead of the missing token.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/updates/status"}, {"GET", "/api/admin/updates/check"},
           {"POST", "/api/admin/updates/download"}, {"POST", "/api/admin/updates/apply"}}) {
    const Answer a = anonymous.send(method, path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(detail(a), "Sessão não autenticada.") << path;
  }
  // Typed into the address bar: the HTML error page.
  const Answer page = anonymous.navigate("/api/admin/updates/status");
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);

  // The second client uses the administrator's own credentials but signs in on the base cidadea.
  // It is refused like the ordinary user, so the right depends on the base of the session and not
  // on the account alone.
  WebClient usuario(app_), other_client(app_);
  const std::string usuario_token = sign_in(usuario, "usuario", "usuario1", "cidadea");
  const std::string other_token = sign_in(other_client, "admin", "segredo1", "cidadea");
  for (WebClient* c : {&usuario, &other_client}) {
    const std::string& token = c == &usuario ? usuario_token : other_token;
    EXPECT_EQ(detail(c->get("/api/admin/updates/status")), "Atualização restrita ao administrador global do Quorvel.");
    // Each client sends the token of its own session, so this 403 comes from the missing right and
    // not from the token, as the message checked below confirms.
    const Answer a = c->send("POST", "/api/admin/updates/download", {{"x-csrf-token", token}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(detail(a), "Atualização restrita ao administrador global do Quorvel.");
  }

  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_EQ(token.size(), 64u);
  world_->server().publish("7.2.0", "pacote");
  const Answer status = admin.get("/api/admin/updates/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json_body()["status"], "idle");
  const Answer check = admin.get("/api/admin/updates/check");
  EXPECT_EQ(check.json_body()["latest_version"], "7.2.0");
  EXPECT_EQ(check.json_body()["available"], true);
  // A cross-site check is refused.
  EXPECT_EQ(admin.get("/api/admin/updates/check", {{"sec-fetch-site", "cross-site"}}).status, 403);

  std::string upper = token;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Four ways to fail the token check: no header, an empty value, a wrong value, and the right
  // token in upper case, which shows that the value is compared case-sensitively.
  for (const std::vector<std::pair<std::string, std::string>>& headers :
       {std::vector<std::pair<std::string, std::string>>{}, {{"x-csrf-token", ""}}, {{"x-csrf-token", "outro"}},
        {{"x-csrf-token", upper}}}) {
    const Answer a = admin.send("POST", "/api/admin/updates/download", headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(detail(a), "Token da sessão inválido.");
  }
  // The refused requests never reached the publishing server and left no state behind. The earlier
  // status and check calls wrote none either, since the state is still null.
  EXPECT_EQ(world_->server().download_requests(), 0);
  EXPECT_TRUE(world_->state().is_null());

  // The header name is in mixed case here and is accepted: unlike the token's value, the name is
  // matched without regard to case.
  const Answer downloaded = admin.send("POST", "/api/admin/updates/download", {{"X-CSRF-Token", token}});
  // The body "pacote" downloads successfully although it is no archive; the format is only
  // examined by the apply below.
  EXPECT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(downloaded.json_body()["status"], "ready");
  // The package is no ZIP archive: the apply is refused with the reason and the state is ready again.
  const Answer applied = admin.send("POST", "/api/admin/updates/apply", {{"x-csrf-token", token}});
  EXPECT_EQ(applied.status, 409);
  EXPECT_EQ(detail(applied), "O pacote não é um arquivo ZIP.");
  EXPECT_EQ(world_->state()["status"], "ready");
  EXPECT_EQ(world_->state()["message"], "A aplicação não foi iniciada: O pacote não é um arquivo ZIP.");

  // Version 7.1.0 does not count as new here, so even a valid token gets a 409 and no download.
  world_->server().publish("7.1.0", "pacote");
  const Answer nothing = admin.send("POST", "/api/admin/updates/download", {{"x-csrf-token", token}});
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(detail(nothing), "Não há versão nova para baixar.");
}

// A damaged package is refused at once with what is wrong with it, in the
// channel's words, and the status tells the same afterwards; nothing of it
// is handed to the installer. A main manifest written with a byte-order mark
// is read as the signed manifest is, past the mark.
TEST_F(UpdateRoutes, ADamagedPackageIsRefusedAtOnceInTheChannelsWords) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // Every member sits under this folder, and the refusals quote the full name, for example
  // esus-quorvel-7.2.0-windows-x64/app/a.txt.
  const std::string root = "esus-quorvel-7.2.0-windows-x64/";
  const auto item = [&](const std::string& path, const std::string& data) {
    ZipItem i;
    i.name = root + path;
    i.data = data;
    return i;
  };
  // Wraps one faulty member in an otherwise plain archive. It is no complete release, so the
  // expected messages also show that the member's fault is what gets reported.
  const auto archive_with = [&](ZipItem liar) {
    return build_zip({ZipItem::folder(root), item("install/install-windows.ps1", "x"), std::move(liar)});
  };
  // Builds a package from the minimal release files with the world's key and replaces only
  // manifest.json, so that the manifest is the one thing that varies.
  const auto with_manifest = [&](const std::string& manifest) {
    PackageOptions o;
    o.files = minimal_release_files();
    o.files["manifest.json"] = manifest;
    return build_package(world_->key(), o);
  };
  const std::string manifest = R"({"name":"esus-quorvel-selvan-build","version":"7.2.0","platform":"windows-x64"})";
  // The text has 19 bytes but declares 4; the next member has 3 and declares 40.
  ZipItem longer = item("app/a.txt", "conteudo mais longo");
  longer.declared_size = 4;
  ZipItem shorter = item("app/a.txt", "abc");
  shorter.declared_size = 40;
  // A run of 5000 equal bytes deflates to a short stream, so the excess over the declared 100 only
  // shows while it is being inflated.
  ZipItem deflated = item("app/b.txt", std::string(5000, 'z'));
  deflated.deflate = true;
  deflated.declared_size = 100;
  ZipItem crc = item("app/c.txt", "conteudo");
  crc.crc = 1234;
  struct Case {
    const char* name;
    std::string package;
    std::string refusal;  // "" when the package is taken
  };
  // The accepted package stands last because each refusal before it requires that apply.ps1 is
  // absent from the stage. In the UTF-8 case the byte E3 opens a three-byte sequence, but a plain
  // "o" follows it.
  const Case cases[] = {
      {"not a ZIP archive", std::string(4096, 'p'), "O pacote não é um arquivo ZIP."},
      {"a member longer than it says", archive_with(longer),
       "Conteúdo maior que o declarado no pacote: " + root + "app/a.txt"},
      {"a member shorter than it says", archive_with(shorter),
       "Conteúdo menor que o declarado no pacote: " + root + "app/a.txt"},
      {"a deflated member past its size", archive_with(deflated),
       "Conteúdo maior que o declarado no pacote: " + root + "app/b.txt"},
      {"a member whose CRC-32 fails", archive_with(crc), "CRC-32 não confere no pacote: " + root + "app/c.txt"},
      {"a main manifest that is not JSON", with_manifest("{\"name\": \"esus-quorvel"), "manifest.json não é um JSON válido."},
      {"a main manifest that is not UTF-8", with_manifest("{\"name\": \"vers\xe3o\"}"), "manifest.json não é texto UTF-8."},
      {"a main manifest that is a list", with_manifest("[1, 2]"), "manifest.json não é um objeto JSON."},
      {"a main manifest with a byte-order mark", with_manifest("\xEF\xBB\xBF" + manifest), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, a ready state with its refusal message, so the message
    // checked below belongs to this package.
    world_->write_state({{"status", "idle"}});
    world_->server().publish("7.2.0", c.package);
    ASSERT_EQ(admin.send("POST", "/api/admin/updates/download", {{"x-csrf-token", token}}).status, 200);
    // Counted after the download, so that only calls made by the apply can change the number.
    const auto tasks_before = world_->tasks().calls().size();
    const Answer a = admin.send("POST", "/api/admin/updates/apply", {{"x-csrf-token", token}});
    const ujson status = admin.get("/api/admin/updates/status").json_body();
    if (c.refusal.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.json_body()["status"], "applying");
      EXPECT_GT(world_->tasks().calls().size(), tasks_before);
      continue;
    }
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(detail(a), c.refusal);
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["message"], "A aplicação não foi iniciada: " + c.refusal);
    EXPECT_EQ(world_->tasks().calls().size(), tasks_before);
    EXPECT_FALSE(std::filesystem::exists(world_->stage() / "apply.ps1"));
  }
}

TEST_F(UpdateRoutes, ASourceRunRefusesDownloadAndApply) {
  // The fixture's world is destroyed before the other is built, so the two never exist together.
  // The argument false makes the new one a source run, which the status reports as unavailable.
  world_.reset();
  UpdateWorld source(false);
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  EXPECT_EQ(admin.get("/api/admin/updates/status").json_body()["status"], "unavailable");
  // Session and token are both valid, so the 409 comes from the source run itself. Download and
  // apply word their refusals differently.
  const Answer d = admin.send("POST", "/api/admin/updates/download", {{"x-csrf-token", token}});
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(detail(d), "Este servidor executa o código fonte; atualizações pelo dist estão desativadas.");
  const Answer a = admin.send("POST", "/api/admin/updates/apply", {{"x-csrf-token", token}});
  EXPECT_EQ(detail(a), "Este servidor executa o código fonte; atualização pelo dist desativada.");
}

TEST_F(UpdateRoutes, DuringAnApplyTheGateAnswersForTheOtherRoutes) {
  WebClient admin(app_);
  const std::string token = sign_in(admin, "admin", "segredo1", "admin");
  // The state is written directly, so the gate can be tested without starting an apply.
  world_->write_state({{"status", "applying"},
                       {"phase", "install_files"},
                       {"operation_id", "0123456789abcdef01234567"},
                       {"started_at", update::timestamp_now()}});
  EXPECT_EQ(admin.get("/api/admin/updates/status").json_body()["status"], "applying");
  const Answer check = admin.get("/api/admin/updates/check");
  EXPECT_EQ(check.status, 503);
  EXPECT_EQ(check.header("retry-after"), "3");
  // A valid administrator session and token make no difference: the gate answers 503 for this
  // route too.
  EXPECT_EQ(admin.send("POST", "/api/admin/updates/apply", {{"x-csrf-token", token}}).status, 503);
  // A page navigation is redirected instead of getting the 503. The target page must itself pass
  // the gate, as the last check confirms, or the browser would be redirected in a loop.
  const Answer home = admin.navigate("/home");
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(home.header("location"), "/home?page=atualizacoes");
  EXPECT_EQ(admin.get("/health").status, 200);
  EXPECT_TRUE(admin.navigate("/home?page=atualizacoes").status == 200);
}

}  // namespace
}  // namespace quorvel::testing
