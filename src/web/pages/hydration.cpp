/*
 * Rewrites HTML text by regular expression: each page function builds a pattern around an
 * element's id, keeps the matched markup as groups and swaps only the part between them. Values
 * pass through input_text or field_text and then html_escape before they go in. The two
 * conversions differ on purpose-bearing cases: a numeric 0 stays "0" in an input but becomes "" in
 * a list, a text area or an alert. The functions share no mutable state, so a caller chains them
 * by passing the result of one as the page of the next.
 */
#include "web/pages/hydration.hpp"

#include "common/text.hpp"
#include "platform/pattern.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
using pattern::Match;
using pattern::Pattern;

// DOTALL lets the lazy (.*?) groups run across line breaks, which option lists and text area
// contents usually have.
constexpr unsigned FLAGS = pattern::ICASE | pattern::DOTALL;

// The text of a value for an input ("" only when absent).
std::string input_text(const json& value) { return value.is_null() ? "" : common::to_text(value); }

// The text of a value for a list, a text area or an alert ("" when empty, zero or false).
std::string field_text(const json& value) {
  // Each JSON type has its own empty form: null, false, 0, 0.0, "", [] and {} give "". The string
  // "0" is not empty and stays "0".
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? common::to_text(value) : "";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 0 ? "" : common::to_text(value);
  if (value.is_number_float()) return value.get<double>() == 0.0 ? "" : common::to_text(value);
  if ((value.is_string() || value.is_array() || value.is_object()) && value.empty()) return "";
  return common::to_text(value);
}

// Quotes the id for use inside a pattern, so that a dot in "a.b" matches a dot and not any
// character.
std::string id_part(std::string_view element_id) { return pattern::literal(element_id); }

// One known status word with its alert colour and sentence. The word must be written in lower case
// here, because _status_alert lowers the incoming status before comparing.
struct StatusMessage {
  const char* status;
  const char* colour;
  const char* text;
};
constexpr StatusMessage STATUS_MESSAGES[] = {
    {"success", "success", "Operação realizada com sucesso."},
    {"error", "danger", "Não foi possível concluir a operação."},
    {"infonull", "warning", "Preencha todos os campos obrigatórios."},
    {"noupdate", "warning", "Nenhuma alteração foi aplicada."},
};

