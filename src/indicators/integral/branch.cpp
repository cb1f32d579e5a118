// The integral follow-up branches of the engine's request handler.
#include "indicators/integral/branch.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/text.hpp"
#include "indicators/c1_c3/integral_csv.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/integral/good_practices.hpp"
#include "indicators/integral/special_team_seam.hpp"
#include "indicators/special_teams/integral_hook.hpp"
#include "indicators/special_teams/integral_page.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "indicators/integral/page.hpp"
#include "indicators/integral/reading.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/publication/team_snapshot.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Prefix for failures of the two read paths, the published dashboard and the nominal list or
// export. Load pages and the table check answer with a prefix of their own.
constexpr const char* kReadError = "Erro ao consultar acompanhamento integral: ";

// The publisher installed at the end applies the same conversion to its base, so a held generation
// is published under the suffix it was opened with.
std::string suffix_of(const EngineRequest& req) { return db::safe_base_suffix(req.base); }

// The first of the keys present with a value other than null, zero or empty.
std::optional<std::int64_t> first_count(const ordered_json& record, std::initializer_list<const char*> keys) {
  // Key order is priority, and a zero does not stop the search: {"page_rows": 0, "source_rows":
  // 40} gives 40. When no key qualifies the caller's own default applies.
  for (const char* k : keys) {
    auto it = record.find(k);
    if (it == record.end() || !json::truthy(*it)) continue;
    // A value that is set but is no whole number is passed over for the next key rather than
    // failing the page.
    if (auto n = common::whole_number(*it)) return *n;
  }
  return std::nullopt;
}

// `uniqStarted` read as an integer (absent or empty as 0, true as 1); a
// text that is not a number fails the page.
std::int64_t uniq_started(const ordered_json& value) {
  if (value.is_null() || (value.is_string() && common::strip(value.get<std::string>()).empty())) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  auto n = common::whole_number(value);
  // Thrown inside the try of load_page, so it ends in the error status and the 500 answer there.
  if (!n) throw std::invalid_argument("uniqStarted inválido: " + common::to_text(value));
  return *n;
}

// True only for a special report whose request also carries an "em_carga" object in its load
// profiles. The contains test has to come before the subscript, because reading a missing key of a
// const JSON object is undefined.
bool deferred_publication(const EngineRequest& req, const std::string& key) {
  return is_special_integral_report(key) && req.perfis_carga.is_object() && req.perfis_carga.contains("em_carga") &&
         req.perfis_carga["em_carga"].is_object();
}

