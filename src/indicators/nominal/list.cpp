#include "indicators/nominal/list.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/csv.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/reader_order.hpp"
#include "db/wait_bound.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/page_bound.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

// A whole number of a request value: integers, numbers cut toward zero and
// texts of a whole number; anything else is refused.
std::int64_t whole(const ordered_json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  auto n = common::whole_number(v);
  if (!n) throw NominalParamError(std::string("Valor invalido em ") + key);
  return *n;
}

// The column index of a sort request: a whole number (a float cut toward
// zero, a text of digits). A number too large for 64 bits is still a number,
// one that names no column of any list (none), as a negative one names none.
// Anything else (a word, true or false, a list) is the caller's mistake.
std::optional<long long> sort_column_index(const ordered_json& column) {
  if (!column.is_boolean()) {
    if (auto n = common::whole_number(column)) return n;
    if (column.is_number() || (column.is_string() && common::integer_text(column.get<std::string>())))
      return std::nullopt;
  }
  throw NominalSortError("Coluna de ordenacao invalida.");
}

ordered_json key_of(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? ordered_json() : *it;
}

}  // namespace

NominalRequest read_nominal_request(const ordered_json& body, std::int64_t limit, std::int64_t default_length) {
  NominalRequest r;
  ordered_json draw = key_of(body, "draw");
  r.draw = json::truthy(draw) ? whole(draw, "draw") : 0;
  ordered_json start = key_of(body, "start");
  r.start = json::truthy(start) ? std::max<std::int64_t>(0, whole(start, "start")) : 0;
  ordered_json length = key_of(body, "length");
  std::int64_t n = default_length;
  if (json::truthy(length)) n = whole(length, "length");
  else if (limit) n = limit;
  if (n <= 0) n = default_length;
  r.length = std::min<std::int64_t>(n, 500);
  r.search_value = nominal_search_text(key_of(body, "search_value"));
  r.export_csv = json::truthy(key_of(body, "export_csv"));
  ordered_json form = key_of(body, "formData");
  if (form.is_null()) form = ordered_json::object();
  if (!form.is_object()) throw NominalParamError("formData deve ser um objeto");
  r.form = form;
  r.order = key_of(body, "order");
  return r;
}

std::string form_text(const ordered_json& form, const std::string& name) {
  auto it = form.find(name);
  if (it == form.end() || !json::truthy(*it)) return "";
  return common::strip(common::to_text(*it));
}

std::string nominal_search_text(const ordered_json& value) {
  std::string text = value.is_null() ? "" : common::strip(common::to_text(value));
  if (common::search_too_long(text)) throw NominalParamError(common::BUSCA_LONGA);
  return text;
}

void SqlFilter::add(std::string condition, db::Params values) {
  conditions_.push_back(std::move(condition));
  for (auto& v : values) params_.push_back(std::move(v));
}

std::string SqlFilter::key() const {
  // Conditions and values apart by a unit separator; a NULL value is not
  // an empty text.
  std::string key;
  for (const auto& c : conditions_) key += c + '\x1f';
  key += '\x1e';
  for (const auto& p : params_) key += (p.is_null() ? std::string("\\N") : "=" + *p.text()) + '\x1f';
  return key;
}

std::string SqlFilter::where_sql() const {
  if (conditions_.empty()) return "";
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < conditions_.size(); ++i) out += (i ? " AND " : "") + conditions_[i];
  return out;
}

bool same_params(const db::Params& a, const db::Params& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].is_null() != b[i].is_null() || a[i].text() != b[i].text()) return false;
  return true;
}

std::string numbered(const std::string& sql, int first) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = first;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] == '?') {
      out += "$" + std::to_string(n++);
      ++i;
    } else {
      out.push_back(sql[i]);
    }
  }
  return out;
}

