// The personalisation page filled from a client's saved branding.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/web_fixture.hpp"
#include "web/admin/personalize_page.hpp"

namespace quorvel::testing {
namespace {

// Runs the page's template filler on a small template and searches the resulting HTML for expected
// pieces. The template holds each case the filler must tell apart: an alert before the slot and
// one after the form, two forms, text fields, and an image with an empty-state box for three
// pictures. The fixture puts image files on disk and clears saved branding, so each test starts
// from the defaults and adds the row it needs. Values come from the saved row or from the context,
// and the update query parameter chooses the alert.
const std::string TEMPLATE =
    "<div class='alert alert-info'>velho</div>\n<div id=\"personalizar-alert-slot\">  </div>"
    "<p>__PERSONALIZAR_CLIENTE__ / __PERSONALIZAR_ALIAS__ / __PERSONALIZAR_FAVICON_URL__ / __PERSONALIZAR_LOGIN_LOGO_URL__</p>"
    "<form method=\"POST\" enctype=\"multipart/form-data\"><input type=\"text\" id=\"titulo_site\" value=\"x\">"
    "<input id=\"titulo_boas_vindas\" value=\"\"><textarea id=\"mensagem_boas_vindas\">m</textarea>"
    "<img id=\"logo_in_preview_img\" alt=\"\"> <div id=\"logo_in_preview_empty\"></div>"
    "<img id=\"logo_out_preview_img\" alt=\"\"> <div id=\"logo_out_preview_empty\"></div>"
    "<img id=\"favicon_preview_img\" alt=\"\"> <div id=\"favicon_preview_empty\"></div></form>"
    "<form method=\"POST\"></form><div class='alert alert-info'>fica</div>";

class PersonalizePage : public WebDatabase {
protected:
  // Both logo_dir files exist before the page is filled, so a picture that is not previewed was
  // turned down for another reason than a missing file. Without the DELETE, a leftover row would
  // take the place of the defaults.
  void SetUp() override {
    write_file(install_.public_dir() / "img" / "quorvel.ico", "ico");
    write_file(install_.logo_dir() / "cidadea_favicon.png", "png");
    write_file(install_.logo_dir() / "cidadea_logo_out.gif", "gif");
    db::execute("DELETE FROM public.personalizacao_cliente");
  }
  // Keys in extra replace whole top-level values, not merged ones: passing query_params swaps the
  // empty object for the given one. The client name carries <, > and & to show escaping.
  static json context(json extra = json::object()) {
    json c = {{"id_cliente", cidade_a_}, {"cliente", "Cidade <A> & cia"}, {"alias", "cidadea"},
              {"titulo_site", "Título do contexto"}, {"query_params", json::object()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static bool has(const std::string& page, const std::string& piece) { return page.find(piece) != std::string::npos; }
  WebInstall install_;
};

TEST_F(PersonalizePage, WithoutSavedBrandingThePageUsesTheContextAndTheDefaults) {
  const std::string page = web::_hydrate_personalizar_template(TEMPLATE, context());
  // rfind with position 0 can match at the start alone, so this checks what the page begins with.
  EXPECT_EQ(page.rfind("\n\n<p>", 0), 0u) << page.substr(0, 80);  // old alert gone, empty slot gives two line ends
  EXPECT_TRUE(has(page, "<p>Cidade &lt;A&gt; &amp; cia / cidadea / "));
  EXPECT_TRUE(has(page, "<form action=\"./painel/personalizar/save\" method=\"POST\" enctype"));
  EXPECT_TRUE(has(page, "<form method=\"POST\"></form>"));  // only the first form
  EXPECT_TRUE(has(page, "<div class='alert alert-info'>fica</div>"));
  EXPECT_TRUE(has(page, "id=\"titulo_site\" value=\"Título do contexto\""));
  EXPECT_TRUE(has(page, "id=\"titulo_boas_vindas\" value=\"\""));
  EXPECT_TRUE(has(page, "<textarea id=\"mensagem_boas_vindas\"></textarea>"));
  // A picture without an image loses its img tag and gets text in its box; one with an image, like
  // the favicon below, keeps the tag and loses the box.
  EXPECT_FALSE(has(page, "logo_in_preview_img"));
  EXPECT_TRUE(has(page, "<div id=\"logo_in_preview_empty\">Imagem não cadastrada.</div>"));
  // Here alt stands before id, the reverse of the template, so the untouched tag cannot satisfy
  // the check.
  EXPECT_TRUE(has(page, "alt=\"Prévia: Ícone da aba\" id=\"favicon_preview_img\""));
  EXPECT_TRUE(has(page, "src=\"/img/quorvel.ico\"") || has(page, "quorvel.ico\" alt=\"Prévia: Logo do login\""));
  EXPECT_FALSE(has(page, "favicon_preview_empty\">"));

  // With no client in the context, the name falls back to "Cliente atual" and the alias stays
  // blank.
  const std::string anonymous = web::_hydrate_personalizar_template(
      TEMPLATE, json{{"query_params", {{"update", "success"}}}});
  EXPECT_TRUE(has(anonymous, "<p>Cliente atual /  / "));
  EXPECT_TRUE(has(anonymous, "alert-success app-alert app-floating-alert alert-dismissible show\" role=\"alert\""));
}

TEST_F(PersonalizePage, SavedImagesArePreviewedByTheirBareNames) {
  // The favicon is saved with both backslash and slash separators; cutting at the last one leaves
  // cidadea_favicon.png, the file SetUp wrote. The NULL and empty columns exercise the fallbacks.
  db::execute(
      "INSERT INTO public.personalizacao_cliente (id_cliente, titulo_site, titulo_boas_vindas, mensagem_boas_vindas, "
      "logo_in, logo_out, favicon) VALUES ($1, '', 'Bem-vindo', 'Olá <equipe>', NULL, 'cidadea_logo_out.gif', "
      "'..\\\\pasta/cidadea_favicon.png')",
      {cidade_a_});
  const std::string page = web::_hydrate_personalizar_template(TEMPLATE, context({{"query_params", {{"update", "noupdate"}}}}));
  EXPECT_TRUE(has(page, "Nenhuma alteração foi aplicada."));
  EXPECT_TRUE(has(page, "id=\"titulo_site\" value=\"Título do contexto\""));  // the saved title is empty
  EXPECT_TRUE(has(page, "id=\"titulo_boas_vindas\" value=\"Bem-vindo\""));
  EXPECT_TRUE(has(page, "<textarea id=\"mensagem_boas_vindas\">Olá &lt;equipe&gt;</textarea>"));
  EXPECT_TRUE(has(page, "cidadea_favicon.png"));
  EXPECT_FALSE(has(page, "pasta"));
  EXPECT_TRUE(has(page, "<div id=\"logo_out_preview_empty\">Imagem não cadastrada.</div>"));  // a .gif is no image here
}

TEST_F(PersonalizePage, ASingleQuotedSlotIsNotUsed) {
  // The slot differs from the one in TEMPLATE by its quotes. It must stay as it is, yet the error
  // alert still has to appear somewhere on the page.
  const std::string tpl = "<div id='personalizar-alert-slot'></div><div class=\"alert alert-\"></div>";
  const std::string page = web::_hydrate_personalizar_template(tpl, context({{"query_params", {{"update", "error"}}}}));
  EXPECT_TRUE(has(page, "<div id='personalizar-alert-slot'></div>"));
  EXPECT_TRUE(has(page, "alert-danger"));
}

}  // namespace
}  // namespace quorvel::testing
