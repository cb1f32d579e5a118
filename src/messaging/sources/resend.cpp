/*
 * Queues a manual resend of one appointment, at most once per request id. queue_agenda_resend
 * checks the integration, reduces the source record to the hits or row it covers, and first looks
 * for an earlier resend under the same id, which it answers as a replay. Otherwise the normal
 * detection code builds the task into a local sink, the task is marked as a resend, and a final
 * transaction repeats the replay check, refuses a duplicate still waiting and inserts the queue
 * row. Refusals are thrown as UserError.
 */
#include "messaging/sources/resend.hpp"

#include <cctype>
#include <regex>
#include <stdexcept>

#include "common/user_error.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sisreg/municipality.hpp"
#include "messaging/sources/esus_detection.hpp"
#include "messaging/sources/sisreg_messages.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;
using common::UserError;

// Lets an id list be bound as one JSON text parameter and used as a text array. ids_array(4) gives
// the expression for $4, and a statement may repeat it while binding the value once.
constexpr const char* kIds = "ARRAY(SELECT jsonb_array_elements_text($%d::jsonb))";

std::string ids_array(int n) {
  char buf[80];
  std::snprintf(buf, sizeof buf, kIds, n);
  return buf;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A static object, because source_of_hit returns a reference and a temporary would be gone by the
// time the caller reads it.
const json& empty_object() {
  static const json e = json::object();
  return e;
}

const json& source_of_hit(const json& hit) {
  if (hit.is_object() && hit.contains("_source") && hit["_source"].is_object()) return hit["_source"];
  return empty_object();
}

json field(const json& r, const char* k) { return r.is_object() && r.contains(k) ? r[k] : json(); }

// The "YYYY-MM-DD HH:MM" of a SISREG date-time, or "".
std::string minute_of(const json& data_marcacao) {
  // Sixteen characters drop the seconds: "2024-05-01 08:30:00" becomes "2024-05-01 08:30".
  const json t = _parse_sisreg_datetime(data_marcacao);
  return t.is_string() ? t.get<std::string>().substr(0, 16) : "";
}

// PostgreSQL holds this lock until the transaction ends, so it protects just the work done in the
// same transaction. Two names with equal hashes merely wait for each other.
void lock(db::Cursor& cur, const std::string& a, const std::string& b) {
  cur.execute("SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))", {a, b});
}

std::string outcome_message(const std::string& outcome) {
  if (outcome == "ignored") return "O status desta consulta esta configurado para nao enviar.";
  if (outcome == "without_phone") return "A consulta nao possui telefone para envio.";
  if (outcome == "unit_blocked") return "A unidade nao esta liberada nas regras de envio.";
  if (outcome == "professional_blocked") return "O profissional nao esta liberado nas regras de envio.";
  return "Consulta indisponivel para reenvio.";
}

// Detection may return a skip item without counters, which then reads as zero.
long long counter(const json& totals, const char* k) {
  return totals.contains(k) && totals[k].is_number_integer() ? totals[k].get<long long>() : 0;
}

std::optional<std::string> local_text(const json& v) {
  auto t = _datetime_from_any(v);
  if (!t) return std::nullopt;
  return format_local(*t);
}

}  // namespace

// Accepts both the row found by the replay check and the one returned by the insert, so a repeated
// request gets the same shape of answer with replayed set.
json _agenda_resend_result(const json& row, bool replayed) {
  const json params = row.contains("template_params") && row["template_params"].is_object() ? row["template_params"]
                                                                                             : json::object();
  const std::string status = _safe(field(row, "status"));
  return {{"status", true},
          {"queued", true},
          {"replayed", replayed},
          {"queue_id", field(row, "id")},
          {"queue_status", status.empty() ? "pending" : status},
          {"data", _safe(field(params, "data"))},
          {"hora", _safe(field(params, "hora"))}};
}

