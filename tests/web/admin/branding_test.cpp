// Branding saves over HTTP: image types checked by content, the size bound,
// the files of a refused save removed, the stored row kept.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/session_cookie.hpp"
#include "support/served_app.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/branding.hpp"
#include "web/shell/app.hpp"

namespace quorvel::testing {
namespace {

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "resto";

struct FilePart {
  std::string field, filename, type, data;
};

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<FilePart>& files) {
  std::string b;
  for (const auto& [k, v] : fields) b += "--XYZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  for (const auto& f : files) {
    b += "--XYZ\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.filename +
         "\"\r\nContent-Type: " + f.type + "\r\n\r\n" + f.data + "\r\n";
  }
  return b + "--XYZ--\r\n";
}

class Branding : public WebDatabase {
protected:
  void SetUp() override {
    register_subsystems();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  std::string sign_in(WebClient& c, const std::string& user, const std::string& senha, const std::string& alias) {
    login(c, user, senha, alias);
    (void)c.get("/painel/users/list");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }
  Answer save(WebClient& c, const std::string& token, const std::vector<FilePart>& files, const std::string& titulo = "Site") {
    return c.send("POST", "/painel/personalizar/save", {{"content-type", "multipart/form-data; boundary=XYZ"}},
                  multipart({{"csrf_token", token}, {"titulo_site", titulo}, {"titulo_boas_vindas", "Bem-vindo"}}, files));
  }
  std::size_t files_in_logo_dir() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(install_.logo_dir())) n += e.is_regular_file();
    return n;
  }

  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

TEST_F(Branding, ImagesCheckedByContentAndBounded) {
  WebClient plain(app_);
  const std::string plain_token = sign_in(plain, "usuario", "usuario1", "cidadea");
  EXPECT_EQ(save(plain, plain_token, {}).status, 403);

  WebClient mgr(app_);
  const std::string token = sign_in(mgr, "gestor", "gestor1", "cidadea");
  // No form token is checked; the cross-site rule alone guards the save.
  EXPECT_EQ(save(mgr, "", {}).header("location"), "/home?page=personalizar&update=success");
  EXPECT_EQ(mgr.send("POST", "/painel/personalizar/save",
                     {{"content-type", "multipart/form-data; boundary=XYZ"}, {"sec-fetch-site", "cross-site"}},
                     multipart({{"titulo_site", "Site"}, {"titulo_boas_vindas", "Bem-vindo"}}, {}))
                .status,
            403);
  db::execute("DELETE FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});

  const std::string error = "/home?page=personalizar&update=error";
  const struct {
    FilePart file;
    std::string location;
  } cases[] = {
      {{"logo_in", "a.gif", "image/gif", "GIF89a"}, error},
      {{"logo_in", "a.png", "image/jpeg", PNG}, error},                              // declared JPEG, PNG bytes
      {{"logo_in", "a.png", "image/png", "nao e png"}, error},                       // PNG by name, not by content
      {{"logo_out", "a.ico", "image/x-icon", std::string("\0\0\1\0", 4)}, error},    // no ICO for logos
      {{"logo_in", "a.png", "image/png", PNG + std::string(web::LOGO_MAX_BYTES - PNG.size() + 1, 'x')}, error},
      {{"logo_in", "a.png", "image/png", ""}, error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(mgr, token, {c.file}).header("location"), c.location) << c.file.filename << " " << c.file.type;
  }
  EXPECT_EQ(files_in_logo_dir(), 0u);
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_}));

  // A good logo and a refused icon: the good file goes away with the refusal.
  EXPECT_EQ(save(mgr, token, {{"logo_in", "a.png", "image/png", PNG}, {"favicon", "f.ico", "image/x-icon", "xx"}})
                .header("location"),
            error);
  EXPECT_EQ(files_in_logo_dir(), 0u);

  // Exactly the bound is accepted; the name carries the alias and the field.
  const std::string big = PNG + std::string(web::LOGO_MAX_BYTES - PNG.size(), 'x');
  EXPECT_EQ(save(mgr, token, {{"logo_in", "a.PNG", "application/octet-stream", big}}).header("location"),
            "/home?page=personalizar&update=success");
  auto row = db::fetch_one("SELECT * FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});
  ASSERT_TRUE(row);
  const std::string name = (*row)["logo_in"].get<std::string>();
  EXPECT_EQ(name.rfind("cidadea_logo_in_", 0), 0u) << name;
  EXPECT_EQ((*row)["logo_in_mimetype"], "image/png");
  EXPECT_EQ((*row)["logo_in_tamanho"], static_cast<long long>(web::LOGO_MAX_BYTES));
  EXPECT_EQ((*row)["mensagem_boas_vindas"], "Acesse os recursos disponíveis no sistema.");
  EXPECT_TRUE(std::filesystem::exists(install_.logo_dir() / name));

  // A later save without files keeps the stored images.
  EXPECT_EQ(save(mgr, token, {}, "Outro").header("location"), "/home?page=personalizar&update=success");
  row = db::fetch_one("SELECT * FROM public.personalizacao_cliente WHERE id_cliente = $1", {cidade_a_});
  EXPECT_EQ((*row)["logo_in"], name);
  EXPECT_EQ((*row)["titulo_site"], "Outro");
  EXPECT_TRUE(audit_rows("personalizacao_alterada").empty());  // the save writes no audit row
}

