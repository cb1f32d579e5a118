// Integral follow-up generations: begin, progress, publication, failure.
#include "indicators/integral/lifecycle.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/integral/names.hpp"
#include "indicators/integral/schema.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Keeps one record per report, quadrimestre and generation in the client's meta table and moves it
// from running to ready, then to success, or to error. Beginning clears the generation's data rows
// and resets its record; after that, each page is admitted by assert_integral_generation, its rows
// are written, and update_integral_generation_progress recounts them and sets ready on the last
// page. Publication requires ready and switches the published flag in the data table and the meta
// table alike. These changes are separate statements on the caller's cursor, so they hold together
// only when the caller runs them in one transaction.
constexpr const char* kRecordColumns =
    "report, quadrimestre, generation_id, data_corte, status, last_id, page_rows, total_rows, published, message, "
    "started_at, updated_at, published_at";

// The server makes the identifier and the cast returns it as text, so it is handled like one
// supplied by the caller. A SELECT without FROM yields exactly one row, which is why the fetch is
// dereferenced directly.
std::string new_generation_id(db::Cursor& cur) {
  cur.execute("SELECT gen_random_uuid()::TEXT AS id");
  return (*cur.fetchone())["id"].get<std::string>();
}

// Counts what is stored instead of adding up page sizes. Pages are upserted, so with two pages of
// 2000 rows and the second sent twice, the count stays 4000 where a running sum would say 6000.
std::int64_t count_generation_rows(db::Cursor& cur, const std::string& data_table, const std::string& quadrimestre,
                                   const std::string& generation_id) {
  cur.execute("SELECT COUNT(*)::BIGINT AS total FROM " + data_table + " WHERE generation_id = $1 AND quadrimestre = $2",
              {generation_id, quadrimestre});
  auto row = cur.fetchone();
  return row && (*row)["total"].is_number() ? (*row)["total"].get<std::int64_t>() : 0;
}

}  // namespace

void ensure_integral_table(db::Cursor& cur, const std::string& base, const ordered_json& report) {
  // The returned key is dropped: the call is here for its throw, before the tables are touched.
  normalize_integral_report(report);
  ensure_integral_tables(cur, base);
}

std::string begin_integral_generation(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                      const std::string& quadrimestre, const ordered_json& end_quad,
                                      const BeginOptions& options) {
  ensure_integral_tables(cur, base);
  const std::string key = normalize_integral_report(report);
  // The cut-off is fixed here and stored as data_corte. generate_integral_page works it out again
  // for each page and refuses a different day, so a generation begun before the quadrimestre ends
  // needs the same reference day on all its pages.
  const Date cutoff = integral_cutoff(end_quad, options.today);
  const std::string id = options.generation_id.empty() ? new_generation_id(cur) : options.generation_id;
  // With a reused identifier, old rows must go first: pages only insert or update, so a person no
  // longer returned by the source would otherwise stay and be counted.
  cur.execute("DELETE FROM " + integral_data_table(key, base) + " WHERE generation_id = $1 AND quadrimestre = $2",
              {id, quadrimestre});
  // On a restart the conflict branch resets the cursor, the counts, the start time and
  // published_at, so neither progress nor duration carries over from the earlier run.
  cur.execute("INSERT INTO " + integral_meta_table(base) +
                  " (report, quadrimestre, generation_id, data_corte, status, last_id, page_rows, total_rows, published,"
                  " message, started_at, updated_at, published_at)"
                  " VALUES ($1, $2, $3, $4::DATE, 'running', 0, 0, 0, FALSE, 'Geração integral iniciada', NOW(), NOW(), NULL)"
                  " ON CONFLICT (report, quadrimestre, generation_id) DO UPDATE SET data_corte = EXCLUDED.data_corte,"
                  " status = 'running', last_id = 0, page_rows = 0, total_rows = 0, published = FALSE,"
                  " message = EXCLUDED.message, started_at = NOW(), updated_at = NOW(), published_at = NULL",
              {key, quadrimestre, id, iso_date(cutoff)});
  return id;
}

std::string begin_generation(db::Cursor& cur, const std::string& base, const ordered_json& report,
                             const std::string& quadrimestre, const ordered_json& end_quad,
                             const BeginOptions& options) {
  // JSON null and an empty string both mean no end date. For "Q1.2024" the end then becomes
  // "2024-04-30"; another value is passed on and checked by integral_cutoff.
  const bool given = !end_quad.is_null() && !(end_quad.is_string() && end_quad.get<std::string>().empty());
  const ordered_json end = given ? end_quad : ordered_json(iso_date(integral_quad_end(quadrimestre)));
  return begin_integral_generation(cur, base, report, quadrimestre, end, options);
}

// Returns the whole record so that the caller can compare data_corte. Status is not examined: a
// generation in error or ready may take another page, and the progress update then sets its status
// anew.
db::Row assert_integral_generation(db::Cursor& cur, const std::string& base, const std::string& report,
                                   const std::string& quadrimestre, const std::string& generation_id) {
  const std::string key = normalize_integral_report(report);
  cur.execute("SELECT * FROM " + integral_meta_table(base) +
                  " WHERE report = $1 AND quadrimestre = $2 AND generation_id = $3",
              {key, quadrimestre, generation_id});
  auto row = cur.fetchone();
  if (!row) throw common::InvalidValue("Geração não iniciada; chame begin_generation antes da primeira página.");
  if ((*row)["published"].is_boolean() && (*row)["published"].get<bool>())
    throw common::InvalidValue("Uma geração publicada é imutável; inicie uma nova geração.");
  return *row;
}

