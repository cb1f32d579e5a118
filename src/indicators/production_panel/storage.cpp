/*
 * Stores the nominal rows of one quadrimestre page by page in a client's staging table, swaps that
 * table with the published one, and keeps the grouped summary the panel reads. Each page is
 * written in its own transaction; when it belongs to a generation, that transaction first locks
 * the control record and ends by updating it, so rows and progress commit together. A summary
 * prepared from staging sits under a separate key until publication moves it to the client's key.
 * Readers take the cached summary, rebuilding it from the published table when it no longer
 * matches, and narrow it when a team scope applies.
 */
#include "indicators/production_panel/storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/version.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/production_panel/generation.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

// Takes a bare table name and quotes it as one identifier, so a name that already carries a schema
// must not be passed. The result is also what to_regclass receives, which reads the quotes the way
// SQL does.
std::string qualified(const std::string& name) { return "public." + db::quote_ident(name); }

// Null and whatever whole_number rejects give the fallback, so callers can pass database columns
// and JSON fields without checking their type first. A boolean counts as 1 or 0.
std::int64_t as_int(const ordered_json& v, std::int64_t fallback = 0) {
  if (v.is_null()) return fallback;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  auto n = common::whole_number(v);
  return n ? *n : fallback;
}

// Works byte by byte, which is enough for the status words compared here. Facet values are ordered
// with common::casefold instead.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent record, a record that is not an object and a null status all give an empty string,
// which equals no status tested in this code.
std::string control_status(const Control& c) {
  if (!c || !c->is_object()) return "";
  const ordered_json s = c->value("status", ordered_json());
  return s.is_null() ? "" : lower(common::to_text(s));
}

// A JSON column that may arrive as text.
ordered_json json_column(const ordered_json& v, const ordered_json& fallback) {
  // Null and text that does not parse give the fallback, but the type of a parsed value is not
  // checked: the text "[]" in a column expected to hold an object comes back as an array. That is
  // why callers test is_object or is_array afterwards.
  if (v.is_null()) return fallback;
  if (v.is_string()) {
    auto parsed = quorvel::json::parse_or_discarded(v.get<std::string>());
    return parsed.is_discarded() ? fallback : parsed;
  }
  return v;
}

// Zero and false are not empty. Only null, "", {} and [] are, which is how a summary column that
// was never filled is told from one that was.
bool empty_value(const ordered_json& v) {
  return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
         (v.is_string() && v.get<std::string>().empty());
}

// The insert statement of `rows_in_statement`-independent shape: one array per column.
std::string raw_insert_sql(const std::string& staging_name) {
  // These types are matched by position with RAW_BATCH_COLUMNS: entry 5, INTEGER, is total, and
  // the two DATE entries, 19 and 22, are dt_atend and dt_nascimento. Adding, removing or moving a
  // column there needs the same change here, or values are cast to a neighbour's type.
  static const char* types[] = {"TEXT", "TEXT", "TEXT", "TEXT", "INTEGER", "TEXT", "TEXT", "TEXT",
                                "TEXT", "TEXT", "TEXT", "TEXT", "TEXT", "TEXT", "TEXT", "TEXT",
                                "TEXT", "TEXT", "DATE", "TEXT", "TEXT", "DATE", "TEXT"};
  const auto& cols = RAW_BATCH_COLUMNS();
  std::string names, select, arrays, aliases;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string sep = i ? ", " : "";
    const std::string alias = "c" + std::to_string(i + 1);
    names += sep + cols[i];
    aliases += sep + alias;
    // unnest flattens nested arrays, so a row's list of categories cannot travel as an array
    // inside the parameter array. It travels as one text literal per row, such as {A,B}, and
    // becomes TEXT[] only here, after the rows have been separated.
    select += sep + (cols[i] == "categoria" ? "u." + alias + "::TEXT[]" : "u." + alias);
    arrays += sep + "$" + std::to_string(i + 1) + "::" + types[i] + "[]";
  }
  return "INSERT INTO " + qualified(staging_name) + " (" + names + ") SELECT " + select + " FROM unnest(" + arrays +
         ") AS u(" + aliases + ")";
}

// Turns rows [from, to) into one array literal per column, in the order in which raw_insert_sql
// numbers its parameters. All arrays have to-from elements; a shorter one would make unnest pad
// its column with nulls.
db::Params raw_params(const std::vector<ordered_json>& rows, std::size_t from, std::size_t to) {
  const auto& cols = RAW_BATCH_COLUMNS();
  std::vector<ordered_json> categories;
  // The value lists below keep pointers into this vector, so it is filled completely before the
  // first pointer is taken. Growing it later could move the strings and leave those pointers
  // dangling.
  categories.reserve(to - from);
  for (std::size_t r = from; r < to; ++r) {
    std::vector<const ordered_json*> elems;
    const ordered_json cats = normalizar_categorias(rows[r].value("categoria", ordered_json()));
    for (const auto& c : cats) elems.push_back(&c);
    categories.emplace_back(pg_array_literal(elems));
  }
  // A field missing from a row is sent as null instead of being left out, which keeps element r of
  // each array on the same row.
  static const ordered_json null_value;
  db::Params params;
  for (const auto& col : cols) {
    std::vector<const ordered_json*> values;
    values.reserve(to - from);
    for (std::size_t r = from; r < to; ++r) {
      if (col == "categoria") {
        values.push_back(&categories[r - from]);
        continue;
      }
      auto it = rows[r].find(col);
      values.push_back(it == rows[r].end() ? &null_value : &*it);
    }
    params.emplace_back(pg_array_literal(values));
  }
  return params;
}

// The rows as COPY text, in the stored column order.
std::string raw_copy_data(const std::vector<ordered_json>& rows) {
  // The cell order must equal the column list of raw_copy_sql; both walk RAW_BATCH_COLUMNS. Cells
  // are separated by a tab and each row ends with a newline, the defaults of the COPY text format.
  const auto& cols = RAW_BATCH_COLUMNS();
  std::string data;
  // 400 bytes per row is only a starting size that avoids repeated growth; longer rows still fit.
  data.reserve(rows.size() * 400);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c) data.push_back('\t');
      if (cols[c] == "categoria") {
        const ordered_json cats = normalizar_categorias(row.value("categoria", ordered_json()));
        std::vector<const ordered_json*> elems;
        for (const auto& e : cats) elems.push_back(&e);
        // The category list is first written as an array literal and then passed through
        // append_copy_cell like any other cell, since the literal sits inside a COPY field and
        // follows that format's rules too.
        const ordered_json literal = pg_array_literal(elems);
        append_copy_cell(data, &literal);
        continue;
      }
      auto it = row.find(cols[c]);
      append_copy_cell(data, it == row.end() ? nullptr : &*it);
    }
    data.push_back('\n');
  }
  return data;
}

