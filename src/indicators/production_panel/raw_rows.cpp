/*
 * Holds a page of raw rows as views of the query's text cells and turns it into panel groups, JSON
 * text or COPY data without building a JSON record per row. RawPage::add must come first: it
 * locates the columns, marks NULLs and splits the categories. page_groups then does the summing
 * for both agrupar_para_front and groups_json_text, which differ only in output. raw_copy_text
 * writes the rows themselves, ungrouped. The views are valid only while the page keeps the results
 * and the texts it owns.
 */
#include "indicators/production_panel/raw_rows.hpp"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "common/text.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/storage.hpp"

namespace quorvel::indicators {

namespace {

// The number must fill the whole text: "12" and "-5" pass, while "", " 12", "+5", "12x" and values
// beyond 64 bits fail.
bool whole_number(std::string_view text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

// A byte from 0x80 up may belong to a multi-byte space, so such an edge is left to strip().
bool ascii_edge(unsigned char c) { return c < 0x80 && !common::is_space(c); }

// The positions in RAW_BATCH_COLUMNS of the group fields, in group order.
const std::vector<std::size_t>& group_positions() {
  static const std::vector<std::size_t> positions = [] {
    const auto& cols = RAW_BATCH_COLUMNS();
    // The code below indexes cells by the RAW_ constants, so a column list in another order would
    // silently mix up fields; this stops it on first use.
    if (cols.size() != RAW_COLUMN_COUNT || cols[RAW_CATEGORIA] != "categoria" || cols[RAW_TOTAL] != "total")
      throw std::logic_error("colunas brutas do painel fora da ordem esperada");
    std::vector<std::size_t> out;
    for (const auto& f : GROUP_TEXT_FIELDS()) {
      std::size_t c = 0;
      while (c < cols.size() && cols[c] != f) ++c;
      if (c == cols.size()) throw std::logic_error("campo de grupo sem coluna bruta: " + f);
      out.push_back(c);
    }
    return out;
  }();
  return positions;
}

// A cell's part of a group key, with the same equalities as the key of the
// JSON records: a text behind its length, NULL as JSON's null.
void append_key_part(std::string& key, const RawRow& row, std::size_t column) {
  // An empty text gives s0: instead, so NULL and empty text fall into different groups.
  if (row.is_null(column)) {
    key += "j4:null";
    return;
  }
  const std::string_view text = row.cells[column];
  key.push_back('s');
  key += std::to_string(text.size());
  key.push_back(':');
  key += text;
}

void append_category_part(std::string& key, std::string_view cat) {
  key.push_back('s');
  key += std::to_string(cat.size());
  key.push_back(':');
  key += cat;
}

// A row's production: the whole number of its `total`, 1 when NULL or not one.
std::int64_t row_total(const RawRow& row) {
  std::int64_t total = 1;
  // Returns the literal 1 because a failed parse such as "12x" may already have put 12 into
  // `total`.
  if (row.is_null(RAW_TOTAL) || !whole_number(row.cells[RAW_TOTAL], total)) return 1;
  return total;
}

// The categories as the array literal pg_array_literal writes, COPY-escaped.
void append_copy_categories(std::string& out, const std::vector<std::string_view>& cats) {
  // The buffer is reused between calls of a thread, hence the clear. Escaping takes two passes,
  // first for the array literal and then for COPY: the category a"b is written as {"a\"b"} here,
  // and COPY's own escaping must then protect that backslash.
  static thread_local std::string literal;
  literal.clear();
  literal.push_back('{');
  for (std::size_t i = 0; i < cats.size(); ++i) {
    if (i) literal.push_back(',');
    literal.push_back('"');
    for (char c : cats[i]) {
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    literal.push_back('"');
  }
  literal.push_back('}');
  append_copy_escaped(out, literal);
}

}  // namespace

// Gives `fallback` when the result has no order_by column, or when the cell is NULL or not a whole
// number.
std::int64_t source_row_key(const db::TextRows& rows, int row, std::int64_t fallback) {
  const int column = rows.column("order_by");
  std::int64_t key = 0;
  if (column < 0 || rows.is_null(row, column) || !whole_number(rows.text(row, column), key)) return fallback;
  return key;
}

// The view points into owned_, so texts already stored there must stay in place as more are added.
std::string_view RawPage::keep(std::string text) {
  owned_.push_back(std::move(text));
  return owned_.back();
}

void RawPage::add(const db::TextRows& rows, int count) {
  if (count <= 0) return;
  const auto& cols = RAW_BATCH_COLUMNS();
  std::array<int, RAW_COLUMN_COUNT> at{};
  // Columns are looked up once per call, not per cell; one the result lacks is negative here and
  // reads as NULL in each row.
  for (std::size_t c = 0; c < RAW_COLUMN_COUNT; ++c) at[c] = rows.column(cols[c]);
  const int key_column = rows.column("order_by");
  // The cells below are views of the result's text, so the page holds on to the result.
  results_.push_back(rows);
  // strip() of a text whose first and last bytes are ASCII and no space
  // leaves it as it is; others go through it.
  auto stripped = [&](std::string_view v) -> std::string_view {
    if (v.empty() || (ascii_edge(static_cast<unsigned char>(v.front())) &&
                      ascii_edge(static_cast<unsigned char>(v.back()))))
      return v;
    std::string s = common::strip(v);
    // Only a text that strip() really changed is stored; otherwise the view of the cell is enough.
    return s == v ? v : keep(std::move(s));
  };
  rows_.reserve(rows_.size() + static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    RawRow row;
    for (std::size_t c = 0; c < RAW_COLUMN_COUNT; ++c) {
      if (at[c] < 0 || rows.is_null(r, at[c])) {
        // One bit per column, so RAW_COLUMN_COUNT must not exceed the bits of an unsigned int.
        row.nulls |= 1U << c;
        continue;
      }
      row.cells[c] = rows.text(r, at[c]);
    }
    if (key_column >= 0 && !rows.is_null(r, key_column)) whole_number(rows.text(r, key_column), row.key);
    // The categories as normalizar_categorias reads the text of the cell.
    if (!row.is_null(RAW_CATEGORIA)) {
      // "{ C1 , C2 }" has the inner text "C1 , C2" and gives C1 and C2. "{}" leaves the inner text
      // empty and skips the loop, while an empty cell goes to the else branch as one empty
      // category.
      const std::string_view text = stripped(row.cells[RAW_CATEGORIA]);
      if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        const std::string_view inner = stripped(text.substr(1, text.size() - 2));
        for (std::size_t start = 0; !inner.empty();) {
          const std::size_t comma = inner.find(',', start);
          row.categorias.push_back(
              stripped(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      } else {
        row.categorias.push_back(text);
      }
    }
    rows_.push_back(std::move(row));
  }
}

// Shaped so that grouping these records gives the same groups as grouping the page: `categoria` is
// a list, empty for NULL, and `total` is a number when it is whole. Any other `total` stays text,
// which group_rows counts as 1. An index past the end throws.
ordered_json RawPage::record(std::size_t i) const {
  const RawRow& row = rows_.at(i);
  const auto& cols = RAW_BATCH_COLUMNS();
  ordered_json out = ordered_json::object();
  for (std::size_t c = 0; c < RAW_COLUMN_COUNT; ++c) {
    if (c == RAW_CATEGORIA) {
      ordered_json cats = ordered_json::array();
      for (auto cat : row.categorias) cats.push_back(std::string(cat));
      out[cols[c]] = std::move(cats);
      continue;
    }
    std::int64_t n = 0;
    if (row.is_null(c)) out[cols[c]] = nullptr;
    else if (c == RAW_TOTAL && whole_number(row.cells[c], n)) out[cols[c]] = n;
    else out[cols[c]] = std::string(row.cells[c]);
  }
  return out;
}

std::vector<ordered_json> RawPage::records() const {
  std::vector<ordered_json> out;
  out.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(record(i));
  return out;
}

namespace {

// One panel group of a page: the row that opened it (its fields), its
// category and the sum of its rows' productions; first-seen order.
struct PageGroup {
  // Points into the page's rows, so a group must not outlive the page or a later add() to it.
  const RawRow* row;
  std::string_view categoria;
  std::int64_t total;
};

// The key parts around the category are built once per row and joined with each category. A row
// with total 3 and categories C1 and C2 thus adds 3 to two groups whose keys differ only in the
// middle.
std::vector<PageGroup> page_groups(const RawPage& page) {
  const auto& positions = group_positions();
  std::unordered_map<std::string, std::size_t> index;
  std::vector<PageGroup> groups;
  std::string before, after, key;
  for (const RawRow& row : page.rows()) {
    if (row.categorias.empty()) continue;
    // The key parts of the fields before and after the category.
    before.clear();
    after.clear();
    bool past = false;
    for (std::size_t c : positions) {
      if (c == RAW_CATEGORIA) {
        past = true;
        continue;
      }
      append_key_part(past ? after : before, row, c);
    }
    const std::int64_t total = row_total(row);
    for (std::string_view cat : row.categorias) {
      key = before;
      append_category_part(key, cat);
      key += after;
      auto [found, fresh] = index.try_emplace(key, groups.size());
      // The first row can stand for the whole group, because equal keys mean equal descriptive
      // fields.
      if (fresh) groups.push_back({&row, cat, 0});
      groups[found->second].total += total;
    }
  }
  return groups;
}

// A text as ordered_json's dump writes it: plain printable ASCII as it is,
// anything else through the dump itself.
void append_json_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      // Nothing has been appended yet, so the dump writes the whole text, quotes included. The
      // replace handler puts a substitution character for invalid UTF-8, where the default would
      // throw.
      out += ordered_json(std::string(text)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      return;
    }
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

}  // namespace

ordered_json agrupar_para_front(const RawPage& page) {
  const auto& positions = group_positions();
  const auto& fields = GROUP_TEXT_FIELDS();
  ordered_json out = ordered_json::array();
  for (const PageGroup& group : page_groups(page)) {
    // Every field once, in group order: appended without a lookup.
    ordered_json g(ordered_json::value_t::object);
    // The ordered object is a vector of pairs, and appending to it does not check for duplicate
    // names; this relies on GROUP_TEXT_FIELDS naming each field once.
    auto& members = *g.get_ptr<ordered_json::object_t*>();
    members.reserve(fields.size() + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t c = positions[i];
      if (c == RAW_CATEGORIA) {
        members.emplace_back(fields[i], std::string(group.categoria));
        members.emplace_back("total", group.total);
      } else if (group.row->is_null(c)) {
        members.emplace_back(fields[i], nullptr);
      } else {
        members.emplace_back(fields[i], std::string(group.row->cells[c]));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Writes the same members in the same order as agrupar_para_front, as compact JSON. An empty page
// gives "[]", and `count` may be null when the number of groups is not needed.
std::string groups_json_text(const RawPage& page, std::size_t* count) {
  const auto& positions = group_positions();
  const auto& fields = GROUP_TEXT_FIELDS();
  const std::vector<PageGroup> groups = page_groups(page);
  if (count) *count = groups.size();
  std::string out = "[";
  // Only a size estimate; longer groups make the string grow.
  out.reserve(groups.size() * 400);
  for (const PageGroup& group : groups) {
    // A length of 1 means only the opening bracket is there, so the first group gets no comma.
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.push_back(',');
      append_json_text(out, fields[i]);
      out.push_back(':');
      const std::size_t c = positions[i];
      if (c == RAW_CATEGORIA) {
        append_json_text(out, group.categoria);
        out += ",\"total\":";
        out += std::to_string(group.total);
      } else if (group.row->is_null(c)) {
        out += "null";
      } else {
        append_json_text(out, group.row->cells[c]);
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// One line per row, with cells in RAW_BATCH_COLUMNS order, so the COPY that receives it must list
// its columns in that order. Rows without categories are written too, though they form no group.
std::string raw_copy_text(const RawPage& page) {
  std::string data;
  data.reserve(page.size() * 400);
  for (const RawRow& row : page.rows()) {
    for (std::size_t c = 0; c < RAW_COLUMN_COUNT; ++c) {
      if (c) data.push_back('\t');
      // Tested before NULL, so a NULL category is written as the empty array {} and not as \N.
      if (c == RAW_CATEGORIA) append_copy_categories(data, row.categorias);
      else if (row.is_null(c)) data += "\\N";
      else append_copy_escaped(data, row.cells[c]);
    }
    data.push_back('\n');
  }
  return data;
}

}  // namespace quorvel::indicators
