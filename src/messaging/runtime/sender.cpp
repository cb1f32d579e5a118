// The sender and the detection schedulers of the messaging runtime.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/cloud_api.hpp"
#include "messaging/runtime/dedup.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/send_window.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/surveys/survey_rows.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

json task_fields(const MessageTask& t) {
  json f = t.integration ? _integration_context(*t.integration) : json::object();
  f["agenda_id"] = t.agenda_id;
  f["evento"] = t.evento;
  return f;
}

// A send result rebuilt from a history row.
json result_of_history(const json& h) {
  return {{"status_code", h["status_code"]},
          {"response_body", h["response_body"].is_null() ? json("") : h["response_body"]},
          {"whatsapp_message_id", h["whatsapp_message_id"].is_null() ? json("") : h["whatsapp_message_id"]},
          {"sent_history_id", h["id"]}};
}

// The attempt's outcome was kept in the journal, to be written later.
struct OutcomeKept {};

seconds clamp_pause(int max, double s) {
  return seconds(std::min<long>(max, std::max<long>(1, static_cast<long>(s))));
}

}  // namespace

int WhatsAppRuntime::_retry_delay_seconds(int attempts) const {
  const auto& s = cfg_;
  if (attempts <= 0) attempts = 1;
  const int exponent = std::max(0, std::min(attempts, 8) - 1);
  return static_cast<int>(std::min<long long>(s.send_retry_max_seconds,
                                              static_cast<long long>(s.send_retry_base_seconds) << exponent));
}

int WhatsAppRuntime::_send_rate_wait_seconds() {
  const auto now = steady_clock::now();
  while (!send_attempt_times_.empty() && send_attempt_times_.front() <= now - seconds(60)) send_attempt_times_.pop_front();
  if (static_cast<int>(send_attempt_times_.size()) < cfg_.send_max_per_minute) return 0;
  const double left = duration<double>(send_attempt_times_.front() + seconds(60) - now).count();
  return std::max(1, static_cast<int>(left) + 1);
}

void WhatsAppRuntime::_record_send_attempt() {
  _send_rate_wait_seconds();  // prunes
  send_attempt_times_.push_back(steady_clock::now());
}

void WhatsAppRuntime::push(MessageTask task) { push_task(std::move(task), !started_.load()); }

void WhatsAppRuntime::push_local(MessageTask task) { push_task(std::move(task), false); }

void WhatsAppRuntime::push_task(MessageTask task, bool hand_over) {
  if (task.queued_at.empty()) task.queued_at = format_local(now_local());
  if (task.survey_id && !task.freshness_validated_at_enqueue)
    task.freshness_validated_at_enqueue = _is_today_or_future(task.data_hora_consulta);
  // Without a sender here the row is handed over as "pending": the sending
  // process loads it at its next restore.
  auto r = _persist_queue_task(task, std::nullopt, hand_over);
  if (r.outcome == "already_queued") return;
  if (hand_over) {
    json f = task_fields(task);
    f["queue_id"] = r.queue_id ? json(*r.queue_id) : json("");
    _log("Mensagem entregue a fila persistente.", f);
    return;
  }
  if (r.queue_id) {
    task.queue_id = r.queue_id;
    if (queue_.holds(*r.queue_id)) {
      json f = task_fields(task);
      f["queue_id"] = *r.queue_id;
      f["queue_status"] = r.outcome;
      _log("Mensagem ja estava na fila persistente.", f);
      return;
    }
  }
  json f = task_fields(task);
  const auto id = task.queue_id;
  queue_.enqueue(std::move(task), r.not_before ? json(*r.not_before) : json());
  f["queue_size"] = queue_.size();
  f["queue_id"] = id ? json(*id) : json("");
  _log("Mensagem enfileirada.", f);
}

void WhatsAppRuntime::finish_sent(const MessageTask& task, const json& result) {
  if (task.survey_id) _mark_survey_sent(*task.survey_id, result);
  else _mark_notified(task);
  StatusChange c;
  c.send_result = result;
  _set_queue_status(task.queue_id, "sent", c);
}

std::optional<int> WhatsAppRuntime::fencing_pid() const {
  const int pid = lock_pid_.load();
  if (pid == 0) return std::nullopt;
  return pid;
}

void WhatsAppRuntime::keep_outcome(KeptSend entry) {
  std::string why;
  if (!journal_.keep(entry, why))
    _log("Registro local de envios WhatsApp nao gravado em disco (" + why +
             "): o resultado fica so na memoria deste processo ate o banco de dados responder.",
         task_fields(entry.task));
}