void apply_timeout(db::Cursor& cur, std::int64_t ms) {
  // The false makes the setting last for the session instead of one transaction. PostgreSQL still
  // undoes it when the transaction that set it rolls back, so persist_page applies it again after
  // its rollback. Zero or a negative value leaves the server's setting alone.
  if (ms > 0) cur.execute("SELECT set_config('statement_timeout', $1, false)", {std::to_string(ms)});
}

// The ownership check of a batch: lock, locked read, same generation, running.
void check_ownership(db::Cursor& cur, const ControlMeta& meta) {
  // The generation lock comes before the row lock, the same order as in
  // mark_fiscal_generation_error. Taking them the other way round in one of the two could make
  // them wait for each other.
  lock_fiscal_generation(cur, meta.base);
  cur.execute("SELECT state, status FROM public.orvalis_360_controle "
              "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre = $4 FOR UPDATE",
              {meta.base, meta.painel, meta.report, meta.quad});
  auto row = cur.fetchone();
  const std::string stored = row ? fiscal_generation_id_from_state(json_column(row->value("state", ordered_json()),
                                                                               ordered_json::object()))
                                 : "";
  // A missing control record reads as an empty id, so a batch with a real id is refused as
  // superseded when the record is gone or belongs to a newer generation. The status is looked at
  // only after the ids agree, so each case gets its own message.
  if (stored != common::strip(meta.generation_id)) throw common::UserError(MSG_BATCH_SUPERSEDED);
  const std::string status = row ? lower(common::to_text(row->value("status", ordered_json("")))) : "";
  if (status != "running") throw common::UserError(MSG_NO_MORE_BATCHES);
}

// ISO 8601 date-time: microseconds since the epoch (UTC when it has a zone,
// wall time otherwise) and whether it carries a zone.
struct Instant {
  // When zoned is true, micros already has the offset taken out. offset_minutes is kept so that a
  // time without a zone can be read in the zone of the one it is compared with.
  long long micros = 0;
  bool zoned = false;
  int offset_minutes = 0;
};

long days_from_civil(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
      .time_since_epoch()
      .count();
}

// Reads a date with an optional time after 'T' or a space. A time needs hours, minutes and
// seconds, and leftover text that is not an offset gives nullopt. For example,
// 2024-05-01T10:00:00-03:00 has an offset of -180 minutes, and subtracting it gives 13:00 UTC.
std::optional<Instant> parse_instant(std::string text) {
  // With Z rewritten as a numeric offset, the offset branch below handles both notations.
  if (auto z = text.find('Z'); z != std::string::npos) text.replace(z, 1, "+00:00");
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3) return std::nullopt;
  std::size_t pos = 10;
  long long frac = 0;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d:%2d", &h, &mi, &s) != 3) return std::nullopt;
    // Skips the separator and the eight characters of hh:mm:ss, which leaves pos on the fraction,
    // the offset or the end of the text.
    pos += 9;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        // Digits after the sixth are read but dropped, and the loop after this one pads short
        // fractions with zeros: .5 becomes 500000 and .1234567 becomes 123456 microseconds.
        if (digits < 6) frac = frac * 10 + (text[pos] - '0'), ++digits;
        ++pos;
      }
      while (digits++ < 6) frac *= 10;
    }
  }
  Instant out;
  out.micros = ((days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL) + h * 3600LL +
                mi * 60LL + s) * 1000000LL + frac;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The minutes are optional, so +03 is read as +03:00; only an offset without hours is
    // rejected.
    const int n = std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om);
    if (n < 1) return std::nullopt;
    out.zoned = true;
    out.offset_minutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    out.micros -= out.offset_minutes * 60LL * 1000000LL;
  } else if (pos < text.size()) {
    return std::nullopt;
  }
  return out;
}

// JSONB does not keep the order in which keys were written, so groups read from the cache are
// rebuilt in the order of GROUP_TEXT_FIELDS, with total placed right after categoria. Absent
// fields become null, an absent total becomes 0, and other keys are dropped.
ordered_json group_in_order(const ordered_json& g) {
  if (!g.is_object()) return g;
  ordered_json out = ordered_json::object();
  for (const auto& f : GROUP_TEXT_FIELDS()) {
    out[f] = g.value(f, ordered_json());
    if (f == "categoria") out["total"] = g.value("total", ordered_json(0));
  }
  return out;
}

// Sums the group totals by category, for data that has no stored totals or has just been narrowed
// to some teams. Groups with an empty category or "N/A" are left out. Two groups of category A
// with totals 3 and 4 give A: 7.
ordered_json recount_totals(const ordered_json& data) {
  ordered_json totals = ordered_json::object();
  for (const auto& g : data) {
    if (!g.is_object()) continue;
    const ordered_json c = g.value("categoria", ordered_json());
    const std::string cat = c.is_null() ? "" : common::to_text(c);
    if (cat.empty() || cat == "N/A") continue;
    const std::int64_t t = as_int(g.value("total", ordered_json(0)));
    totals[cat] = (totals.contains(cat) ? totals[cat].get<std::int64_t>() : 0) + t;
  }
  return totals;
}

}  // namespace

std::string tarnel_360_table_name(const std::string& base) {
  return db::client_table_name("tarnel_360", db::safe_base_suffix(base));
}
std::string tarnel_360_staging_name(const std::string& base) {
  return db::client_table_name("tarnel_360_staging", db::safe_base_suffix(base));
}

// The single column order shared by the COPY text, the COPY column list, the insert statement and
// its parameters. The type list in raw_insert_sql is matched to it by position.
const std::vector<std::string>& RAW_BATCH_COLUMNS() {
  static const std::vector<std::string> c = {
      "quadrimestre",   "mes",           "ano",           "categoria",       "total",
      "nu_cbo",         "no_cbo",        "nu_ine",        "no_equipe",       "nu_cns",
      "no_profissional", "nu_cnes",      "no_unidade_saude", "ds_sexo",      "ds_local_atendimento",
      "ds_tipo_atendimento", "origem",   "responsavel",   "dt_atend",        "nu_cns_cidadao",
      "nu_cpf_cidadao", "dt_nascimento", "no_cidadao"};
  return c;
}

namespace {

std::string raw_copy_sql(const std::string& table) {
  const auto& cols = RAW_BATCH_COLUMNS();
  std::string names;
  for (std::size_t i = 0; i < cols.size(); ++i) names += (i ? ", " : "") + cols[i];
  return "COPY " + qualified(table) + " (" + names + ") FROM STDIN";
}

}  // namespace

