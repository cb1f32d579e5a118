/*
 * Keeps production totals per client and year in PostgreSQL, together with a control row per fact
 * sheet and a cached JSON summary. A batch enters through _producao_commit_batch, which locks the
 * control row, checks the last id, adds the counts and advances the control in one transaction.
 * Counts are added to what is stored, so writing a batch twice would count it twice; the last id
 * check is what prevents that. Committing a batch does not touch the cache:
 * _producao_cache_get_or_build returns a stored summary as it is, so _producao_cache_rebuild has
 * to run before new totals show.
 */
#include "analytics/production_store.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <stdexcept>

#include "analytics/schema.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/held_lock.hpp"
#include "db/schema_gate.hpp"
#include "platform/json.hpp"
#include "settings/local_time.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::analytics {

using json = nlohmann::ordered_json;

namespace {

// Bounds the JSON sent in one statement: 2500 entries go out as 1000, 1000 and 500.
constexpr std::size_t INSERT_CHUNK = 1000;

// Text of a batch value: missing and false-like values give "", then trimmed.
std::string row_text(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  const json& v = row[key];
  if (!quorvel::json::truthy(v)) return "";
  // A value that is not text is written as its JSON form, so the number 12 becomes "12".
  return common::strip(v.is_string() ? v.get<std::string>() : v.dump());
}

// Integer of a value: numbers truncated, numeric text read, anything else 0.
long long to_int(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting an infinity or NaN to an integer is undefined in C++, hence the finite test.
    return std::isfinite(d) ? static_cast<long long>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = common::strip(v.get<std::string>());
    try {
      // stoll stops at the first character it cannot use, so the length read is compared with the
      // whole text. "12.7" fails that test, is read again as a decimal and gives 12; "12abc" fails
      // both and gives 0. Empty text and numbers too large for the type throw and also end as 0.
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
      const double d = std::stod(s, &used);
      if (used == s.size() && std::isfinite(d)) return static_cast<long long>(d);
    } catch (...) {
    }
  }
  return 0;
}

// A row that is not an object, or lacks the key, counts as 0.
long long field_int(const json& row, const char* key) {
  return row.is_object() && row.contains(key) ? to_int(row[key]) : 0;
}

// Drops leading underscores only: "__abc" becomes "abc", and a name made only of underscores
// becomes empty.
std::string bare(const std::string& base) {
  const std::size_t a = base.find_first_not_of('_');
  return a == std::string::npos ? "" : base.substr(a);
}

