/*
 * Loads one page of a report: rows are read from the PEC, then stored on the local connection in
 * one transaction with the control that records how far the load got. run_load_page leads; a first
 * page clears and claims the report in a commit of its own, and the page then takes a records path
 * or a text path, both ending in a PageRead. Progress is taken from the rows before any are
 * dropped. A failure while the page is read or stored rolls the local connection back, closes the
 * handles and becomes an answer instead of an exception.
 */
#include "indicators/engine/load_cycle.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/uniq_started.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::indicators {

namespace {

// Zero counts as absent, as null does: a next key of 0 yields the fallback, so the caller keeps
// the key it came with.
std::int64_t int_or(const ordered_json& v, std::int64_t fallback) {
  if (!json::truthy(v)) return fallback;
  auto n = common::whole_number(v);
  return n ? *n : fallback;
}

ordered_json month_list(const std::vector<std::string>& months) {
  ordered_json out = ordered_json::array();
  for (const auto& m : months) out.push_back(m);
  return out;
}

http::Response masked(const ordered_json& payload) { return json_answer(mask_patient_payload(payload, false)); }

// One split per thread, so pages run side by side on several threads do not overwrite each other's
// times.
thread_local LoadPageTimes t_times;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A page read from the PEC: its progress and the rows to store, as records
// or as the server's text (the positions kept).
struct PageRead {
  PageProgress progress;
  db::Rows rows;
  db::TextRows text;
  std::vector<int> kept;
  bool as_text = false;
  std::size_t size() const { return as_text ? kept.size() : rows.size(); }
};

// A row whose `competencia` is missing or no text is looked up as "", so it counts as closed
// unless the list itself holds "".
bool closed_month(const db::Row& r, const std::vector<std::string>& open) {
  auto it = r.find("competencia");
  std::string c = it != r.end() && it->is_string() ? it->get<std::string>() : "";
  return std::find(open.begin(), open.end(), c) == open.end();
}

// The distinct persons (`order_by`) of the rows the page keeps.
std::int64_t kept_persons(const PageRead& page) {
  std::unordered_set<std::string> keys;
  if (page.as_text) {
    const int key = page.text.column("order_by");
    if (key < 0) return 0;
    for (const int r : page.kept) keys.emplace(page.text.text(r, key));
  } else {
    // The JSON text is the key here, so a number 12 and a string "12" count as two persons.
    for (const auto& r : page.rows) keys.insert(r.value("order_by", ordered_json()).dump());
  }
  return static_cast<std::int64_t>(keys.size());
}

PageRead read_records_page(const EngineRequest& req, const LoadCycle& cycle, pec::Cursor& pcur) {
  PageRead page;
  db::Rows& rows = page.rows;
  rows = cycle.read(pcur);
  if (cycle.progress) {
    page.progress = cycle.progress(rows, req.last_id);
  } else {
    // The first row carries the page's totals even when its own `order_by` is null, so it must be
    // read before the erase below drops it. A page of such a row alone still reports its total and
    // next key.
    page.progress = metadata_row_progress(rows, req.last_id);
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const db::Row& r) { return r.value("order_by", ordered_json()).is_null(); }),
               rows.end());
  }
  if (cycle.filter_open_months) {
    const auto& open = req.load.competencias_liberadas;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const db::Row& r) { return closed_month(r, open); }),
               rows.end());
  }
  return page;
}

// The text rows stay whole and only positions are filtered: `kept` indexes into `text`, so the two
// must travel together to the store. The progress comes from row 0, kept or not.
PageRead read_text_page(const EngineRequest& req, const LoadCycle& cycle, pec::Cursor& pcur) {
  PageRead page;
  page.as_text = true;
  page.text = cycle.read_text(pcur);
  page.progress = metadata_row_progress(page.text, req.last_id);
  page.kept = stored_text_rows(page.text, cycle.filter_open_months ? &req.load.competencias_liberadas : nullptr);
  return page;
}

}  // namespace

LoadPageTimes last_load_page_times() { return t_times; }

void note_load_page_times(const LoadPageTimes& times) { t_times = times; }

void without_jit(pec::Cursor& pcur) { pcur.execute(kPageWithoutJitSql); }

void without_jit(db::Cursor& cur) { cur.execute(kPageWithoutJitSql); }

PageProgress metadata_row_progress(const db::Rows& rows, std::int64_t last_id) {
  const ordered_json first = rows.empty() ? ordered_json::object() : rows.front();
  const std::int64_t total = int_or(first.value("__page_total_rows", ordered_json()), 0);
  const std::int64_t next = int_or(first.value("__page_next_last_id", ordered_json()), last_id);
  return {total, next};
}