// Runs on the cursor's own connection and does not commit, so the rows share the caller's
// transaction and vanish with it on a rollback. An empty page sends nothing.
void write_tarnel_360_raw_rows(db::Cursor& cur, const RawPage& rows, const std::string& table) {
  if (rows.empty()) return;
  cur.connection().copy_in(raw_copy_sql(table), raw_copy_text(rows));
}

void write_tarnel_360_raw_rows(db::Cursor& cur, const std::vector<ordered_json>& rows, const std::string& table,
                               RawWrite how) {
  if (rows.empty()) return;
  if (how == RawWrite::copy) {
    cur.connection().copy_in(raw_copy_sql(table), raw_copy_data(rows));
    return;
  }
  const std::string sql = raw_insert_sql(table);
  // The statement has one parameter per column whatever the number of rows, so the same text
  // serves each slice, including a shorter last one. With a step of 1000, 2500 rows would go as
  // 1000, 1000 and 500.
  for (std::size_t from = 0; from < rows.size(); from += RAW_ROWS_PER_STATEMENT)
    cur.execute(sql, raw_params(rows, from, std::min(rows.size(), from + RAW_ROWS_PER_STATEMENT)));
}

namespace {

// What a page writes: the number of its rows, their one COPY and, for the
// retry row by row, the JSON record of each.
struct PageRows {
  // The page is reached through two functions, so persist_page works the same for JSON rows and
  // for a RawPage. The record function is called only in the row-by-row retry, so a page that
  // copies well never builds JSON records for it.
  std::size_t count = 0;
  std::function<void(db::Cursor&, const std::string&)> copy;
  std::function<ordered_json(std::size_t)> record;
};

// Writes one page on a connection of its own, all or nothing: ownership check, rows, optional
// summary, control record, commit. Without meta it only writes the rows, returns an empty Control
// and passes errors on unchanged. With meta, a failure also ends the generation and reaches the
// caller as a UserError with the text stored in the record.
Control persist_page(const PageRows& rows, const std::string& staging_name, const std::optional<ControlMeta>& meta) {
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::connect();
    db::Cursor cur(*conn);
    const std::int64_t timeout = meta ? meta->statement_timeout_ms : 0;
    apply_timeout(cur, timeout);
    if (meta) {
      // An empty id is refused before the ownership check, because there it would equal the empty
      // id that stands for a record without a generation.
      if (common::strip(meta->generation_id).empty()) throw common::UserError(MSG_GENERATION_ID_MISSING);
      check_ownership(cur, *meta);
    }
    const std::string sql = raw_insert_sql(staging_name);
    if (rows.count > 0) {
      try {
        rows.copy(cur, staging_name);
      } catch (const db::DbError& e) {
        logger()->error("Erro no batch, tentando linha a linha: {}", error_log_text(e));
        // A failed COPY leaves the transaction aborted, and PostgreSQL refuses further statements
        // until it is rolled back. The rollback also releases the generation and record locks and
        // undoes the timeout, so both are set up again before the retry. Ownership is checked anew
        // because another generation may have taken over in between.
        conn->rollback();
        apply_timeout(cur, timeout);
        if (meta) check_ownership(cur, *meta);
        // The retry does not skip bad rows. It either stores the whole page, when the failure does
        // not come back, or finds the first row the database rejects, logs a masked copy of it and
        // rethrows, which discards the rows inserted before it.
        for (std::size_t r = 0; r < rows.count; ++r) {
          const std::vector<ordered_json> one = {rows.record(r)};
          try {
            cur.execute(sql, raw_params(one, 0, 1));
          } catch (const db::DbError& row_error) {
            logger()->error("Erro linha a linha: {}", error_log_text(row_error));
            logger()->error("Registro: {}", json::dumps(masked_raw_row(one.front())));
            throw;
          }
        }
      }
    }
    if (meta && meta->prepare_summary) {
      // A summary that cannot be prepared now is built at the publication.
      cur.execute("SAVEPOINT prepare_summary");
      // The savepoint confines a database error to the summary work: rolling back to it makes the
      // transaction usable again and keeps the rows already copied. Without it, a failed summary
      // would cost the whole page. Exceptions other than DbError are not caught here and do fail
      // the page.
      try {
        prepare_tarnel_360_summary(cur, meta->base, meta->quad, meta->generation_id);
        cur.execute("RELEASE SAVEPOINT prepare_summary");
      } catch (const db::DbError& e) {
        logger()->error("Resumo Fiscal nao preparado; sera montado na publicacao: {}", error_log_text(e));
        cur.execute("ROLLBACK TO SAVEPOINT prepare_summary");
      }
    }
    Control out;
    if (meta) {
      // A false result means the record did not accept the update. Throwing here rolls back the
      // rows as well, so staging never gains a page that the control record does not count.
      if (!set_load_control(cur, meta->base, meta->painel, meta->report, meta->quad, meta->owner, meta->status,
                            meta->last_id, meta->state, static_cast<std::int64_t>(rows.count), meta->message))
        throw common::UserError(MSG_NO_MORE_BATCHES);
      // Read back before the commit, while the record is still locked, so the answer shows this
      // page's own update and not that of a later writer.
      out = get_update_control(cur, meta->base, meta->painel, meta->report, meta->quad);
    }
    conn->commit();
    conn->close();
    return out;
  } catch (const std::exception& e) {
    log_error(e, "Falha ao persistir lote Fiscal: {}", error_log_text(e));
    if (conn) {
      try {
        if (!conn->closed()) conn->rollback();
      } catch (...) {
        // The failure of the batch is what the caller hears about.
      }
      // Rolled back and closed before the error mark is written. The mark uses a second connection
      // and needs the same locks, so it would wait on this transaction if it were still open.
      conn->close();
    }
    if (!meta) throw;
    // The generation's record and the page's answer carry the same text.
    const std::string shown = failure_message("", e);
    // Also called when the batch was superseded, which does not harm the newer generation: the
    // mark changes the record only if it still carries this batch's id and is running.
    mark_fiscal_generation_error(meta->base, meta->painel, meta->report, meta->quad, meta->generation_id, shown);
    throw common::UserError(shown);
  }
}

}  // namespace

// The functions passed on hold references to rows, which is enough because persist_page uses them
// only before it returns.
Control inserir_local_background(const std::vector<ordered_json>& rows, const std::string& staging_name,
                                 const std::optional<ControlMeta>& meta) {
  return persist_page({rows.size(),
                       [&](db::Cursor& cur, const std::string& table) {
                         write_tarnel_360_raw_rows(cur, rows, table, RawWrite::copy);
                       },
                       [&](std::size_t r) { return rows[r]; }},
                      staging_name, meta);
}

