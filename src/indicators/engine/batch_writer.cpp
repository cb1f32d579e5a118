/*
 * Writes many rows into one PostgreSQL table by one of two routes: a single COPY of the whole
 * batch, or INSERT statements fed by one array per column. The constructor fixes the SQL and
 * decides whether COPY may be tried. The write_new variants and write_records try COPY first and
 * turn to the INSERT when a unique key refuses it, while write and write_counted go straight to
 * the INSERT. Both routes send the same element texts, so the column types read equal values. Only
 * flush_batch commits; the other writes leave that to the caller.
 */
#include "indicators/engine/batch_writer.hpp"

#include <optional>
#include <stdexcept>

#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// The quotes keep commas, braces, blanks, an empty text and the word NULL as plain content of an
// array element; inside them only the quote and the backslash need escaping.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Callers handle null beforehand. A string goes out without JSON quotes, so one meant for a jsonb
// column must itself hold JSON text.
std::string batch_element_text(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "t" : "f";
    case ordered_json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the signed 64-bit maximum would not
      // survive that conversion.
      return std::to_string(v.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return json::float_text(v.get<double>());
    case ordered_json::value_t::string:
      return v.get<std::string>();
    default:
      return json::dumps(v, ",", ":");
  }
}

// COPY's text format: backslash, tab, line feed and carriage return behind
// a backslash; the runs between them appended whole.
void append_copy_escaped(std::string& out, std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    // For a, tab, b the first pass finds the tab at 1, appends "a" and its escape and resumes at
    // 2; the next finds nothing and appends "b".
    const std::size_t at = text.find_first_of("\\\t\n\r", from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return;
    }
    out.append(text.substr(from, at - from));
    const char c = text[at];
    // Raw tabs and line feeds would be read as cell and row ends. Doubling the backslash also
    // keeps a text of the two characters \N from being read as null.
    out.push_back('\\');
    out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\');
    from = at + 1;
  }
}

void append_copy_cell(std::string& out, const ordered_json* value) {
  if (!value || value->is_null()) {
    out += "\\N";
    return;
  }
  append_copy_escaped(out, batch_element_text(*value));
}

// The values 1, null and "a,b" give {"1",NULL,"a,b"}. Only the bare NULL means null; a text
// spelling NULL is quoted and stays text.
std::string pg_array_literal(const std::vector<const ordered_json*>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    const ordered_json* v = values[i];
    if (!v || v->is_null()) {
      out += "NULL";
      continue;
    }
    append_quoted(out, batch_element_text(*v));
  }
  out.push_back('}');
  return out;
}

// A row count of 0 becomes 1, since the write loops advance by it and would otherwise never end.
// The table name and column types enter the SQL as given; only column names are quoted here.
BatchWriter::BatchWriter(std::string table, std::vector<BatchColumn> columns, std::size_t rows_per_statement,
                         OnConflict on_conflict, std::vector<std::string> conflict,
                         std::vector<std::string> now_on_update, std::vector<std::string> kept_on_update)
    : table_(std::move(table)), columns_(std::move(columns)), per_statement_(rows_per_statement ? rows_per_statement : 1) {
  if (columns_.empty()) throw std::invalid_argument("Lote sem colunas.");
  std::string names, arrays;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) {
      names += ", ";
      arrays += ", ";
    }
    names += db::quote_ident(columns_[i].name);
    // The element type comes from the fixed column list of the table owner.
    arrays += "$" + std::to_string(i + 1) + "::" + columns_[i].pg_type + "[]";
  }
  names_ = names;
  // Columns id (bigint) and nome (text) give ("id", "nome") SELECT * FROM unnest($1::bigint[],
  // $2::text[]). The text does not depend on the number of rows, so all batches share it.
  sql_ = "INSERT INTO " + table_ + " (" + names + ") SELECT * FROM unnest(" + arrays + ")";
  if (on_conflict != OnConflict::error) {
    // Without a conflict rule key_ stays empty and COPY stays allowed. With one, COPY needs a
    // named key whose columns are all among those sent.
    copy_allowed_ = !conflict.empty();
    for (const auto& k : conflict) {
      std::size_t at = 0;
      while (at < columns_.size() && columns_[at].name != k) ++at;
      if (at == columns_.size()) copy_allowed_ = false;
      key_.push_back(at);
    }
    std::string key;
    for (std::size_t i = 0; i < conflict.size(); ++i) key += (i ? ", " : "") + db::quote_ident(conflict[i]);
    sql_ += " ON CONFLICT (" + key + ") DO ";
    if (on_conflict == OnConflict::do_nothing) {
      sql_ += "NOTHING";
    } else {
      std::string set;
      for (const auto& c : columns_) {
        // Despite its name it also becomes true for the kept_on_update columns, which are left out
        // of the SET list just like the key.
        bool in_key = false;
        for (const auto& k : conflict) in_key = in_key || k == c.name;
        for (const auto& k : kept_on_update) in_key = in_key || k == c.name;
        if (in_key) continue;
        if (!set.empty()) set += ", ";
        set += db::quote_ident(c.name) + " = EXCLUDED." + db::quote_ident(c.name);
      }
      // PostgreSQL refuses two assignments to one column, so a name listed here must not also be
      // set from EXCLUDED above.
      for (const auto& c : now_on_update) set += (set.empty() ? "" : ", ") + db::quote_ident(c) + " = NOW()";
      sql_ += "UPDATE SET " + set;
    }
  }
}