PageProgress metadata_row_progress(const db::TextRows& rows, std::int64_t last_id) {
  const auto first = [&](const char* name, std::int64_t fallback) {
    const int c = rows.column(name);
    if (rows.size() == 0 || c < 0 || rows.is_null(0, c)) return fallback;
    const std::string_view text = rows.text(0, c);
    // The whole text has to be one number other than 0: "120" gives 120, while "12a", "" and "0"
    // give the fallback, in step with the rule for records.
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n != 0 ? n : fallback;
  };
  return {first("__page_total_rows", 0), first("__page_next_last_id", last_id)};
}

std::vector<int> stored_text_rows(const db::TextRows& rows, const std::vector<std::string>* open_months) {
  const int key = rows.column("order_by"), month = rows.column("competencia");
  std::vector<int> out;
  // Without an `order_by` column no row can be told from a metadata row, so none is stored.
  if (key < 0) return out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    if (rows.is_null(r, key)) continue;
    if (open_months) {
      // A null month, or a result without the column, is compared as empty text and so is left out
      // unless the list holds an empty entry.
      const std::string_view m = month < 0 || rows.is_null(r, month) ? std::string_view() : rows.text(r, month);
      if (std::find(open_months->begin(), open_months->end(), m) == open_months->end()) continue;
    }
    out.push_back(r);
  }
  return out;
}

void record_page_failure(db::Cursor& cur, const EngineRequest& req, bool first_page, const std::string& message) {
  if (!first_page) {
    set_load_control(cur, req.base, req.painel, req.report, req.quad, req.load_owner, "error", req.last_id,
                     ordered_json::object(), 0, message);
    return;
  }
  // The lock comes before the check: a load that takes the same lock cannot begin between
  // load_in_progress and the "error" written after it. This function issues no commit itself.
  lock_client_loads(cur, req.base);
  ensure_update_control_table(cur);
  if (!load_in_progress(cur, req.base, req.painel, req.report))
    set_update_control(cur, req.base, req.painel, req.report, req.quad, "error", req.last_id, ordered_json::object(), 0,
                       message);
}

http::Response refused_page_answer(const EngineRequest& req, Handles& handles, const ReportClaim& claim) {
  // The rows already stored by the page sit in the open transaction, so the rollback is what makes
  // "nothing written" true. It may fail without changing the answer, and the handles are closed
  // either way.
  try {
    if (handles.local) handles.local->rollback();
  } catch (...) {
    // A broken connection holds nothing of the page either.
  }
  handles.close_all();
  // This wording stands for a closed load and for every claim the tests below do not name.
  const char* why = "a carga ja foi encerrada";
  if (claim.claim == PageClaim::taken) why = "outra carga do indicador assumiu o relatorio";
  else if (claim.claim == PageClaim::unknown_key) why = "a chave da carga nao e de nenhuma carga do indicador";
  else if (claim.claim == PageClaim::missing_key) why = "a pagina nao informa a chave da carga";
  logger()->warn("Carga de {} de {} ({}) parada na pagina {} sem gravar nada: {}{}", req.report, req.base,
                 log::safe(req.quad), log::safe(common::to_text(req.uniq_started)), why,
                 claim.claim == PageClaim::taken ? " (" + log::safe(claim.taker_quad) + ")" : std::string());
  return json_answer({{"status", false},
                      {"message", refused_page_message(claim)},
                      {LOAD_TAKEN_KEY, true},
                      {LOAD_REFUSAL_REASON_KEY, load_refusal_reason(claim.claim)}},
                     409);
}

http::Response load_in_progress_answer(const EngineRequest& req, Handles& handles) {
  handles.local->rollback();
  handles.close_all();
  logger()->warn("Carga de {} recusada: outra execucao em andamento", req.report);
  return refusal_answer(LOAD_IN_PROGRESS_MESSAGE, 409);
}

http::Response closed_months_answer(const EngineRequest& req, Handles& handles,
                                    const std::function<ordered_json(db::Cursor&, const Control&)>& dashboard) {
  auto& local = *handles.local;
  // Only reads happen here, and the payload is complete before the rollback ends their
  // transaction.
  Control controle = get_update_control(local.cur(), req.base, req.painel, req.report, req.quad);
  ordered_json payload = dashboard(local.cur(), controle);
  payload["page_rows"] = 0;
  payload["processed_rows"] = 0;
  payload["competencias_bloqueadas"] = month_list(req.load.competencias_bloqueadas);
  payload["message"] = CLOSED_MONTHS_MESSAGE;
  local.rollback();
  handles.close_all();
  return masked(payload);
}

