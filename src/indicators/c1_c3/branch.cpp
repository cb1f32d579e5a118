/*
 * Answers the C1, C2 and C3 dashboard requests along one of two paths, picked by the request's
 * page cache flag: true goes through dashboard_path, false loads one page from the PEC into the
 * local table. Each branch first ensures its table and commits. For a load it then checks the
 * municipality, fills a LoadCycle with callbacks that clear, read, store and summarise, and hands
 * it to run_load_page. The callbacks hold references to the request and, in part, to the branch's
 * own locals, so a cycle must not be used after its branch has returned.
 */
#include "indicators/c1_c3/branch.hpp"

#include "indicators/c1_c3/childcare_evidence.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/uniq_started.hpp"
#include "indicators/scores/summary_cache.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr const char* C1_LABEL = "C1 Mais Acesso";
constexpr const char* C2_LABEL = "C2 Infantil";
constexpr const char* C3_LABEL = "C3 Gestacao/Puerperio";

// What the shared load steps need to know of one indicator. The column list is borrowed, not
// copied, so it must outlive every cycle that holds a Family; label and column pointers survive a
// copy of the struct, and the table name is copied with it.
struct Family {
  const char* label;
  std::string table;
  const std::vector<BatchColumn>* columns;
  std::size_t rows_per_statement;
};

// A load whose municipality has no unit in the PEC ends "error" with the
// reason, before anything of the quadrimestre is cleared.
std::optional<http::Response> municipality_refusal(const EngineRequest& req, Handles& handles, const char* label) {
  // Without released months the clearing step would match no row, so there is nothing to protect
  // and the check is left out.
  if (req.load.competencias_liberadas.empty()) return std::nullopt;
  try {
    pec::Cursor pcur = handles.pec->cursor();
    require_municipality_units(pcur, req.co_ibge);
    // Ends the transaction the check may have opened on the PEC connection before the page is
    // read. It stands inside the try, so a rollback that throws is answered as a refusal too.
    handles.pec->rollback();
    return std::nullopt;
  } catch (const std::exception& e) {
    log_error(e, "Erro ao processar {}: {}", label, error_log_text(e));
    const std::string shown = failure_message("", e);
    auto& local = *handles.local;
    try {
      // Pending local work is dropped first, since PostgreSQL refuses further statements in a
      // failed transaction; the failure record is then committed on its own.
      local.rollback();
      record_page_failure(local.cur(), req, first_page_of_cycle(req.uniq_started), shown);
      local.commit();
    } catch (...) {
      // The municipality's own error is what the caller hears about.
    }
    // The caller returns this answer at once and does not reach run_load_page, so the handles are
    // closed here.
    handles.close_all();
    return refusal_answer(std::string("Erro ao processar ") + label + ": " + shown, 500);
  }
}

// The page's rows inserted; a key already stored for the quadrimestre keeps
// its row. The first page cleared the open months, so what is still there is
// a row of a closed month (which must not move into an open one) or a row a
// repeated page wrote already. Counts the rows offered, not the rows written.
// The page's rows are written as the server sent them, column by column
// under the table's names.
std::int64_t store_rows(db::Cursor& cur, const Family& f, const db::TextRows& page, const std::vector<int>& rows) {
  BatchWriter writer(f.table, *f.columns, f.rows_per_statement, OnConflict::do_nothing, {"quadrimestre", "order_by"});
  std::vector<int> at;
  // Positions are looked up by name once per page, so the order of the columns in the page's SQL
  // need not follow the table's.
  for (const auto& c : *f.columns) at.push_back(page.column(c.name));
  writer.write_new_text(cur, rows.size(), [&](std::size_t r, std::size_t c) -> std::optional<std::string_view> {
    const int row = rows[r], column = at[c];
    // A negative position means the page has no such column. It is passed on as no value, exactly
    // like an SQL null, and does not stop the load.
    if (column < 0 || page.is_null(row, column)) return std::nullopt;
    return page.text(row, column);
  });
  return static_cast<std::int64_t>(rows.size());
}

// The keys are the names the page SQL refers to, so renaming one means changing the statements
// too. C2 and C3 add further keys to the copy they receive.
ordered_json page_params(const EngineRequest& req) {
  return {{"quadrimestre", req.quad},
          {"startQuad", req.load.processStartQuad},
          {"endQuad", req.load.processEndQuad},
          {"startQuadRaw", req.load.processStartQuadRaw},
          {"endQuadRaw", req.load.processEndQuadRaw},
          {"limit", req.limit},
          {"last_id", req.last_id},
          {"co_ibge", req.co_ibge}};
}

// Fills in the parts that are alike for the three indicators; the caller still has to set
// read_text and dashboard. The request is captured by reference and must outlive the cycle, while
// the table name and the Family are copied.
LoadCycle base_cycle(const EngineRequest& req, const Family& f) {
  LoadCycle cycle;
  cycle.label = f.label;
  cycle.clear = [&req, table = f.table](db::Cursor& cur) {
    // Both conditions matter: when a quadrimestre has rows in months A and B and only B is
    // released, the rows of A stay, and store_rows later leaves them as they are.
    cur.execute("DELETE FROM " + table + " WHERE quadrimestre = $1 AND competencia = ANY($2::TEXT[])",
                {req.quad, pg_text_array(req.load.competencias_liberadas)});
  };
  cycle.store_text = [f](db::Cursor& cur, const db::TextRows& page, const std::vector<int>& rows) {
    return store_rows(cur, f, page, rows);
  };
  return cycle;
}