std::size_t BatchWriter::write(db::Cursor& cur, const std::vector<BatchRow>& rows) const {
  std::size_t statements = 0;
  each_statement(cur, rows, [&](std::int64_t) { ++statements; });
  return statements;
}

std::int64_t BatchWriter::write_counted(db::Cursor& cur, const std::vector<BatchRow>& rows) const {
  std::int64_t written = 0;
  each_statement(cur, rows, [&](std::int64_t affected) { written += affected; });
  return written;
}

void BatchWriter::each_statement(db::Cursor& cur, const std::vector<BatchRow>& rows,
                                 const std::function<void(std::int64_t)>& done) const {
  // With 2500 rows and 1000 per statement the ranges are 0-1000, 1000-2000 and 2000-2500; no rows
  // means no statement.
  for (std::size_t start = 0; start < rows.size(); start += per_statement_) {
    const std::size_t end = std::min(rows.size(), start + per_statement_);
    db::Params params;
    params.reserve(columns_.size());
    std::vector<const ordered_json*> column(end - start);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // A row shorter than the column list is filled with null, which keeps the arrays equally
      // long and each value in its own row. The pointers refer into rows, so nothing is copied
      // before the literal is built.
      for (std::size_t r = start; r < end; ++r) column[r - start] = c < rows[r].size() ? &rows[r][c] : nullptr;
      params.emplace_back(pg_array_literal(column));
    }
    // Under update_others a key repeated within one statement makes PostgreSQL refuse it, as a row
    // cannot be updated twice by the same INSERT.
    cur.execute(sql_, params);
    done(cur.rowcount());
  }
}

// COPY text format: tab between values, a line per row, \N for null; each
// value as pg_array_literal sends it, so the column's type reads the same text.
//
// With a conflict key the COPY itself tells whether every row is new: the
// table's unique key refuses it (unique_violation) when a key is stored
// already or repeated within the rows, and the caller then writes through
// the conflict rule instead. Inside a transaction the COPY runs under a
// savepoint so that a refused one leaves the transaction usable. Asking the
// table first would cost a join of every key against it, which the planner
// may run through another index of the table (one row per key scanned
// against every stored row of the report) while the table's statistics lag
// behind a load.
std::optional<std::int64_t> BatchWriter::copy_if_new(db::Cursor& cur, std::size_t count, const Cell& cell) const {
  // An empty optional means nothing was written and the caller must take the other route; it is
  // not the same as a count of 0. The text built below holds the whole batch at once, whatever
  // per_statement_ is.
  if (!copy_allowed_ || count == 0) return std::nullopt;
  std::string data;
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c) data.push_back('\t');
      append_copy_cell(data, cell(r, c));
    }
    data.push_back('\n');
  }
  return copy_data_if_new(cur, data);
}

std::optional<std::int64_t> BatchWriter::copy_data_if_new(db::Cursor& cur, const std::string& data) const {
  db::Connection& conn = cur.connection();
  const std::string copy = "COPY " + table_ + " (" + names_ + ") FROM STDIN";
  // No conflict rule to fall back on, so no savepoint is needed and a duplicate key goes on to the
  // caller as an error.
  if (key_.empty()) return conn.copy_in(copy, data);
  // PostgreSQL accepts SAVEPOINT only inside a transaction block; under autocommit a refused COPY
  // undoes itself.
  const bool block = !conn.autocommit();
  if (block) conn.exec("SAVEPOINT batch_copy");
  try {
    const std::int64_t copied = conn.copy_in(copy, data);
    if (block) conn.exec("RELEASE SAVEPOINT batch_copy");
    return copied;
  } catch (const db::DbError& e) {
    // 23505 is unique_violation, and it can come from any unique index of the table, not just the
    // conflict key. Other errors go on with the transaction still failed, so the caller has to
    // roll back.
    if (e.sqlstate() != "23505") throw;
  }
  // Rolling back to a savepoint keeps it in place, so it is released as well; otherwise each
  // refused batch would leave one behind.
  if (block) conn.exec("ROLLBACK TO SAVEPOINT batch_copy; RELEASE SAVEPOINT batch_copy");
  return std::nullopt;
}