void WhatsAppRuntime::post_and_record(const MessageTask& task) {
  // An accepted send whose record cannot be written now: kept until the database answers.
  const auto keep_sent = [&](const json& result, const json& history) {
    keep_outcome({KeptOutcome::sent, task.queue_id.value_or(0), result, history, "", task});
    _log("WhatsApp aceito pela API; o registro do envio sera gravado quando o banco de dados responder.",
         task_fields(task));
    throw OutcomeKept{};
  };
  json result;
  try {
    result = send_template(*task.integration, task.telefone, task.template_params, task.service_type);
  } catch (const UnrecordedSend& u) {
    keep_sent(u.result(), u.history());
  } catch (const UncertainSend& u) {
    settle_uncertain(task, u.what(), u.history());
    return;
  }
  try {
    finish_sent(task, result);
  } catch (const std::exception&) {
    keep_sent(result, nullptr);
  }
  _log("WhatsApp enviado e marcado como notificado.", task_fields(task));
}

void WhatsAppRuntime::mark_uncertain(const MessageTask& task, const std::string& text) {
  // Counted as notified, so that no detection queues the event again by
  // itself; a person may still resend it.
  if (task.survey_id) _mark_survey_failed(*task.survey_id, text);
  else _mark_notified(task);
  StatusChange c;
  c.error = text;
  _set_queue_status(task.queue_id, "failed", c);
}

void WhatsAppRuntime::settle_uncertain(const MessageTask& task, const std::string& text, const json& history) {
  _log("WhatsApp sem resposta: " + text, task_fields(task));
  try {
    if (!history.is_null()) _save_sent_history(history);
    mark_uncertain(task, text);
  } catch (const std::exception&) {
    keep_outcome({KeptOutcome::uncertain, task.queue_id.value_or(0), nullptr, history, text, task});
    throw OutcomeKept{};
  }
}

namespace {

// The id of a history row already written for the answer `wamid`, so that a
// kept answer written twice (a stop between its two writes) has one row.
std::optional<std::int64_t> history_of_answer(const std::string& integration, const std::string& wamid) {
  if (wamid.empty()) return std::nullopt;
  auto row = db::fetch_one("SELECT id FROM public.wpp_sent_messages WHERE integration_name = $1 "
                           "AND whatsapp_message_id = $2 ORDER BY id LIMIT 1",
                           {integration, wamid});
  if (!row) return std::nullopt;
  return (*row)["id"].get<std::int64_t>();
}

}  // namespace

bool WhatsAppRuntime::record_kept_sends() {
  for (auto& kept : journal_.entries()) {
    MessageTask& task = kept.task;
    try {
      if (kept.outcome == KeptOutcome::sent) {
        json result = kept.result.is_object() ? kept.result : json::object();
        if (!kept.history.is_null()) {
          auto id = history_of_answer(task.integration->name, _safe(kept.history.value("whatsapp_message_id", json())));
          if (!id) id = _save_sent_history(kept.history);
          result["sent_history_id"] = id ? json(*id) : json();
        }
        finish_sent(task, result);
        _log("Envio WhatsApp aceito pela API registrado depois da volta do banco de dados.", task_fields(task));
      } else if (kept.outcome == KeptOutcome::uncertain) {
        if (!kept.history.is_null()) _save_sent_history(kept.history);
        mark_uncertain(task, kept.error);
      } else {
        StatusChange c;
        c.not_before = format_local(now_local() + seconds(cfg_.send_retry_base_seconds));
        c.error = kept.error;
        _set_queue_status(task.queue_id, "deferred", c);
      }
    } catch (const std::exception& e) {
      // The database away: every entry waits for it. Any other refusal
      // leaves this entry kept (its row stays "sending", never posted
      // again), told once, and the others go on.
      if (put_off_by_database(e)) return false;
      if (kept_told_.insert(kept.queue_id).second)
        _log(std::string("Nao foi possivel gravar um envio WhatsApp guardado: ") + e.what(), task_fields(task));
      continue;
    }
    journal_.forget(kept.queue_id);
  }
  return true;
}

void WhatsAppRuntime::settle_abandoned_sends(const std::vector<std::shared_ptr<Integration>>& integrations) {
  // A row whose answer this host keeps for the database is no abandoned
  // call: its outcome is known, and is written once the database takes it.
  std::set<std::int64_t> kept;
  for (const auto& k : journal_.entries()) kept.insert(k.queue_id);
  for (auto& task : _abandoned_sends(queue_, integrations, GRAPH_CALL_BOUND)) {
    if (task.queue_id && kept.count(*task.queue_id)) continue;
    if (auto h = _sent_history_for_task(task)) {
      finish_sent(task, result_of_history(*h));
      _log("Fila finalizada por historico de envio ja gravado.", task_fields(task));
      continue;
    }
    const std::string text =
        "Envio WhatsApp interrompido sem resposta conhecida da API: a mensagem pode ter sido enviada; nao sera "
        "reenviada automaticamente.";
    _log(text, task_fields(task));
    mark_uncertain(task, text);
  }
}

