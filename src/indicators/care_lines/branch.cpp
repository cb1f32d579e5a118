/*
 * Answers a care-line dashboard request either from stored rows or by running one page of the
 * load, and returns nullopt for requests it does not handle. Both paths first make sure of the
 * base's table. The cached path rebuilds the control and serves the summary; the load path fills a
 * LoadCycle with callbacks that clear, read, store and summarise, and hands it to run_load_page.
 */
#include "indicators/care_lines/branch.hpp"

#include "indicators/c1_c3/team_types.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/care_lines/person_choice.hpp"
#include "indicators/care_lines/queries.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/scores/summary_cache.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Whether the JSON text of `detalhes` (json_build_object's) is a record.
bool json_record_text(std::string_view text) {
  // Only the first non-blank character is tested: ' {"a":1}' counts as a record, while 'null',
  // '[1]' and an empty text do not.
  const auto at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

// The page's rows upserted on (quadrimestre, report, competencia, order_by),
// at most 2000 per statement, as the server sent them; `detalhes` (the last
// column) is an empty record when missing or not a record.
std::int64_t store_rows(db::Cursor& cur, const std::string& table, const db::TextRows& page,
                        const std::vector<int>& rows) {
  if (rows.empty()) return 0;
  const auto& columns = LINHA_CUIDADO_INSERT_COLUMNS();
  // Found by position, so detalhes has to stay last in LINHA_CUIDADO_INSERT_COLUMNS.
  const std::size_t detalhes = columns.size() - 1;
  std::vector<int> at;
  // Positions are looked up by name once per page, so the SELECT may order its columns
  // differently; a name the page lacks gives a negative position and is written as null.
  for (const auto& c : columns) at.push_back(page.column(c.name));
  // These four columns identify a row, so storing the same page again updates its rows instead of
  // duplicating them.
  BatchWriter writer(table, columns, 2000, OnConflict::update_others,
                     {"quadrimestre", "report", "competencia", "order_by"});
  // r counts within rows, not within the page: with rows {0, 3}, r = 1 reads page row 3. The views
  // returned do not own their text, so the page must outlive this write.
  return writer.write_new_text(cur, rows.size(), [&](std::size_t r, std::size_t c) -> std::optional<std::string_view> {
    const int row = rows[r], column = at[c];
    const bool missing = column < 0 || page.is_null(row, column);
    // Tested before the general null case, otherwise a missing detalhes would be written as null
    // instead of {}.
    if (c == detalhes && (missing || !json_record_text(page.text(row, column)))) return std::string_view("{}");
    if (missing) return std::nullopt;
    return page.text(row, column);
  });
}

ordered_json page_params(const EngineRequest& req) {
  LinhaCuidadoPage p;
  p.report = req.report;
  p.quadrimestre = req.quad;
  // Two windows travel together: the process window fills startQuad and endQuad, while the load's
  // own startQuad and endQuad go in as the candidate window below.
  p.startQuad = req.load.processStartQuad;
  p.endQuad = req.load.processEndQuad;
  p.startQuadRaw = req.load.processStartQuadRaw;
  p.endQuadRaw = req.load.processEndQuadRaw;
  p.limit = req.limit;
  p.last_id = req.last_id;
  p.co_ibge = req.co_ibge;
  p.candidateStartQuad = req.load.startQuad;
  p.candidateEndQuad = req.load.endQuad;
  ordered_json params = linha_cuidado_params(p);
  // Takes the profiles from the request itself rather than from request_state().
  add_tipos_efetivos_params(params, parametros_tipos_efetivos(req.perfis_carga));
  return params;
}

std::string label_of(const std::string& report) {
  // The report's own name serves as the label when its configuration has none.
  return linha_cuidado_config(report).value("label", std::string(report));
}

// The cached read: a report with stored rows but no control gets one
// rebuilt from them, then the summary is served.
http::Response cached_read(const EngineRequest& req, Handles& handles, const std::string& label) {
  auto& local = *handles.local;
  try {
    // Comes first because both the summary and the dashboard builder below take this control.
    Control controle = ensure_linha_cuidado_update_control(local.cur(), req.base, req.painel, req.report, req.quad);
    SummaryScope scope{req.allowed_equipes, req.perfis_carga, nullptr};
    scope.config = [&] { return linha_cuidado_config(req.report); };
    ordered_json result = saude_dashboard_summary(
        local.cur(), req.base, req.quad, req.report, controle,
        [&] {
          return get_orvalis_linha_cuidado_dashboard(local.cur(), req.base, req.quad, req.report, controle,
                                                     req.allowed_equipes);
        },
        req.force_dashboard_cache_rebuild, scope);
    // Commits before the handles close, so that a control rebuilt above is kept for later reads.
    local.commit();
    handles.close_all();
    return json_answer(mask_patient_payload(result, false));
  } catch (const common::UserError& e) {
    // A UserError's text reaches the client as it stands, while other exceptions go through
    // failure_message. Neither handler commits.
    log_error(e, "Erro ao consultar cache {}: {}", label, error_log_text(e));
    handles.close_all();
    return refusal_answer("Erro ao consultar cache " + label + ": " + e.what(), 500);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar cache {}: {}", label, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro ao consultar cache " + label + ": ", e), 500);
  }
}

}  // namespace