std::int64_t BatchWriter::write_records(db::Cursor& cur, const db::Rows& rows) const {
  RecordColumns find(columns_);
  auto cell = [&](std::size_t r, std::size_t c) { return find.find(rows[r], c); };
  // Tests whether COPY took the rows, not how many. The return value is the number offered on both
  // routes, even when do_nothing skips some.
  if (!copy_if_new(cur, rows.size(), cell)) {
    std::vector<BatchRow> values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.push_back(batch_row(r, columns_));
    write(cur, values);
  }
  return static_cast<std::int64_t>(rows.size());
}

std::int64_t BatchWriter::write_new(db::Cursor& cur, const std::vector<BatchRow>& rows) const {
  auto cell = [&](std::size_t r, std::size_t c) { return c < rows[r].size() ? &rows[r][c] : nullptr; };
  if (auto copied = copy_if_new(cur, rows.size(), cell)) return *copied;
  return write_counted(cur, rows);
}

std::int64_t BatchWriter::write_new(db::Cursor& cur, std::size_t count, const Cell& cell, bool* copied) const {
  const auto by_copy = copy_if_new(cur, count, cell);
  // Stays false for an empty batch too, because no COPY is sent for it.
  if (copied) *copied = by_copy.has_value();
  if (by_copy) return *by_copy;
  std::vector<BatchRow> values(count);
  for (std::size_t r = 0; r < count; ++r) {
    values[r].reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const ordered_json* v = cell(r, c);
      // The INSERT route works on whole tuples, so the values are copied only here, after COPY was
      // ruled out or refused.
      values[r].push_back(v ? *v : ordered_json(nullptr));
    }
  }
  return write_counted(cur, values);
}

// After a refused COPY each cell is asked for again, so the callback must give the same text both
// times, and each view must last until it has been appended.
std::int64_t BatchWriter::write_new_text(db::Cursor& cur, std::size_t count, const TextCell& cell, bool* copied) const {
  std::optional<std::int64_t> by_copy;
  if (copy_allowed_ && count > 0) {
    std::string data;
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (c) data.push_back('\t');
        if (const auto text = cell(r, c)) append_copy_escaped(data, *text);
        else data += "\\N";
      }
      data.push_back('\n');
    }
    by_copy = copy_data_if_new(cur, data);
  }
  if (copied) *copied = by_copy.has_value();
  if (by_copy) return *by_copy;
  std::int64_t written = 0;
  // The same chunks as each_statement, with the arrays built directly from the texts. An empty
  // text becomes "" and only a missing one NULL.
  for (std::size_t start = 0; start < count; start += per_statement_) {
    const std::size_t end = std::min(count, start + per_statement_);
    db::Params params;
    params.reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      std::string array = "{";
      for (std::size_t r = start; r < end; ++r) {
        if (r > start) array.push_back(',');
        if (const auto text = cell(r, c)) append_quoted(array, *text);
        else array += "NULL";
      }
      array.push_back('}');
      params.emplace_back(std::move(array));
    }
    cur.execute(sql_, params);
    written += cur.rowcount();
  }
  return written;
}

// The first guess is that column c sits at place c of the record. The column list is held by
// reference and must outlive this object.
RecordColumns::RecordColumns(const std::vector<BatchColumn>& columns) : columns_(columns), at_(columns.size()) {
  for (std::size_t c = 0; c < at_.size(); ++c) at_[c] = c;
}

const ordered_json* RecordColumns::find(const ordered_json& record, std::size_t column) {
  const auto* items = record.get_ptr<const ordered_json::object_t*>();
  if (!items) return nullptr;
  const std::string& name = columns_[column].name;
  std::size_t& at = at_[column];
  // For records {id, extra, nome} and columns id, nome, the guess for nome is 1 and meets extra;
  // the search finds 2, and later records hit at once. The name is compared every time, so a
  // changed key order costs a search, not a wrong value.
  if (at < items->size() && (items->begin() + static_cast<std::ptrdiff_t>(at))->first == name)
    return &(items->begin() + static_cast<std::ptrdiff_t>(at))->second;
  auto it = items->find(name);
  if (it == items->end()) return nullptr;
  // Updated only on success: a record lacking the column leaves the previous place for the next
  // one.
  at = static_cast<std::size_t>(std::distance(items->begin(), it));
  return &it->second;
}

BatchRow batch_row(const ordered_json& row, const std::vector<BatchColumn>& columns) {
  BatchRow out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto it = row.find(c.name);
    out.push_back(it == row.end() ? ordered_json(nullptr) : *it);
  }
  return out;
}

// The commit covers whatever the connection already had pending, and a failure rolls that back
// too, so unrelated work should not be open on it.
std::int64_t flush_batch(db::Connection& conn, const BatchWriter& writer, const std::vector<BatchRow>& rows) {
  if (rows.empty()) return 0;
  try {
    db::Cursor cur(conn);
    writer.write(cur, rows);
    conn.commit();
  } catch (const std::exception&) {
    try {
      // A failing rollback is swallowed so that the rethrow below still carries the write's error.
      conn.rollback();
    } catch (...) {
      // The batch's own error is the one to report.
    }
    throw;
  }
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace quorvel::indicators
