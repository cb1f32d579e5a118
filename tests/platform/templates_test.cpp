// Page templates: partials, dotted names, escaping, the callable global and
// names that would leave the folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/templates.hpp"
#include "support/pg_test.hpp"
#include "support/web_fixture.hpp"

namespace t = quorvel::templates;
using json = nlohmann::ordered_json;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

TEST(WebTemplates, RendersWithPartialsGlobalsAndEscaping) {
  TempDir dir;
  write_file(dir.path() / "page.html", "<h1>{{titulo}}</h1>{{> partials/bloco}}|{{{html}}}|{{base}}|{{#itens}}[{{.}}]{{/itens}}");
  write_file(dir.path() / "partials" / "bloco.html", "<p>{{ctx.nome}} {{#ctx.admin}}adm{{/ctx.admin}}{{^vazio}}sem{{/vazio}}</p>");
  t::Engine engine(dir.path());
  engine.set_global("base", "/home/assets-v/x");
  json data = {{"titulo", "A & B <\"c\"> 'd'"}, {"ctx", {{"nome", "Maria"}, {"admin", true}}}, {"html", "<b>ok</b>"},
               {"vazio", ""}, {"itens", {1, 2}}};
  EXPECT_EQ(engine.render("page.html", data),
            "<h1>A &amp; B &lt;&quot;c&quot;&gt; &#x27;d&#x27;</h1><p>Maria admsem</p>|<b>ok</b>|/home/assets-v/x|[1][2]");
}

TEST(WebTemplates, FunctionGlobalSeesTheRenderedSection) {
  TempDir dir;
  write_file(dir.path() / "img.html", "<img src=\"{{#url}}{{ctx.logo}}{{/url}}\">");
  t::Engine engine(dir.path());
  engine.set_function("url", [](const std::string& name) { return "/img/" + name + "?a=1&b={{x}}"; });
  EXPECT_EQ(engine.render("img.html", json{{"ctx", {{"logo", "logo.png"}}}}),
            "<img src=\"/img/logo.png?a=1&amp;b=&#123;&#123;x&#125;&#125;\">");
}

TEST(WebTemplates, RefusesUnknownNamesAndNamesOutsideTheFolder) {
  TempDir root;
  const auto dir = root.path() / "tpl";
  write_file(dir / "a.html", "x");
  write_file(root.path() / "fora.html", "segredo");
  t::Engine engine(dir);
  for (const char* name : {"nada.html", "../fora.html", "/etc/passwd", "sub/../../fora.html"}) {
    EXPECT_THROW(engine.render(name, json::object()), t::TemplateError) << name;
  }
  // A partial that climbs out renders as nothing.
  write_file(dir / "b.html", "[{{> ../fora}}]");
  EXPECT_EQ(engine.render("b.html", json::object()), "[]");
}

TEST(WebTemplates, ChangedFileIsReadAgain) {
  TempDir dir;
  write_file(dir.path() / "a.html", "um");
  t::Engine engine(dir.path());
  EXPECT_EQ(engine.render("a.html", json::object()), "um");
  write_file(dir.path() / "a.html", "dois!");
  EXPECT_EQ(engine.render("a.html", json::object()), "dois!");
}
