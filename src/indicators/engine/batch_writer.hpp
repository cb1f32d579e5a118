// The batch writer of the load pages: many rows into one per-client table
// with a fixed number of rows per statement. Each statement sends one array
// per column (INSERT ... SELECT * FROM unnest($1::type[], ...)), so a batch
// costs as many parameters as the table has columns, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct BatchColumn {
  std::string name;
  std::string pg_type;  // element type: text, bigint, integer, numeric, boolean, date, jsonb, ...
};

enum class OnConflict { error, do_nothing, update_others };

using BatchRow = std::vector<nlohmann::ordered_json>;

class BatchWriter {
public:
  // `table` is an already quoted identifier; `conflict` names the unique
  // key for do_nothing and update_others; `now_on_update` the columns an
  // update_others conflict sets to the current time (an `updated_at`);
  // `kept_on_update` the columns it leaves as stored (written on insert only).
  BatchWriter(std::string table, std::vector<BatchColumn> columns, std::size_t rows_per_statement,
              OnConflict on_conflict = OnConflict::error, std::vector<std::string> conflict = {},
              std::vector<std::string> now_on_update = {}, std::vector<std::string> kept_on_update = {});

  // Writes every row (each one value per column, in column order) on the
  // caller's cursor, inside the caller's transaction. Returns the number of
  // statements sent.
  std::size_t write(db::Cursor& cur, const std::vector<BatchRow>& rows) const;
  // The same write; returns the rows the database reports as written
  // (inserted or updated), not the rows offered.
  std::int64_t write_counted(db::Cursor& cur, const std::vector<BatchRow>& rows) const;
  // Writes records (each column's value under its name, null when missing)
  // as new rows by one COPY when no row's unique key is stored already nor
  // repeated within `rows`; otherwise as write() does, so the conflict rule
  // decides. The stored rows are the same either way. Returns the number of
  // records offered.
  std::int64_t write_records(db::Cursor& cur, const db::Rows& rows) const;
  // The same for value tuples (as write() takes them); returns the rows the
  // database reports as written, as write_counted() does.
  std::int64_t write_new(db::Cursor& cur, const std::vector<BatchRow>& rows) const;
  // Where a writer finds the value of a column in a row: null when missing.
  using Cell = std::function<const nlohmann::ordered_json*(std::size_t row, std::size_t column)>;
  // write_new for `count` rows given cell by cell: the values are read where
  // they are (copied only when the rows go through the conflict rule);
  // `copied`, when given, tells whether the rows went in by the one COPY.
  std::int64_t write_new(db::Cursor& cur, std::size_t count, const Cell& cell, bool* copied = nullptr) const;
  // Where a writer finds a column's value in a row as the text the server
  // wrote it in (the column's type reads the same text back): none for null.
  using TextCell = std::function<std::optional<std::string_view>(std::size_t row, std::size_t column)>;
  // write_new for `count` rows given as text: no value is converted, the
  // texts go into the COPY (or the conflict rule's arrays) as they are.
  std::int64_t write_new_text(db::Cursor& cur, std::size_t count, const TextCell& cell, bool* copied = nullptr) const;
  // For rows whose keys are usually stored already (a load that keeps its
  // rows from run to run): no COPY is tried, the rows go straight through the
  // conflict rule, since a refused COPY would send the whole batch twice.
  BatchWriter& expect_stored_keys() {
    copy_allowed_ = false;
    return *this;
  }
  const std::string& statement() const { return sql_; }
  std::size_t rows_per_statement() const { return per_statement_; }
  const std::vector<BatchColumn>& columns() const { return columns_; }

private:
  void each_statement(db::Cursor& cur, const std::vector<BatchRow>& rows,
                      const std::function<void(std::int64_t)>& done) const;
  std::optional<std::int64_t> copy_if_new(db::Cursor& cur, std::size_t count, const Cell& cell) const;
  std::optional<std::int64_t> copy_data_if_new(db::Cursor& cur, const std::string& data) const;
  std::string table_;
  std::string names_;  // the quoted column list
  std::vector<BatchColumn> columns_;
  std::size_t per_statement_;
  std::vector<std::size_t> key_;  // positions in columns_ of the conflict key
  bool copy_allowed_ = true;      // false when the conflict key is not among the columns
  std::string sql_;
};

// The value tuple of one row: the row's value under each column name
// (null when missing).
BatchRow batch_row(const nlohmann::ordered_json& row, const std::vector<BatchColumn>& columns);

// The value of each column in records read from one statement, whose keys
// come in the same order from row to row: looked up first at the place the
// previous lookup of the column found it, by name when the key there is
// another one. Null when the record lacks the column.
class RecordColumns {
public:
  explicit RecordColumns(const std::vector<BatchColumn>& columns);
  const nlohmann::ordered_json* find(const nlohmann::ordered_json& record, std::size_t column);

private:
  const std::vector<BatchColumn>& columns_;
  std::vector<std::size_t> at_;
};

// One batch written and committed on its own: 0 without touching the
// database when `rows` is empty; on failure the connection is rolled back
// and the error goes on. Returns the number of rows.
std::int64_t flush_batch(db::Connection& conn, const BatchWriter& writer, const std::vector<BatchRow>& rows);

// The text a writer sends for one value (a flag as t or f, a number in
// digits, a text as it is, a structured value as its JSON text), which the
// column's type reads back as the value.
std::string batch_element_text(const nlohmann::ordered_json& v);

// A PostgreSQL array literal of one column's values (element texts quoted,
// NULL for null; structured values as their JSON text).
std::string pg_array_literal(const std::vector<const nlohmann::ordered_json*>& values);

// Appends text as COPY's text format writes it (backslash, tab, line feed
// and carriage return escaped).
void append_copy_escaped(std::string& out, std::string_view text);

// Appends one value as a cell of COPY's text format: \N for null (or a
// missing value), otherwise the text pg_array_literal gives its element,
// escaped, so the column's type reads the same text.
void append_copy_cell(std::string& out, const nlohmann::ordered_json* value);

}  // namespace quorvel::indicators
