/*
 * Keeps outgoing messages in a priority heap in memory and in a database table that outlives the
 * process. A task is stored by _persist_queue_task and enqueued; its id stays in the held set
 * until release(), past the moment it is taken, so that restoring never loads it twice. A row is
 * claimed as "sending" just before its call, and _set_queue_status records later changes. Without
 * the table the stored half does nothing and the memory queue works alone.
 */
#include "messaging/runtime/queue.hpp"

#include "db/db.hpp"
#include "db/held_lock.hpp"
#include "messaging/runtime/event_log.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kTable = "wpp_message_queue";

json text_array(const std::vector<std::string>& v) { return json(v); }

// Local date-time columns read back as plain text.
const char* kTimeText = "YYYY-MM-DD HH24:MI:SS.US";

std::optional<std::string> opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// A missing or unreadable time is not in the future, so the message counts as due now.
bool in_future(const std::optional<std::string>& t) {
  if (!t) return false;
  auto v = _datetime_from_any(*t);
  return v && *v > now_local();
}

// Makes each value a string: null becomes "" and what is not an object becomes {}.
json stringify_params(const json& params) {
  json out = json::object();
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const json& v = it.value();
    out[it.key()] = v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : _safe(v));
  }
  return out;
}

// Brings a date in any form the parser knows to local text, or to null when it cannot be read, so
// the timestamp columns get no malformed value.
std::optional<std::string> local_text(const json& v) {
  auto t = _datetime_from_any(v);
  if (!t) return std::nullopt;
  return format_local(*t);
}

}  // namespace

// ---- In-memory queue --------------------------------------------------------

void MessageQueue::enqueue(MessageTask task, const json& not_before) {
  QueueEntry e;
  // A time that is past, missing or unreadable leaves the entry's due time at its default; only a
  // later one delays it.
  auto nb = _datetime_from_any(not_before);
  if (nb && *nb > now_local()) e.due = epoch_seconds(*nb);
  e.service_priority = _service_priority(task);
  e.appointment = _priority_value(task.data_hora_consulta);
  e.creation = _priority_value(task.dt_criacao);
  // The id is noted before the entry can be seen by take(). The other way round, a worker could
  // take and release the message first, and the late insert would leave the id held for good.
  if (task.queue_id) {
    std::lock_guard<std::mutex> g(ids_lock_);
    ids_.insert(*task.queue_id);
  }
  e.task = std::move(task);
  {
    std::lock_guard<std::mutex> g(lock_);
    // Numbered under the heap's lock, so the numbers follow the order in which entries go in.
    e.sequence = ++sequence_;
    heap_.push(std::move(e));
  }
  cv_.notify_one();
}

// Waits only while the heap is empty, and returns nothing when the time runs out. The entry given
// may still have a due time ahead, as it is not checked here, and its id stays held until the
// caller releases it.
std::optional<QueueEntry> MessageQueue::take(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(lock_);
  if (heap_.empty()) cv_.wait_for(g, wait, [&] { return !heap_.empty(); });
  if (heap_.empty()) return std::nullopt;
  // Copied, because top() gives only a const reference and pop() destroys the entry behind it.
  QueueEntry e = heap_.top();
  heap_.pop();
  return e;
}

size_t MessageQueue::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return heap_.size();
}

// Also true for a message already taken but not yet released, which size() no longer counts.
bool MessageQueue::holds(std::int64_t id) const {
  std::lock_guard<std::mutex> g(ids_lock_);
  return ids_.count(id) > 0;
}

// Must follow once the caller is done with a taken message, or restoring will keep passing over
// its row. Releasing an id that is not held does nothing.
void MessageQueue::release(std::int64_t id) {
  std::lock_guard<std::mutex> g(ids_lock_);
  ids_.erase(id);
}

std::vector<std::int64_t> MessageQueue::held_ids() const {
  std::lock_guard<std::mutex> g(ids_lock_);
  return {ids_.begin(), ids_.end()};
}

void MessageQueue::notify() { cv_.notify_all(); }

// ---- Stored queue -------------------------------------------------------------