void add_search(SqlFilter& filter, const std::vector<std::string>& expressions, const std::string& text) {
  if (text.empty() || expressions.empty()) return;
  const std::string pattern = "%" + text + "%";
  std::string any;
  db::Params values;
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    any += (i ? " OR " : "") + expressions[i] + " ILIKE $?";
    values.emplace_back(pattern);
  }
  if (expressions.size() == 1) {
    filter.add("(" + any + ")", std::move(values));
    return;
  }
  // ILIKE lower-cases each text it tests, and that is most of a search's
  // cost: the row's texts joined are lower-cased once and matched against
  // the lower-cased pattern first (every row one of the tests accepts
  // passes), and only the rows that pass run the tests themselves.
  std::string joined;
  for (const auto& e : expressions) joined += ", " + e;
  values.insert(values.begin(), db::Param(pattern));
  filter.add("(lower(concat_ws(E'\\x01'" + joined + ")) LIKE lower($?) AND (" + any + "))", std::move(values));
}

SortChoice nominal_sort(const ordered_json& order, const SortMap& map) {
  SortChoice out{map.fallback, false};
  std::optional<long long> index = map.default_index;
  if (order.is_array() && !order.empty()) {
    const auto& first = order.front();
    if (!first.is_object()) throw NominalSortError("Ordenacao invalida.");
    auto col = first.find("column");
    if (col != first.end() && !col->is_null()) index = sort_column_index(*col);
    auto dir = first.find("dir");
    out.descending = dir != first.end() && dir->is_string() && dir->get<std::string>() == "desc";
  }
  auto it = index ? map.columns.find(*index) : map.columns.end();
  out.column = it == map.columns.end() ? map.fallback : it->second;
  return out;
}

std::int64_t count_rows(db::Cursor& cur, const std::string& row_sql, const db::Params& params) {
  without_jit(cur);
  cur.execute(numbered("SELECT COUNT(*)::BIGINT AS total FROM (" + row_sql + ") AS nominal_rows"), params);
  auto row = cur.fetchone();
  if (!row) return 0;
  auto n = common::whole_number((*row)["total"]);
  return n ? *n : 0;
}

std::string nominal_order_sql(const SortChoice& sort) {
  // The sort column comes from the list's fixed map, never from the request.
  // Name columns (no_cidadao, no_equipe, ...) sort as a reader reads them.
  const std::string column = db::quote_ident(sort.column);
  const bool name = sort.column.rfind("no_", 0) == 0;
  return (name ? db::reader_order(column) : column) + (sort.descending ? " DESC" : " ASC") + " NULLS LAST, id ASC";
}

db::Rows page_rows(db::Cursor& cur, const std::string& row_sql, const db::Params& params, const SortChoice& sort,
                   std::int64_t length, std::int64_t start) {
  db::Params all = params;
  all.emplace_back(static_cast<long long>(length));
  all.emplace_back(static_cast<long long>(start));
  without_jit(cur);
  cur.execute(numbered("SELECT * FROM (" + row_sql + ") AS nominal_rows ORDER BY " + nominal_order_sql(sort) +
                       " LIMIT $? OFFSET $?"),
              all);
  return cur.fetchall();
}

ordered_json nominal_page_answer(std::int64_t draw, std::int64_t total, std::int64_t filtered, db::Rows rows,
                                 const ordered_json& extras) {
  ordered_json data = ordered_json::array();
  for (auto& r : rows) data.push_back(std::move(r));
  ordered_json out = {{"draw", draw}, {"recordsTotal", total}, {"recordsFiltered", filtered}, {"data", std::move(data)}};
  if (extras.is_object())
    for (auto it = extras.begin(); it != extras.end(); ++it) out[it.key()] = it.value();
  return mask_patient_payload(out, false);
}

CsvColumn csv_field(std::string header, std::string field, int scale) {
  std::vector<std::string> reads{field};
  return CsvColumn{std::move(header),
                   [field = std::move(field)](const ordered_json& row) {
                     auto it = row.find(field);
                     return it == row.end() ? ordered_json() : *it;
                   },
                   scale, std::move(reads)};
}

CsvColumn csv_json_field(std::string header, std::string field) {
  std::vector<std::string> reads{field};
  return CsvColumn{std::move(header),
                   [field = std::move(field)](const ordered_json& row) {
                     auto it = row.find(field);
                     return ordered_json(json_cell(it == row.end() ? ordered_json() : *it));
                   },
                   -1, std::move(reads)};
}