http::Response run_load_page(const EngineRequest& req, Handles& handles, const LoadCycle& cycle) {
  auto& local = *handles.local;
  auto& cur = local.cur();
  const auto& ctx = req.load;

  // A quadrimestre whose months are all closed: the dashboard as it stands.
  if (ctx.competencias_liberadas.empty()) return closed_months_answer(req, handles, cycle.dashboard);

  // The clear-up and the "running" control are committed before the PEC is read, so other sessions
  // see the load during the slow read. A failure here rolls the clear-up back and leaves the old
  // rows in place.
  if (first_page_of_cycle(req.uniq_started)) {
    try {
      if (!begin_report_load(cur, req.base, req.painel, req.report, req.quad, req.last_id, cycle.clear))
        return load_in_progress_answer(req, handles);
      local.commit();
    } catch (const std::exception& e) {
      local.rollback();
      handles.close_all();
      log_error(e, "Erro ao limpar {}: {}", cycle.label, error_log_text(e));
      return refusal_answer(failure_message("", e), 500);
    }
  }

  try {
    const auto t0 = std::chrono::steady_clock::now();
    pec::Cursor pcur = handles.pec->cursor();
    // Must precede the page query on the same transaction: the setting is local to it and ends
    // with the PEC rollback below.
    without_jit(pcur);
    PageRead page = cycle.read_text ? read_text_page(req, cycle, pcur) : read_records_page(req, cycle, pcur);
    const PageProgress progress = page.progress;
    logger()->info(fmt::runtime(cycle.page_log), cycle.label, cycle.log_kept_persons ? kept_persons(page) : progress.first,
                   page.size(), since(t0));
    // `prepare` still queries the PEC, so the rollback that ends that session's transaction has to
    // wait for it. It runs on the rows left after filtering.
    if (cycle.prepare && !cycle.read_text) page.rows = cycle.prepare(pcur, std::move(page.rows));
    handles.pec->rollback();
    // Written before the store, with 0 for the local part: if the store fails, the thread still
    // shows how long the read took.
    t_times = LoadPageTimes{since(t0), 0, static_cast<std::int64_t>(page.size())};
    const auto t_local = std::chrono::steady_clock::now();

    // Taken only once the PEC has been read, so other loads of the client do not wait on a slow
    // source, and held before the first row is stored.
    lock_client_loads(cur, req.base);
    std::int64_t stored = 0;
    if (cycle.read_text) stored = cycle.store_text ? cycle.store_text(cur, page.text, page.kept) : 0;
    else stored = cycle.store ? cycle.store(cur, page.rows) : 0;
    // A page is the last one when it comes up short or its key does not advance. With limit 500
    // and last_id 8000: 320 records end the load, 500 with next key 9100 go on, and 500 with next
    // key 8000 end it, since the next request would read the same page again.
    const bool done = progress.first < req.limit || progress.second <= req.last_id;
    const std::string status = done ? "success" : "running";
    if (cycle.after_store) cycle.after_store(cur, status);
    // False means the control is no longer held by this load. The throw leaves the stored rows
    // uncommitted, and the handler below rolls them back.
    if (!set_load_control(cur, req.base, req.painel, req.report, req.quad, req.load_owner, status, progress.second,
                          ordered_json::object(), stored, done ? "Atualizacao concluida" : "Atualizacao em andamento"))
      throw LoadClosed();
    Control controle = get_update_control(cur, req.base, req.painel, req.report, req.quad);
    local.commit();
    t_times.local = since(t_local);

    ordered_json payload;
    // The page is committed by now, so the dashboard shows its rows, and the rollback after it
    // only ends the reading.
    if (req.minimal_incremental_response) {
      payload = incremental_minimal_payload(req.report, progress.first, progress.second, stored, controle);
    } else {
      payload = cycle.dashboard(cur, controle);
      local.rollback();
      payload["last_id"] = progress.second;
      payload["page_rows"] = progress.first;
      if (cycle.full_answer_processed_rows) payload["processed_rows"] = stored;
    }
    handles.close_all();
    // A refused page leaves the control untouched: writing "error" here would mark a control that
    // has ended or belongs to another load.
    return masked(payload);
  } catch (const LoadClosed&) {
    return refused_page_answer(req, handles, PageClaim::closed);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao processar {}: {}", cycle.label, error_log_text(e));
    const std::string shown = failure_message("", e);
    try {
      // PostgreSQL refuses further statements in a failed transaction, so the rollback must come
      // before the control is written. The control gets the key the page started from, not the one
      // it would have reached, because none of the rolled-back rows count.
      local.rollback();
      set_load_control(cur, req.base, req.painel, req.report, req.quad, req.load_owner, "error", req.last_id,
                       ordered_json::object(), 0,
                       page_failure_control_text(!first_page_of_cycle(req.uniq_started), e, shown));
      local.commit();
    } catch (...) {
      // The page's own error is what the caller hears about.
    }
    handles.close_all();
    return refusal_answer("Erro ao processar " + cycle.label + ": " + shown, 500);
  }
}

}  // namespace quorvel::indicators