// Runs one page of a generation per request. The first request opens the generation, and each
// later one continues it through the generation_id in its state and its last_id, until the page
// record says complete. Progress goes to the control record, which is also what a failure is
// written to.
http::Response load_page(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  auto& cur = local.cur();
  // The normalized key names the report in the generation calls, while the control record is kept
  // under req.report as received. Both key and generation_id are declared outside the try because
  // the error handler needs them.
  const std::string key = normalize_integral_report(req.report);
  ordered_json state = req.state.is_object() ? req.state : ordered_json::object();
  std::string generation_id = common::strip(common::to_text(state.value("generation_id", ordered_json())));
  try {
    // A start flag opens a new generation even when the state already carries an id. Without the
    // flag, an id in the state means this request continues that generation.
    if (uniq_started(req.uniq_started) == 1 || generation_id.empty()) {
      generation_id = begin_generation(cur, suffix_of(req), key, req.quad, ordered_json(req.load.endQuad));
      state = {{"generation_id", generation_id}};
      set_update_control(cur, req.base, req.painel, req.report, req.quad, "running", req.last_id, state, 0,
                         std::string("Atualizacao do acompanhamento integral iniciada"), true);
      // Committed before the page is generated, so that the rollback in the error handler leaves
      // the generation in place to be marked as failed.
      local.commit();
    }
    const bool deferred = deferred_publication(req, key);
    IntegralPageRequest page;
    page.base = req.base;
    page.report = key;
    page.quadrimestre = req.quad;
    page.start_quad = req.load.startQuad;
    page.end_quad = req.load.endQuad;
    page.limit = req.limit;
    page.last_id = req.last_id;
    page.co_ibge = req.co_ibge;
    page.generation_id = generation_id;
    // A deferred report is generated without being published on its last page; the publication is
    // prepared further down instead.
    page.publish_when_complete = !deferred;
    page.perfis_carga = req.perfis_carga;
    // The page's PEC statements run without JIT, as every load page's do.
    std::optional<pec::Cursor> pcur;
    if (handles.pec) without_jit(pcur.emplace(handles.pec->cursor()));
    const ordered_json result = generate_integral_page(pcur ? &*pcur : nullptr, cur, page);
    // Ends the PEC transaction as soon as the page is generated, so it is not held open through
    // the control writes and the answer.
    if (handles.pec) handles.pec->rollback();
    const std::int64_t page_rows = first_count(result, {"page_rows", "source_rows", "count_rows"}).value_or(0);
    const std::int64_t processed = first_count(result, {"processed_rows", "inserted_rows", "count_rows"}).value_or(0);
    // An empty page that reports last_id 0 keeps the request's own position: with a request at 500
    // the next page starts from 500 again, not from the beginning.
    const std::int64_t next_last_id = first_count(result, {"last_id", "next_last_id"}).value_or(req.last_id);
    // The page record says when the source is exhausted; the request's own
    // limit may be larger than the page size the generation used.
    const bool complete = json::truthy(result.value("complete", ordered_json(false)));
    // Done before the success status is written, so a failure here leads to the error status
    // instead.
    if (complete && deferred) preparar_publicacao_integral(cur, req.base, req.quad, key, generation_id);
    const ordered_json control_state = {{"generation_id", generation_id},
                                        {"data_referencia", result.value("data_referencia", ordered_json())},
                                        {"publicacao_pendente", complete && deferred}};
    // A false return is taken as the load being closed. The throw skips the commit, and the caller
    // gets the closed-page answer instead of a progress answer.
    if (!set_load_control(cur, req.base, req.painel, req.report, req.quad, req.load_owner,
                          complete ? "success" : "running", next_last_id, control_state, processed,
                          complete ? "Acompanhamento integral atualizado"
                                   : "Atualizacao do acompanhamento integral em andamento"))
      throw LoadClosed();
    const Control controle = get_update_control(cur, req.base, req.painel, req.report, req.quad);
    local.commit();
    ordered_json answer;
    // The minimal answer spares the dashboard read on each page. The full one adds the paging
    // fields to the dashboard, so both forms let the caller ask for the next page.
    if (req.minimal_incremental_response) {
      answer = incremental_minimal_payload(req.report, page_rows, next_last_id, processed, controle);
    } else {
      answer = get_integral_dashboard(cur, suffix_of(req), key, req.quad, controle ? *controle : ordered_json(),
                                      req.allowed_equipes);
      answer["last_id"] = next_last_id;
      answer["page_rows"] = page_rows;
      answer["processed_rows"] = processed;
    }
    // The caller has to send this state back: without its generation_id the next page would open a
    // new generation.
    answer["state"] = control_state;
    // The page's work is already committed, so this only ends the transaction that the reads above
    // opened.
    local.rollback();
    handles.close_all();
    return json_answer(mask_patient_payload(answer));
  } catch (const NominalParamError&) {
    throw;  // the engine's invalid-parameters answer
  } catch (const LoadClosed&) {
    // Handled ahead of the general clause, so a closed load does not reach the error status
    // written there.
    return refused_page_answer(req, handles, PageClaim::closed);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao processar {}: {}", req.report, error_log_text(e));
    // Built without a prefix because the same text is stored in the generation and in the control
    // record; the prefix is added only for the answer.
    const std::string message = failure_message("", e);
    try {
      // Drops the failed page's uncommitted work and gives the error records a usable transaction,
      // since a failed statement can block those that follow it.
      local.rollback();
      if (!generation_id.empty()) {
        try {
          mark_integral_generation_error(cur, suffix_of(req), key, req.quad, generation_id, message);
        } catch (const std::exception& mark) {
          // Clears the failed marking, so that the control record below can still be set to error.
          local.rollback();
          logger()->warn("Nao foi possivel marcar a geracao integral {} como erro: {}", generation_id, error_log_text(mark));
        }
      }
      const ordered_json error_state =
          generation_id.empty() ? ordered_json::object() : ordered_json{{"generation_id", generation_id}};
      // Keeps the request's last_id, not a later one, so the failed page is not counted as passed.
      set_load_control(cur, req.base, req.painel, req.report, req.quad, req.load_owner, "error", req.last_id,
                       error_state, 0, message);
      local.commit();
    } catch (...) {
      // The page's own failure is what the caller hears about.
    }
    handles.close_all();
    return refusal_answer("Erro no acompanhamento integral: " + message, 500);
  }
}

}  // namespace