CsvColumn csv_quantity_when(std::string header, std::string field, std::string flag) {
  std::vector<std::string> reads{field};
  if (!flag.empty()) reads.push_back(flag);
  return CsvColumn{std::move(header),
                   [field = std::move(field), flag = std::move(flag)](const ordered_json& row) {
                     if (!flag.empty() && !json::truthy(row.value(flag, ordered_json()))) return ordered_json(0);
                     return ordered_json(common::csv_value_text(row.value(field, ordered_json()), 2));
                   },
                   -1, std::move(reads)};
}

std::vector<std::string> csv_batch_fields(const CsvExport& csv_export, const db::Row& first_row) {
  // The masking reads these names, and whether a row holds them.
  std::set<std::string> wanted = {"id"};
  wanted.insert(std::begin(MASKED_CITIZEN_FIELDS), std::end(MASKED_CITIZEN_FIELDS));
  wanted.insert(std::begin(MASKED_FALLBACK_FIELDS), std::end(MASKED_FALLBACK_FIELDS));
  for (const auto& key : csv_export.order) wanted.insert(key.name);
  for (const auto& c : csv_export.columns) {
    if (!c.fields) return {};
    wanted.insert(c.fields->begin(), c.fields->end());
  }
  std::vector<std::string> out;
  for (auto it = first_row.begin(); it != first_row.end(); ++it)
    if (wanted.count(it.key())) out.push_back(it.key());
  return out;
}

CsvTextColumn csv_text_field(std::string field, int scale) {
  return [field = std::move(field), scale](const db::TextRows& batch) -> CsvTextCell {
    const int c = batch.column(field);
    if (c < 0) return [](int, common::CsvWriter& csv) { csv.text_cell("", false); };
    switch (batch.type(c)) {
      case db::ColumnType::text:  // NULL and "" both write nothing
        return [&batch, c](int r, common::CsvWriter& csv) { csv.text_cell(batch.text(r, c), true); };
      case db::ColumnType::boolean:
        return [&batch, c](int r, common::CsvWriter& csv) {
          csv.text_cell(batch.is_null(r, c) ? "" : batch.text(r, c) == "t" ? "True" : "False", false);
        };
      case db::ColumnType::integer:  // the server writes whole numbers as their plain digits
        if (scale < 0) return [&batch, c](int r, common::CsvWriter& csv) { csv.text_cell(batch.text(r, c), false); };
        break;
      default:
        break;
    }
    return [&batch, c, scale](int r, common::CsvWriter& csv) { csv.value_cell(batch.value(r, c), scale); };
  };
}

namespace {

// The statement of the export's batch after `after` (the last row of the
// previous one), its parameters added to `params`.
std::string keyset_sql(const CsvExport& csv_export, const std::optional<db::Row>& after, db::Params& params) {
  std::vector<KeysetColumn> keys = csv_export.order;
  keys.push_back({"id", false});
  params = csv_export.params;
  std::string where;
  if (after) {
    // Rows after the last one sent, in the export order with nulls last:
    // equal on every earlier key and later on this one, for some key.
    std::string text;
    std::vector<ordered_json> prefix_values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string col = "k." + db::quote_ident(keys[i].name);
      const ordered_json v = after->value(keys[i].name, ordered_json());
      if (!v.is_null()) {
        std::string alt = "(";
        for (std::size_t j = 0; j < i; ++j) {
          const std::string pcol = "k." + db::quote_ident(keys[j].name);
          if (prefix_values[j].is_null()) {
            alt += pcol + " IS NULL AND ";
          } else {
            alt += pcol + " = $? AND ";
            params.push_back(db::Param::from_json(prefix_values[j]));
          }
        }
        if (keys[i].name == "id") alt += col + " > $?";
        else alt += "(" + col + (keys[i].descending ? " < $?" : " > $?") + " OR " + col + " IS NULL)";
        params.push_back(db::Param::from_json(v));
        alt += ")";
        text += (text.empty() ? "" : " OR ") + alt;
      }
      prefix_values.push_back(v);
    }
    where = text.empty() ? " WHERE FALSE" : " WHERE " + text;
  }
  std::string order;
  for (std::size_t i = 0; i < keys.size(); ++i)
    order += (i ? ", " : "") + std::string("k.") + db::quote_ident(keys[i].name) +
             (keys[i].descending ? " DESC" : " ASC") + " NULLS LAST";
  params.emplace_back(static_cast<long long>(csv_export.batch_rows));
  std::string fields;
  for (const auto& f : csv_export.select) fields += (fields.empty() ? "k." : ", k.") + db::quote_ident(f);
  if (fields.empty()) fields = "*";
  return numbered("SELECT " + fields + " FROM (" + csv_export.row_sql + ") AS k" + where + " ORDER BY " + order +
                  " LIMIT $?");
}