Control inserir_local_background(const RawPage& rows, const std::string& staging_name,
                                 const std::optional<ControlMeta>& meta) {
  return persist_page({rows.size(),
                       [&](db::Cursor& cur, const std::string& table) { write_tarnel_360_raw_rows(cur, rows, table); },
                       [&](std::size_t r) { return rows.record(r); }},
                      staging_name, meta);
}

void mark_fiscal_generation_error(const std::string& base, const std::string& painel, const std::string& report,
                                  const std::string& quad, const std::string& generation_id,
                                  const std::string& message) noexcept {
  // Uses a new connection because the batch's own transaction has been rolled back, and a mark
  // written inside it would have been lost with it. The function is noexcept and swallows every
  // failure, so the error being reported to the caller is not replaced by one from here.
  try {
    auto conn = db::connect();
    db::Cursor cur(*conn);
    lock_fiscal_generation(cur, base);
    cur.execute("SELECT state, last_id, status FROM public.orvalis_360_controle "
                "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre = $4 FOR UPDATE",
                {base, painel, report, quad});
    auto row = cur.fetchone();
    ordered_json state = row ? json_column(row->value("state", ordered_json()), ordered_json::object())
                             : ordered_json::object();
    if (!state.is_object()) state = ordered_json::object();
    // last_id and state are read only to be written back unchanged, so the record still shows how
    // far the load had got when it ended in error.
    const std::int64_t last_id = row ? as_int(row->value("last_id", ordered_json(0))) : 0;
    const std::string status = row ? lower(common::to_text(row->value("status", ordered_json("")))) : "";
    const std::string wanted = common::strip(generation_id);
    // Only a generation still running is ended: a closed one stays as it was closed.
    if (wanted.empty() || fiscal_generation_id_from_state(state) != wanted || status != "running") {
      // Nothing has been changed at this point; the rollback just releases the two locks.
      conn->rollback();
      return;
    }
    set_update_control(cur, base, painel, report, quad, "error", last_id, state, 0, message);
    conn->commit();
  } catch (...) {
    // The mark is best effort: when it fails the record stays as it was.
  }
}

// Exchanges the two tables by renaming, without copying rows. The third name is needed because a
// table cannot take a name still in use. Afterwards the staging name holds the previously
// published rows. The three renames must run in one transaction of the caller: each locks its
// table until the commit, and a stop halfway would leave no table under the published name.
void publish_tarnel_360_staging(db::Cursor& cur, const std::string& base) {
  const std::string sfx = db::safe_base_suffix(base);
  const std::string published = db::client_table_name("tarnel_360", sfx);
  const std::string staging = db::client_table_name("tarnel_360_staging", sfx);
  const std::string swap = db::client_table_name("tarnel_360_swap", sfx);
  cur.execute("ALTER TABLE " + qualified(published) + " RENAME TO " + db::quote_ident(swap));
  cur.execute("ALTER TABLE " + qualified(staging) + " RENAME TO " + db::quote_ident(published));
  cur.execute("ALTER TABLE " + qualified(swap) + " RENAME TO " + db::quote_ident(staging));
}

// Tells which quadrimestre the nominal rows belong to. One row is enough, since the published
// table holds a single quadrimestre at a time. If that table is missing or empty, the answer is
// the quadrimestre of the latest successful load in the control table, and nullopt if there is
// none.
std::optional<std::string> tarnel_360_stored_quad(db::Cursor& cur, const std::string& base, const std::string& painel) {
  const std::string table = qualified(tarnel_360_table_name(base));
  // to_regclass gives null for a missing table, where selecting from it would raise an error and
  // abort the caller's transaction.
  cur.execute("SELECT to_regclass($1) IS NOT NULL AS present", {table});
  const auto present = cur.fetchone();
  if (present && (*present)["present"] == true) {
    cur.execute("SELECT quadrimestre FROM " + table + " LIMIT 1");
    if (auto row = cur.fetchone(); row && (*row)["quadrimestre"].is_string()) return (*row)["quadrimestre"].get<std::string>();
  }
  cur.execute("SELECT to_regclass('public.orvalis_360_controle') IS NOT NULL AS present");
  const auto controls = cur.fetchone();
  if (!controls || (*controls)["present"] != true) return std::nullopt;
  cur.execute("SELECT quadrimestre FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3 "
              "AND last_success_at IS NOT NULL ORDER BY last_success_at DESC, id DESC LIMIT 1",
              {base, painel, std::string(PANEL_REPORT)});
  auto row = cur.fetchone();
  if (!row || !(*row)["quadrimestre"].is_string()) return std::nullopt;
  return (*row)["quadrimestre"].get<std::string>();
}

std::string tarnel_360_other_quad_message(const std::string& stored, const std::string& asked) {
  return "Os registros guardados agora são os do quadrimestre " + stored + "; os de " + asked +
         " voltam com uma carga deste quadrimestre no Quorvel de Cargas.";
}

// Gives 0 when the table has no rows of this quadrimestre. The summary response relies on that to
// notice that another quadrimestre has been published since.
std::int64_t get_tarnel_360_source_last_id(db::Cursor& cur, const std::string& base, const std::string& quad) {
  ensure_tarnel_360_source_table(cur, db::safe_base_suffix(base));
  cur.execute("SELECT COALESCE(MAX(id), 0)::BIGINT AS last_id FROM " + qualified(tarnel_360_table_name(base)) +
                  " WHERE quadrimestre = $1",
              {quad});
  auto row = cur.fetchone();
  return row ? as_int(row->value("last_id", ordered_json(0))) : 0;
}

std::optional<ordered_json> get_tarnel_360_summary_cache(db::Cursor& cur, const std::string& base,
                                                         const std::string& quad, bool include_data) {
  ensure_tarnel_360_cache_table(cur);
  // Without include_data the grouped document stays in the database and data comes back as an
  // empty array, so the row has the same fields either way. A caller that needs the groups must
  // ask again with include_data, because [] can also mean that there are none.
  cur.execute(std::string("SELECT ") + (include_data ? "data" : "'[]'::JSONB AS data") +
                  ", totals, summary, source_rows, source_last_id, updated_at FROM public.tarnel_360_cache "
                  "WHERE base = $1 AND quadrimestre = $2 AND report = 'Resumo'",
              {base, quad});
  auto row = cur.fetchone();
  if (!row) return std::nullopt;
  return *row;
}

