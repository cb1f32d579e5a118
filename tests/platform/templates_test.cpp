// Page templates: partials, dotted names, escaping, the callable global and
// names that would leave the folder.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/templates.hpp"
#include "support/pg_test.hpp"
#include "support/web_fixture.hpp"

namespace t = quorvel::templates;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

namespace {

// Sets a file's or folder's times to 2026-01-01.
void age(const fs::path& path) {
  struct timeval tv[2] = {{1767225600, 0}, {1767225600, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

}  // namespace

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

// A name found missing is looked for again once its folder changed.
TEST(WebTemplates, IncludedFileAppearingLaterIsUsed) {
  TempDir dir;
  write_file(dir.path() / "a.html", "[{{> partials/novo}}]");
  write_file(dir.path() / "partials" / "outro.html", "x");
  // An old folder: its missing names are remembered (a fresh one is looked in every time).
  age(dir.path() / "partials");
  t::Engine engine(dir.path());
  EXPECT_EQ(engine.render("a.html", json::object()), "[]");
  EXPECT_EQ(engine.render("a.html", json::object()), "[]");
  write_file(dir.path() / "partials" / "novo.html", "novo");
  EXPECT_EQ(engine.render("a.html", json::object()), "[novo]");
  // Without its suffix the same name wins once it exists.
  write_file(dir.path() / "partials" / "novo", "sem sufixo");
  EXPECT_EQ(engine.render("a.html", json::object()), "[sem sufixo]");
}

// A remembered page is the page a plain render gives, for the same data,
// and is made again when the data, a file or a function's answer changes.
TEST(WebTemplates, RememberedRenderIsThePlainRender) {
  TempDir dir;
  write_file(dir.path() / "p.html", "<b>{{t}}</b>{{> parte}}{{#img}}{{logo}}{{/img}}{{#l}}[{{.}}]{{/l}}");
  write_file(dir.path() / "parte.html", "<i>{{n}}</i>");
  t::Engine engine(dir.path());
  std::string suffix = "1";
  engine.set_function("img", [&suffix](const std::string& name) { return "/img/" + name + "?v=" + suffix; });
  engine.set_global("g", "global");
  const json datas[] = {
      {{"t", "A & B"}, {"n", 1}, {"logo", "a.png"}, {"l", {1, 2}}},
      {{"t", "A & B"}, {"n", 1.0}, {"logo", "a.png"}, {"l", {1, 2}}},
      {{"t", "A & B"}, {"n", "1"}, {"logo", "a.png"}, {"l", {1, 2}}},
      {{"t", "A & B"}, {"n", nullptr}, {"logo", "a.png"}, {"l", {1, 2}}},
      {{"t", "A & B"}, {"n", false}, {"logo", "b.png"}, {"l", {"1", "2"}}},
      {{"t", ""}, {"n", 1}, {"logo", "a.png"}, {"l", json::array()}},
  };
  auto all_match = [&](const char* when) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& d : datas) EXPECT_EQ(engine.render_remembered("p.html", d), engine.render("p.html", d)) << when << d;
    }
  };
  all_match("first");
  suffix = "2";
  all_match("function answers otherwise");
  EXPECT_NE(engine.render_remembered("p.html", datas[0]).find("?v=2"), std::string::npos);
  write_file(dir.path() / "parte.html", "<u>{{n}}</u>!");
  all_match("partial changed");
  write_file(dir.path() / "p.html", "{{t}}|{{g}}");
  all_match("template changed");
  engine.set_global("g", "outro");
  all_match("global changed");
  EXPECT_EQ(engine.render_remembered("p.html", datas[0]), "A &amp; B|outro");
}