// Call it after the page's rows are written, because the total is read back from the data table.
// The update does not test published; that is left to assert_integral_generation, which the page
// code runs first.
std::int64_t update_integral_generation_progress(db::Cursor& cur, const std::string& base, const std::string& report,
                                                 const std::string& quadrimestre, const std::string& generation_id,
                                                 std::int64_t next_last_id, std::int64_t page_rows, bool complete) {
  const std::string key = normalize_integral_report(report);
  const std::int64_t total = count_generation_rows(cur, integral_data_table(key, base), quadrimestre, generation_id);
  // The page_rows column holds the latest page's figure and is overwritten each time, while
  // total_rows covers the whole generation.
  cur.execute("UPDATE " + integral_meta_table(base) +
                  " SET status = $4, last_id = $5, page_rows = $6, total_rows = $7, message = $8, updated_at = NOW()"
                  " WHERE report = $1 AND quadrimestre = $2 AND generation_id = $3",
              {key, quadrimestre, generation_id, complete ? "ready" : "running", next_last_id, page_rows, total,
               complete ? "Páginas calculadas; aguardando publicação" : "Geração integral em andamento"});
  return total;
}

void publish_integral_generation(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                 const std::string& quadrimestre, const std::string& generation_id) {
  const std::string key = normalize_integral_report(report);
  const std::string meta = integral_meta_table(base);
  const std::string data = integral_data_table(key, base);
  // Locks all records of the report and quadrimestre, not just the target, so a second publication
  // of the same pair waits for the first transaction to end before it checks status.
  cur.execute("SELECT generation_id, status, published FROM " + meta +
                  " WHERE report = $1 AND quadrimestre = $2 FOR UPDATE",
              {key, quadrimestre});
  std::optional<db::Row> target;
  for (auto& row : cur.fetchall())
    if (common::to_text(row["generation_id"]) == generation_id) target = row;
  if (!target) throw common::InvalidValue("Geração integral inexistente para o quadrimestre informado.");
  const bool published = (*target)["published"].is_boolean() && (*target)["published"].get<bool>();
  // Publication turns ready into success, so a repeated call is refused. A replaced generation
  // keeps success with published off, and is refused too while that status stands.
  if (common::to_text((*target)["status"]) != "ready" || published)
    throw common::InvalidValue("Somente uma geracao integral completa e ainda nao publicada pode ser publicada.");
  // The old flag is cleared before the new one is set; in the reverse order this statement would
  // also unpublish the rows just marked. No report filter is needed, since the table is chosen by
  // report.
  cur.execute("UPDATE " + data + " SET published = FALSE WHERE quadrimestre = $1 AND published = TRUE", {quadrimestre});
  cur.execute("UPDATE " + data + " SET published = TRUE WHERE quadrimestre = $1 AND generation_id = $2",
              {quadrimestre, generation_id});
  cur.execute("UPDATE " + meta +
                  " SET published = FALSE, updated_at = NOW() WHERE report = $1 AND quadrimestre = $2 AND published = TRUE",
              {key, quadrimestre});
  cur.execute("UPDATE " + meta +
                  " SET published = TRUE, status = 'success', message = 'Geração integral publicada', updated_at = NOW(),"
                  " published_at = NOW() WHERE report = $1 AND quadrimestre = $2 AND generation_id = $3",
              {key, quadrimestre, generation_id});
}

// Rows and last_id stay as they are, so a failed generation can go on from its stored cursor. When
// no unpublished record matches, the UPDATE touches nothing and no exception is raised.
void mark_integral_generation_error(db::Cursor& cur, const std::string& base, const ordered_json& report,
                                    const std::string& quadrimestre, const std::string& generation_id,
                                    const std::string& message) {
  const std::string key = normalize_integral_report(report);
  cur.execute("UPDATE " + integral_meta_table(base) +
                  " SET status = 'error', message = $4, updated_at = NOW()"
                  " WHERE report = $1 AND quadrimestre = $2 AND generation_id = $3 AND published = FALSE",
              {key, quadrimestre, generation_id, common::cut(message, 4000)});
}

std::optional<double> last_integral_generation_seconds(db::Cursor& cur, const std::string& base,
                                                       const std::string& report) {
  const std::string key = normalize_integral_report(report);
  // to_regclass gives NULL for a missing table, whereas selecting from it would raise an error and
  // abort the caller's PostgreSQL transaction.
  cur.execute("SELECT to_regclass($1) IS NOT NULL AS found", {integral_meta_table(base)});
  auto found = cur.fetchone();
  if (!found || !(*found)["found"].is_boolean() || !(*found)["found"].get<bool>()) return std::nullopt;
  // A ready generation is measured to its last update, a published one to published_at. Started at
  // 10:00:00 with the last page at 10:04:30 gives 270 seconds. Being replaced later moves
  // updated_at but not published_at, so the duration stays right.
  cur.execute("SELECT EXTRACT(EPOCH FROM COALESCE(published_at, updated_at) - started_at)::FLOAT8 AS seconds FROM " +
                  integral_meta_table(base) +
                  " WHERE report = $1 AND status IN ('ready', 'success') ORDER BY started_at DESC LIMIT 1",
              {key});
  auto row = cur.fetchone();
  if (!row || !(*row)["seconds"].is_number()) return std::nullopt;
  return (*row)["seconds"].get<double>();
}

// There is no test for the table here, unlike in last_integral_generation_seconds, so the client's
// meta table must exist.
std::optional<db::Row> published_integral_generation(db::Cursor& cur, const std::string& base,
                                                     const std::string& report, const std::string& quadrimestre) {
  cur.execute(std::string("SELECT ") + kRecordColumns + " FROM " + integral_meta_table(base) +
                  " WHERE report = $1 AND quadrimestre = $2 AND published = TRUE LIMIT 1",
              {normalize_integral_report(report), quadrimestre});
  return cur.fetchone();
}

}  // namespace quorvel::indicators