std::size_t rows_in(const db::Rows& batch) { return batch.size(); }
std::size_t rows_in(const db::TextRows& batch) { return static_cast<std::size_t>(batch.size()); }

// The file goes out in pieces of about this size as its lines are
// written, the writer's buffer kept from one piece to the next: a batch of
// wide rows never sits whole in memory, nor is its buffer grown and copied.
constexpr std::size_t kExportPieceBytes = 256 * 1024;

class ExportOut {
public:
  ExportOut(http::BodyWriter& out, common::CsvWriter& csv) : out_(out), csv_(csv) {}
  // After each line: false once the client went away.
  bool line_done() { return csv_.size() < kExportPieceBytes || send(); }
  bool send() {
    if (csv_.size() == 0) return true;
    const bool sent = out_.write(csv_.text());
    csv_.clear();
    return sent;
  }

private:
  http::BodyWriter& out_;
  common::CsvWriter& csv_;
};

// The deadline of the waits of one batch read after the request was
// answered: its statement's timeout, which the server is told, and the
// margin a page's waits get past it (page_bound_margin); no later than the
// end of the server's stop once it began. A statement timeout of 0 (none)
// leaves the databases' own waits.
std::optional<db::WaitClock::time_point> batch_deadline(const CsvExport& s, const http::BodyWriter& out) {
  std::optional<db::WaitClock::time_point> at;
  if (s.statement_timeout_ms > 0)
    at = db::WaitClock::now() + std::chrono::milliseconds(s.statement_timeout_ms) +
         page_bound_margin(s.statement_timeout_ms);
  if (const auto stop = out.stop_by()) at = at ? std::min(*at, *stop) : *stop;
  return at;
}

// The export's file: its header line, then each batch's lines (`write`,
// false once the client went away), the batch after each full one read on
// a connection of its own (`next`, given the batch before) within its own
// bound (batch_deadline). The header and each batch end a piece of their
// own. A file cut short, by a failure or a connection gone, is logged.
template <class Batch, class Write, class Next>
void write_export(const CsvExport& s, http::BodyWriter& out, Batch batch, Write write, Next next_after) {
  common::CsvWriter csv;
  ExportOut sink(out, csv);
  csv.bom();
  std::vector<std::string> headers;
  for (const auto& c : s.columns) headers.push_back(c.header);
  csv.text_row(headers);
  std::size_t sent = 0;
  const auto gone = [&] {
    logger()->warn("Exportacao CSV {} interrompida apos {} linha(s): a conexao do cliente foi encerrada{}",
                   s.log_label, sent, out.stop_by() ? " pela parada do servidor" : "");
  };
  if (!sink.send()) return gone();
  try {
    while (rows_in(batch) > 0) {
      // Each batch's lines all go out before the next batch is read.
      if (!write(batch, csv, sink) || !sink.send()) return gone();
      sent += rows_in(batch);
      if (rows_in(batch) < s.batch_rows) break;
      const auto deadline = batch_deadline(s, out);
      std::optional<db::WaitBound> bound;
      if (deadline) bound.emplace(*deadline);
      LocalConnection next(s.statement_timeout_ms);
      batch = next_after(next.cur(), batch);
      if (s.batch_check) s.batch_check(next.cur());
      next.rollback();
    }
  } catch (const std::exception& e) {
    logger()->error("Exportacao CSV {} interrompida apos {} linha(s): {}", s.log_label, sent, error_log_text(e));
    throw;
  }
}