std::optional<seconds> WhatsAppRuntime::send_next(milliseconds wait) {
  // The outcomes kept while the database could not take them come first.
  if (!record_kept_sends()) return seconds(1);
  auto entry = queue_.take(wait);
  if (!entry) return std::nullopt;
  MessageTask& task = entry->task;
  if (sending_held_.load()) {
    // Taken while the sender was being held: back in as it was, nothing written.
    queue_.enqueue(task, entry->due > 0 ? json(format_local(from_epoch(entry->due))) : json());
    return seconds(1);
  }
  seconds pause{cfg_.send_interval_seconds};
  bool requeued = false;
  // The row is this attempt's ("sending"): whatever happens to it is written, or kept.
  bool claimed = false;
  try {
    const double now_s = duration<double>(system_clock::now().time_since_epoch()).count();
    if (entry->due > now_s) {
      pause = clamp_pause(cfg_.send_interval_seconds, entry->due - now_s);
      const double due = entry->due;
      queue_.enqueue(task, json(format_local(from_epoch(due))));
      requeued = true;
    } else if (auto w = _whatsapp_send_window_state(); !w.allowed) {
      task.deferred_by_send_window = true;
      StatusChange c;
      c.not_before = format_local(w.instant);
      c.deferred_by_window = true;
      _set_queue_status(task.queue_id, "deferred", c);
      queue_.enqueue(task, json(*c.not_before));
      requeued = true;
      pause = clamp_pause(cfg_.send_interval_seconds, epoch_seconds(w.instant) - now_s);
      _log("Envio WhatsApp adiado: fora da janela permitida (" + w.label + "). Proxima tentativa: " +
               format_br_minutes(w.instant) + ".",
           task_fields(task));
    } else if (int rate = _send_rate_wait_seconds(); rate > 0) {
      StatusChange c;
      c.not_before = format_local(now_local() + seconds(rate));
      _set_queue_status(task.queue_id, "deferred", c);
      queue_.enqueue(task, json(*c.not_before));
      requeued = true;
      pause = seconds(std::min(cfg_.send_interval_seconds, rate));
      _log("Envio WhatsApp adiado por limite de cadencia: maximo de " + std::to_string(cfg_.send_max_per_minute) +
               " envio(s)/minuto.",
           task_fields(task));
    } else {
      // The attempt begins once its row says so, while the row still waits
      // and this runtime's leader lock is still its own (one statement):
      // with the own database away it is put off before, told by the
      // outage's notice alone; a row another sender holds, or that ended
      // meanwhile, is left to it.
      const SendClaim claim = _claim_for_sending(task.queue_id.value_or(0), fencing_pid());
      if (!claim.lock_held) {
        keep_due(task, requeued);
        return pause;
      }
      if (!claim.claimed) {
        _log("Envio WhatsApp nao iniciado: a mensagem ja esta em envio ou foi finalizada.", task_fields(task));
        if (task.queue_id) queue_.release(*task.queue_id);
        return pause;
      }
      claimed = true;
      _log("Iniciando envio WhatsApp.", task_fields(task));
      if (rules_check) rules_check(task);
      if (task.survey_id && !_is_today_or_future(task.data_hora_consulta)) {
        if (!task.freshness_validated_at_enqueue)
          throw common::UserError("Pesquisa de satisfacao bloqueada: atendimento anterior ao dia atual.");
        _log("Pesquisa de satisfacao liberada: atendimento era valido ao entrar na fila e aguardou envio persistente.",
             task_fields(task));
      }
      if (auto h = _sent_history_for_task(task)) {
        finish_sent(task, result_of_history(*h));
        _log("Fila finalizada por historico de envio ja gravado.", task_fields(task));
      } else {
        _record_send_attempt();
        post_and_record(task);
      }
    }
  } catch (const OutcomeKept&) {
    // Its outcome waits in the journal; the row stays "sending" until it is written.
    if (task.queue_id) queue_.release(*task.queue_id);
    return pause;
  } catch (const std::exception& e) {
    // Nothing here may end the sender: every failure is logged and the task
    // stays due. The own database that cannot be used now (in the moment
    // before the worker holds the sending) is no failure of the task's: the
    // attempt is put off, counted by the outage's notice, the task kept due
    // here without a write, and its row as the database last took it.
    if (put_off_by_database(e)) {
      if (claimed) keep_refused(task, e.what(), requeued);
      else keep_due(task, requeued);
      return pause;
    }
    const std::string error = e.what();
    try {
      _log("WhatsApp falhou: " + error, task_fields(task));
      const int attempts = _queue_attempts(task.queue_id);
      if (attempts < cfg_.max_send_attempts) {
        const int delay = _retry_delay_seconds(attempts);
        const LocalTime retry = now_local() + seconds(delay);
        if (task.survey_id) _mark_survey_retrying(*task.survey_id, error);
        StatusChange c;
        c.not_before = format_local(retry);
        c.error = error;
        _set_queue_status(task.queue_id, "deferred", c);
        queue_.enqueue(task, json(*c.not_before));
        requeued = true;
        pause = clamp_pause(cfg_.send_interval_seconds, delay);
        _log("WhatsApp reagendado apos falha. Tentativa " + std::to_string(attempts) + "/" +
                 std::to_string(cfg_.max_send_attempts) + "; proxima tentativa em " + format_br_minutes(retry) + ".",
             task_fields(task));
      } else {
        if (task.survey_id) _mark_survey_failed(*task.survey_id, error);
        StatusChange c;
        c.error = error;
        _set_queue_status(task.queue_id, "failed", c);
      }
    } catch (const std::exception& inner) {
      if (!put_off_by_database(inner)) _log(std::string("WhatsApp falhou: ") + inner.what(), task_fields(task));
      if (claimed) keep_refused(task, error, requeued);
      else keep_due(task, requeued);
    }
  }
  if (task.queue_id && !requeued) queue_.release(*task.queue_id);
  return pause;
}

