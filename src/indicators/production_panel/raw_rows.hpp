// The raw rows of a generation page as plain records: the cells of the
// sources' results read in place as the server's text (no JSON value per
// cell), grouped into the panel groups of the page answer and written as the
// COPY text of the staging table. Each step gives exactly what the JSON
// records of the same rows give (agrupar_para_front, the raw batch writer).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// The stored columns of a raw row, in RAW_BATCH_COLUMNS order.
inline constexpr std::size_t RAW_COLUMN_COUNT = 23;
inline constexpr std::size_t RAW_CATEGORIA = 3;
inline constexpr std::size_t RAW_TOTAL = 4;

struct RawRow {
  std::array<std::string_view, RAW_COLUMN_COUNT> cells;  // the categoria cell holds the server's text
  std::uint32_t nulls = 0;                               // bit c set: column c is NULL
  std::vector<std::string_view> categorias;              // as normalizar_categorias reads the cell
  std::int64_t key = 0;                                  // the source's paging key (0 when NULL)
  bool is_null(std::size_t column) const { return (nulls >> column) & 1U; }
};

// The paging key of a source result's row (its "order_by" column): the
// number, `fallback` when NULL or not a whole number.
std::int64_t source_row_key(const db::TextRows& rows, int row, std::int64_t fallback = 0);

// The rows of a page. Keeps the results its records point into.
class RawPage {
public:
  // Takes rows [0, count) of a source result (columns found by name; a
  // missing one reads as NULL).
  void add(const db::TextRows& rows, int count);
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<RawRow>& rows() const { return rows_; }
  // The JSON record of a row, as a source read into JSON gives it with the
  // paging key dropped and `categoria` made a list.
  ordered_json record(std::size_t row) const;
  std::vector<ordered_json> records() const;

private:
  std::string_view keep(std::string text);
  std::vector<db::TextRows> results_;
  std::deque<std::string> owned_;  // category texts that stripping changed
  std::vector<RawRow> rows_;
};

// agrupar_para_front of the page's records.
ordered_json agrupar_para_front(const RawPage& page);
// The JSON text of those groups, written straight from the records: the
// compact dump of agrupar_para_front(page) (invalid UTF-8 replaced).
std::string groups_json_text(const RawPage& page, std::size_t* count = nullptr);

// The COPY text of the page's rows in the stored column order, as the raw
// batch writer sends the JSON records.
std::string raw_copy_text(const RawPage& page);

}  // namespace quorvel::indicators
