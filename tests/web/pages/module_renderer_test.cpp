// The module page renderer: access check, missing templates, template
// filling, the administration pages' fillers and the title icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "settings/store.hpp"
#include "support/web_fixture.hpp"
#include "web/pages/module_renderer.hpp"

namespace web = quorvel::web;
using json = nlohmann::ordered_json;
using quorvel::testing::write_file;

namespace {

class ModuleRenderer : public quorvel::testing::WebDatabase {
protected:
  void SetUp() override { quorvel::settings::set_config_value("current_quad", "Q2.2026"); }
  void page(const std::string& key, const std::string& text) {
    write_file(install_.root() / "templates" / "modules" / (key + ".html"), text);
  }
  static json admin() {
    return {{"nivel_de_acesso", 1}, {"base_suffix", "_cidadea"}, {"nome_login", "Ana"}, {"user_access", {{"*", true}}}};
  }
  quorvel::testing::WebInstall install_;
};

TEST_F(ModuleRenderer, AccessAndMissingTemplates) {
  const std::string refused = "<div class=\"alert alert-warning m-3\">Acesso não autorizado a este módulo.</div>";
  EXPECT_EQ(web::render_html_module("<>\"/ ", admin()), refused);
  EXPECT_EQ(web::render_html_module("", admin()), refused);
  json comum = {{"nivel_de_acesso", 2}, {"base_suffix", "_cidadea"}};
  EXPECT_EQ(web::render_html_module("agenda", comum), refused);
  // A module whose template is not installed says so.
  std::filesystem::remove(install_.root() / "templates" / "modules" / "financiamento_aps.html");
  EXPECT_EQ(web::render_html_module("fin<an>ciamento_aps", admin()),
            "<div class=\"alert alert-warning m-3\">Módulo ainda não convertido para HTML: "
            "<strong>financiamento_aps</strong>.</div>");
  // The home page needs no template.
  EXPECT_NE(web::render_html_module("home", admin()).find("adminHomeTitle"), std::string::npos);
}

TEST_F(ModuleRenderer, TemplateFilledWithIconAndFiller) {
  page("agenda",
       "<h1>\n <i class=\"ms-2\" data-feather=\"x\"></i> Agenda</h1>\n<p>__QUORVEL_CTX_CLIENTE_HTML__ "
       "__QUORVEL_QUAD_ATUAL__</p><script src=\"/assets/a.js\"></script><script>var cidadao = ;</script>");
  json ctx = admin();
  ctx["quad_atual"] = "Q1.2026";
  const std::string out = web::render_html_module("agenda", ctx);
  EXPECT_EQ(out.rfind("<h1><i class=\"fa fa-calendar-days fa-fw ms-0\" aria-hidden=\"true\"></i>\n      Agenda</h1>", 0), 0u)
      << out;
  EXPECT_NE(out.find("<p>_cidadea Q1.2026</p>"), std::string::npos);
  EXPECT_NE(out.find("/home/assets-v/"), std::string::npos);
  EXPECT_NE(out.find("var cidadao = null;"), std::string::npos);

  page("users", "<h1>Usuários</h1>__QUORVEL_CTX_USUARIO_JSON__ var reportName = ;");
  std::string seen;
  web::set_form_filler("users", [&](const std::string& text, const json&) {
    seen = text;
    return text + "[preenchido]";
  });
  const std::string users = web::render_html_module("users", ctx);
  EXPECT_EQ(seen, "<h1>Usuários</h1>\"Ana\" var reportName = ;");
  EXPECT_EQ(users,
            "<h1><i class=\"fa fa-users-cog fa-fw ms-0\" aria-hidden=\"true\"></i>\n      Usuários</h1>\"Ana\" var "
            "reportName = null;[preenchido]");
  web::set_form_filler("users", {});
}

}  // namespace