PersistResult _persist_queue_task(MessageTask& task, const std::optional<std::string>& not_before, bool hand_over) {
  // Without the table the result has no id, and the message exists only in memory.
  if (!db::table_exists(kTable)) return {std::nullopt, not_before, "queued"};
  const auto ids = task_agenda_ids(task);
  // A time ahead wins over hand_over. Otherwise "pending" leaves the row for a later restore to
  // pick up, while "queued" says that a process has it in memory.
  const std::string status = in_future(not_before) ? "deferred" : (hand_over ? "pending" : "queued");
  if (task.queued_at.empty()) task.queued_at = format_local(now_local());
  const std::string name = task.integration ? task.integration->name : "";
  const json params = task.template_params.is_object() ? task.template_params : json::object();
  PersistResult result;
  db::cursor(true, [&](db::Cursor& cur) {
    std::string group;
    // Only SISREG messages with a group key get the duplicate search; for the others the unique
    // key of the insert below is what prevents a second open row.
    if (task.service_type == "SISREG") group = _safe(params.value("_agenda_group_key", json()));
    if (!group.empty()) {
      // Held to the end of the transaction, this makes two writers of the same group take turns:
      // the second one searches after the first has stored its row, and finds it. A search alone
      // would let both insert.
      cur.execute("SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))", {name, "SISREG:" + group});
      // A message sent again is compared by the event it repeats, so it meets the original as well
      // as other repeats of it.
      std::string resent = _safe(params.value("_resend_original_event", json()));
      if (resent.empty()) resent = task.evento;
      auto consult = local_text(task.data_hora_consulta);
      // An open row is a duplicate if it has the same group key, or if it shares an agenda id and
      // falls in the same minute: 08:30:10 and 08:30:45 match, 08:31:00 does not. Without a
      // consultation time only the group key can match.
      cur.execute(
          std::string("SELECT id, to_char(not_before, '") + kTimeText +
              "') AS not_before FROM public.wpp_message_queue "
              "WHERE integration_name = $1 AND service_type = 'SISREG' "
              "AND status IN ('pending', 'queued', 'deferred', 'sending') "
              "AND (evento = $2 OR template_params->>'_resend_original_event' = $2) "
              "AND (template_params->>'_agenda_group_key' = $3 "
              "OR ((agenda_id = ANY(ARRAY(SELECT jsonb_array_elements_text($4::jsonb))) "
              "OR agenda_aliases && ARRAY(SELECT jsonb_array_elements_text($4::jsonb))) "
              "AND $5::timestamp IS NOT NULL AND data_hora_consulta IS NOT NULL "
              "AND date_trunc('minute', data_hora_consulta) = date_trunc('minute', $5::timestamp))) "
              "ORDER BY id LIMIT 1",
          {name, resent, group, text_array(ids).dump(), consult});
      if (auto row = cur.fetchone()) {
        // The caller gets the id and next time of the row that is already open; the new task is
        // not stored.
        result = {(*row)["id"].get<std::int64_t>(), opt_text((*row)["not_before"]), "already_queued"};
        return;
      }
    }
    // A next attempt still ahead is kept; it is judged by the host's clock
    // it is written in ($16), not the database's.
    cur.execute(
        std::string(
            "INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, "
            "agenda_aliases, telefone, template_params, data_hora_consulta, dt_criacao, survey_id, status, "
            "not_before, queued_at, freshness_validated_at_enqueue, deferred_by_send_window, updated_at) "
            "VALUES ($1, $2, $3, $4, ARRAY(SELECT jsonb_array_elements_text($5::jsonb)), $6, $7, $8, $9, $10, "
            "$11, $12, $13, $14, $15, now()) "
            "ON CONFLICT (integration_name, service_type, agenda_id, evento) "
            "WHERE status IN ('pending', 'queued', 'deferred', 'sending') DO UPDATE SET "
            "agenda_aliases = EXCLUDED.agenda_aliases, telefone = EXCLUDED.telefone, "
            "template_params = EXCLUDED.template_params, data_hora_consulta = EXCLUDED.data_hora_consulta, "
            "dt_criacao = EXCLUDED.dt_criacao, "
            "survey_id = COALESCE(EXCLUDED.survey_id, wpp_message_queue.survey_id), "
            "status = CASE WHEN wpp_message_queue.status IN ('deferred', 'sending') "
            "THEN wpp_message_queue.status ELSE EXCLUDED.status END, "
            "not_before = CASE WHEN wpp_message_queue.not_before IS NOT NULL "
            "AND wpp_message_queue.not_before > $16::timestamp "
            "THEN wpp_message_queue.not_before ELSE EXCLUDED.not_before END, "
            "freshness_validated_at_enqueue = wpp_message_queue.freshness_validated_at_enqueue "
            "OR EXCLUDED.freshness_validated_at_enqueue, "
            "deferred_by_send_window = wpp_message_queue.deferred_by_send_window "
            "OR EXCLUDED.deferred_by_send_window, updated_at = now() "
            "RETURNING id, status, to_char(not_before, '") +
            kTimeText + "') AS not_before",
        {name, task.service_type, _safe(task.agenda_id), _safe(task.evento), text_array(ids).dump(),
         _safe(task.telefone), db::json_param(params), local_text(task.data_hora_consulta),
         local_text(task.dt_criacao), task.survey_id, status, not_before, task.queued_at,
         task.freshness_validated_at_enqueue, task.deferred_by_send_window, format_local(now_local())});
    // The row comes back after the merge, so its status can differ from the one asked for: storing
    // "queued" over a row that is "sending" returns "sending". A next attempt still ahead is
    // likewise kept and returned.
    auto row = cur.fetchone();
    std::string st = row ? _safe((*row)["status"]) : "";
    result = {row ? std::optional<std::int64_t>((*row)["id"].get<std::int64_t>()) : std::nullopt,
              row ? opt_text((*row)["not_before"]) : std::nullopt, st.empty() ? status : st};
  });
  return result;
}

