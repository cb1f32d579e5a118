// The module page renderer: access check, missing templates, template
// filling, the administration pages' fillers and the title icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/module_renderer.hpp"
#include "web/panel/model_key.hpp"
#include "web/panel/schema.hpp"

namespace web = quorvel::web;
using json = nlohmann::ordered_json;
using quorvel::testing::write_file;

namespace {

// Renders modules from templates written into a private installation and compares the HTML with
// exact strings. Most tests put a template under install_ with page(), build a context from
// admin() and call render_html_module, which cleans the module name, checks access, fills the
// placeholders and adds the title icon. Form fillers are registered by module name outside the
// fixture, so a test that sets one also has to remove it. The last test needs no database and
// checks the template reader alone.
class ModuleRenderer : public quorvel::testing::WebDatabase {
protected:
  void SetUp() override { quorvel::settings::set_config_value("current_quad", "Q2.2026"); }
  void page(const std::string& key, const std::string& text) {
    write_file(install_.root() / "templates" / "modules" / (key + ".html"), text);
  }
  // Level 1 and the "*" entry together open every module these tests ask for, so a refusal with
  // this context comes from the module name.
  static json admin() {
    return {{"nivel_de_acesso", 1}, {"base_suffix", "_cidadea"}, {"nome_login", "Ana"}, {"user_access", {{"*", true}}}};
  }
  quorvel::testing::WebInstall install_;
};

TEST_F(ModuleRenderer, AccessAndMissingTemplates) {
  const std::string refused = "<div class=\"alert alert-warning m-3\">Acesso não autorizado a este módulo.</div>";
  // Nothing usable is left of this name once its characters are filtered, so it is refused exactly
  // like the empty name below, even for an administrator.
  EXPECT_EQ(web::render_html_module("<>\"/ ", admin()), refused);
  EXPECT_EQ(web::render_html_module("", admin()), refused);
  json comum = {{"nivel_de_acesso", 2}, {"base_suffix", "_cidadea"}};
  // Level 2 without user_access grants nothing, so the refusal comes before any template is looked
  // up.
  EXPECT_EQ(web::render_html_module("agenda", comum), refused);
  // A module whose template is not installed says so.
  std::filesystem::remove(install_.root() / "templates" / "modules" / "financiamento_aps.html");
  // The angle brackets are dropped before the lookup, so "fin<an>ciamento_aps" becomes
  // "financiamento_aps", and the message shows the cleaned name.
  EXPECT_EQ(web::render_html_module("fin<an>ciamento_aps", admin()),
            "<div class=\"alert alert-warning m-3\">Módulo ainda não convertido para HTML: "
            "<strong>financiamento_aps</strong>.</div>");
  // The home page needs no template.
  EXPECT_NE(web::render_html_module("home", admin()).find("adminHomeTitle"), std::string::npos);
}

TEST_F(ModuleRenderer, TemplateFilledWithIconAndFiller) {
  // The template carries one case for each rewrite: whitespace and an old icon inside the heading,
  // two context placeholders, an asset address and an assignment with no value.
  page("agenda",
       "<h1>\n <i class=\"ms-2\" data-feather=\"x\"></i> Agenda</h1>\n<p>__QUORVEL_CTX_CLIENTE_HTML__ "
       "__QUORVEL_QUAD_ATUAL__</p><script src=\"/assets/a.js\"></script><script>var cidadao = ;</script>");
  json ctx = admin();
  // Differs from the Q2.2026 that SetUp stores, so finding Q1.2026 in the page proves that the
  // context wins over the setting.
  ctx["quad_atual"] = "Q1.2026";
  const std::string out = web::render_html_module("agenda", ctx);
  // rfind with position 0 matches only at the start, so the heading must open the page, with the
  // old icon replaced rather than kept beside the new one.
  EXPECT_EQ(out.rfind("<h1><i class=\"fa fa-calendar-days fa-fw ms-0\" aria-hidden=\"true\"></i>\n      Agenda</h1>", 0), 0u)
      << out;
  EXPECT_NE(out.find("<p>_cidadea Q1.2026</p>"), std::string::npos);
  EXPECT_NE(out.find("/home/assets-v/"), std::string::npos);
  // An assignment left without a value would be a syntax error that stops the whole script, so it
  // is completed with null.
  EXPECT_NE(out.find("var cidadao = null;"), std::string::npos);

  page("users", "<h1>Usuários</h1>__QUORVEL_CTX_USUARIO_JSON__ var reportName = ;");
  std::string seen;
  web::set_form_filler("users", [&](const std::string& text, const json&) {
    seen = text;
    return text + "[preenchido]";
  });
  const std::string users = web::render_html_module("users", ctx);
  // Shows the order of the steps: the filler receives the text with the user name already filled
  // in, but before the icon is added and before the empty assignment becomes null.
  EXPECT_EQ(seen, "<h1>Usuários</h1>\"Ana\" var reportName = ;");
  EXPECT_EQ(users,
            "<h1><i class=\"fa fa-users-cog fa-fw ms-0\" aria-hidden=\"true\"></i>\n      Usuários</h1>\"Ana\" var "
            "reportName = null;[preenchido]");
  // The lambda holds a reference to the local string seen, so it has to be replaced before this
  // test returns.
  web::set_form_filler("users", {});
}

// The indicator dashboard tells the user that the client has a saved model
// key, without the key or any part of it; other pages and clients without a
// key get nothing in its place.
TEST_F(ModuleRenderer, SavedModelKeyNoticeWithoutTheKey) {
  {
    // The scope covers only the creation of the table and ends with the block; saving the key and
    // rendering happen outside it.
    quorvel::db::SchemaMigrationScope scope;
    web::_ov360_ensure_groq_config_table();
  }
  web::_ov360_save_groq_key("_cidadea", "Cidade A", "gsk_segredo_1234");
  // The square brackets make an empty replacement visible: a page without the notice contains
  // exactly "[]".
  const std::string tpl = "<h1>Painel</h1><div>[__QUORVEL_GROQ_API_KEY_HTML__]</div>";
  page("orvalis_360", tpl);
  page("agenda", tpl);
  json com_chave = admin();
  json sem_chave = admin();
  sem_chave["base_suffix"] = "_cidadeb";
  json sem_base = admin();
  sem_base.erase("base_suffix");

  // The server side still reads the whole key, so its absence from the page below is not due to a
  // key that failed to save.
  EXPECT_EQ(web::_groq_key(com_chave), "gsk_segredo_1234");
  EXPECT_EQ(web::_groq_key(sem_chave), "");
  EXPECT_EQ(web::_groq_key(sem_base), "");

  const std::string dashboard = web::render_html_module("orvalis_360", com_chave);
  EXPECT_NE(dashboard.find("[<p class=\"rp-metric-note ov-key-saved\" id=\"ovKeySaved\""), std::string::npos) << dashboard;
  // The ending "1234" is searched for on its own, so even a masked form that shows the last four
  // characters would fail.
  for (const char* piece : {"gsk_segredo_1234", "1234", "segredo"}) {
    EXPECT_EQ(dashboard.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(web::render_html_module("orvalis_360", sem_chave).find("<div>[]</div>"), std::string::npos);
  EXPECT_NE(web::render_html_module("agenda", com_chave).find("<div>[]</div>"), std::string::npos);
}

}  // namespace

TEST(TemplateRead, LineEndsBecomeLfAndBadBytesAreReplaced) {
  quorvel::testing::WebInstall install;
  // A CR LF pair counts as one line end and a lone CR as another: "a\r\r\nb\n\r" gives two line
  // ends after a and two after b. The byte FF cannot occur in UTF-8 and becomes the three bytes of
  // U+FFFD.
  const struct {
    std::string raw, text;
  } cases[] = {
      {"<p>a</p>\r\n<p>b</p>\r\n", "<p>a</p>\n<p>b</p>\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb\n\r", "a\n\nb\n\n"},
      {"\xEF\xBB\xBFok\r\n", "\xEF\xBB\xBFok\n"},  // the byte-order mark stays
      {"bad \xFF byte\r\n", "bad \xEF\xBF\xBD byte\n"},
  };
  for (const auto& c : cases) {
    const auto path = install.root() / "templates" / "modules" / "t.html";
    write_file(path, c.raw);
    EXPECT_EQ(web::_read(path.string()), c.text);
  }
}