// Returns nothing when the request id is unused. An id already used is a replay only if the stored
// row shares an appointment id with this one and, when a booking is targeted, has the same target;
// otherwise it is refused.
std::optional<json> _existing_agenda_resend(db::Cursor& cur, const std::string& integration_name,
                                            const std::string& service_type, const std::string& request_id,
                                            const std::vector<std::string>& aliases,
                                            const std::string& target_marcacao) {
  // Taken before reading, so two transactions with the same request id pass this point one after
  // the other.
  lock(cur, integration_name, "reenvio:" + service_type + ":" + request_id);
  cur.execute("SELECT id, status, template_params, agenda_id, to_json(agenda_aliases) AS agenda_aliases "
              "FROM public.wpp_message_queue WHERE integration_name = $1 AND service_type = $2 "
              "AND template_params->>'_resend_request_id' = $3 ORDER BY id DESC LIMIT 1",
              {integration_name, service_type, request_id});
  auto row = cur.fetchone();
  if (!row) return std::nullopt;
  const auto ids = _agenda_ids((*row)["agenda_id"], (*row)["agenda_aliases"]);
  // One common id is enough, because the bookings in a group can change between two requests. An
  // empty alias list never matches a stored row.
  bool shared = false;
  for (const auto& a : aliases)
    for (const auto& b : ids) shared = shared || a == b;
  if (!shared) throw UserError("Este identificador de reenvio ja foi utilizado em outra consulta.");
  const json params = (*row)["template_params"].is_object() ? (*row)["template_params"] : json::object();
  if (!target_marcacao.empty() && target_marcacao != _safe(field(params, "_resend_target_marcacao")))
    throw UserError("Este identificador de reenvio ja foi utilizado em outra marcacao.");
  return row;
}

