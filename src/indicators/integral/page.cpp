// One page of an integral follow-up generation.
#include "indicators/integral/page.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/integral/enrichment.hpp"
#include "indicators/integral/good_practices.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "indicators/integral/names.hpp"
#include "indicators/integral/page_queries.hpp"
#include "indicators/integral/schema.hpp"
#include "indicators/integral/special_team_seam.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Produces one page of a generation: it checks the generation and its cut-off, reads source rows,
// stamps them, upserts them into the client's data table and records the progress, publishing
// after the last page if asked. Reports starting with p2_ or cr2_ are read by ler_integral_pagina
// and the others by read_pec_page; both paths fill a SourcePage, so the writing steps are shared.
// The caller passes the returned last_id into the next request until complete is true. Paging
// follows the source's own counts, not the number of rows kept.
constexpr std::size_t kRowsPerStatement = 2000;

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Zero is treated like a missing value: whole_or on 0 with fallback 500 gives 500. For the page
// cursor this means a zero from the source never moves it back to the start.
std::int64_t whole_or(const ordered_json& value, std::int64_t fallback) {
  auto n = common::whole_number(value);
  return n && *n != 0 ? *n : fallback;
}

// The numeric and flag columns of a special row in their stored form.
void normalise_special_row(ordered_json& row) {
  // Walks the column list, not the row, so a number or flag column absent from the row is added as
  // 0 or false. Columns in neither group keep their value.
  for (const auto& column : SPECIAL_INTEGRAL_INSERT_COLUMNS()) {
    const std::string& name = column.name;
    const bool number = starts(name, "count_") || name == "visitas_intervalo_dias" || name == "pontos" ||
                        name == "total_alcancadas" || name == "total_ainda_possiveis" || name == "total_prazo_perdido";
    const bool flag = starts(name, "pratica_") || name == "tem_cadastro_individual" || name == "cadastro_sem_saida" ||
                      name == "vinculado_equipe_valida" || name == "fora_area" || name == "mudou_territorio" ||
                      name == "obito" || name == "elegivel_indicador" || name == "avaliado_no_quadrimestre" ||
                      name == "fim_gestacao_estimado";
    auto it = row.find(name);
    const ordered_json value = it == row.end() ? ordered_json() : *it;
    if (number) {
      // Null and blank text are caught here and stored as 0; integral_count reads the other
      // values.
      const bool empty = value.is_null() || (value.is_string() && common::strip(value.get<std::string>()).empty());
      row[name] = empty ? 0 : integral_count(row, name);
    } else if (flag) {
      row[name] = json::truthy(value);
    }
  }
}

// page_rows counts what the source page covered and can exceed rows.size(), because some rows are
// dropped. columns stays null when the read ended before a query was chosen.
struct SourcePage {
  std::int64_t page_rows = 0;
  std::int64_t next_last_id = 0;
  std::vector<ordered_json> rows;
  const std::vector<BatchColumn>* columns = nullptr;
};

SourcePage read_pec_page(pec::Cursor& cur_esus, db::Cursor& cur_local, const IntegralPageRequest& request,
                         const std::string& key, Date cutoff, std::int64_t limit, std::int64_t last_id) {
  SourcePage page;
  // Starting from the incoming cursor means an empty result leaves it unchanged, which the caller
  // takes as the end.
  page.next_last_id = last_id;
  ordered_json params = {{"quadrimestre", request.quadrimestre}, {"data_corte", iso_date(cutoff)},
                         {"end_quad", iso_date(integral_as_date(request.end_quad))},
                         {"last_id", last_id}, {"limit", limit}, {"co_ibge", request.co_ibge}};
  add_tipos_efetivos_params(params, parametros_tipos_efetivos(request.perfis_carga));
  const bool riverside = starts(key, "r2_") || starts(key, "r3_");
  std::string sql;
  if (riverside) {
    const auto ines = riverside_ines(cur_local, request.base, request.quadrimestre);
    // The early return carries zero page rows and an unmoved cursor, so the generation becomes
    // complete with no rows from this page.
    if (ines.empty()) return page;  // no riverside team in the quadrimestre: nothing to read
    params["integral_ines"] = ines;
    sql = special_integral_query(key);
  } else {
    sql = key == C2_INTEGRAL_REPORT ? c2_integral_page_sql() : c3_integral_page_sql();
  }
  // These reports also need a list of childcare record ids, fetched beforehand with the same
  // last_id, limit and dates as the page query. It must be in params before bind_named runs.
  if (key == C2_INTEGRAL_REPORT || starts(key, "r2_")) {
    CdsPuericulturaPage cds;
    cds.end_quad = params["end_quad"].get<std::string>();
    cds.last_id = last_id;
    cds.limit = limit;
    cds.integral = true;
    cds.data_corte = iso_date(cutoff);
    cds.r2_integral = starts(key, "r2_");
    params["c2_cds_puericultura_ids"] = carregar_cds_puericultura_ids(cur_esus, cds);
  }
  BoundSql bound = bind_named(sql, params);
  cur_esus.execute(bound.sql, bound.params);
  db::Rows rows = cur_esus.fetchall();
  // The page figures are read from the first row alone, and before the filter below. A page whose
  // rows are all dropped can therefore still report its size and advance the cursor.
  if (!rows.empty()) {
    page.page_rows = whole_or(rows.front().value("__page_total_rows", ordered_json()), 0);
    page.next_last_id = whole_or(rows.front().value("__page_next_last_id", ordered_json()), last_id);
  }
  for (auto& row : rows) {
    // order_by is part of the key the rows are upserted on, so a row without it is not stored.
    if (row.value("order_by", ordered_json()).is_null()) continue;
    if (riverside) page.rows.push_back(linha_da_coorte(key, row, cutoff));
    else if (key == C2_INTEGRAL_REPORT) page.rows.push_back(c2_integral_enrich(row, cutoff));
    else page.rows.push_back(c3_integral_enrich(row, cutoff));
  }
  page.columns = riverside ? &SPECIAL_INTEGRAL_INSERT_COLUMNS()
                           : key == C2_INTEGRAL_REPORT ? &C2_INTEGRAL_INSERT_COLUMNS() : &C3_INTEGRAL_INSERT_COLUMNS();
  return page;
}

}  // namespace