std::string lower_ascii(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and the bytes of accented UTF-8
  // text can be negative as char, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The three groups are the tag up to the opening quote, the old value and the closing quote. [^>]*
// keeps the search inside one tag, so an input with no value attribute after its id is left as it
// was. With 5, id="n" value="a" becomes id="n" value="5".
std::string _value_for_id(const std::string& rendered, std::string_view element_id, const json& value) {
  const std::string escaped = html_escape(input_text(value));
  const Pattern p("(<input\\b[^>]*\\bid=['\"]" + id_part(element_id) + "['\"][^>]*\\bvalue=['\"])(.*?)(['\"])", FLAGS);
  return pattern::replace(p, rendered, [&](const Match& m) { return m.group(1) + escaped + m.group(3); });
}

// Matches the whole start tag first and then works on that piece alone, so an attribute of the
// same name on another element is not touched. The attribute name is written without escaping and
// has to be a plain name.
std::string _input_attr(const std::string& rendered, std::string_view element_id, std::string_view attr,
                        const json& value) {
  const std::string escaped = html_escape(input_text(value));
  const Pattern tag("(<input\\b[^>]*\\bid=['\"]" + id_part(element_id) + "['\"][^>]*>)", FLAGS);
  return pattern::replace(tag, rendered, [&](const Match& m) {
    const std::string start = m.group(1);
    const std::string name = pattern::literal(attr);
    if (Pattern("\\b" + name + "=['\"]", pattern::ICASE).found_in(start)) {
      const Pattern current("(\\b" + name + "=['\"])(.*?)(['\"])", FLAGS);
      return pattern::replace(current, start, [&](const Match& a) { return a.group(1) + escaped + a.group(3); });
    }
    // The attribute is absent: drop the final ">", append it and close the tag again. With max and
    // 10, <input id="a"> becomes <input id="a" max="10">.
    return start.substr(0, start.size() - 1) + " " + std::string(attr) + "=\"" + escaped + "\">";
  });
}

std::string _checkbox_checked(const std::string& rendered, std::string_view element_id, bool checked) {
  const Pattern tag("(<input\\b[^>]*\\bid=['\"]" + id_part(element_id) + "['\"][^>]*)(>)", FLAGS);
  static const Pattern old_checked("\\schecked(?:=['\"][^'\"]*['\"])?", pattern::ICASE);
  return pattern::replace(tag, rendered, [&](const Match& m) {
    // The old attribute goes first, with or without a value, so repeated calls never pile up
    // several "checked". Group 1 stops just before ">", which is where the new one belongs.
    return pattern::replace_literal(old_checked, m.group(1), "", 0) + (checked ? " checked" : "") + m.group(2);
  });
}

std::string _select_value(const std::string& rendered, std::string_view element_id, const json& value) {
  // The page holds option values in escaped form, so the value is escaped before it is quoted for
  // the pattern: A&B has to find value="A&amp;B". A null, 0 or false value looks for the option
  // whose value is "".
  const std::string chosen = html_escape(field_text(value));
  const Pattern list("(<select\\b[^>]*\\bid=['\"]" + id_part(element_id) + "['\"][^>]*>)(.*?)(</select>)", FLAGS);
  static const Pattern old_selected("\\sselected(?:=['\"][^'\"]*['\"])?", pattern::ICASE);
  const Pattern option("(<option\\b[^>]*\\bvalue=['\"]" + pattern::literal(chosen) + "['\"][^>]*)(>)", pattern::ICASE);
  return pattern::replace(list, rendered, [&](const Match& m) {
    // Earlier selections are cleared before the option is sought, so when no option carries the
    // value the list ends with none marked.
    const std::string body = pattern::replace_literal(old_selected, m.group(2), "", 0);
    return m.group(1) +
           pattern::replace(option, body, [](const Match& o) { return o.group(1) + " selected" + o.group(2); }) +
           m.group(3);
  });
}

// The content ends at the first closing tag. Escaping the new value keeps a "</textarea>" typed by
// a user from ending the element early on the next rendering.
std::string _replace_textarea_value(const std::string& rendered, std::string_view element_id, const json& value) {
  const std::string escaped = html_escape(field_text(value));
  const Pattern area("(<textarea\\b[^>]*\\bid=['\"]" + id_part(element_id) + "['\"][^>]*>)(.*?)(</textarea>)", FLAGS);
  return pattern::replace(area, rendered, [&](const Match& m) { return m.group(1) + escaped + m.group(3); });
}

std::string _status_alert(std::string_view, const json& value, const json& detail) {
  const std::string status = lower_ascii(common::strip(field_text(value)));
  if (status.empty()) return "";
  // Defaults for a word outside the table: an "info" alert that shows the lowered word itself. "
  // ERROR " is stripped and lowered to "error" and takes the "danger" row instead.
  std::string colour = "info";
  std::string text = status;
  for (const auto& s : STATUS_MESSAGES) {
    if (status == s.status) {
      colour = s.colour;
      text = s.text;
    }
  }
  const std::string extra = common::strip(field_text(detail));
  if (!extra.empty()) text += " " + extra;
  // Every notice is an alert, a success too: it is already in the page the
  // browser loads after the save, where a status region is not announced.
  const std::string icon = colour == "success" ? "check" : "alert-circle";
  // Colour and icon come from fixed strings, while the text may carry the status word and the
  // detail as received, so it is the part that is escaped.
  return "<div class=\"alert alert-" + colour +
         " app-alert app-floating-alert alert-dismissible show\" role=\"alert\" data-floating-alert=\"1\"><span "
         "data-feather=\"" +
         icon + "\"></span><span class=\"app-floating-alert-text\">" + html_escape(text) +
         "</span><button type=\"button\" class=\"btn-close\" aria-label=\"Fechar\"></button></div>";
}

// Matches an alert whose colour slot is empty, such as class "alert alert-" or "alert alert-
// app-alert"; one with "alert-info" does not match. The white space around it is taken too and one
// line break is put back on each side, so an empty replacement still leaves two.
std::string _strip_converted_empty_alert(const std::string& rendered, std::string_view replacement, std::size_t count) {
  static const Pattern placeholder("\\s*<div class=[\"']alert alert- ?(?:app-alert)?[\"'][^>]*>.*?</div>\\s*", FLAGS);
  return pattern::replace_literal(placeholder, rendered, "\n" + std::string(replacement) + "\n", count);
}

}  // namespace quorvel::web