json text_array(const std::vector<std::string>& values) {
  json a = json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

// The entries arrive as one JSON array and are expanded into rows by the database. PostgreSQL
// refuses to update the same row twice in one such statement, so the entries must already be
// unique by the conflict key. Key texts must be "" and not null, since nulls do not conflict by
// default and would add new rows each time. Counts are added to the stored ones; only the sheet's
// name is replaced.
const char* UPSERT_SQL =
    "INSERT INTO public.producao_resumo_agregado (base, ano, ficha, no_ficha, mes, unidade, equipe, profissional, "
    "cbo, qt_registro, qt_procedimentos_realizados, created_at, updated_at) "
    "SELECT $1, $2::int, x.ficha, x.no_ficha, x.mes, x.unidade, x.equipe, x.profissional, x.cbo, x.qt_registro, "
    "x.qt_procedimentos_realizados, NOW(), NOW() "
    "FROM jsonb_to_recordset($3::jsonb) AS x(ficha text, no_ficha text, mes text, unidade text, equipe text, "
    "profissional text, cbo text, qt_registro bigint, qt_procedimentos_realizados bigint) "
    "ON CONFLICT (base, ano, ficha, mes, unidade, equipe, profissional, cbo) DO UPDATE SET "
    "no_ficha = EXCLUDED.no_ficha, "
    "qt_registro = producao_resumo_agregado.qt_registro + EXCLUDED.qt_registro, "
    "qt_procedimentos_realizados = producao_resumo_agregado.qt_procedimentos_realizados + "
    "EXCLUDED.qt_procedimentos_realizados, "
    "updated_at = NOW()";

// Used by both _producao_control_finish and _producao_commit_batch, which must bind the values in
// the same order. GREATEST keeps the last id from moving back. While more batches remain the
// status stays running with no finish time, but last_success_at advances with every batch.
const char* FINISH_SQL =
    "UPDATE public.producao_resumo_controle SET last_id = GREATEST(last_id, $4::bigint), "
    "status = CASE WHEN $6::boolean THEN 'running' ELSE 'success' END, "
    "finished_at = CASE WHEN $6::boolean THEN NULL ELSE NOW() END, "
    "last_success_at = NOW(), rows_processed = rows_processed + $5::bigint, message = $7, updated_at = NOW() "
    "WHERE base = $1 AND ano = $2::int AND ficha = $3";

// The batch rows merged by the table's unique key, in order of first arrival.
std::vector<json> merged_entries(const db::Rows& rows) {
  std::vector<json> entries;
  // Maps a key to its position in entries. Entries are only appended, so a position stays valid.
  std::map<std::vector<std::string>, std::size_t> index;
  for (const auto& row : rows) {
    json e;
    e["ficha"] = row_text(row, "co_ficha");
    e["no_ficha"] = row_text(row, "no_ficha");
    e["mes"] = row_text(row, "dt_registro");
    e["unidade"] = row_text(row, "no_unidade_saude");
    e["equipe"] = row_text(row, "no_equipe");
    e["profissional"] = row_text(row, "no_profissional");
    e["cbo"] = row_text(row, "no_cbo");
    e["qt_registro"] = field_int(row, "qt_registro");
    e["qt_procedimentos_realizados"] = field_int(row, "qt_procedimentos_realizados");
    // An entry without a sheet code or month is left out of the totals. The batch's source count
    // is worked out separately and still includes its facts.
    if (e["ficha"].get<std::string>().empty() || e["mes"].get<std::string>().empty()) continue;
    std::vector<std::string> key;
    // These are the columns of the upsert's conflict key besides base and year. The PEC also
    // groups by codes such as nu_cns, so two professionals with the same name arrive as two rows
    // and are merged here.
    for (const char* k : {"ficha", "mes", "unidade", "equipe", "profissional", "cbo"})
      key.push_back(e[k].get<std::string>());
    auto it = index.find(key);
    if (it == index.end()) {
      // The position is taken before the entry is appended, so size() is the index it is about to
      // get.
      index.emplace(std::move(key), entries.size());
      entries.push_back(std::move(e));
      continue;
    }
    json& stored = entries[it->second];
    // The later row takes over the sums and then replaces the stored entry: 3 and 4 become 7. The
    // sheet's name is therefore the latest one, as in the upsert.
    e["qt_registro"] = stored["qt_registro"].get<long long>() + e["qt_registro"].get<long long>();
    e["qt_procedimentos_realizados"] =
        stored["qt_procedimentos_realizados"].get<long long>() + e["qt_procedimentos_realizados"].get<long long>();
    stored = std::move(e);
  }
  return entries;
}

// Works on the caller's cursor, so all chunks belong to the caller's transaction.
void write_entries(db::Cursor& cur, const std::string& base, int year, const std::vector<json>& entries) {
  for (std::size_t at = 0; at < entries.size(); at += INSERT_CHUNK) {
    json chunk = json::array();
    for (std::size_t i = at; i < entries.size() && i < at + INSERT_CHUNK; ++i) chunk.push_back(entries[i]);
    cur.execute(UPSERT_SQL, {base, year, db::json_param(std::move(chunk))});
  }
}

// Gives empty, cached and freshly built summaries the same fields.
json summary_result(json data, long long rows, long long last_id, const json& updated_at) {
  return json{{"data", std::move(data)},
              {"source_rows", rows},
              {"source_last_id", last_id},
              {"updated_at", updated_at},
              {"updated_at_br", _format_updated_at(updated_at)}};
}

}  // namespace

// A reset restarts the controls of exactly these codes. A sheet loaded but not listed here would
// lose its totals in a reset yet keep its last id, and its older facts would not be read again.
const std::vector<std::string>& producao_fichas() {
  static const std::vector<std::string> f{"FAI", "FP", "FVDT", "FAC", "FAO", "FAD", "FV"};
  return f;
}

