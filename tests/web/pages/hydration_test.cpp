/*
 * Checks the functions that fill a finished HTML page with values by editing its text: input
 * values and attributes, checkboxes, select options, text areas and status alerts. The editing
 * functions take the page and return a new string, which equals the old one when the wanted
 * element is not found. They match on the text of the tags and not on a parsed document, so
 * attribute order, quote style and the placement of spaces decide the result, and the expectations
 * compare whole strings. Inserted values must come out escaped and literal, while the alert that
 * replaces a placeholder goes in as it is.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/pages/hydration.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

TEST(PageHydration, InputValuesAndAttributes) {
  // Each row is a page, an id, a value and the page expected back. Null empties the field, while
  // the number 0 is written as "0".
  struct {
    std::string page, id;
    json value;
    std::string expected;
  } values[] = {
      {R"(<input id="host" value="">)", "host", "<a & \"b\" 'c'>",
       R"(<input id="host" value="&lt;a &amp; &quot;b&quot; &#x27;c&#x27;&gt;">)"},
      {R"(<input id="host" value="old">)", "host", nullptr, R"(<input id="host" value="">)"},
      {R"(<input id="port" value="x">)", "port", 0, R"(<input id="port" value="0">)"},
      // value before id, no value attribute, longer id, other case.
      {R"(<input value="x" id="host">)", "host", "y", R"(<input value="x" id="host">)"},
      {R"(<input id="host">)", "host", "y", R"(<input id="host">)"},
      {R"(<input id="port2" value="x">)", "port", "y", R"(<input id="port2" value="x">)"},
      {R"(<INPUT ID='Host' VALUE='x'>)", "host", "y", R"(<INPUT ID='Host' VALUE='y'>)"},
      // Only the first element; the old value ends at the first quote of either kind.
      {R"(<input id="a" value="1"><input id="a" value="2">)", "a", "9", R"(<input id="a" value="9"><input id="a" value="2">)"},
      {R"(<input id="a" value="it's">)", "a", "x", R"(<input id="a" value="x's">)"},
      // A value with group references stays literal.
      {R"(<input id="a" value="">)", "a", "$1\\1", R"(<input id="a" value="$1\1">)"},
  };
  // For the value "it's" the match stops at the apostrophe, so just "it" is replaced and the rest
  // stays, giving "x's".
  for (const auto& c : values) EXPECT_EQ(_value_for_id(c.page, c.id, c.value), c.expected) << c.page;

  // A missing attribute is added right before the closing bracket, which puts it after the slash
  // of a self-closed tag.
  EXPECT_EQ(_input_attr(R"(<input id="k" type="password"/>)", "k", "placeholder", "Chave salva"),
            R"(<input id="k" type="password"/ placeholder="Chave salva">)");
  // An attribute already there is rewritten in place, keeping its position between the others.
  EXPECT_EQ(_input_attr(R"(<input id="k" placeholder="a" data-x="1">)", "k", "placeholder", "b&c"),
            R"(<input id="k" placeholder="b&amp;c" data-x="1">)");
  // The id alone is not enough: the element must be an input.
  EXPECT_EQ(_input_attr(R"(<p id="k">)", "k", "placeholder", "b"), R"(<p id="k">)");
}

TEST(PageHydration, CheckboxesListsAndTextAreas) {
  // Both spellings, bare and checked="checked", are removed together with the space before them.
  EXPECT_EQ(_checkbox_checked(R"(<input id="c" type="checkbox" checked>)", "c", false), R"(<input id="c" type="checkbox">)");
  EXPECT_EQ(_checkbox_checked(R"(<input id="c" checked="checked" type="checkbox">)", "c", false),
            R"(<input id="c" type="checkbox">)");
  // The old attribute is removed first and a bare one added at the end, so a box that was already
  // ticked does not end up with two.
  EXPECT_EQ(_checkbox_checked(R"(<input id="c" checked="checked" type="checkbox">)", "c", true),
            R"(<input id="c" type="checkbox" checked>)");

  // Starts with "require" selected, so each choice below also shows that the earlier selection is
  // cleared.
  const std::string list = R"(<select id="ssl"><option value="">-</option><option value="require" selected>R</option>)"
                           R"(<option value="disable">D</option><option value="a&amp;b">AB</option></select>)";
  struct {
    json value;
    std::string expected;
  } choices[] = {
      {"DISABLE", R"(<select id="ssl"><option value="">-</option><option value="require">R</option>)"
                  R"(<option value="disable" selected>D</option><option value="a&amp;b">AB</option></select>)"},
      {"nenhum", R"(<select id="ssl"><option value="">-</option><option value="require">R</option>)"
                 R"(<option value="disable">D</option><option value="a&amp;b">AB</option></select>)"},
      {"", R"(<select id="ssl"><option value="" selected>-</option><option value="require">R</option>)"
           R"(<option value="disable">D</option><option value="a&amp;b">AB</option></select>)"},
      {"a&b", R"(<select id="ssl"><option value="">-</option><option value="require">R</option>)"
              R"(<option value="disable">D</option><option value="a&amp;b" selected>AB</option></select>)"},
  };
  // Options are compared without regard to case and with entities taken into account: "a&b" finds
  // a&amp;b. An unknown value leaves no option selected, whereas an empty one selects the option
  // whose value is empty.
  for (const auto& c : choices) EXPECT_EQ(_select_value(list, "ssl", c.value), c.expected) << c.value.dump();

  EXPECT_EQ(_replace_textarea_value("<textarea id=\"m\" rows=3>linha 1\nlinha 2</textarea>", "m", "<b> & c"),
            "<textarea id=\"m\" rows=3>&lt;b&gt; &amp; c</textarea>");
  // The number 0 empties a text area, unlike _value_for_id, which writes it as "0".
  EXPECT_EQ(_replace_textarea_value("<textarea id=\"m\">x</textarea>", "m", 0), "<textarea id=\"m\"></textarea>");
}

TEST(PageHydration, StatusAlertsAndTheirPlaceholders) {
  // The status is trimmed and lowercased before it is looked up.
  const std::string success = _status_alert("users", "  SuCCess ");
  EXPECT_EQ(success,
            "<div class=\"alert alert-success app-alert app-floating-alert alert-dismissible show\" role=\"alert\" "
            "data-floating-alert=\"1\"><span data-feather=\"check\"></span><span class=\"app-floating-alert-text\">"
            "Operação realizada com sucesso.</span><button type=\"button\" class=\"btn-close\" "
            "aria-label=\"Fechar\"></button></div>");
  // An unknown status becomes the message itself, escaped, in an informational alert; the detail
  // is trimmed and joined to it with one space.
  const std::string other = _status_alert("clientes", "x<y", " detalhe ");
  EXPECT_NE(other.find("alert-info"), std::string::npos);
  EXPECT_NE(other.find("data-feather=\"alert-circle\""), std::string::npos);
  EXPECT_NE(other.find(">x&lt;y detalhe</span>"), std::string::npos);
  EXPECT_NE(_status_alert("users", "noupdate").find("alert-warning"), std::string::npos);
  const std::string failed = _status_alert("users", "error");
  EXPECT_NE(failed.find("Não foi possível concluir a operação."), std::string::npos);
  EXPECT_NE(failed.find("role=\"alert\""), std::string::npos);
  // No status means no alert at all, not an empty box.
  EXPECT_EQ(_status_alert("users", nullptr), "");
  EXPECT_EQ(_status_alert("users", ""), "");

  // Two placeholders that differ in quotes, extra classes and the whitespace around them; both
  // have the unfinished class "alert-".
  const std::string page = "<main>\n  <div class=\"alert alert-\" role=\"alert\">x</div>\n  <p>meio</p>"
                           "<div class='alert alert- app-alert'></div>\n</main>";
  // Without a count just the first placeholder is replaced. Whitespace around it gives way to one
  // line break on each side, and \1 and $0 in the replacement stay literal.
  EXPECT_EQ(_strip_converted_empty_alert(page, "\\1 $0"),
            "<main>\n\\1 $0\n<p>meio</p><div class='alert alert- app-alert'></div>\n</main>");
  // A count of 0 replaces all of them.
  EXPECT_EQ(_strip_converted_empty_alert(page, "", 0), "<main>\n\n<p>meio</p>\n\n</main>");
  // With no placeholder in the page the alert is not inserted anywhere.
  EXPECT_EQ(_strip_converted_empty_alert("<p>nada</p>", "A"), "<p>nada</p>");
}

}  // namespace
}  // namespace quorvel::web
