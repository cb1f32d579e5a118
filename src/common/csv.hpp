// The one CSV writer of the system. Every export (nominal lists, analytics,
// survey logs) writes through it: the byte-order mark, the separator and the
// line end its caller's file format fixes, fields quoted only when they hold
// the separator, a quotation mark, CR or LF (a quotation mark doubled), and
// a leading apostrophe on every text cell that starts with TAB or CR or
// whose first character after its leading white space is '=', '+', '-' or
// '@', so that a spreadsheet never reads a cell as a formula. NUL characters
// never reach a cell.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::common {

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct CsvFormat {
  char separator = ';';
  std::string line_end = "\n";
};

// The text of one value: null gives "", a boolean "True" or "False", an
// integer its digits, a number its plain decimal form (with exactly `scale`
// decimals when scale >= 0, else its shortest round-trip form), a text
// itself, a list or mapping its JSON text (", " and ": "); NULs removed.
std::string csv_value_text(const nlohmann::ordered_json& value, int scale = -1);
// The text with the formula guard's apostrophe in front when it needs one.
std::string formula_guarded(std::string_view text);

class CsvWriter {
public:
  explicit CsvWriter(CsvFormat format = {});

  void bom();
  // One line of text cells (headers, or values already turned into text).
  void text_row(const std::vector<std::string>& cells);
  // One line of values: texts get the formula guard, the other values are
  // written by csv_value_text with the column's scale (`scales` may be
  // shorter than the row; a missing entry means no fixed scale). A text
  // whose entry in `figures` is true is a figure kept as its exact text (a
  // decimal with its scale): written as it is, without the guard.
  void value_row(const std::vector<nlohmann::ordered_json>& values, const std::vector<int>& scales = {},
                 const std::vector<bool>& figures = {});

  // A line cell by cell: each cell as value_row writes a text (guarded or
  // not) or a value of the column's scale, then the line's end.
  void text_cell(std::string_view text, bool guard);
  void value_cell(const nlohmann::ordered_json& value, int scale = -1, bool figure = false);
  void end_row();

  // What was written since the last take, and forget it.
  std::string take();
  // What was written since the last clear; clear() forgets it and keeps
  // the buffer's room for the next lines.
  std::string_view text() const { return buffer_; }
  void clear() { buffer_.clear(); }
  std::size_t size() const { return buffer_.size(); }

private:
  void field(std::string_view text, bool guard);
  CsvFormat format_;
  std::array<unsigned char, 256> marks_;  // what each byte asks of its cell
  std::string buffer_;
  std::size_t cells_ = 0;  // cells of the line being written
};

}  // namespace quorvel::common