// The order matters: slot i of CompactSummaryBuilder belongs to entry i here. The names are also
// JSON keys of the grouped rows and column aliases in prepare_tarnel_360_summary, so a new facet
// must exist as a key in the groups built by summary_upsert_sql.
const std::vector<std::string>& FISCAL_SUMMARY_FACETS() {
  static const std::vector<std::string> f = {"nu_cbo",    "no_cbo",           "nu_ine",  "no_equipe",
                                             "nu_cns",    "no_profissional",  "nu_cnes", "no_unidade_saude",
                                             "ds_sexo",   "ds_local_atendimento", "ds_tipo_atendimento",
                                             "origem",    "responsavel",      "categoria"};
  return f;
}

namespace {

// The statement that groups the quadrimestre's rows of `source` into the
// cache row ($1 base, $2 quadrimestre, $3 report), replacing the row of that
// key; `returning` lists the columns it answers.
std::string summary_upsert_sql(const std::string& source, const std::string& returning) {
  // Used three times: to select, to group and to end the sort order. A column added here must also
  // go into the list that builds the JSON object, or groups differing only in that column would
  // look identical in the data.
  const std::string cols =
      "nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, no_profissional, nu_cnes, no_unidade_saude, ds_sexo, "
      "ds_local_atendimento, ds_tipo_atendimento, origem, responsavel";
  std::string object = "jsonb_build_object('quadrimestre', quadrimestre, 'mes', mes, 'ano', ano, 'categoria', "
                       "categoria, 'total', total";
  for (const char* c : {"nu_cbo", "no_cbo", "nu_ine", "no_equipe", "nu_cns", "no_profissional", "nu_cnes",
                        "no_unidade_saude", "ds_sexo", "ds_local_atendimento", "ds_tipo_atendimento", "origem",
                        "responsavel"})
    object += std::string(", '") + c + "', " + c;
  object += ")";
  // Each row counts once per category it carries. Rows with {A,B}, {A} and {} give A: 2 and B: 1,
  // while source_rows is 3. A row without categories is therefore in no group but still counted.
  // The aggregates answer one row even without source rows, so an empty quadrimestre also gets a
  // cache row. The summary column is not written here: on a conflict it keeps its old content
  // until store_summary replaces it.
  return "WITH src AS (SELECT * FROM " + qualified(source) + " WHERE quadrimestre = $2), "
         "grouped AS (SELECT s.quadrimestre, s.mes, s.ano, c.cat AS categoria, COUNT(*)::BIGINT AS total, " + cols +
         " FROM src s CROSS JOIN LATERAL unnest(COALESCE(s.categoria, ARRAY[]::TEXT[])) AS c(cat) "
         "GROUP BY s.quadrimestre, s.mes, s.ano, c.cat, " + cols + "), "
         "payload AS (SELECT COALESCE(jsonb_agg(" + object +
         // The group's every key ends the order: equal leading keys never
         // leave two generations of the same rows in different orders.
         " ORDER BY categoria, mes, ano, nu_cnes, nu_ine, nu_cns, quadrimestre, " + cols +
         "), '[]'::JSONB) AS data FROM grouped), "
         "tot AS (SELECT COALESCE(jsonb_object_agg(categoria, t ORDER BY categoria), '{}'::JSONB) AS totals "
         "FROM (SELECT categoria, SUM(total)::BIGINT AS t FROM grouped GROUP BY categoria) x), "
         "counted AS (SELECT COUNT(*)::BIGINT AS n, COALESCE(MAX(id), 0)::BIGINT AS last FROM src) "
         "INSERT INTO public.tarnel_360_cache AS t (base, quadrimestre, report, data, totals, source_rows, "
         "source_last_id, updated_at) SELECT $1, $2, $3, payload.data, tot.totals, counted.n, counted.last, NOW() "
         "FROM payload, tot, counted ON CONFLICT (base, quadrimestre, report) DO UPDATE SET data = EXCLUDED.data, "
         "totals = EXCLUDED.totals, source_rows = EXCLUDED.source_rows, source_last_id = EXCLUDED.source_last_id, "
         "updated_at = NOW() RETURNING " + returning;
}

// The cache row a generation prepares before its publication is kept under
// the client's base with the generation after an '@' (no base has one), so
// that no reader of the client's rows finds it.
std::string prepared_base(const std::string& base, const std::string& generation_id) {
  return base + "@" + common::strip(generation_id);
}
// The condition on the prepared rows of the client in $1.
constexpr const char* PREPARED_OF_CLIENT = "starts_with(base, $1 || '@')";

// Whether the cache table is there, without the schema statements (their
// ALTER TABLE would hold every reader of the cache until the caller commits).
bool cache_table_exists(db::Cursor& cur) {
  // Callers run this first, so that neither a missing table nor the schema statements get in the
  // way of a plain lookup or delete.
  cur.execute("SELECT to_regclass('public.tarnel_360_cache') IS NOT NULL AS found");
  auto row = cur.fetchone();
  return row && row->value("found", false);
}

// The second half of building a cache row: the upsert stores the groups, this stores the summary
// computed from them. It returns the new updated_at, or null when no row has the key, so the
// caller can report the time that is really stored.
ordered_json store_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                           const std::string& report, const ordered_json& summary) {
  cur.execute("UPDATE public.tarnel_360_cache SET summary = $4::JSONB, updated_at = NOW() "
              "WHERE base = $1 AND quadrimestre = $2 AND report = $3 RETURNING updated_at",
              {base, quad, report, db::json_param(summary)});
  auto updated = cur.fetchone();
  return updated ? updated->value("updated_at", ordered_json()) : ordered_json();
}

}  // namespace

CompactSummaryBuilder::CompactSummaryBuilder() : facets_(FISCAL_SUMMARY_FACETS().size()) {}

// Adds one group to the running sums. Facet totals are sums over category groups: an attendance
// with two categories adds 2 to its team, its professional and its other facets. For the number of
// attendances, use nominal_count.
void CompactSummaryBuilder::add(const ordered_json& row) {
  // Counted before the type check, so grouped_rows equals the number of elements received,
  // including any that are not objects.
  ++rows_;
  if (!row.is_object()) return;
  auto trimmed = [&](const char* k) {
    auto it = row.find(k);
    return it == row.end() || it->is_null() ? std::string() : common::strip(common::to_text(*it));
  };
  const std::int64_t total = as_int(row.value("total", ordered_json(0)));
  const std::string cat = trimmed("categoria");
  // The month is padded to two digits so that the keys sort by date as text: ano 2024 and mes 5
  // give 2024-05. A group without a year is left out of the monthly figures but still counts in
  // the facets.
  std::string mes = trimmed("mes");
  while (mes.size() < 2) mes.insert(mes.begin(), '0');
  const std::string ano = trimmed("ano");
  if (!cat.empty() && !ano.empty()) monthly_[ano + "-" + mes][cat] += total;
  for (std::size_t i = 0; i < facets_.size(); ++i) {
    const std::string v = trimmed(FISCAL_SUMMARY_FACETS()[i].c_str());
    if (v.empty()) continue;
    auto& f = facets_[i];
    // A value is added to the order list only the first time it is seen, so the list has no
    // duplicates and records the order of arrival, which later decides between values that sort as
    // equal.
    auto [it, fresh] = f.totals.try_emplace(v, 0);
    if (fresh) f.order.push_back(v);
    it->second += total;
  }
}