// The named parameters become positional ones, and the result is kept as text so that store_rows
// can pass it on without converting values.
db::TextRows run_page(pec::Cursor& pcur, const std::string& sql, const ordered_json& params) {
  BoundSql q = bind_named(sql, params);
  return pcur.execute_text(q.sql, q.params);
}

SummaryScope summary_scope(const EngineRequest& req) { return {req.allowed_equipes, req.perfis_carga, nullptr}; }

}  // namespace

std::optional<http::Response> c1_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  // The table is ensured for both paths, so a dashboard read before the first load finds it. The
  // commit comes before municipality_refusal, whose rollback would otherwise undo the creation.
  ensure_orvalis_c1_table(local.cur(), db::safe_base_suffix(req.base));
  local.commit();
  auto dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_c1_dashboard(cur, req.base, req.quad, controle, C1_REPORT, req.allowed_equipes);
  };
  if (req.page_cache_true()) return dashboard_path(req, handles, C1_LABEL, dashboard, summary_scope(req));
  if (!req.page_cache_false()) return std::nullopt;
  // Has to run before run_load_page, because the cycle given to it carries the delete of the open
  // months.
  if (auto refused = municipality_refusal(req, handles, C1_LABEL)) return refused;
  const Family f{C1_LABEL, c1_table(req.base), &C1_INSERT_COLUMNS(), 5000};
  LoadCycle cycle = base_cycle(req, f);
  cycle.read_text = [&](pec::Cursor& pcur) { return run_page(pcur, c1_page_sql(), page_params(req)); };
  cycle.dashboard = dashboard;
  return run_load_page(req, handles, cycle);
}

std::optional<http::Response> c2_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  ensure_orvalis_c2_table(local.cur(), db::safe_base_suffix(req.base));
  local.commit();
  auto dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_c2_dashboard(cur, req.base, req.quad, controle, req.allowed_equipes);
  };
  if (req.page_cache_true()) return dashboard_path(req, handles, C2_LABEL, dashboard, summary_scope(req));
  if (!req.page_cache_false()) return std::nullopt;
  if (auto refused = municipality_refusal(req, handles, C2_LABEL)) return refused;
  const Family f{C2_LABEL, c2_table(req.base), &C2_INSERT_COLUMNS(), 2000};
  LoadCycle cycle = base_cycle(req, f);
  cycle.page_log = "{} | ids_lote={} | elegiveis={} | tempo={:.2f}s";
  // C2 reads in two steps on the same cursor: first the attendances proved by their CDS record,
  // then the page itself. Window, last_id and limit are the same in both, so the proof is sought
  // for the children of this page.
  cycle.read_text = [&](pec::Cursor& pcur) {
    CdsPuericulturaPage page;
    page.start_quad = req.load.processStartQuad;
    page.end_quad = req.load.processEndQuad;
    page.last_id = req.last_id;
    page.limit = req.limit;
    ordered_json params = page_params(req);
    // This is the name C2_PUERICULTURA_SQL binds. An empty list is still passed; it matches no
    // attendance and leaves the ABP004 code as the only route.
    params["c2_cds_puericultura_ids"] = carregar_cds_puericultura_ids(pcur, page);
    add_tipos_efetivos_params(params, parametros_tipos_efetivos(req.perfis_carga));
    return run_page(pcur, c2_page_sql(), params);
  };
  cycle.dashboard = dashboard;
  cycle.full_answer_processed_rows = true;
  return run_load_page(req, handles, cycle);
}

std::optional<http::Response> c3_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  ensure_orvalis_c3_table(local.cur(), db::safe_base_suffix(req.base));
  local.commit();
  auto dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_c3_dashboard(cur, req.base, req.quad, controle, req.allowed_equipes);
  };
  // A summary built afresh first brings the rows of the open months to the
  // month their puerperium ends; the repair is committed with the summary.
  auto repaired_dashboard = [&](db::Cursor& cur, const Control& controle) {
    // Runs on the same cursor before the dashboard is read, so the summary counts each row in its
    // corrected month.
    normalize_orvalis_c3_competencias(cur, req.base, req.quad, req.load.startQuad, req.load.endQuad,
                                      req.load.competencias_liberadas);
    return dashboard(cur, controle);
  };
  if (req.page_cache_true()) return dashboard_path(req, handles, C3_LABEL, repaired_dashboard, summary_scope(req));
  if (!req.page_cache_false()) return std::nullopt;
  if (auto refused = municipality_refusal(req, handles, C3_LABEL)) return refused;
  const Family f{C3_LABEL, c3_table(req.base), &C3_INSERT_COLUMNS(), 2000};
  LoadCycle cycle = base_cycle(req, f);
  cycle.page_log = "{} | ids_lote={} | elegiveis={} | tempo={:.2f}s";
  cycle.read_text = [&](pec::Cursor& pcur) {
    ordered_json params = page_params(req);
    add_tipos_efetivos_params(params, parametros_tipos_efetivos(req.perfis_carga));
    return run_page(pcur, c3_page_sql(), params);
  };
  // The load cycle takes the plain dashboard; the month repair is wired only to the page cache
  // path above.
  cycle.dashboard = dashboard;
  cycle.full_answer_processed_rows = true;
  return run_load_page(req, handles, cycle);
}

}  // namespace quorvel::indicators