json queue_agenda_resend(const std::string& integration_name, const std::string& source_type,
                         const json& source_record, const std::string& request_id) {
  const std::string source = lower(_safe(json(source_type)));
  const std::string key = lower(_safe(json(request_id)));
  if (source != AGENDA_STATUS_SOURCE_ESUS && source != AGENDA_STATUS_SOURCE_SISREG)
    throw UserError("Origem de agenda invalida.");
  // Matched after lowercasing, so the same UUID sent in capitals is recognised as the same
  // request.
  static const std::regex uuid("[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}");
  if (!std::regex_match(key, uuid)) throw UserError("Identificador do reenvio invalido.");
  runtime().ensure_database();
  const std::string name = _safe(json(integration_name));
  std::shared_ptr<Integration> integration;
  for (const auto& i : load_integrations())
    if (i->name == name) {
      integration = i;
      break;
    }
  if (!integration) throw UserError("Integracao indisponivel para este envio.");
  if (!integration->active || !integration->whatsapp_active) throw UserError("A integracao WhatsApp esta desativada.");
  const Integration& in = *integration;

  const bool sisreg = source == AGENDA_STATUS_SOURCE_SISREG;
  const std::string service_type = sisreg ? "SISREG" : "e-SUS";
  std::vector<json> hits;
  std::string target_booking;
  std::vector<std::string> record_ids;
  if (sisreg) {
    const json list = source_record.is_array() ? source_record : json::array();
    if (!list.empty()) {
      // The municipality is checked again for each hit, as this function takes its record from the
      // caller.
      for (const auto& h : list)
        if (!sisreg::_sisreg_hit_matches_municipality(in, source_of_hit(h)))
          throw UserError("Consulta SISREG nao encontrada para este municipio.");
      target_booking = _safe(field(source_of_hit(list[0]), "codigo_marcacao"));
      const std::string group = _sisreg_group_key(list[0]);
      const std::string minute = minute_of(field(source_of_hit(list[0]), "data_marcacao"));
      if (minute.empty()) throw UserError("A origem nao informou data e hora validas para esta consulta.");
      // The first hit is the selected booking and is always kept; others join it only with the
      // same group key and the same minute. With a first hit at 08:30, one at 09:00 is left out.
      for (size_t k = 0; k < list.size(); ++k) {
        if (k == 0 || (_sisreg_group_key(list[k]) == group &&
                       minute_of(field(source_of_hit(list[k]), "data_marcacao")) == minute))
          hits.push_back(list[k]);
      }
    }
    // All three codes of each kept hit become aliases, so the appointment is recognised whichever
    // code an earlier queue row used.
    json ids = json::array();
    for (const auto& h : hits) {
      ids.push_back(field(source_of_hit(h), "codigo_solicitacao"));
      ids.push_back(field(source_of_hit(h), "codigo_marcacao"));
      ids.push_back(field(h, "_id"));
    }
    record_ids = _agenda_ids(nullptr, ids);
  } else if (source_record.is_object()) {
    record_ids = _agenda_ids(field(source_record, "co_seq_agendado"), nullptr);
  }

  std::optional<json> earlier;
  // This early check runs in its own transaction, so its lock is gone afterwards and the check is
  // repeated before the insert.
  db::cursor(true, [&](db::Cursor& cur) {
    earlier = _existing_agenda_resend(cur, name, service_type, key, record_ids, target_booking);
  });
  // Comes before the tests for a paused source, so repeating a request that was already queued
  // still gets its answer if the source has been paused since.
  if (earlier) return _agenda_resend_result(*earlier, true);

  std::vector<MessageTask> sink;
  if (sisreg) {
    if (!in.sisreg_active || !in.sisreg_whatsapp_active)
      throw UserError("O envio de consultas SISREG esta pausado ou desativado.");
    if (_is_blank(json(in.sisreg_url)) || _is_blank(json(in.sisreg_authorization)))
      throw UserError("A conexao SISREG esta incompleta.");
    if (hits.empty()) throw UserError("Consulta SISREG nao encontrada para este municipio.");
    SisregHitOptions o;
    // The options hold pointers to hits and sink, so both locals must stay alive and unmoved until
    // _process_sisreg_hit returns.
    o.grouped_hits = &hits;
    o.procedure_summary = _sisreg_procedure_summary(hits);
    o.task_sink = &sink;
    o.resend_request_id = key;
    const std::string outcome = _process_sisreg_hit(integration, hits.front(), o);
    if (outcome != "queued") throw UserError(outcome_message(outcome));
  } else {
    if (!in.esus_active || !in.esus_whatsapp_active)
      throw UserError("O envio de consultas e-SUS esta pausado ou desativado.");
    if (_is_blank(json(in.esus_url)) || _is_blank(json(in.esus_user)))
      throw UserError("A conexao e-SUS esta incompleta.");
    const json row = source_record.is_object() ? source_record : json::object();
    if (_is_blank(field(row, "co_seq_agendado"))) throw UserError("Consulta e-SUS nao encontrada para este municipio.");
    // Tested here to give a specific message; inside detection the row would only be counted as
    // ignored and end in the general error below.
    if (_agenda_event_type(AGENDA_STATUS_SOURCE_ESUS, field(row, "ds_tipo_atendimento"), in.name) ==
        AGENDA_STATUS_EVENT_IGNORE)
      throw UserError("O status desta consulta esta configurado para nao enviar.");
    EsusDetectOptions o;
    o.agenda_rows = std::vector<json>{row};
    o.task_sink = &sink;
    o.resend_request_id = key;
    const json totals = _detect_esus_integration(integration, o);
    // Detection reports through counters, so an empty sink is translated back into a reason. A
    // recorded error or a skip falls through to the general message.
    if (sink.empty()) {
      if (counter(totals, "unit_blocked")) throw UserError("A unidade nao esta liberada nas regras de envio.");
      if (counter(totals, "professional_blocked"))
        throw UserError("O profissional nao esta liberado nas regras de envio.");
      if (counter(totals, "without_phone")) throw UserError("A consulta nao possui telefone para envio.");
      throw UserError("Nao foi possivel preparar o reenvio da consulta e-SUS.");
    }
  }
  MessageTask task = sink.front();
  if (sisreg) {
    const std::string first_booking = _safe(field(source_of_hit(hits.front()), "codigo_marcacao"));
    // Stored so that a later request with this id can be compared with the booking it was made
    // for.
    if (!first_booking.empty()) task.template_params["_resend_target_marcacao"] = first_booking;
    json bookings = json::array();
    for (const auto& h : hits) {
      const std::string b = _safe(field(source_of_hit(h), "codigo_marcacao"));
      // A hit without a booking code is represented by its document id, so it is not lost from the
      // group list.
      bookings.push_back(b.empty() ? field(h, "_id") : json(b));
    }
    task.template_params["_resend_group_marcacoes"] = _agenda_ids(nullptr, bookings);
  }
  // The rules are checked on the finished task as well, before anything is written.
  _assert_task_rules_still_allow(task);
  if (_safe(field(task.template_params, "data")).empty() || _safe(field(task.template_params, "hora")).empty())
    throw UserError("A origem nao informou data e hora validas para esta consulta.");
  task.telefone = _normalize_phone(json(task.telefone));
  const std::string base_event = task.evento;
  // The prefix gives the resend an event of its own, distinct from the ordinary notice. For a
  // status S the event becomes "__reenvio__:", the request id, ":" and S; the plain S is kept in
  // _resend_original_event for the duplicate check.
  task.evento = "__reenvio__:" + key + ":" + base_event;
  task.template_params["_resend_request_id"] = key;
  task.template_params["_resend_original_event"] = base_event;
  task.template_params["_resend_history_event"] = task.evento;
  const auto task_ids = _agenda_ids(json(task.agenda_id), json(task.agenda_aliases));
  const std::string group_key = _safe(field(task.template_params, "_agenda_group_key"));
  const auto appointment_at = local_text(task.data_hora_consulta);
  const auto created_at = local_text(task.dt_criacao);

  json result;
  db::cursor(true, [&](db::Cursor& cur) {
    // Another call with the same id may have inserted its row since the first check. The lock
    // taken here lasts through the insert, which closes that gap.
    if (auto again = _existing_agenda_resend(cur, name, service_type, key, record_ids, target_booking)) {
      result = _agenda_resend_result(*again, true);
      return;
    }
    // The second lock covers the appointment group, so two resends with different request ids
    // cannot both find nothing waiting. It is taken after the request lock; keep that order
    // everywhere to avoid deadlocks.
    lock(cur, name, task.service_type + ":" + (group_key.empty() ? task.agenda_id : group_key));
    // A waiting row blocks the resend if it has the same base event and shares an id. With a
    // target booking, another resend blocks only if it has no target, the same target or the same
    // minute: a waiting resend for 08:30 does not stop one for a different booking at 14:00. An
    // ordinary waiting message blocks in either case.
    cur.execute("SELECT id FROM public.wpp_message_queue WHERE integration_name = $1 AND service_type = $2 "
                "AND status IN ('pending', 'queued', 'deferred', 'sending') "
                "AND (evento = $3 OR template_params->>'_resend_original_event' = $3) "
                "AND (agenda_id = ANY(" + ids_array(4) + ") OR agenda_aliases && " + ids_array(4) + ") "
                "AND ($5 = '' OR COALESCE(template_params->>'_resend_request_id', '') = '' "
                "OR COALESCE(template_params->>'_resend_target_marcacao', '') IN ('', $5) "
                "OR date_trunc('minute', data_hora_consulta) = date_trunc('minute', $6::timestamp)) LIMIT 1",
                {name, task.service_type, base_event, json(task_ids).dump(), target_booking, appointment_at});
    if (cur.fetchone()) throw UserError("Esta consulta ja tem uma mensagem aguardando envio. Aguarde a conclusao.");
    // Runs in the transaction that holds both locks, so the checks above still apply when the row
    // is written.
    cur.execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, "
                "agenda_aliases, telefone, template_params, data_hora_consulta, dt_criacao, status, queued_at) "
                "VALUES ($1, $2, $3, $4, " + ids_array(5) + ", $6, $7, $8::timestamp, $9::timestamp, 'pending', "
                "$10::timestamp) RETURNING id, status, template_params",
                {name, task.service_type, task.agenda_id, task.evento, json(task_ids).dump(), task.telefone,
                 db::json_param(task.template_params), appointment_at, created_at, format_local(now_local())});
    auto row = cur.fetchone();
    if (!row) throw std::runtime_error("Nao foi possivel registrar a solicitacao de reenvio.");
    result = _agenda_resend_result(*row, false);
  });
  return result;
}

}  // namespace quorvel::messaging
