// The suggested actions of an integral follow-up row in the shape the
// generations store them, read straight from the JSON text the database
// sends, without building the value: a list whose elements are texts, null
// or records whose members are texts or null.
#pragma once

#include <functional>
#include <string_view>

namespace quorvel::indicators {

// One action as read: its record's "pratica" when that is a text (null
// otherwise), and its text. Both views last only for the call.
using ActionSink = std::function<void(const std::string_view* pratica, std::string_view text)>;

// The actions of `text` in order, each handed to `add`: a text element that
// is not empty is one action of no practice; a record is one action, its
// first member among "acao", "descricao" and "texto" (the last of each name)
// that is a text not empty, none when it has none; null is none. False
// (some actions perhaps handed already) for any other shape, and for text
// that is not JSON (an escape, control character or UTF-8 sequence JSON
// refuses). Texts without escapes are handed as views of `text` itself.
bool read_action_list(std::string_view text, const ActionSink& add);

}  // namespace quorvel::indicators