// Rows must already carry generation_id and published. The result is the number of rows sent,
// whether they were inserted or updated, so it is not a measure of growth; the generation's total
// comes from the recount.
std::int64_t insert_integral_rows(db::Cursor& cur, const std::string& table, const std::vector<BatchColumn>& columns,
                                  const std::vector<ordered_json>& rows) {
  if (rows.empty()) return 0;
  std::vector<BatchRow> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(batch_row(row, columns));
  // A row written again keeps its publication: a page re-sent after its
  // generation was published leaves the published rows in place.
  BatchWriter writer(table, columns, kRowsPerStatement, OnConflict::update_others,
                     {"generation_id", "quadrimestre", "order_by"}, {}, {"published"});
  writer.write(cur, values);
  return static_cast<std::int64_t>(rows.size());
}

// The checks on the generation, the cut-off and the source cursor come before the source is read,
// so a refused request costs no source query and writes no page rows.
ordered_json generate_integral_page(pec::Cursor* cur_esus, db::Cursor& cur_local, const IntegralPageRequest& request) {
  const std::string suffix = db::safe_base_suffix(request.base);
  ensure_integral_table(cur_local, suffix, request.report);
  const std::string key = normalize_integral_report(request.report);
  const db::Row generation =
      assert_integral_generation(cur_local, suffix, key, request.quadrimestre, request.generation_id);
  const Date cutoff = integral_cutoff(request.end_quad, request.today);
  // Pages of one generation must be judged on the same day. If it began with a cut-off of
  // 2024-03-10 and a later page works out 2024-03-11, mixing them would give practice statuses
  // from two dates.
  if (iso_date(integral_as_date(generation.value("data_corte", ordered_json()))) != iso_date(cutoff))
    throw common::InvalidValue("A data de corte difere da geração iniciada; abra uma nova geração.");
  // A limit of 0 becomes 1 and 250000 becomes 100000. The completion test below uses this adjusted
  // value, not the requested one.
  const std::int64_t limit = std::clamp<std::int64_t>(request.limit, 1, 100000);
  const std::int64_t last_id = std::max<std::int64_t>(request.last_id, 0);
  if (!cur_esus) throw std::invalid_argument("Conexão e-SUS ausente para a página integral.");

  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const auto t_pec = std::chrono::steady_clock::now();
  SourcePage page;
  if (starts(key, "p2_") || starts(key, "cr2_")) {
    IntegralCohortPage cohort = ler_integral_pagina(*cur_esus, request.quadrimestre, key, cutoff, last_id, limit);
    page.page_rows = cohort.page_rows;
    // A cohort cursor of zero or less means no advance, so the incoming one is kept.
    page.next_last_id = cohort.last_id > 0 ? cohort.last_id : last_id;
    page.rows = std::move(cohort.linhas);
    page.columns = &SPECIAL_INTEGRAL_INSERT_COLUMNS();
  } else {
    page = read_pec_page(*cur_esus, cur_local, request, key, cutoff, limit, last_id);
  }
  const double pec_seconds = seconds_since(t_pec);
  const auto t_local = std::chrono::steady_clock::now();
  // Stamping precedes the insert because generation_id is part of the upsert key. The false flag
  // takes effect on new rows; on a conflict the writer leaves the stored published value alone.
  for (auto& row : page.rows) {
    row["generation_id"] = request.generation_id;
    row["published"] = false;
    if (is_special_integral_report(key)) normalise_special_row(row);
  }
  // The fallback list is harmless: columns is null only when the page has no rows, and the insert
  // then returns at once.
  const std::vector<BatchColumn>& columns = page.columns ? *page.columns : SPECIAL_INTEGRAL_INSERT_COLUMNS();
  const std::int64_t processed = insert_integral_rows(cur_local, integral_data_table(key, suffix), columns, page.rows);
  // With limit 500 and last_id 8000, 500 rows ending at 9120 mean another page follows, while 320
  // rows mean the end. A full page whose cursor did not advance also ends the generation, or the
  // caller would request the same page forever. When the source size is an exact multiple of the
  // limit, one further empty page completes it.
  const bool complete = page.page_rows < limit || page.next_last_id <= last_id;
  const std::int64_t total = update_integral_generation_progress(cur_local, suffix, key, request.quadrimestre,
                                                                 request.generation_id, page.next_last_id,
                                                                 page.page_rows, complete);
  const bool publish = complete && request.publish_when_complete;
  // Must follow the progress update, which writes the ready status that publication demands.
  if (publish) publish_integral_generation(cur_local, suffix, key, request.quadrimestre, request.generation_id);
  // The local time covers the insert, the recount and, when it happens, the publication.
  note_load_page_times({pec_seconds, seconds_since(t_local), processed});
  return ordered_json{{"status", true},
                      {"report", key},
                      {"quadrimestre", request.quadrimestre},
                      {"generation_id", request.generation_id},
                      {"data_referencia", iso_date(cutoff)},
                      {"page_rows", page.page_rows},
                      {"processed_rows", processed},
                      {"total_rows", total},
                      {"last_id", page.next_last_id},
                      {"complete", complete},
                      {"published", publish}};
}

}  // namespace quorvel::indicators
