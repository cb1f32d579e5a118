// What every nominal list of the engine shares: the request keys and their
// defaults, the filter under construction (conditions and their values kept
// together), the search pattern, counts, the sort maps, the page query, the
// JSON page answer and the CSV export (file name, header, cell text, a
// streamed answer read in keyset batches of 2000 rows, each in a short
// transaction of its own, so memory stays flat and no transaction is held
// across the download).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/csv.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

inline constexpr std::size_t CSV_BATCH_ROWS = 2000;

// A request value that is not a whole number where one is required
// (answered 400 {"error": "Parâmetros inválidos"}).
class NominalParamError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// A sort request no list can follow: a column that is no number (a word,
// true or false, a list, a record) or an order entry that is not a record.
// It is the caller's own value: each list answers it 400 under its prefix.
class NominalSortError : public common::InvalidValue {
public:
  using common::InvalidValue::InvalidValue;
};

struct NominalRequest {
  std::int64_t draw = 0;
  std::int64_t start = 0;
  std::int64_t length = 25;
  std::string search_value;
  bool export_csv = false;
  ordered_json form = ordered_json::object();
  ordered_json order;  // as sent
};

// The list keys of a request body; `limit` is the request's page size and
// `default_length` the list's own default (25 or 100).
NominalRequest read_nominal_request(const ordered_json& body, std::int64_t limit, std::int64_t default_length);
// The form value as trimmed text ("" when missing or empty).
std::string form_text(const ordered_json& form, const std::string& name);
// A search text of a list, trimmed ("" for null); one longer than a search
// may be throws NominalParamError, before any statement runs.
std::string nominal_search_text(const ordered_json& value);

// Conditions joined by AND, each written with "$?" where a value goes; the
// values follow in the same order. Rendered with libpq numbers by
// `numbered`.
class SqlFilter {
public:
  void add(std::string condition, db::Params values = {});
  // "WHERE a AND b", or "" without conditions.
  std::string where_sql() const;
  const db::Params& params() const { return params_; }
  const std::vector<std::string>& conditions() const { return conditions_; }
  bool empty() const { return conditions_.empty(); }
  // The text that names the filter: its conditions and their values, in
  // order. Two filters with the same key hold the same rows of a table.
  std::string key() const;

private:
  std::vector<std::string> conditions_;
  db::Params params_;
};

// The same values, one by one (NULL only equals NULL).
bool same_params(const db::Params& a, const db::Params& b);
// The same key: the same rows of a table.
inline bool same_filter(const SqlFilter& a, const SqlFilter& b) { return a.key() == b.key(); }

// Every "$?" of `sql` replaced by $first, $first+1, ...
std::string numbered(const std::string& sql, int first = 1);

// One parenthesised OR of ILIKE tests over the expressions, with the
// pattern "%" + text + "%" once per test (the user's % and _ act as
// wildcards); over two or more expressions, behind one LIKE of their
// lower-cased texts joined, which lets through every row a test accepts.
void add_search(SqlFilter& filter, const std::vector<std::string>& expressions, const std::string& text);

// Index of the browser table -> column, and the column of any other index.
struct SortMap {
  std::map<long long, std::string> columns;
  std::string fallback;
  // The column index taken when the request names none.
  long long default_index = 0;
};
struct SortChoice {
  std::string column;
  bool descending = false;
};
// The first `order` entry's column and direction; a `column` that is not a
// whole number, or an entry that is not a record, throws NominalSortError.
SortChoice nominal_sort(const ordered_json& order, const SortMap& map);

// A list page's order: "<column> ASC|DESC NULLS LAST, id ASC".
std::string nominal_order_sql(const SortChoice& sort);

// The reads below run without JIT in the cursor's transaction (a list read
// is short; compiling its statement would cost more than running it).
// COUNT(*) of the rows of a row statement (with "$?" markers) under its values.
std::int64_t count_rows(db::Cursor& cur, const std::string& row_sql, const db::Params& params);
// One page: the row statement ordered by the choice (nulls last), then id, LIMIT/OFFSET.
db::Rows page_rows(db::Cursor& cur, const std::string& row_sql, const db::Params& params, const SortChoice& sort,
                   std::int64_t length, std::int64_t start);