// Makes sure the table exists, then either runs a load page or reads the published dashboard. Each
// path returns an answer or throws; an empty optional is not returned here.
std::optional<http::Response> integral_dashboard_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  try {
    ensure_integral_table(local.cur(), suffix_of(req), req.report);
    // Committed on its own, so a later rollback in the load page does not undo the table.
    local.commit();
  } catch (const std::exception& e) {
    log_error(e, "Erro ao processar {}: {}", req.report, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro no acompanhamento integral: ", e), 500);
  }
  // Kept outside the try below because load_page records and answers its own failures.
  if (req.page_cache_false()) return load_page(req, handles);
  try {
    const Control controle = get_update_control(local.cur(), req.base, req.painel, req.report, req.quad);
    ordered_json answer = get_integral_dashboard(local.cur(), suffix_of(req), req.report, req.quad,
                                                 controle ? *controle : ordered_json(), req.allowed_equipes);
    // The answer is complete in memory by now, so the connections are released before it is masked
    // and serialized.
    handles.close_all();
    return json_answer(mask_patient_payload(answer));
  } catch (const NominalParamError&) {
    throw;  // the engine's invalid-parameters answer
  } catch (const LoadClosed&) {
    return refused_page_answer(req, handles, PageClaim::closed);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar cache {}: {}", req.report, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message(kReadError, e), 500);
  }
}

// Validates the request, ensures the table, then answers with the CSV export or with the list. The
// export reads only its first batch here and hands the rest to the response.
std::optional<http::Response> integral_nominal_branch(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  auto& cur = local.cur();
  try {
    // A search too long, or a paging key that is no whole number, is
    // refused before anything runs.
    integral_search_text(req.body);
    const IntegralPaging paging = integral_paging(req.body);
    ensure_integral_table(cur, suffix_of(req), req.report);
    local.commit();
    if (json::truthy(req.body.value("export_csv", ordered_json(false)))) {
      IntegralCsvPlan plan = prepare_integral_csv(cur, suffix_of(req), req.report, req.quad, req.body, req.allowed_equipes);
      const std::string key = plan.meta["report"].get<std::string>();
      PracticePairs practices;
      for (const auto& p : plan.meta["practices"]) practices.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
      CsvExport csv_export;
      // The name starts with the key up to its first underscore: "c2_x" gives "c2". A key without
      // an underscore is used whole.
      csv_export.filename = nominal_csv_filename(key.substr(0, key.find('_')) + "_acompanhamento_integral_");
      const IntegralCsvLayout layout = integral_csv_schema(key, practices);
      csv_export.order = {{"quadrimestre_vinculo", false}, {"no_cidadao", false}};
      // Every batch, the first among them, reads only what the file shows,
      // the order and the masking read (not the per-practice details and
      // statuses the file leaves out), and the suggested actions as their
      // JSON text, read once per row by the columns.
      std::vector<std::string> fields = {"id"};
      fields.insert(fields.end(), std::begin(MASKED_CITIZEN_FIELDS), std::end(MASKED_CITIZEN_FIELDS));
      fields.insert(fields.end(), std::begin(MASKED_FALLBACK_FIELDS), std::end(MASKED_FALLBACK_FIELDS));
      for (const auto& k : csv_export.order) fields.push_back(k.name);
      for (const auto& c : integral_csv_columns(layout)) fields.insert(fields.end(), c.fields->begin(), c.fields->end());
      // Has to run before row_sql and params are taken from the plan, so that the export uses the
      // narrowed statement.
      const std::vector<std::string> as_text = narrow_integral_csv(cur, plan, fields);
      // The column reader must match the form the actions arrive in, so JSON text is chosen only
      // when the narrowing reports that column as text.
      const bool actions_text = std::find(as_text.begin(), as_text.end(), "acoes_sugeridas") != as_text.end();
      csv_export.columns =
          integral_csv_columns(layout, actions_text ? StoredActions::json_text : StoredActions::value);
      csv_export.row_sql = plan.row_sql;
      csv_export.params = plan.params;
      // The handles are closed before the response is built, so the export carries its statement,
      // parameters and timeout with it for the later batches.
      csv_export.statement_timeout_ms = connection_timeout_ms(req);
      csv_export.log_label = key;
      if (!VIDEO_MASK_IDENTIFIERS()) {
        // Nothing to mask: the cells are written from the rows as the server
        // sends them, without building a record of each.
        csv_export.text_columns = integral_csv_text_columns(layout);
        // Read with no starting key and while the request can still fail cleanly: an error in the
        // first batch becomes a 500 answer instead of a broken file.
        db::TextRows first = keyset_text_batch(cur, csv_export, std::nullopt);
        local.rollback();
        handles.close_all();
        return csv_export_response(std::move(csv_export), std::move(first));
      }
      db::Rows first = keyset_batch(cur, csv_export, std::nullopt);
      local.rollback();
      handles.close_all();
      return csv_export_response(std::move(csv_export), std::move(first));
    }
    ordered_json answer = get_integral_nominal(cur, suffix_of(req), req.report, req.quad, req.body, req.allowed_equipes);
    handles.close_all();
    // The draw counter goes back as the request sent it, past 64 bits too.
    http::Response response = json_answer(mask_patient_payload(answer));
    // Works on the serialized body, so it has to come after masking and json_answer.
    response.body = integral_draw_as_read(std::move(response.body), paging.draw);
    return response;
  } catch (const NominalParamError&) {
    throw;  // the engine's invalid-parameters answer
  } catch (const LoadClosed&) {
    return refused_page_answer(req, handles, PageClaim::closed);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao consultar nominal {}: {}", req.report, error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message(kReadError, e), 500);
  }
}

