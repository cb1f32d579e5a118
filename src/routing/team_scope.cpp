/*
 * Turns the session's team restriction into a bound SQL condition, and reads Bolsa Família flags
 * and document lists out of loosely formatted values. For the scope, _team_allowed_ines extracts
 * the codes and _add_team_scope writes them into a query's condition and parameter lists, which
 * must belong to the same query. For documents, collect_documents flattens arrays, turns the
 * various list notations into separators, and relies on re_split_docs for the pieces.
 */
#include "routing/team_scope.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "platform/json.hpp"
#include "routing/digits.hpp"

namespace quorvel::routing {

namespace {

using nlohmann::ordered_json;

bool is_doc_separator(char32_t c) { return c == ',' || c == ';' || c == '|' || common::is_space(c); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `seen` holds what `out` already has: a period's document lists hold tens of
// thousands of numbers, and a search of `out` per number made this quadratic.
void collect_documents(const ordered_json& value, std::vector<std::string>& out,
                       std::unordered_set<std::string>& seen) {
  if (value.is_array()) {
    for (const auto& item : value) collect_documents(item, out, seen);
    return;
  }
  std::string text = quorvel::json::truthy(value) ? common::to_text(value) : "";
  // Lets a list stored as JSON text be split like a plain one: ["123", "456"] becomes ,,123,,
  // ,456,, and yields the two numbers.
  for (char& c : text) {
    if (std::string_view("{}[]\"'\r\n\t").find(c) != std::string_view::npos) c = ',';
  }
  // Without this, "123<br>456" holds no separator and would stay one piece instead of two
  // documents.
  for (std::string_view tag : {"<br />", "<br/>", "<br>"}) replace_all(text, tag, ",");
  for (const auto& piece : re_split_docs(text)) {
    std::string digits = _scope_digits(ordered_json(piece));
    // Pieces without digits, such as the empty ones at the ends, drop out here. The set takes its
    // own copy, so moving `digits` afterwards is harmless.
    if (!digits.empty() && seen.insert(digits).second) out.push_back(std::move(digits));
  }
}

}  // namespace

std::vector<std::string> _team_allowed_ines(const ordered_json& context) {
  std::vector<std::string> out;
  if (!context.is_object()) return out;
  auto it = context.find("equipes_permitidas");
  if (it == context.end() || !it->is_object()) return out;
  const ordered_json& record = *it;
  if (!quorvel::json::truthy(record.value("restricted", ordered_json(false)))) return out;
  auto ines = record.find("ines");
  if (ines == record.end() || !ines->is_array()) return out;
  for (const auto& entry : *ines) {
    // Converted to text first, so a code stored as a number is accepted too.
    std::string code = common::strip(common::to_text(entry));
    if (!code.empty()) out.push_back(std::move(code));
  }
  return out;
}

void _add_team_scope(std::vector<std::string>& where, db::Params& params, const std::vector<std::string>& allowed,
                     std::string_view field) {
  if (allowed.empty()) return;
  // The column name is written into the SQL itself, unlike the codes, so anything the identifier
  // check would alter is rejected.
  if (db::safe_identifier(field) != field) throw std::invalid_argument("coluna de equipe invalida");
  std::string condition(field);
  condition += " IN (";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    params.emplace_back(allowed[i]);
    if (i) condition += ", ";
    // Numbered after the append: with two parameters already bound, two codes give "nu_ine IN ($3,
    // $4)". Parameters must not be reordered or removed afterwards.
    condition += "$" + std::to_string(params.size());
  }
  condition += ")";
  where.push_back(std::move(condition));
}

std::optional<bool> _pbf_bool(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "SIM") return true;
  if (s == "NAO" || s == "NO") return false;
  return std::nullopt;
}

std::vector<std::string> _pbf_documentos(const ordered_json& value) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  collect_documents(value, out, seen);
  return out;
}

// "1, 2" gives "1" and "2", ",1" gives "" and "1", and an empty text gives one empty piece.
std::vector<std::string> re_split_docs(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  bool in_separator = false;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative value for malformed UTF-8; those bytes stay in the piece
    // unchanged.
    if (c >= 0 && is_doc_separator(static_cast<char32_t>(c))) {
      if (!in_separator) out.push_back(std::move(piece));
      piece.clear();
      in_separator = true;
    } else {
      piece.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      in_separator = false;
    }
  }
  out.push_back(std::move(piece));
  return out;
}

}  // namespace quorvel::routing