void _set_queue_status(std::optional<std::int64_t> queue_id, const std::string& status, const StatusChange& c) {
  if (!queue_id || *queue_id == 0 || !db::table_exists(kTable)) return;
  const json& r = c.send_result.is_object() ? c.send_result : json::object();
  json sent_id = r.value("sent_history_id", json());
  std::string wamid = _safe(r.value("whatsapp_message_id", json()));
  std::string error = c.error;
  // First 1000 code points.
  size_t cps = 0, i = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls between
  // characters. With 1001 two-byte letters the loop stops at byte 2000, where the last one begins;
  // a shorter text runs to its end and stays whole.
  for (; i < error.size(); ++i) {
    if ((static_cast<unsigned char>(error[i]) & 0xC0) != 0x80 && cps++ == 1000) break;
  }
  error.resize(std::min(i, error.size()));
  // An empty error or message id, a null sent id and an unset window flag leave their columns as
  // they were. not_before has no such rule: a change that does not carry it clears the stored
  // time.
  db::execute(
      "UPDATE public.wpp_message_queue SET status = $2, not_before = $3, "
      "last_error = CASE WHEN $4 = '' THEN last_error ELSE $4 END, "
      "sent_message_id = COALESCE($5::bigint, sent_message_id), "
      "whatsapp_message_id = CASE WHEN $6 = '' THEN whatsapp_message_id ELSE $6 END, "
      "attempts = attempts + CASE WHEN $7 THEN 1 ELSE 0 END, "
      "deferred_by_send_window = COALESCE($8::boolean, deferred_by_send_window), updated_at = now() "
      "WHERE id = $1",
      {*queue_id, status, c.not_before, error, db::Param::from_json(sent_id), wamid, c.increment_attempts,
       c.deferred_by_window});
}