// Whatever makes the suffix check fail is reported as the same invalid value error.
std::string _sanitize_base_no_prefix(const json& value) {
  const std::string text = !quorvel::json::truthy(value) ? "" : value.is_string() ? value.get<std::string>() : value.dump();
  try {
    return db::safe_base_suffix(text);
  } catch (const std::exception&) {
    throw common::InvalidValue("Base invalida.");
  }
}

// Collects the digits from anywhere in the text and accepts them only if there are four. "ano
// 2024" gives 2024; "03/2024" has six digits and gives the current local year, as does an empty
// value.
int _sanitize_year(const json& value) {
  std::string digits;
  if (quorvel::json::truthy(value)) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    for (char c : text)
      if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() == 4) return std::stoi(digits);
  return settings::now_local().year;
}

json _format_updated_at(const json& value) {
  // With no time to show the result is null, not an empty text.
  if (!quorvel::json::truthy(value)) return nullptr;
  settings::FormatOptions opts;
  opts.empty = "";
  const std::string out = settings::format_local_datetime(settings::Value(value), "%d/%m/%Y %H:%M", opts);
  return out;
}

// Creates the control row on first use and then reads it. DO NOTHING leaves an existing row's
// progress alone and lets two first calls at once both succeed.
db::Row _producao_control_get(const std::string& base, int year, const std::string& ficha) {
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.producao_resumo_controle (base, ano, ficha) VALUES ($1, $2::int, $3) "
        "ON CONFLICT (base, ano, ficha) DO NOTHING",
        {base, year, ficha});
    cur.execute("SELECT * FROM public.producao_resumo_controle WHERE base = $1 AND ano = $2::int AND ficha = $3 LIMIT 1",
                {base, year, ficha});
    row = cur.fetchone();
  });
  // Stands in for a row that could not be read back, with the load starting from id 0.
  if (!row) return db::Row{{"last_id", 0}, {"status", "pending"}};
  return *row;
}

// Changes nothing if the control row does not exist, so _producao_control_get has to come first.
// The last id and the processed count are kept, and started_at is renewed for each batch.
void _producao_control_start(const std::string& base, int year, const std::string& ficha) {
  db::execute(
      "UPDATE public.producao_resumo_controle SET status = 'running', started_at = NOW(), finished_at = NULL, "
      "message = NULL, updated_at = NOW() WHERE base = $1 AND ano = $2::int AND ficha = $3",
      {base, year, ficha});
}

// Advances the control without comparing the last id first, unlike _producao_commit_batch.
// rows_change is added to the processed count and does not replace it.
void _producao_control_finish(const std::string& base, int year, const std::string& ficha, long long last_id,
                              long long rows_change, bool has_more, const std::string& message) {
  db::execute(FINISH_SQL, {base, year, ficha, last_id, rows_change, has_more, message});
}

// The last id stays as it is, so a new run continues after the last committed batch.
void _producao_control_error(const std::string& base, int year, const std::string& ficha, const std::string& message) {
  db::execute(
      "UPDATE public.producao_resumo_controle SET status = 'error', finished_at = NOW(), message = $4, "
      "updated_at = NOW() WHERE base = $1 AND ano = $2::int AND ficha = $3",
      {base, year, ficha, message});
}

db::Rows _producao_controles(const std::string& base, int year) {
  db::Rows rows;
  db::cursor(false, [&](db::Cursor& cur) {
    // a form's control begun by a production run of the client and year whose process has ended
    const std::string ended =
        settings::runs_judged_by_process(cur)
            ? settings::control_of_ended_run_sql("p.base", "p.started_at",
                                                 std::string(settings::HOLDER_RUN) + ".tarefa = 'producao' AND " +
                                                     settings::HOLDER_RUN + ".periodo = p.ano::text")
            : std::string("FALSE");
    // The ended expression is SQL text, evaluated for each control next to its status. Where runs
    // cannot be judged by process it is the constant FALSE, and no control is shown as ended.
    cur.execute("SELECT ficha, last_id, status, last_success_at, rows_processed, message, updated_at, (p.status = "
                "'running' AND " + ended + ") AS ended FROM public.producao_resumo_controle AS p WHERE base = $1 "
                "AND ano = $2::int ORDER BY ficha",
                {base, year});
    rows = cur.fetchall();
  });
  for (auto& row : rows) {
    // The ended column is only a helper: it adjusts the row where it is true and is then removed,
    // so callers do not see it. A null leaves the row as read.
    if (row.value("ended", json(false)) == json(true)) settings::show_as_ended(row);
    row.erase("ended");
  }
  return rows;
}

