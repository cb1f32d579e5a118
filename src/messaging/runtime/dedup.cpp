/*
 * Answers from the database whether an appointment notice has already been sent or is on its way,
 * and records the ones that were. _mark_notified writes the rows that _already_notified looks up
 * first, before it turns to the waiting queue. _sent_history_for_task instead searches the send
 * log for an accepted message of the same task. An appointment can have several identifiers, and a
 * match on one of them is enough.
 */
#include "messaging/runtime/dedup.hpp"

#include "db/db.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// Expands a JSON array of identifiers inside the statement, so a single text parameter carries a
// list of any length. It is tied to $2, and each query using it must pass the array second.
constexpr const char* kIdArray = "ARRAY(SELECT jsonb_array_elements_text($2::jsonb))";

// A resent task counts under the event it repeats, not under its own, so the record matches later
// checks for the original event.
std::string effective_event(const MessageTask& task) {
  const json& p = task.template_params;
  std::string resent = p.is_object() ? _safe(p.value("_resend_original_event", json())) : "";
  return resent.empty() ? task.evento : resent;
}

}  // namespace

bool _already_notified(const std::string& integration_name, const json& agenda_ids, const std::string& evento) {
  const auto ids = _agenda_ids(nullptr, agenda_ids);
  if (ids.empty() || _is_blank(evento)) return false;
  const std::string arr = json(ids).dump();
  auto row = db::fetch_one(std::string("SELECT EXISTS (SELECT 1 FROM public.wpp_agenda_notified "
                                       "WHERE integration_name = $1 AND agenda_id = ANY(") +
                               kIdArray + ") AND evento = $3) AS found",
                           {integration_name, arr, evento});
  if (row && (*row)["found"] == true) return true;
  if (!db::table_exists("wpp_message_queue")) return false;
  // Rows not yet finished count as notified. A resend matches through its original event, and &&
  // is true when the row's aliases share at least one identifier with the list.
  row = db::fetch_one(std::string("SELECT EXISTS (SELECT 1 FROM public.wpp_message_queue "
                                  "WHERE integration_name = $1 "
                                  "AND (evento = $3 OR template_params->>'_resend_original_event' = $3) "
                                  "AND status IN ('pending', 'queued', 'deferred', 'sending') "
                                  "AND (agenda_id = ANY(") +
                          kIdArray + ") OR agenda_aliases && " + kIdArray + ")) AS found",
                      {integration_name, arr, evento});
  return row && (*row)["found"] == true;
}

void _mark_notified(const MessageTask& task) {
  const auto ids = task_agenda_ids(task);
  const std::string event = effective_event(task);
  if (ids.empty() || _is_blank(event)) return;
  const std::string name = task.integration ? task.integration->name : "";
  db::cursor(true, [&](db::Cursor& cur) {
    // One statement inserts a row per identifier, in list order. Rows that conflict with existing
    // ones are skipped, so marking the same notice twice raises no error.
    cur.execute(std::string("INSERT INTO public.wpp_agenda_notified (service_type, integration_name, agenda_id, evento) "
                            "SELECT $1, $3, a, $4 FROM unnest(") +
                    kIdArray + ") WITH ORDINALITY AS t(a, n) ORDER BY n ON CONFLICT DO NOTHING",
                {task.service_type, json(ids).dump(), name, event});
  });
}

std::optional<json> _sent_history_for_task(const MessageTask& task) {
  if (!db::table_exists("wpp_sent_messages")) return std::nullopt;
  const auto ids = task_agenda_ids(task);
  if (ids.empty()) return std::nullopt;
  const std::string name = task.integration ? task.integration->name : "";
  std::string sql = std::string(
                        "SELECT id, whatsapp_message_id, status_code, response_body FROM public.wpp_sent_messages "
                        "WHERE integration_name = $1 AND agenda_id = ANY(") +
                    kIdArray + ") AND service_type = $3";
  db::Params params{name, json(ids).dump(), task.service_type};
  if (!_safe(task.evento).empty()) {
    const json& p = task.template_params;
    // A resend with a request id accepts only rows with exactly its event. Other tasks also accept
    // rows whose event is empty or null.
    const bool strict = p.is_object() && !_safe(p.value("_resend_request_id", json())).empty();
    sql += strict ? " AND evento = $4" : " AND (evento = $4 OR COALESCE(evento, '') = '')";
    // $4 is added only along with the condition that uses it, as the number of parameters must
    // match the statement.
    params.push_back(task.evento);
  }
  // Unanswered attempts are stored with status 0 and so fall outside this range.
  sql += " AND status_code >= 200 AND status_code < 300 ORDER BY created_at DESC NULLS LAST, id DESC LIMIT 1";
  return db::fetch_one(sql, params);
}

}  // namespace quorvel::messaging