// Can be called at any time, as it leaves the sums unchanged. The totals and source_rows are
// passed in and not derived from the groups, because the groups count an attendance once per
// category.
ordered_json CompactSummaryBuilder::result(const ordered_json& totals, const ordered_json& source_rows) const {
  ordered_json out = ordered_json::object();
  out["totals"] = totals.is_object() ? totals : ordered_json::object();
  ordered_json m = ordered_json::object();
  for (const auto& [comp, cats] : monthly_) {
    ordered_json per = ordered_json::object();
    for (const auto& [c, t] : cats) per[c] = t;
    m[comp] = per;
  }
  out["monthly"] = m;
  ordered_json f = ordered_json::object();
  for (std::size_t i = 0; i < facets_.size(); ++i) {
    auto order = facets_[i].order;
    // The sort ignores case, and being stable it leaves values that differ only in case in their
    // order of arrival. The result thus depends on the order of the groups, which the statement
    // that builds them fixes completely.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return common::casefold(a) < common::casefold(b);
    });
    ordered_json list = ordered_json::array();
    for (const auto& v : order) list.push_back({{"value", v}, {"total", facets_[i].totals.at(v)}});
    f[FISCAL_SUMMARY_FACETS()[i]] = list;
  }
  out["facets"] = f;
  out["nominal_count"] = std::max<std::int64_t>(0, as_int(source_rows));
  out["grouped_rows"] = rows_;
  return out;
}

ordered_json build_tarnel_360_compact_summary(const ordered_json& data, const ordered_json& totals,
                                              const ordered_json& source_rows) {
  CompactSummaryBuilder b;
  if (data.is_array())
    for (const auto& row : data) b.add(row);
  return b.result(totals, source_rows);
}

// Regroups the rows, stores the result and returns the full cache row, groups included. It does
// not commit, so the caller's transaction decides whether the new row stays.
std::optional<ordered_json> rebuild_tarnel_360_summary_cache(db::Cursor& cur, const std::string& base,
                                                             const std::string& quad,
                                                             const std::string& source_table) {
  const std::string published = tarnel_360_table_name(base);
  const std::string staging = tarnel_360_staging_name(base);
  const std::string source = source_table.empty() ? published : source_table;
  // Only this client's published or staging table is accepted. Any other name throws before a
  // statement runs, so one client's summary cannot be built from another table.
  if (source != published && source != staging) throw std::invalid_argument(MSG_BAD_SOURCE_TABLE);
  ensure_tarnel_360_cache_table(cur);
  ensure_tarnel_360_source_table(cur, db::safe_base_suffix(base));
  cur.execute(summary_upsert_sql(source, "data, totals, source_rows, source_last_id, updated_at"),
              {base, quad, std::string(PANEL_REPORT)});
  auto row = cur.fetchone();
  if (!row) return std::nullopt;
  ordered_json out = *row;
  ordered_json data = json_column(out.value("data", ordered_json()), ordered_json::array());
  if (empty_value(data)) data = ordered_json::array();
  ordered_json totals = json_column(out.value("totals", ordered_json()), ordered_json::object());
  if (empty_value(totals)) totals = ordered_json::object();
  out["data"] = data;
  out["totals"] = totals;
  const ordered_json summary = build_tarnel_360_compact_summary(data, totals, out.value("source_rows", ordered_json(0)));
  // The summary can be computed only from the groups the upsert returns, so it needs this second
  // write. Both writes belong to the caller's transaction, and other connections do not see the
  // new groups next to the old summary.
  const ordered_json updated = store_summary(cur, base, quad, PANEL_REPORT, summary);
  out["summary"] = summary;
  if (!updated.is_null()) out["updated_at"] = updated;
  return out;
}

// Does the slow grouping during the load, so that publication only has to move a row. The result
// is kept under the generation's own key, which leaves the row that readers use untouched.
void prepare_tarnel_360_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                const std::string& generation_id, const std::string& staging_table) {
  if (!cache_table_exists(cur)) ensure_tarnel_360_cache_table(cur);
  const std::string key = prepared_base(base, generation_id);
  const std::string report = PANEL_REPORT;
  // Removes what earlier generations or earlier pages prepared for this quadrimestre, so at most
  // one prepared row per client and quadrimestre remains.
  cur.execute(std::string("DELETE FROM public.tarnel_360_cache WHERE ") + PREPARED_OF_CLIENT + " AND quadrimestre = $2",
              {base, quad});
  cur.execute(summary_upsert_sql(staging_table.empty() ? tarnel_360_staging_name(base) : staging_table,
                                 "totals, source_rows"),
              {key, quad, report});
  auto row = cur.fetchone();
  if (!row) return;
  ordered_json totals = json_column(row->value("totals", ordered_json()), ordered_json::object());
  if (empty_value(totals)) totals = ordered_json::object();
  // The groups are read back one at a time in their stored order, only the
  // fields the compact summary looks at, so the grouped document is never
  // held here whole.
  std::string fields = "x.e->>'total' AS total, x.e->>'mes' AS mes, x.e->>'ano' AS ano";
  // The aliases equal the JSON keys, so CompactSummaryBuilder::add finds the same field names here
  // as in the rebuild, although ->> delivers every value, totals included, as text.
  for (const auto& f : FISCAL_SUMMARY_FACETS()) fields += ", x.e->>'" + f + "' AS " + f;
  CompactSummaryBuilder b;
  // WITH ORDINALITY numbers the array elements, and ordering by that number feeds the builder in
  // stored order. Without it, facet values differing only in case could come out in another order
  // than in a rebuild.
  cur.connection().exec_each(
      "SELECT " + fields + " FROM public.tarnel_360_cache t CROSS JOIN LATERAL jsonb_array_elements("
      "CASE WHEN jsonb_typeof(t.data) = 'array' THEN t.data ELSE '[]'::JSONB END) WITH ORDINALITY AS x(e, n) "
      "WHERE t.base = $1 AND t.quadrimestre = $2 AND t.report = $3 ORDER BY x.n",
      {key, quad, report}, [&](const db::Row& r) { b.add(r); });
  store_summary(cur, key, quad, report, b.result(totals, row->value("source_rows", ordered_json(0))));
}