// Writes through the caller's cursor, which lets _producao_commit_batch save the counts and the
// new last id together.
void _producao_upsert_agregados(db::Cursor& cur, const std::string& base, int year, const db::Rows& rows) {
  const std::vector<json> entries = merged_entries(rows);
  if (!entries.empty()) write_entries(cur, base, year, entries);
}

// Opens its own cursor and does not move the control, so calling it again with the same rows adds
// them again.
void _producao_upsert_agregados(const std::string& base, int year, const db::Rows& rows) {
  const std::vector<json> entries = merged_entries(rows);
  if (entries.empty()) return;
  db::cursor(true, [&](db::Cursor& cur) { write_entries(cur, base, year, entries); });
}

void _producao_commit_batch(const std::string& base, int year, const std::string& ficha, long long expected_last_id,
                            const db::Rows& rows, long long next_last_id, long long source_count, bool has_more,
                            const std::string& message) {
  db::cursor(true, [&](db::Cursor& cur) {
    // Under the client's lock in force (its load's), the batch commits only while the lock holds.
    db::fence_writes(cur.connection());
    // The control row is locked for the rest of the transaction: a second
    // load of the same window waits here and then finds last_id moved on.
    cur.execute(
        "SELECT last_id FROM public.producao_resumo_controle WHERE base = $1 AND ano = $2::int AND ficha = $3 "
        "FOR UPDATE",
        {base, year, ficha});
    const auto row = cur.fetchone();
    // Suppose two loads both read after id 500 and the first commits 700. The second then reads
    // 700 here, not the 500 it expected, and throws before adding any counts. A missing control
    // row is refused in the same way.
    if (!row || field_int(*row, "last_id") != expected_last_id)
      throw common::UserError(PRODUCAO_CONTROLE_ALTERADO);
    _producao_upsert_agregados(cur, base, year, rows);
    // Also runs for an empty batch, which is how a load without new data gets its final status.
    cur.execute(FINISH_SQL, {base, year, ficha, next_last_id, source_count, has_more, message});
  });
}

// Totals and last ids have to be reset together: old totals with a last id of 0 would be counted
// twice, and cleared totals with an old last id would stay incomplete. The tables and the schema
// are checked before anything is deleted.
void _producao_reset_year_data(const json& base, int year) {
  _ensure_producao_tables();
  db::require_current_schema();
  const std::string key = bare(base.is_string() ? base.get<std::string>() : quorvel::json::truthy(base) ? base.dump() : "");
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("DELETE FROM public.producao_resumo_agregado WHERE base = $1 AND ano = $2::int", {key, year});
    cur.execute("DELETE FROM public.producao_resumo_cache WHERE base = $1 AND ano = $2::int", {key, year});
    // Also creates controls for sheets that were never loaded. A batch that was read from a last
    // id above 0 before the reset now finds 0 and is refused on commit.
    cur.execute(
        "INSERT INTO public.producao_resumo_controle (base, ano, ficha, last_id, status, rows_processed, message, "
        "started_at, finished_at, updated_at) "
        "SELECT $1, $2::int, f, 0, 'pending', 0, NULL, NULL, NULL, NOW() FROM jsonb_array_elements_text($3::jsonb) AS f "
        "ON CONFLICT (base, ano, ficha) DO UPDATE SET last_id = 0, status = 'pending', rows_processed = 0, "
        "message = NULL, started_at = NULL, finished_at = NULL, updated_at = NOW()",
        {key, year, db::json_param(text_array(producao_fichas()))});
  });
}

json producao_empty_summary() { return summary_result(json::object(), 0, 0, nullptr); }

