/*
 * Supplies the text tools for page templates: escaping for markup and inline scripts, plain
 * replacement, and edits by regular expression that cut out marked elements or refill a select.
 * They treat a page as text and not as a parsed document, so they depend on regular, properly
 * closed tags. The two regex editors pass the caller's class or id through regex_literal, so it is
 * matched literally, and they return the text unchanged when nothing matches.
 */
#include "web/pages/template_text.hpp"

#include <algorithm>
#include <array>
#include <regex>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/templates.hpp"

namespace quorvel::web {

namespace {

// Elements that have no closing tag; searching for one would run on into the rest of the page.
constexpr std::array<std::string_view, 13> VOID_ELEMENTS = {"area", "base", "br", "col", "embed", "hr",
                                                             "img",  "input", "link", "meta",   "source", "track",
                                                             "wbr"};

bool is_void(const std::string& tag) {
  return std::find(VOID_ELEMENTS.begin(), VOID_ELEMENTS.end(), tag) != VOID_ELEMENTS.end();
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string html_escape(std::string_view text) { return templates::html_escape(text); }

// Writes <, > and & as unicode escapes, so a string holding a closing script tag cannot end the
// surrounding element. In JSON these characters occur only inside strings, where the escape means
// the same character, so the script reads the same value.
std::string page_json(const nlohmann::ordered_json& value) {
  std::string raw = json::dumps(value);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Continues after the inserted text, so a replacement that contains the search text does not loop:
// a to aa turns ba into baa and stops. An empty search text would match everywhere, hence the
// early return. Neither view may point into text, which changes underway.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

std::string regex_literal(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Cuts each element of the class together with its content. The search restarts from the beginning
// after every cut, because erasing invalidates the match; each round shortens the text, so the
// loop ends.
std::string _remove_blocos(std::string rendered, std::string_view classe) {
  // The class as a whole token: not next to a word character or a hyphen.
  // Non-ASCII bytes count as word characters (letters of any script).
  const std::regex opening(R"(<([A-Za-z][A-Za-z0-9]*)[^>]*\sclass=["'](?:[^"']*[^"'A-Za-z0-9_\x80-\xff-])?)" +
                           regex_literal(classe) + R"((?![A-Za-z0-9_\x80-\xff-])[^"']*["'][^>]*>)");
  while (true) {
    std::smatch m;
    if (!std::regex_search(rendered, m, opening)) return rendered;
    const auto start = static_cast<std::size_t>(m.position(0));
    const std::string tag_text = m.str(0);
    const std::string tag = lower_ascii(m.str(1));
    const std::size_t open_end = start + tag_text.size();
    if (tag_text.size() >= 2 && tag_text.compare(tag_text.size() - 2, 2, "/>") == 0) {
      rendered.erase(start, tag_text.size());
      continue;
    }
    if (is_void(tag)) {
      rendered.erase(start, tag_text.size());
      continue;
    }
    const std::regex inner_open("<" + tag + R"(\b)", std::regex::icase);
    const std::regex inner_close("</" + tag + R"(\s*>)", std::regex::icase);
    // Counts tags of the same name to find the matching close: a div holding one inner div takes
    // depth through 1, 2, 1, 0, and the cut ends behind the second closing tag.
    int depth = 1;
    std::size_t pos = open_end;
    while (depth > 0) {
      std::smatch mo;
      std::smatch mc;
      const auto from = rendered.cbegin() + static_cast<std::ptrdiff_t>(pos);
      const bool has_open = std::regex_search(from, rendered.cend(), mo, inner_open);
      const bool has_close = std::regex_search(from, rendered.cend(), mc, inner_close);
      if (!has_close) {
        log::channel("web.pages")
            ->error("Bloco '{}' sem fechamento <{}> no modelo; a remoção parou aqui.", log::safe(classe), tag);
        return rendered;
      }
      // Both positions are relative to pos, so they can be compared directly and added to it.
      if (has_open && mo.position(0) < mc.position(0)) {
        ++depth;
        pos += static_cast<std::size_t>(mo.position(0) + mo.length(0));
      } else {
        --depth;
        pos += static_cast<std::size_t>(mc.position(0) + mc.length(0));
      }
    }
    rendered.erase(start, pos - start);
  }
}

// Refills the first select with this id, keeping both its tags. The options go in as given, so
// they must be finished markup.
std::string _replace_select_options(const std::string& rendered, std::string_view element_id,
                                    std::string_view options) {
  const std::regex pattern(R"((<select\b[^>]*\bid=["'])" + regex_literal(element_id) +
                               R"(["'][^>]*>)([\s\S]*?)(</select>))",
                           std::regex::icase);
  std::smatch m;
  if (!std::regex_search(rendered, m, pattern)) return rendered;
  std::string out = rendered.substr(0, static_cast<std::size_t>(m.position(0)));
  out += m.str(1);
  out += '\n';
  out.append(options);
  out += '\n';
  out += m.str(3);
  out += rendered.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
  return out;
}

}  // namespace quorvel::web