http::Response export_answer(const CsvExport& csv_export, std::function<void(http::BodyWriter&)> body) {
  auto response = http::Response::streamed(std::move(body), "text/csv; charset=utf-8");
  response.header("Content-Disposition", "attachment; filename=\"" + csv_export.filename + "\"");
  return response;
}

}  // namespace

db::Rows keyset_batch(db::Cursor& cur, const CsvExport& csv_export, const std::optional<db::Row>& after) {
  db::Params params;
  const std::string sql = keyset_sql(csv_export, after, params);
  without_jit(cur);
  cur.execute(sql, params);
  return cur.fetchall();
}

db::TextRows keyset_text_batch(db::Cursor& cur, const CsvExport& csv_export, const std::optional<db::Row>& after) {
  db::Params params;
  const std::string sql = keyset_sql(csv_export, after, params);
  without_jit(cur);
  return cur.connection().exec_text(sql, params);
}

http::Response csv_export_response(CsvExport csv_export, db::Rows first_batch) {
  auto shared = std::make_shared<CsvExport>(std::move(csv_export));
  if (!first_batch.empty()) shared->select = csv_batch_fields(*shared, first_batch.front());
  auto first = std::make_shared<db::Rows>(std::move(first_batch));
  return export_answer(*shared, [shared, first](http::BodyWriter& out) {
    const CsvExport& s = *shared;
    std::vector<int> scales;
    for (const auto& c : s.columns) scales.push_back(c.scale);
    const bool masking = VIDEO_MASK_IDENTIFIERS();
    std::vector<ordered_json> values(s.columns.size());
    auto write = [&](const db::Rows& batch, common::CsvWriter& csv, ExportOut& sink) {
      for (const auto& row : batch) {
        // The row itself when nothing is masked: no copy of every field.
        const ordered_json masked = masking ? mask_patient_row(row) : ordered_json();
        const ordered_json& shown = masking ? masked : row;
        for (std::size_t i = 0; i < s.columns.size(); ++i) values[i] = s.columns[i].value(shown);
        csv.value_row(values, scales);
        if (!sink.line_done()) return false;
      }
      return true;
    };
    auto next = [&](db::Cursor& cur, const db::Rows& batch) { return keyset_batch(cur, s, batch.back()); };
    write_export(s, out, std::move(*first), write, next);
  });
}

http::Response csv_export_response(CsvExport csv_export, db::TextRows first_batch) {
  auto shared = std::make_shared<CsvExport>(std::move(csv_export));
  auto first = std::make_shared<db::TextRows>(std::move(first_batch));
  return export_answer(*shared, [shared, first](http::BodyWriter& out) {
    const CsvExport& s = *shared;
    auto write = [&](const db::TextRows& batch, common::CsvWriter& csv, ExportOut& sink) {
      std::vector<CsvTextCell> cells;
      for (const auto& column : s.text_columns) cells.push_back(column(batch));
      for (int r = 0; r < batch.size(); ++r) {
        for (const auto& cell : cells) cell(r, csv);
        csv.end_row();
        if (!sink.line_done()) return false;
      }
      return true;
    };
    auto next = [&](db::Cursor& cur, const db::TextRows& batch) {
      return keyset_text_batch(cur, s, batch.row(batch.size() - 1));
    };
    write_export(s, out, std::move(*first), write, next);
  });
}

std::string nominal_csv_filename(const std::string& name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return "orvalis_360_" + name + stamp + ".csv";
}

std::string json_cell(const ordered_json& value) {
  if (value.is_null()) return "{}";
  return json::dumps(value);
}

http::Response guarded_list(Handles& handles, const std::string& label, const std::function<http::Response()>& run) {
  try {
    return run();
  } catch (const NominalSortError& e) {
    handles.close_all();
    return refusal_answer("Erro nominal " + label + ": " + e.what(), 400);
  } catch (const std::exception& e) {
    log_error(e, "Erro nominal {}: {}", label, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro nominal " + label + ": ", e), 500);
  }
}

}  // namespace quorvel::indicators
