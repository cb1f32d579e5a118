/*
 * Builds CSV text in a memory buffer, one cell at a time, quoting and doubling quotation marks
 * where the format needs it and dropping NUL bytes. Text that a spreadsheet could take for a
 * formula gets a leading apostrophe, while values that are not text are written unguarded. Cells
 * are added first, end_row closes the line, and take hands over what has gathered, so a long
 * export can be sent in pieces.
 */
#include "common/csv.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::common {

using nlohmann::ordered_json;

namespace {

// A leading tab or carriage return counts by itself. Other white space is skipped first, so "
// =A1" is a formula start and "a=1" is not. Visible ASCII at the front is decided at once, without
// the Unicode search.
bool formula_start(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '\t' || text.front() == '\r') return true;
  const auto head = static_cast<unsigned char>(text.front());
  if (head > 0x20 && head < 0x80) return head == '=' || head == '+' || head == '-' || head == '@';  // no space first
  // The first character after the leading white space (any Unicode space).
  const std::size_t first = leading_space(text);
  if (first == text.size()) return false;
  const char c = text[first];
  return c == '=' || c == '+' || c == '-' || c == '@';
}

std::string without_nul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// Rounding can leave a sign on nothing: -0.004 at scale 2 prints as "-0.00" and becomes "0.00",
// while "-0.50" holds another digit and keeps its sign.
std::string fixed(double value, int scale) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", scale, value);
  std::string out(buf);
  if (out == "-0" || out.rfind("-0.", 0) == 0) {
    // A negative zero prints as plain zero.
    bool zero = out.find_first_not_of("-0.") == std::string::npos;
    if (zero) out.erase(0, 1);
  }
  return out;
}

}  // namespace

namespace {

// A scale above zero gives integers decimals, so 5 at scale 2 is "5.00". Floats are also rounded
// at scale 0; a negative scale, or a value that is not finite, takes the general float text
// instead. Arrays and objects are written as JSON.
std::string plain_text(const ordered_json& v, int scale) {
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return "";
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return scale > 0 ? fixed(static_cast<double>(v.get<std::int64_t>()), scale) : std::to_string(v.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return scale > 0 ? fixed(static_cast<double>(v.get<std::uint64_t>()), scale) : std::to_string(v.get<std::uint64_t>());
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      if (scale >= 0 && std::isfinite(d)) return fixed(d, scale);
      return json::float_text(d);
    }
    case ordered_json::value_t::string:
      return v.get<std::string>();
    default:
      return json::dumps(v);
  }
}

}  // namespace

std::string csv_value_text(const ordered_json& v, int scale) { return without_nul(plain_text(v, scale)); }

std::string formula_guarded(std::string_view text) {
  std::string out;
  if (formula_start(text)) out.push_back('\'');
  out.append(text);
  return out;
}

namespace {

bool holds(std::string_view text, char c) { return std::memchr(text.data(), c, text.size()) != nullptr; }

// Separate bits, so that the marks of a whole cell can be gathered with OR in one byte.
constexpr unsigned char kQuoteMark = 1, kNulMark = 2;

// What a cell's bytes ask of it: quoting (the separator, a quotation mark,
// CR or LF) or removing (NUL).
std::array<unsigned char, 256> marks_of(char separator) {
  std::array<unsigned char, 256> marks{};
  for (const char c : {separator, '"', '\n', '\r'}) marks[static_cast<unsigned char>(c)] = kQuoteMark;
  marks[0] = kNulMark;
  return marks;
}

// Whether a cell must be quoted and whether it holds NUL: one look per
// byte at a short text, memchr at a long one.
void look_through(std::string_view text, char separator, const std::array<unsigned char, 256>& marks, bool& quote,
                  bool& nul) {
  // The length changes only the method; both branches must give the same two answers.
  if (text.size() >= 32) {
    nul = holds(text, '\0');
    quote = holds(text, separator) || holds(text, '"') || holds(text, '\n') || holds(text, '\r');
    return;
  }
  unsigned char seen = 0;
  for (const char c : text) seen |= marks[static_cast<unsigned char>(c)];
  quote = seen & kQuoteMark;
  nul = seen & kNulMark;
}

}  // namespace

// The marks are read from `format_`, because the parameter has already been moved from; `format_`
// must therefore be initialised before `marks_`.
CsvWriter::CsvWriter(CsvFormat format) : format_(std::move(format)), marks_(marks_of(format_.separator)) {}

// Appends at the current position, so call it before the first cell.
void CsvWriter::bom() { buffer_.append(UTF8_BOM); }

void CsvWriter::field(std::string_view text, bool guard) {
  bool quote = false, nul = false;
  look_through(text, format_.separator, marks_, quote, nul);
  // Starts again on the cleaned text, since removing a NUL can bring a formula sign to the front.
  // The second pass finds none, so this happens once.
  if (nul) return field(without_nul(std::string(text)), guard);
  if (quote) buffer_.push_back('"');
  // Written after the opening quotation mark, so the apostrophe is part of the cell's content.
  if (guard && formula_start(text)) buffer_.push_back('\'');
  if (!quote) {
    buffer_.append(text);
    return;
  }
  // Copies up to and including each quotation mark, then adds a second one: a"b comes out as
  // "a""b".
  for (std::size_t from = 0;;) {
    const std::size_t mark = text.find('"', from);
    buffer_.append(text.substr(from, mark == std::string_view::npos ? std::string_view::npos : mark + 1 - from));
    if (mark == std::string_view::npos) break;
    buffer_.push_back('"');
    from = mark + 1;
  }
  buffer_.push_back('"');
}

void CsvWriter::text_cell(std::string_view text, bool guard) {
  // Counting cells, not looking at the buffer, keeps the separator right when the first cell is
  // empty.
  if (cells_) buffer_.push_back(format_.separator);
  ++cells_;
  field(text, guard);
}

void CsvWriter::value_cell(const ordered_json& value, int scale, bool figure) {
  // Text marked as a figure goes unguarded, so "-12.50" stays a number; `scale` has no effect on
  // text.
  if (value.is_string()) return text_cell(value.get_ref<const std::string&>(), !figure);
  text_cell(plain_text(value, scale), false);
}

void CsvWriter::end_row() {
  buffer_.append(format_.line_end);
  cells_ = 0;
}

void CsvWriter::text_row(const std::vector<std::string>& cells) {
  for (const auto& cell : cells) text_cell(cell, true);
  end_row();
}

void CsvWriter::value_row(const std::vector<ordered_json>& values, const std::vector<int>& scales,
                          const std::vector<bool>& figures) {
  // Short `scales` or `figures` are allowed: the remaining cells get scale -1 and count as
  // ordinary text.
  for (std::size_t i = 0; i < values.size(); ++i)
    value_cell(values[i], i < scales.size() ? scales[i] : -1, i < figures.size() && figures[i]);
  end_row();
}

std::string CsvWriter::take() {
  std::string out;
  // The swap leaves the buffer empty but `cells_` untouched, so a row may continue after a take in
  // its middle.
  out.swap(buffer_);
  return out;
}

}  // namespace quorvel::common