std::optional<http::Response> linha_cuidado_dashboard_branch(const EngineRequest& req, Handles& handles) {
  const bool care_line = is_linha_cuidado_report(req.report);
  // The per-person loads and R1 belong to the per-person registry.
  if (!care_line && !(req.page_cache_true() && per_person_reports_for(req.report))) return std::nullopt;
  // A care-line request with neither page-cache value set is declined here, before the table is
  // touched.
  if (!req.page_cache_true() && !req.page_cache_false()) return std::nullopt;
  auto& local = *handles.local;
  const std::string label = label_of(req.report);
  ensure_orvalis_linha_cuidado_table(local.cur(), db::safe_base_suffix(req.base));
  // Committed on its own, so a failure in the read or the load does not undo the table step.
  local.commit();
  if (req.page_cache_true()) return cached_read(req, handles, label);

  const std::string table = linha_cuidado_table(req.base);
  const ordered_json params = page_params(req);
  LoadCycle cycle;
  cycle.label = label;
  cycle.page_log = "{} | ids_lote={} | registros_competencia={} | tempo={:.2f}s";
  cycle.log_kept_persons = true;
  cycle.clear = [&](db::Cursor& cur) {
    // Removes only the competencias listed in competencias_liberadas; rows of other competencias
    // stay, and an empty list deletes nothing. The table name is spliced in because an identifier
    // cannot be a bound parameter.
    cur.execute("DELETE FROM " + table + " WHERE quadrimestre = $1 AND report = $2 AND competencia = ANY($3::TEXT[])",
                {req.quad, req.report, pg_text_array(req.load.competencias_liberadas)});
  };
  cycle.read_text = [&](pec::Cursor& pcur) {
    BoundSql q = bind_named(linha_cuidado_query_sql(req.report), params);
    return pcur.execute_text(q.sql, q.params);
  };
  cycle.store_text = [&](db::Cursor& cur, const db::TextRows& page, const std::vector<int>& rows) {
    return store_rows(cur, table, page, rows);
  };
  // The last page keeps the lists' choice of one row per person.
  cycle.after_store = [&](db::Cursor& cur, const std::string& status) {
    // Any other status skips the choice, since later pages may still add rows for the same person.
    if (status == "success") keep_linha_cuidado_choice(cur, req.base, req.quad, req.report);
  };
  cycle.dashboard = [&](db::Cursor& cur, const Control& controle) {
    return get_orvalis_linha_cuidado_dashboard(cur, req.base, req.quad, req.report, controle, req.allowed_equipes);
  };
  cycle.full_answer_processed_rows = true;
  // The callbacks hold references to table, params and req, so the cycle must run before this
  // function returns.
  return run_load_page(req, handles, cycle);
}

}  // namespace quorvel::indicators