// A row without an id, a missing table or row and a failed read all give 0, so 0 does not prove
// that nothing was tried.
int _queue_attempts(std::optional<std::int64_t> queue_id) {
  if (!queue_id || *queue_id == 0) return 0;
  try {
    if (!db::table_exists(kTable)) return 0;
    auto row = db::fetch_one("SELECT attempts FROM public.wpp_message_queue WHERE id = $1", {*queue_id});
    if (!row || (*row)["attempts"].is_null()) return 0;
    return (*row)["attempts"].get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

// Rows without "_rule_kind" get it from what they are. A kind already there wins, then a survey id
// means "satisfaction", then e-SUS and SISREG mean "agenda" with their source; other service types
// are returned unchanged.
json _backfill_legacy_rule_kind(const json& params, const json& survey_id, const json& service_type) {
  if (!_safe(params.value("_rule_kind", json())).empty()) return params;
  if (!survey_id.is_null()) {
    json out = params;
    out["_rule_kind"] = "satisfaction";
    return out;
  }
  std::string st = _safe(service_type);
  if (st != "e-SUS" && st != "SISREG") return params;
  json out = params;
  out["_rule_kind"] = "agenda";
  out["_rule_source"] = st == "e-SUS" ? AGENDA_STATUS_SOURCE_ESUS : AGENDA_STATUS_SOURCE_SISREG;
  return out;
}

namespace {

// The columns of a stored row a task is built from.
std::string task_columns() {
  // Times are formatted as text and the alias array as JSON, the forms that task_from_row expects.
  const std::string t = kTimeText;
  return "id, integration_name, service_type, agenda_id, evento, to_json(agenda_aliases) AS agenda_aliases, "
         "telefone, template_params, to_char(data_hora_consulta, '" + t + "') AS data_hora_consulta, "
         "to_char(dt_criacao, '" + t + "') AS dt_criacao, survey_id, status, "
         "to_char(not_before, '" + t + "') AS not_before, to_char(queued_at, '" + t + "') AS queued_at, "
         "freshness_validated_at_enqueue, deferred_by_send_window";
}

// The task of a stored row, none when its integration is not among those given.
std::optional<MessageTask> task_from_row(const json& row, const std::vector<std::shared_ptr<Integration>>& integrations) {
  std::int64_t id = row["id"].is_number() ? row["id"].get<std::int64_t>() : 0;
  if (id <= 0) return std::nullopt;
  std::shared_ptr<Integration> integration;
  const std::string name = _safe(row["integration_name"]);
  for (const auto& i : integrations)
    if (i->name == name) integration = i;
  if (!integration) return std::nullopt;
  MessageTask task;
  task.integration = integration;
  task.telefone = _safe(row["telefone"]);
  json params = row["template_params"].is_object() ? row["template_params"] : json::object();
  // The kind is filled in before the values are made strings, so the added fields pass through the
  // same conversion.
  task.template_params = stringify_params(_backfill_legacy_rule_kind(params, row["survey_id"], row["service_type"]));
  task.data_hora_consulta = row["data_hora_consulta"];
  task.dt_criacao = row["dt_criacao"];
  task.agenda_id = _safe(row["agenda_id"]);
  task.evento = _safe(row["evento"]);
  task.service_type = _safe(row["service_type"]);
  if (task.service_type.empty()) task.service_type = "Agenda";
  json aliases = row["agenda_aliases"];
  // A single value is wrapped into a list, so the loop below handles both forms.
  if (!aliases.is_null() && !aliases.is_array()) aliases = json::array({aliases});
  if (aliases.is_array())
    for (const auto& a : aliases) {
      std::string s = _safe(a);
      if (!s.empty()) task.agenda_aliases.push_back(s);
    }
  if (row["survey_id"].is_number()) task.survey_id = row["survey_id"].get<std::int64_t>();
  task.queued_at = row["queued_at"].is_string() ? row["queued_at"].get<std::string>() : format_local(now_local());
  task.freshness_validated_at_enqueue = _bool(row["freshness_validated_at_enqueue"]);
  task.deferred_by_send_window = _bool(row["deferred_by_send_window"]);
  task.queue_id = id;
  return task;
}

json integration_names(const std::vector<std::shared_ptr<Integration>>& integrations) {
  json names = json::array();
  for (const auto& i : integrations) names.push_back(i->name);
  return names;
}

json held_ids(const MessageQueue& queue) {
  json held = json::array();
  for (auto id : queue.held_ids()) held.push_back(id);
  return held;
}

}  // namespace

int _restore_persistent_queue(MessageQueue& queue, const std::vector<std::shared_ptr<Integration>>& integrations,
                              bool reset_inflight) {
  if (!db::table_exists(kTable)) return 0;
  // A row left "sending" is not reset with the others: its call may be under
  // way in another process, or may have reached the API with no answer (see
  // _abandoned_sends).
  if (reset_inflight) {
    // "queued" means held in some process's memory. The caller must know that this process is
    // gone, as start() does by holding the leader lock; otherwise messages still held elsewhere
    // would be loaded a second time.
    db::execute(
        "UPDATE public.wpp_message_queue SET status = 'pending', updated_at = now() "
        "WHERE status = 'queued'");
  }
  // Comes after the reset, so the old rows are freed even when no integration is loaded.
  if (integrations.empty()) return 0;
  // Earliest due first by the host's clock: a row without an entry time of
  // the worker's falls back to its creation, which the database wrote.
  auto rows = db::fetch_all(
      "SELECT " + task_columns() + " FROM public.wpp_message_queue "
      "WHERE status IN ('pending', 'deferred') "
      "AND NOT (id = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))::bigint[])) "
      "AND integration_name = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) "
      "ORDER BY COALESCE(not_before, queued_at, " + host_clock("created_at", "$3") + "), id LIMIT 1000",
      {held_ids(queue).dump(), integration_names(integrations).dump(), host_utc_offset_seconds()});
  int restored = 0;
  for (const auto& row : rows) {
    auto task = task_from_row(row, integrations);
    // Asked again although the query left out the held ids: another thread may have enqueued the
    // row since that list was made.
    if (!task || queue.holds(*task->queue_id)) continue;
    // Copied first, because the task is moved into the queue before its row is updated.
    const std::int64_t id = *task->queue_id;
    auto nb = opt_text(row["not_before"]);
    queue.enqueue(std::move(*task), nb ? json(*nb) : json());
    StatusChange change;
    // Passed on because the update writes not_before in any case; left out, a deferred row would
    // lose its time.
    change.not_before = nb;
    _set_queue_status(id, in_future(nb) ? "deferred" : "queued", change);
    ++restored;
  }
  if (restored > 0) _log("Fila persistente restaurada: " + std::to_string(restored) + " mensagem(ns).");
  return restored;
}

std::vector<MessageTask> _abandoned_sends(const MessageQueue& queue,
                                          const std::vector<std::shared_ptr<Integration>>& integrations,
                                          std::chrono::seconds call_bound) {
  std::vector<MessageTask> out;
  // Finds rows left in "sending" longer than call_bound: with 90 s, one marked 60 s ago is still
  // left to its sender. Ids held in this queue are excluded, since this process may be sending
  // them itself. The rows are only read here; settling them is up to the caller.
  if (integrations.empty() || !db::table_exists(kTable)) return out;
  // Judged by the database's clock alone: the row's "sending" was written by it too.
  auto rows = db::fetch_all(
      "SELECT " + task_columns() + " FROM public.wpp_message_queue WHERE status = 'sending' "
      "AND updated_at < now() - make_interval(secs => $3) "
      "AND NOT (id = ANY(ARRAY(SELECT jsonb_array_elements_text($1::jsonb))::bigint[])) "
      "AND integration_name = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb))) ORDER BY id LIMIT 1000",
      {held_ids(queue).dump(), integration_names(integrations).dump(), static_cast<double>(call_bound.count())});
  for (const auto& row : rows)
    if (auto task = task_from_row(row, integrations)) out.push_back(std::move(*task));
  return out;
}

SendClaim _claim_for_sending(std::int64_t queue_id, std::optional<int> lock_pid) {
  // A message without a row has nothing to claim, so it may go out at once.
  if (queue_id <= 0 || !db::table_exists(kTable)) return {true, true};
  // One statement: the lock looked at and the row taken together, so that
  // no other holder can have taken either in between.
  auto row = db::fetch_one_alone(
      "WITH held AS (SELECT $2::int IS NULL OR EXISTS (SELECT 1 FROM pg_locks l WHERE l.granted AND "
      "l.pid = $2::int AND " +
          db::LockKey::pair(LOCK_NAMESPACE, LOCK_ID).matches("l", 3) +
          ") AS held), "
      "claimed AS (UPDATE public.wpp_message_queue SET status = 'sending', not_before = NULL, "
      "attempts = attempts + 1, updated_at = now() WHERE id = $1 AND status IN ('pending', 'queued', 'deferred') "
      "AND (SELECT held FROM held) RETURNING id) "
      "SELECT (SELECT held FROM held) AS held, EXISTS (SELECT 1 FROM claimed) AS claimed",
      {queue_id, lock_pid ? db::Param(*lock_pid) : db::Param(nullptr), LOCK_NAMESPACE, LOCK_ID});
  // Both true means the call may be made. Held but not claimed means the row was no longer open,
  // for instance taken by another sender; not held means the lock's session is gone and the row
  // was left untouched. Without a lock_pid the lock is not asked about and counts as held. The
  // attempt is counted by the claim itself, so a process that dies during the call has still used
  // one.
  return {row && (*row)["held"] == true, row && (*row)["claimed"] == true};
}

json _persistent_queue_counts() {
  json out = json::object();
  if (!db::table_exists(kTable)) return out;
  // Null and empty statuses are counted together as "unknown". GROUP BY 1 takes the computed
  // column, where the name status would mean the raw one and could give two "unknown" rows, the
  // second replacing the first in the result.
  for (const auto& row : db::fetch_all(
           "SELECT COALESCE(NULLIF(status, ''), 'unknown') AS status, count(*)::bigint AS n "
           "FROM public.wpp_message_queue GROUP BY 1 ORDER BY 1")) {
    out[row["status"].get<std::string>()] = row["n"].get<std::int64_t>();
  }
  return out;
}

}  // namespace quorvel::messaging