// Clears the prepared rows of all quadrimestres of the client. Published rows stay, because their
// base has no '@'.
void discard_prepared_tarnel_360_summaries(db::Cursor& cur, const std::string& base) {
  if (!cache_table_exists(cur)) return;
  cur.execute(std::string("DELETE FROM public.tarnel_360_cache WHERE ") + PREPARED_OF_CLIENT, {base});
}

// Returns false when there is no usable prepared summary, and the caller then has to build one
// from the rows. It must run before publish_tarnel_360_staging: it checks the summary against the
// staging name, which after the swap belongs to the previously published rows.
bool publish_prepared_tarnel_360_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const std::string& generation_id) {
  if (common::strip(generation_id).empty() || !cache_table_exists(cur)) return false;
  const std::string key = prepared_base(base, generation_id);
  const std::string report = PANEL_REPORT;
  cur.execute("SELECT source_rows, source_last_id, summary FROM public.tarnel_360_cache "
              "WHERE base = $1 AND quadrimestre = $2 AND report = $3",
              {key, quad, report});
  auto prepared = cur.fetchone();
  if (!prepared || empty_value(json_column(prepared->value("summary", ordered_json()), ordered_json::object())))
    return false;
  // Prepared from the staging rows as they are now, or not at all.
  cur.execute("SELECT COUNT(*)::BIGINT AS n, COALESCE(MAX(id), 0)::BIGINT AS last FROM " +
                  qualified(tarnel_360_staging_name(base)) + " WHERE quadrimestre = $1",
              {quad});
  auto counted = cur.fetchone();
  // The row count and the highest id must both match. If the summary was prepared at 500 rows and
  // another page brought staging to 700, the counts differ and the prepared row is not used. The
  // id also catches rows that were replaced by the same number of new ones.
  if (!counted || as_int(counted->value("n", ordered_json(0))) != as_int(prepared->value("source_rows", ordered_json(0))) ||
      as_int(counted->value("last", ordered_json(0))) != as_int(prepared->value("source_last_id", ordered_json(0))))
    return false;
  // The prepared row takes the place of the published one, keeping its
  // identity; its grouped document is not rewritten.
  cur.execute("WITH old AS (DELETE FROM public.tarnel_360_cache WHERE base = $1 AND quadrimestre = $2 AND report = $3 "
              "RETURNING id, created_at) UPDATE public.tarnel_360_cache t SET base = $1, "
              "id = COALESCE((SELECT id FROM old), t.id), created_at = COALESCE((SELECT created_at FROM old), "
              "t.created_at), updated_at = NOW() WHERE t.base = $4 AND t.quadrimestre = $2 AND t.report = $3",
              {base, quad, report, key});
  // The row just published now has the client's plain base, so this removes only leftovers of
  // other generations.
  cur.execute(std::string("DELETE FROM public.tarnel_360_cache WHERE ") + PREPARED_OF_CLIENT + " AND quadrimestre = $2",
              {base, quad});
  return true;
}

// True only when both times can be read and the cache is strictly older than the last successful
// load. A missing or unreadable time gives false, so it never forces a rebuild by itself; the
// response still compares the last ids.
bool fiscal_cache_older_than_control(const std::optional<ordered_json>& cache_row, const Control& controle) {
  if (!cache_row || !controle || !controle->is_object()) return false;
  const ordered_json success = controle->value("last_success_at", ordered_json());
  if (!json::truthy(success) || !success.is_string()) return false;
  const ordered_json updated = cache_row->value("updated_at", ordered_json());
  if (!updated.is_string()) return false;
  auto control_time = parse_instant(success.get<std::string>());
  auto cache_time = parse_instant(updated.get<std::string>());
  if (!control_time || !cache_time) return false;
  // A cache time without a zone is taken to be in the control time's zone. For a cache time of
  // 12:00 and a control time of 11:59-03:00, the cache becomes 15:00 UTC against 14:59 UTC, so it
  // is not older. The opposite case cannot be settled this way and ends as false below.
  if (!cache_time->zoned && control_time->zoned) {
    cache_time->micros -= control_time->offset_minutes * 60LL * 1000000LL;
    cache_time->zoned = true;
  }
  if (cache_time->zoned != control_time->zoned) return false;
  return cache_time->micros < control_time->micros;
}

// Stored with each team-scoped dashboard and compared before it is reused. A new program version,
// a different highest row id or a later successful load each make the stored copy stop matching.
ordered_json tarnel_360_dashboard_signature(const std::optional<ordered_json>& cache_row, const Control& controle) {
  ordered_json success = controle && controle->is_object() ? controle->value("last_success_at", ordered_json())
                                                           : ordered_json();
  return {{"app_version", std::string(config::APP_VERSION)},
          {"source_last_id", cache_row ? as_int(cache_row->value("source_last_id", ordered_json(0))) : 0},
          {"last_success_at", success}};
}

// Counts rows and not groups, so an attendance with several categories counts once. An empty team
// list matches no row, so callers without a team scope must not use this as their total.
std::int64_t tarnel_360_source_rows_for_scope(db::Cursor& cur, const std::string& base, const std::string& quad,
                                              const std::vector<std::string>& allowed_equipes) {
  cur.execute("SELECT COUNT(*)::BIGINT AS n FROM " + qualified(tarnel_360_table_name(base)) +
                  " WHERE quadrimestre = $1 AND nu_ine = ANY($2::TEXT[])",
              {quad, pg_text_array(allowed_equipes)});
  auto row = cur.fetchone();
  return row ? as_int(row->value("n", ordered_json(0))) : 0;
}

