// Plain-text edits of module page templates: escaping, the JSON text written
// into pages, replacement at every occurrence, removal of the elements of a
// class and the options of a select found by its id. No HTML parser: every
// edit is a pattern over the template text, and a text where nothing
// matches comes back unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::web {

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

// JSON for a page: ", " and ": " separators, non-ASCII kept, and every "<",
// ">" and "&" written \u003c, \u003e, \u0026 so no value can end the script
// element that carries it.
std::string page_json(const nlohmann::ordered_json& value);

// Every non-overlapping occurrence, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Removes every element whose class attribute holds `classe` as a whole
// token, from its opening tag to its matching closing tag (nested elements
// of the same name counted). A self-closing tag or a void element (input,
// img, br...) goes alone. An element without its closing tag stops the
// removal there: it is logged as an error and the text is returned as it
// stands.
std::string _remove_blocos(std::string rendered, std::string_view classe);

// The content of the first select with the id `element_id` (letters in any
// case) replaced by a line break, `options` (literal text) and a line break.
std::string _replace_select_options(const std::string& rendered, std::string_view element_id,
                                    std::string_view options);

// Escapes every character with a meaning in an ECMAScript pattern.
std::string regex_literal(std::string_view text);

}  // namespace quorvel::web