// {draw, recordsTotal, recordsFiltered, data} and the list's extra keys, masked.
ordered_json nominal_page_answer(std::int64_t draw, std::int64_t total, std::int64_t filtered, db::Rows rows,
                                 const ordered_json& extras);

// --- CSV export -----------------------------------------------------------------
struct CsvColumn {
  std::string header;
  std::function<ordered_json(const ordered_json& row)> value;
  int scale = -1;  // decimals of a fixed-point column
  // The row fields `value` reads; none: not known, and the export reads
  // every field of its rows.
  std::optional<std::vector<std::string>> fields = std::nullopt;
};
// A column that writes the row's field as stored.
CsvColumn csv_field(std::string header, std::string field, int scale = -1);
// A column that writes the row's record field as JSON text (json_cell).
CsvColumn csv_json_field(std::string header, std::string field);
// A numerator or denominator column of a list whose count is a stored
// quantity: the row's `field` with two decimals when the row's `flag` holds
// (always when no flag is named), a whole 0 when it does not ("1.00", "0").
CsvColumn csv_quantity_when(std::string header, std::string field, std::string flag = {});

// An export column written from its rows as the server sent them (text):
// given a batch, the writer of the column's cell of each of its rows (one
// text_cell or value_cell), the cell its CsvColumn gives the batch's record.
using CsvTextCell = std::function<void(int row, common::CsvWriter& csv)>;
using CsvTextColumn = std::function<CsvTextCell(const db::TextRows& batch)>;
// The text column of a record field: what csv_field writes.
CsvTextColumn csv_text_field(std::string field, int scale = -1);

struct KeysetColumn {
  std::string name;
  bool descending = false;  // every column sorts with nulls last
};

struct CsvExport {
  std::string filename;
  std::vector<CsvColumn> columns;
  std::string row_sql;  // the list's row statement under its filter ("$?" markers)
  db::Params params;
  std::vector<KeysetColumn> order;  // the export order; `id` ascending always ends it
  // The fields the batches read (none: all of the row statement's); the
  // stream narrows the batches after the first to what its columns read.
  std::vector<std::string> select;
  std::int64_t statement_timeout_ms = 0;
  std::size_t batch_rows = CSV_BATCH_ROWS;
  std::string log_label;
  // When given, one per column: the batches are read as text and written
  // by these (csv_export_response of a text batch).
  std::vector<CsvTextColumn> text_columns;
  // Run after every batch after the first is read, in that batch's
  // transaction (its table still locked); a throw ends the download as a
  // failed (truncated) transfer.
  std::function<void(db::Cursor&)> batch_check;
};

// The fields the batches after `first_row` need: those the columns, the
// order and the masking read, as `first_row` holds them; none (all) when a
// column does not say what it reads.
std::vector<std::string> csv_batch_fields(const CsvExport& csv_export, const db::Row& first_row);
// The export's next batch after `after` (the last row of the previous one), read without JIT.
db::Rows keyset_batch(db::Cursor& cur, const CsvExport& csv_export, const std::optional<db::Row>& after);
// The same batch as the server's text, for an export with text columns.
db::TextRows keyset_text_batch(db::Cursor& cur, const CsvExport& csv_export, const std::optional<db::Row>& after);
// The streamed answer. The first batch is read by the caller (so an SQL
// error still gets the list's error answer) and handed in; the stream reads
// the others on connections of its own. A failure after the first chunk
// ends the transfer without its final chunk and is logged.
http::Response csv_export_response(CsvExport csv_export, db::Rows first_batch);
// The same answer from a first batch read as text, written by the text columns.
http::Response csv_export_response(CsvExport csv_export, db::TextRows first_batch);
// "orvalis_360_" + name + local "%Y%m%d_%H%M%S" + ".csv".
std::string nominal_csv_filename(const std::string& name);
// A record as CSV text: ", " and ": " separators, non-ASCII kept; null gives {}.
std::string json_cell(const ordered_json& value);

// Runs a list from its first query on: a failure there is the list's own
// answer, in its words ("Erro nominal <label>: ..."; 400 for a bad sort
// column, 500 with its error line otherwise), the handles closed.
http::Response guarded_list(Handles& handles, const std::string& label, const std::function<http::Response()>& run);

}  // namespace quorvel::indicators
