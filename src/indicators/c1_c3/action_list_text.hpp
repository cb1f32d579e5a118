// The suggested actions of an integral follow-up row in the shape the
// generations store them, read straight from the JSON text the database
// sends, without building the value: a list whose elements are texts, null
// or records whose members are texts or null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::indicators {

struct ListedAction {
  std::optional<std::string> pratica;  // the record's "pratica" when it is a text
  std::string text;
};

// The actions of `text` in order: a text element that is not empty is one
// action of no practice; a record is one action, its first member among
// "acao", "descricao" and "texto" (the last of each name) that is a text
// not empty, none when it has none; null is none. False (and `out` left
// partly written) for any other shape, and for text that is not JSON
// (an escape, control character or UTF-8 sequence JSON refuses).
bool read_action_list(std::string_view text, std::vector<ListedAction>& out);

}  // namespace quorvel::indicators