// Answers the panel from the cache. It first brings the cached row up to date, then tries the
// stored dashboard of a team scope, and otherwise assembles the answer from the groups or from the
// ready summary. state is changed in place: it becomes an object if it was not, and its object
// entries are marked as done.
ordered_json tarnel_360_summary_cache_response(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               ordered_json& state, const Control& controle, bool summary_only,
                                               const std::vector<std::string>& allowed) {
  const std::string status = control_status(controle);
  std::optional<ordered_json> row = get_tarnel_360_summary_cache(cur, base, quad, false);
  // The row is checked and rebuilt only after a successful load. With any other status the cached
  // row is served as it stands, and if there is none the answer has empty data and zero counts.
  if (status == "success") {
    const std::int64_t source_last_id = get_tarnel_360_source_last_id(cur, base, quad);
    const std::int64_t cached_last_id = row ? as_int(row->value("source_last_id", ordered_json(0))) : -1;
    const bool stale = fiscal_cache_older_than_control(row, controle);
    // The published table holds one quadrimestre at a time: once another
    // one is published, this quadrimestre's summary is all that is left of
    // it and is served as it is.
    const bool only_summary_left = row && source_last_id == 0 && as_int(row->value("source_rows", ordered_json(0))) > 0;
    if (!only_summary_left) {
      // A rebuild is needed when there is no row, when the highest id differs from the one the
      // summary was built from, or when a successful load is newer. The id alone would miss a load
      // that ended on the same highest id.
      if (!row || cached_last_id != source_last_id || stale) row = rebuild_tarnel_360_summary_cache(cur, base, quad);
      // Covers a row that has its groups but whose summary column was never filled.
      if (row && empty_value(json_column(row->value("summary", ordered_json()), ordered_json::object())))
        row = rebuild_tarnel_360_summary_cache(cur, base, quad);
    }
  }
  if (!state.is_object()) state = ordered_json::object();
  for (auto& [k, v] : state.items())
    if (v.is_object()) v["done"] = true;
  const ordered_json signature = tarnel_360_dashboard_signature(row, controle);
  const ordered_json allowed_json = allowed;
  const ordered_json controle_json = controle ? *controle : ordered_json();
  // Only summaries with a team scope use the dashboard cache. Without a scope the cache row
  // already holds the finished summary, while a scope means loading, filtering and recounting all
  // groups.
  if (summary_only && !allowed.empty()) {
    auto stored = db::load_with_cursor(cur, "tarnel_360", base, quad, PANEL_REPORT, allowed_json);
    if (stored && db::matches(stored, signature)) {
      ordered_json payload = db::decoded(stored->value("payload", ordered_json()), ordered_json::object());
      if (payload.is_object()) {
        payload["summary_only"] = true;
        // The state and control record of this request replace whatever a stored copy could hold,
        // since both change without altering the signature. The payload is stored without them.
        payload["state"] = state;
        payload["cache"] = true;
        payload["dashboard_cache"] = true;
        payload["controle_atualizacao"] = controle_json;
        return payload;
      }
    }
  }
  // A team scope needs the groups even for a summary-only answer, because the stored summary
  // covers all teams and cannot be split afterwards.
  const bool needs_data = !summary_only || !allowed.empty();
  // The row was first read without its groups, so they are fetched now. After a rebuild the row
  // already carries them and the second read is skipped, unless there are no groups at all.
  if (needs_data && row && empty_value(json_column(row->value("data", ordered_json()), ordered_json::array()))) {
    if (auto full = get_tarnel_360_summary_cache(cur, base, quad, true)) row = full;
  }
  ordered_json data = row ? json_column(row->value("data", ordered_json()), ordered_json::array()) : ordered_json::array();
  if (!data.is_array()) data = ordered_json::array();
  ordered_json ordered = ordered_json::array();
  for (const auto& g : data) ordered.push_back(group_in_order(g));
  data = std::move(ordered);
  ordered_json totals = row ? json_column(row->value("totals", ordered_json()), ordered_json::object())
                            : ordered_json::object();
  if (!totals.is_object()) totals = ordered_json::object();
  if (totals.empty() && !data.empty()) totals = recount_totals(data);
  ordered_json summary;
  if (!allowed.empty()) {
    // The ids are stripped of surrounding blanks before they are compared with the groups.
    // Elements that are not objects have no team to test and are kept.
    TeamSet allowed_set;
    for (const auto& a : allowed) allowed_set.insert(common::strip(a));
    ordered_json narrowed = ordered_json::array();
    for (const auto& g : data)
      if (!g.is_object() || row_allowed_by_team(g, allowed_set)) narrowed.push_back(g);
    data = std::move(narrowed);
    // The stored totals and summary include the other teams, so both are recomputed from the
    // narrowed groups. nominal_count has to come from the table, since adding up group totals
    // would count an attendance once per category.
    totals = recount_totals(data);
    const std::int64_t nominal = tarnel_360_source_rows_for_scope(cur, base, quad, allowed);
    summary = build_tarnel_360_compact_summary(data, totals, nominal);
  } else {
    summary = row ? json_column(row->value("summary", ordered_json()), ordered_json::object()) : ordered_json::object();
    if (empty_value(summary))
      summary = build_tarnel_360_compact_summary(data, totals, row ? row->value("source_rows", ordered_json(0)) : ordered_json(0));
  }
  // The unit depends on what was loaded: the number of groups when the data is at hand, otherwise
  // the number of source rows. An unscoped summary-only answer over 3 rows that form 2 groups
  // reports 3, a full answer reports 2.
  const std::int64_t count_rows =
      needs_data ? static_cast<std::int64_t>(data.size()) : (row ? as_int(row->value("source_rows", ordered_json(0))) : 0);
  const ordered_json updated = row ? row->value("updated_at", ordered_json()) : ordered_json();
  ordered_json answer = {
      {"count_rows", count_rows},
      {"data", summary_only ? ordered_json::array() : data},
      {"totals", totals},
      {"summary", summary},
      {"filters", summary.is_object() && summary.contains("facets") ? summary["facets"] : ordered_json::object()},
      {"nominal_count", summary.is_object() ? as_int(summary.value("nominal_count", ordered_json(0))) : 0},
      {"summary_only", summary_only},
      {"state", state},
      {"last_id", row ? as_int(row->value("source_last_id", ordered_json(0))) : 0},
      {"cache", true},
      {"cache_updated_at", updated.is_string() ? updated : ordered_json()},
      {"controle_atualizacao", controle_json}};
  // Stored only after a successful load, so figures taken while a load is running or after it
  // failed are not reused. The fields that depend on the request are left out and added again when
  // the copy is read.
  if (summary_only && !allowed.empty() && status == "success") {
    ordered_json payload = {{"count_rows", answer["count_rows"]}, {"data", ordered_json::array()},
                            {"totals", answer["totals"]},         {"summary", answer["summary"]},
                            {"filters", answer["filters"]},       {"nominal_count", answer["nominal_count"]},
                            {"last_id", answer["last_id"]},       {"cache_updated_at", answer["cache_updated_at"]}};
    db::store_with_cursor(cur, "tarnel_360", base, quad, PANEL_REPORT, allowed_json, payload, signature,
                          answer["nominal_count"]);
  }
  return answer;
}

}  // namespace quorvel::indicators
