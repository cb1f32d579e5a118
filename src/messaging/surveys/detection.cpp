/*
 * Runs the survey detection per integration and returns a JSON summary. Each source goes through
 * the same path: read the rows after the saved position, store each as an event, try to queue its
 * survey, save the new position, then fill in old details. Both sources share one PEC session and
 * cursor, so a failed statement must be rolled back before the next read. Counters collect in one
 * totals object whose keys double as the outcome names returned by the queueing step.
 */
#include "messaging/surveys/detection.hpp"

#include <algorithm>
#include <string>

#include "messaging/runtime/esus_connection.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/surveys/detail_backfill.hpp"
#include "messaging/surveys/event_sync.hpp"
#include "messaging/surveys/queueing.hpp"
#include "pec/borrowed_connection.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

const char* const INCOMPLETE_CREDENTIALS = "Pesquisa de satisfacao ignorada: credenciais e-SUS incompletas.";

json skip_item(const Integration& i, const char* reason) {
  return {{"name", i.name}, {"skipped", true}, {"reason", reason}};
}

// Every counter starts at zero, both because adding needs an existing number and because the keys
// present here decide which queueing outcomes are counted. A new outcome needs its key in this
// list to show up in the summary.
json new_totals(const Integration& i) {
  json t = {{"name", i.name}};
  for (const char* key : {"found", "events_synced", "atendimentos_found", "agent_visits_found", "queued", "retried",
                          "recovered_pending", "already_exists", "past_attendance", "without_phone", "unit_blocked",
                          "professional_blocked", "rule_check_unavailable", "details_backfilled"}) {
    t[key] = 0;
  }
  return t;
}

// The key must already hold a number; a missing one would be created as null and the conversion
// would throw.
void add(json& totals, const std::string& key, long long n = 1) {
  totals[key] = totals[key].get<long long>() + n;
}

bool credentials_incomplete(const Integration& i) { return _is_blank(json(i.esus_url)) || _is_blank(json(i.esus_user)); }

// A failed PEC statement leaves the session's transaction aborted; it is
// rolled back so that the next source can still be read (the session only
// reads, so nothing is lost).
void recover_session(pec::Emprestada& session) {
  // A failing rollback is swallowed so that the caller can still record and log the error that led
  // here.
  try {
    session.rollback();
  } catch (const std::exception&) {
  }
}

// One batch of one source; the position is written only when the batch was
// handled to its end (or stopped at a rule that could not be checked).
void sync_source(pec::Emprestada& session, pec::Cursor& cur, const std::shared_ptr<Integration>& integration,
                 const std::string& source_type, json& totals) {
  const Integration& i = *integration;
  const std::int64_t last_id = _satisfaction_sync_last_id(i.name, source_type);
  const auto rows = _fetch_satisfaction_source_rows(cur, source_type, last_id, i.co_ibge);
  // Starting from the saved position means an empty batch writes the same position back.
  std::int64_t next = last_id;
  for (const auto& row : rows) {
    add(totals, "found");
    add(totals, source_type == SOURCE_VISITA_ACS ? "agent_visits_found" : "atendimentos_found");
    const std::int64_t source_id = _event_source_id(row);
    // The event is stored before the survey rules are tried, so it exists even when no survey is
    // sent.
    _upsert_satisfaction_event(i.name, row);
    add(totals, "events_synced");
    const std::string outcome = _queue_satisfaction_survey(integration, row);
    // The outcome names its own counter. "name" is excluded because that key holds text, and
    // outcomes without a counter are ignored.
    if (outcome != "name" && totals.contains(outcome)) add(totals, outcome);
    // Leaving before the position moves keeps this row for a later run. From position 100 with
    // rows 101, 102 and 103, an uncheckable rule at 102 saves 101, although 102 is already stored
    // as an event.
    if (outcome == "rule_check_unavailable") break;
    next = std::max(next, source_id);
  }
  // A full batch suggests that more rows are waiting, so the state stays "running"; a shorter one
  // means the source was read to its end.
  const bool full = rows.size() == static_cast<size_t>(runtime().config().satisfaction_sync_batch_size);
  _update_satisfaction_sync_state(i.name, source_type, next, full ? "running" : "success",
                                  std::to_string(rows.size()) + " registros sincronizados");
  // The position is already saved, so a failure here costs only the old details. An error in the
  // row loop above is not caught in this function and leaves the position unwritten.
  try {
    const auto n = _backfill_satisfaction_reporting_details(cur, i, source_type);
    add(totals, "details_backfilled", n);
    if (n != 0) {
      _log_integration("Pesquisa de satisfacao: " + std::to_string(n) + " detalhes historicos atualizados para " +
                           source_type + ".",
                       i);
    }
  } catch (const std::exception& e) {
    recover_session(session);
    totals["detail_backfill_error"] = e.what();
    _log_integration("Pesquisa de satisfacao: falha ao atualizar detalhes historicos (" + source_type +
                         "): " + e.what(),
                     i);
  }
}

}  // namespace

