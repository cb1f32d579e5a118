// Plain-text template edits: block removal by class, select options by id,
// page JSON and escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages/template_text.hpp"

namespace web = quorvel::web;

namespace {

// Shared by the two table-driven tests below; the name is printed when a case fails.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(TemplateBlocks, RemovesElementsOfTheClass) {
  // The class must be a whole word of the attribute, so longer names on either side are kept.
  // Closing tags are matched by depth: in the nested case the first inner </div> does not end the
  // block. Void and self-closing elements go alone, since waiting for a closing tag would swallow
  // what follows. When a closing tag is missing, the removals already made stay and the rest of
  // the text is left as it was.
  const std::vector<Case> cases = {
      {"no match", "<div class=\"x\">a</div>", "<div class=\"x\">a</div>"},
      {"single", "a<div class=\"pbf-admin-only\">x</div>b", "ab"},
      {"among other classes", "a<div class=\"card pbf-admin-only mt-2\">x</div>b", "ab"},
      {"single quotes", "a<span class='pbf-admin-only'>x</span>b", "ab"},
      {"longer name kept", "<div class=\"pbf-admin-only-x\">x</div><div class=\"x-pbf-admin-only\">y</div>",
       "<div class=\"pbf-admin-only-x\">x</div><div class=\"x-pbf-admin-only\">y</div>"},
      {"nested same tag", "a<div class=\"pbf-admin-only\"><div>in</div><div>in2</div></div>b", "ab"},
      {"inner of class goes with outer",
       "a<div class=\"pbf-admin-only\"><p class=\"pbf-admin-only\">x</p></div>b<p class=\"pbf-admin-only\">y</p>c",
       "abc"},
      {"self-closing alone", "a<img class=\"pbf-admin-only\" src=\"x\"/><div>keep</div>", "a<div>keep</div>"},
      {"void element alone", "a<input class=\"pbf-admin-only\" name=\"x\"><div>keep</div>", "a<div>keep</div>"},
      {"heading with digit", "a<h2 class=\"pbf-admin-only\">Título</h2>b", "ab"},
      {"closing tag case and blanks", "a<DIV class=\"pbf-admin-only\">x</div >b", "ab"},
      {"every element in order", "1<b class=\"pbf-admin-only\">x</b>2<i class=\"pbf-admin-only\">y</i>3", "123"},
      {"class= with blanks not read", "<div class = \"pbf-admin-only\">x</div>", "<div class = \"pbf-admin-only\">x</div>"},
      {"capital attribute not read", "<div CLASS=\"pbf-admin-only\">x</div>", "<div CLASS=\"pbf-admin-only\">x</div>"},
      {"missing closing tag stops", "a<b class=\"pbf-admin-only\">x</b>c<div class=\"pbf-admin-only\">open",
       "ac<div class=\"pbf-admin-only\">open"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::_remove_blocos(c.in, "pbf-admin-only"), c.out) << c.name;
}

TEST(TemplateBlocks, SelectOptionsReplacedAtTheFirstMatch) {
  // The "\1" and "$1" at the end are there to show that the options are inserted literally: a
  // pattern-based replacement could expand them as group references.
  const std::string opts = "<option>1</option>\\1 $1";
  // The new options get a line of their own, whatever blanks stood there before. Letter case is
  // ignored in the tag and the id, but the id has to match to its end, so "mesx" stays. Without a
  // closing tag nothing is replaced.
  const std::vector<Case> cases = {
      {"basic", "<select id=\"mes\">\n <option>x</option>\n</select>",
       "<select id=\"mes\">\n" + opts + "\n</select>"},
      {"case of id and tag, other quote", "<SELECT class=\"a\" ID='Mes\">old</SELECT>",
       "<SELECT class=\"a\" ID='Mes\">\n" + opts + "\n</SELECT>"},
      {"data-id also matches", "<select data-id=\"mes\">old</select>", "<select data-id=\"mes\">\n" + opts + "\n</select>"},
      {"only the first", "<select id=\"mes\">a</select><select id=\"mes\">b</select>",
       "<select id=\"mes\">\n" + opts + "\n</select><select id=\"mes\">b</select>"},
      {"other id", "<select id=\"mesx\">a</select>", "<select id=\"mesx\">a</select>"},
      {"no closing tag", "<select id=\"mes\">a", "<select id=\"mes\">a"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::_replace_select_options(c.in, "mes", opts), c.out) << c.name;
}

TEST(TemplateBlocks, PageJsonAndEscaping) {
  nlohmann::ordered_json v = {{"nome", "</script>&'\"ção"}, {"n", {1, 2}}};
  EXPECT_EQ(web::page_json(v), "{\"nome\": \"\\u003c/script\\u003e\\u0026'\\\"ção\", \"n\": [1, 2]}");
  EXPECT_EQ(web::html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  std::string t = "aXbXc";
  // The replacement contains the text searched for. The search has to go on after the inserted
  // "XX", or it would find its own output and never finish.
  web::replace_all(t, "X", "XX");
  EXPECT_EQ(t, "aXXbXXc");
}

}  // namespace