// Empty only when no summary is stored. A stored summary whose data cannot be read still counts as
// present and is returned with an empty object as data.
std::optional<json> _producao_cache_read(const std::string& base, int year) {
  const auto row = db::fetch_one(
      "SELECT data, source_rows, source_last_id, updated_at FROM public.producao_resumo_cache "
      "WHERE base = $1 AND ano = $2::int LIMIT 1",
      {base, year});
  if (!row) return std::nullopt;
  json data = row->value("data", json(nullptr));
  // The column may arrive as JSON text or as a parsed value; text is parsed first, and anything
  // that is not an object ends as {}.
  if (data.is_string()) {
    data = quorvel::json::parse_or_discarded(data.get<std::string>());
    if (data.is_discarded()) data = json::object();
  }
  if (!data.is_object()) data = json::object();
  return summary_result(std::move(data), field_int(*row, "source_rows"), field_int(*row, "source_last_id"),
                        row->value("updated_at", json(nullptr)));
}

// Builds the summary from the stored totals alone, without reading the PEC. Rows are grouped under
// their month and keep the query's order within it.
json _producao_cache_rebuild(const std::string& base, int year) {
  const db::Rows rows = db::fetch_all(
      "SELECT ficha, mes, unidade, equipe, profissional, cbo, qt_registro, qt_procedimentos_realizados, no_ficha "
      "FROM public.producao_resumo_agregado WHERE base = $1 AND ano = $2::int "
      "ORDER BY mes, no_ficha, unidade, equipe, profissional, cbo",
      {base, year});
  json doc = json::object();
  long long source_rows = 0;
  auto text = [](const json& row, const char* k) {
    // value() returns a temporary, and binding it to a const reference keeps it alive until the
    // lambda returns. Null and other non-text values become "".
    const json& v = row.value(k, json(nullptr));
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  for (const auto& row : rows) {
    const std::string mes = text(row, "mes");
    if (mes.empty()) continue;
    const long long n = field_int(row, "qt_registro");
    // Sums the records behind the rows, not the rows themselves: three rows with 10, 5 and 1 give
    // 16. Rows without a month are skipped before this point and do not count.
    source_rows += n;
    if (!doc.contains(mes)) doc[mes] = json::array();
    doc[mes].push_back(json{{"ficha", text(row, "ficha")},
                            {"unidade", text(row, "unidade")},
                            {"equipe", text(row, "equipe")},
                            {"profissional", text(row, "profissional")},
                            {"cbo", text(row, "cbo")},
                            {"qt_registro", n},
                            {"qt_procedimentos_realizados", field_int(row, "qt_procedimentos_realizados")},
                            {"no_ficha", text(row, "no_ficha")}});
  }
  // The highest last id among all the sheets' controls. Each sheet counts ids of its own table, so
  // this cannot serve as the position of any one of them.
  const auto top = db::fetch_one(
      "SELECT COALESCE(MAX(last_id), 0) AS source_last_id FROM public.producao_resumo_controle "
      "WHERE base = $1 AND ano = $2::int",
      {base, year});
  const long long source_last_id = top ? field_int(*top, "source_last_id") : 0;
  // Unlike the totals, the cached summary is replaced as a whole, so a rebuild can be repeated
  // without changing the counts.
  db::execute(
      "INSERT INTO public.producao_resumo_cache (base, ano, data, source_rows, source_last_id, updated_at) "
      "VALUES ($1, $2::int, $3::jsonb, $4::bigint, $5::bigint, NOW()) ON CONFLICT (base, ano) DO UPDATE SET "
      "data = EXCLUDED.data, source_rows = EXCLUDED.source_rows, source_last_id = EXCLUDED.source_last_id, "
      "updated_at = NOW()",
      {base, year, quorvel::json::dumps(doc), source_rows, source_last_id});
  // Read back to return the time the database has just set. If the row is not there, the summary
  // built in memory is returned with no time.
  if (auto stored = _producao_cache_read(base, year)) return *stored;
  return summary_result(std::move(doc), source_rows, source_last_id, nullptr);
}

json _producao_cache_get_or_build(const std::string& base, int year) {
  // A stored summary is returned without checking whether the totals have changed since.
  if (auto stored = _producao_cache_read(base, year)) return *stored;
  const auto count = db::fetch_one(
      "SELECT COUNT(*) AS total FROM public.producao_resumo_agregado WHERE base = $1 AND ano = $2::int", {base, year});
  // Nothing is cached while there are no totals. A stored empty summary would keep being returned
  // after the first load until the next rebuild.
  if (!count || field_int(*count, "total") <= 0) return producao_empty_summary();
  return _producao_cache_rebuild(base, year);
}

}  // namespace quorvel::analytics