json _detect_satisfaction_integration(const std::shared_ptr<Integration>& integration) {
  const Integration& i = *integration;
  _log_integration("Iniciando busca de pesquisas de satisfacao.", i);
  if (i.co_ibge.empty()) return skip_item(i, "client_ibge_missing");
  if (credentials_incomplete(i)) {
    _log_integration(INCOMPLETE_CREDENTIALS, i);
    return skip_item(i, "esus_credentials_incomplete");
  }
  json totals = new_totals(i);
  // Declared outside the try block so that it can be closed after a failure too; it stays null
  // when connecting failed.
  std::unique_ptr<pec::Emprestada> session;
  try {
    session = _connect_esus(i);
    auto cur = session->cursor();
    for (const char* source_type : {SOURCE_ATENDIMENTO, SOURCE_VISITA_ACS}) {
      sync_source(*session, cur, integration, source_type, totals);
    }
    // Reached only when both sources finished without an exception escaping.
    const int recovered = _recover_orphan_satisfaction_surveys(integration);
    if (recovered != 0) {
      // A recovered survey counts under both keys, so the two must not be summed.
      add(totals, "recovered_pending", recovered);
      add(totals, "retried", recovered);
      _log_integration("Pesquisa de satisfacao: " + std::to_string(recovered) +
                           " pendencia(s) sem fila ativa recolocada(s) para envio.",
                       i);
    }
  } catch (const std::exception& e) {
    // The counts gathered before the failure stay in the record beside the error.
    totals["error"] = e.what();
    _log_integration(std::string("Erro ao consultar pesquisas de satisfacao: ") + e.what(), i);
  }
  if (session) session->close();
  return totals;
}

json detect_satisfaction_once() {
  auto& rt = runtime();
  const size_t queue_size = rt.queue().size();
  // The limit itself still passes: with a threshold of 500, a queue of 500 runs and 501 skips. The
  // status remains true because a skip is not a failure.
  if (queue_size > static_cast<size_t>(rt.config().satisfaction_queue_skip_threshold)) {
    _log("Pesquisa de satisfacao nao consultada: fila grande.", {{"queue_size", queue_size}});
    return {{"status", true}, {"skipped", true}, {"reason", "queue_too_large"}, {"queue_size", queue_size}};
  }
  json summary = {{"status", true}, {"started_at", format_local(now_local())}, {"integrations", json::array()}};
  for (const auto& i : load_integrations()) {
    // The checks run in order and only the first that applies is recorded. An integration that is
    // skipped or fails does not stop the ones after it.
    if (!i->satisfaction_active) {
      _log_integration("Pesquisa de satisfacao ignorada: modulo desativado na conexao.", *i);
      summary["integrations"].push_back(skip_item(*i, "satisfaction_inactive"));
    } else if (!i->satisfaction_whatsapp_active) {
      _log_integration("Pesquisa de satisfacao ignorada: envio WhatsApp pausado na tela WhatsApp API.", *i);
      summary["integrations"].push_back(skip_item(*i, "satisfaction_whatsapp_inactive"));
    } else if (credentials_incomplete(*i)) {
      _log_integration(INCOMPLETE_CREDENTIALS, *i);
      summary["integrations"].push_back(skip_item(*i, "esus_credentials_incomplete"));
    } else {
      summary["integrations"].push_back(_detect_satisfaction_integration(i));
    }
  }
  summary["finished_at"] = format_local(now_local());
  return summary;
}

}  // namespace quorvel::messaging