void WhatsAppRuntime::keep_refused(const MessageTask& task, const std::string& error, bool& requeued) {
  // Nothing reached the API, or it refused: the row goes back to waiting
  // once the database takes it, and is loaded again from there.
  KeptSend kept;
  kept.outcome = KeptOutcome::refused;
  kept.queue_id = task.queue_id.value_or(0);
  kept.error = error;
  kept.task = task;
  keep_outcome(std::move(kept));
  if (task.queue_id && !requeued) queue_.release(*task.queue_id);
  requeued = true;
}

void WhatsAppRuntime::keep_due(const MessageTask& task, bool& requeued) {
  if (requeued) return;
  // The task comes back after the retry base delay.
  queue_.enqueue(task, json(format_local(now_local() + seconds(cfg_.send_retry_base_seconds))));
  requeued = true;
}

bool WhatsAppRuntime::wait_stop(milliseconds d) {
  std::unique_lock<std::mutex> g(stop_mutex_);
  return stop_cv_.wait_for(g, d, [&] { return stopping_.load(); });
}

void WhatsAppRuntime::worker_loop() {
  auto next_restore = steady_clock::now() + seconds(30);
  while (!stopping_.load()) {
    if (sending_held_.load()) {
      if (wait_stop(milliseconds(200))) break;
      continue;
    }
    try {
      const db::WaitBound pass(detail::pass_waits());
      if (steady_clock::now() >= next_restore) {
        try {
          const auto loaded = integrations();
          settle_abandoned_sends(loaded);
          _restore_persistent_queue(queue_, loaded);
        } catch (const std::exception& e) {
          if (!put_off_by_database(e)) _log(std::string("Nao foi possivel recuperar a fila WhatsApp: ") + e.what());
        }
        next_restore = steady_clock::now() + seconds(30);
      }
      if (auto pause = send_next(milliseconds(1000))) {
        if (wait_stop(*pause)) break;
      }
    } catch (const std::exception& e) {
      if (!put_off_by_database(e)) _log(std::string("WhatsApp falhou: ") + e.what());
      if (wait_stop(seconds(1))) break;
    }
  }
}

json WhatsAppRuntime::run_detection(const std::string& kind) {
  std::function<json()> source = kind == "esus"     ? esus_source
                                 : kind == "sisreg" ? sisreg_source
                                 : kind == "satisfaction" ? satisfaction_source
                                                          : nullptr;
  if (!source) return nullptr;
  json result = source();
  std::lock_guard<std::mutex> g(runs_lock_);
  last_runs_[kind] = result;
  return result;
}

json WhatsAppRuntime::last_run(const std::string& kind) const {
  std::lock_guard<std::mutex> g(runs_lock_);
  auto it = last_runs_.find(kind);
  return it == last_runs_.end() ? json() : it->second;
}

void WhatsAppRuntime::schedule_loop(std::string kind) {
  const auto& s = cfg_;
  if (wait_stop(seconds(s.initial_delay_seconds))) return;
  const int interval = kind == "sisreg"         ? s.sisreg_interval_seconds
                       : kind == "satisfaction" ? s.satisfaction_interval_seconds
                                                : s.esus_interval_seconds;
  while (!stopping_.load()) {
    try {
      const db::WaitBound pass(detail::pass_waits());
      run_detection(kind);
    } catch (const std::exception& e) {
      // The own database away or refusing its login: a pass put off, told by the process's outage notice.
      if (!put_off_by_database(e)) _log("Erro no agendador " + kind + ": " + e.what());
    }
    if (wait_stop(seconds(interval))) return;
  }
}

}  // namespace quorvel::messaging