// Registers three callbacks. None of them captures anything, so they stay valid after this
// function returns.
void install_integral_publication() {
  install_integral_publisher([](db::Cursor& cur, const std::string& base, const std::string& report,
                                const std::string& quad, const std::string& generation_id) {
    // Runs on the caller's cursor and does not commit here.
    publish_generation(cur, db::safe_base_suffix(base), report, quad, generation_id);
  });
  // The P2 and CR2 pregnancy cohorts come from the prison and street-team
  // per-person statement, judged at the generation's cut-off.
  install_integral_cohort_reader([](pec::Cursor& cur, const std::string& quad, const std::string& report, Date cutoff,
                                    std::int64_t last_id, std::int64_t limit) {
    const nlohmann::ordered_json page = ler_integral_pagina(
        cur, quad, report, cutoff, last_id, limit,
        [](std::string_view chave, const nlohmann::ordered_json& linha, const std::string& corte) {
          return linha_da_coorte(std::string(chave), linha, nlohmann::ordered_json(corte));
        });
    IntegralCohortPage out;
    // The default covers only an absent key; a null under it would throw. Without a "linhas" array
    // the page has no rows but still carries its count and position.
    out.page_rows = page.value("page_rows", std::int64_t{0});
    out.last_id = page.value("last_id", std::int64_t{0});
    if (page.contains("linhas") && page["linhas"].is_array())
      for (const auto& linha : page["linhas"]) out.linhas.push_back(linha);
    return out;
  });
  // The special-team rows (riverside, prison and street teams) carry the
  // follow-up block of their base report.
  definir_para_a_linha([](std::string_view chave, const nlohmann::ordered_json& linha,
                          const std::optional<std::string>& hoje) -> std::optional<nlohmann::ordered_json> {
    // Without a date the block is still built, with no day passed to it.
    const std::optional<Date> dia = hoje ? como_data(nlohmann::ordered_json(*hoje)) : std::nullopt;
    nlohmann::ordered_json bloco = para_a_linha(std::string(chave), linha, dia);
    // A null block becomes an empty optional, so the caller can tell a row without follow-up from
    // one that has it.
    if (bloco.is_null()) return std::nullopt;
    return bloco;
  });
}

}  // namespace quorvel::indicators