// A file the system refuses to write goes on with the system's reason and
// the file's name, and no half-written file stays: here the process may not
// write past 1000 bytes of a file, so a 4000-byte logo stops part-way.
TEST(BrandingValues, AWriteFailureKeepsTheSystemsReason) {
  TempDir dir;
  http::MultipartPart upload;
  upload.name = "logo_in";
  upload.filename = "a.png";
  upload.content_type = "image/png";
  upload.data = PNG + std::string(4000 - PNG.size(), 'x');
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string what;
  try {
    web::_uploaded_logo_info(&upload, "Cidade A", "logo_in", false, dir.path());
  } catch (const std::exception& e) {
    what = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(what.rfind((dir.path() / "cidadea_logo_in_").string(), 0), 0u) << what;
  const std::string reason = ".png: File too large";
  EXPECT_TRUE(what.size() > reason.size() && what.substr(what.size() - reason.size()) == reason) << what;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The session and the page's right come before any of the body is read: a
// field past the multipart reader's 1 MiB gets the same answer, whatever the
// body's kind, from a caller without a session or without the page; only a
// manager with it meets the reader's bound (the same fields as JSON or a form
// are no branding form at all). Sent through the real server, which hands a
// multipart body over as it arrives.
TEST_F(Branding, TheRightComesBeforeTheBodyOfAnyKind) {
  ServedApp served(app_);
  WebClient anon(app_), plain(app_), mgr(app_);
  ASSERT_FALSE(sign_in(plain, "usuario", "usuario1", "cidadea").empty());
  ASSERT_FALSE(sign_in(mgr, "gestor", "gestor1", "cidadea").empty());
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"titulo_site", "Site"}, {"titulo_boas_vindas", "Bem-vindo"}, {"mensagem_boas_vindas", std::string(1048577, 'm')}};
  const std::string no_session = R"({"detail":"Sessao nao autenticada."})";
  const std::string no_right = R"({"status":false,"message":"Acesso não autorizado."})";
  const std::string too_large = R"({"status":false,"message":"Pedido muito grande."})";
  const std::string no_titles = "location: /home?page=personalizar&update=infonull";
  struct Case {
    const char* who;
    const WebClient* client;
    BodyKind kind;
    int status;
    const std::string& answer;
  };
  std::vector<Case> cases;
  for (BodyKind kind : {BodyKind::json, BodyKind::form, BodyKind::multipart}) {
    cases.push_back({"anonymous", &anon, kind, 401, no_session});
    cases.push_back({"without the page", &plain, kind, 403, no_right});
  }
  cases.push_back({"manager", &mgr, BodyKind::json, 303, no_titles});
  cases.push_back({"manager", &mgr, BodyKind::form, 303, no_titles});
  cases.push_back({"manager", &mgr, BodyKind::multipart, 413, too_large});
  for (const Case& c : cases) {
    const LoopbackReply r = served.post("/painel/personalizar/save", body_of(c.kind, fields), c.client);
    EXPECT_EQ(r.status, c.status) << body_kind_name(c.kind) << ", " << c.who;
    EXPECT_EQ(answer_text(r), c.answer) << body_kind_name(c.kind) << ", " << c.who;
  }
  // A length declared past the form's 8 MiB is refused on the head, before
  // the page is looked at, as the server refuses any other body past it.
  for (BodyKind kind : {BodyKind::json, BodyKind::multipart}) {
    const LoopbackReply r =
        served.post("/painel/personalizar/save", body_of(kind, fields), &plain, web::BRANDING_FORM_MAX_BYTES + 1);
    EXPECT_EQ(r.status, 413) << body_kind_name(kind);
    EXPECT_EQ(answer_text(r), too_large) << body_kind_name(kind);
  }
}

// The alias that begins a stored logo's name: lower case as text (no case
// folding), letters and digits of any script, "_" and "-".
TEST(BrandingValues, SafeLogoAlias) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cidade A", "cidadea"},
      {"São-José_2", "são-josé_2"},
      {"Straße", "straße"},
      {"D\u2019Ávila \u2013 Sul\u00b7Norte", "dávilasulnorte"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"\u00bd\u0663", "\u00bd\u0663"},  // a fraction and an Arabic-Indic digit are digits too
      {"\u0130", "i"},                  // its combining dot is no letter
      {"", "cliente"},
      {"!!! ...", "cliente"},
  };
  for (const auto& [alias, expected] : cases) EXPECT_EQ(web::detail::_safe_logo_alias(alias), expected) << alias;
}

TEST(BrandingValues, ConnBool) {
  for (const json& v : {json(true), json(1), json(1.0), json("1"), json("true"), json("t"), json("on"), json("yes")}) {
    EXPECT_TRUE(web::_conn_bool(v)) << v.dump();
  }
  for (const json& v : {json(false), json(0), json("TRUE"), json(" on"), json("2"), json(""), json()}) {
    EXPECT_FALSE(web::_conn_bool(v)) << v.dump();
  }
}

}  // namespace
}  // namespace quorvel::testing
