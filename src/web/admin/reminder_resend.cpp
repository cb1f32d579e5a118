/*
 * Answers the panel's resend request for one reminder: it checks access, reads the body, checks
 * the form token and the fields, then resolves the client's integration and has enqueue_resend
 * read the appointment again and queue it. The browser sends ids, not the appointment's time. In
 * batch mode the fresh record is also turned into a one-row list and marked, and a row outside the
 * period or without a time mismatch ends as a skip, a success that queues nothing. The field
 * checks come first because the later date work relies on the shape they establish.
 */
#include "web/admin/reminder_resend.hpp"

#include <optional>
#include <regex>

#include <spdlog/spdlog.h>

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "common/user_error.hpp"
#include "db/wait_bound.hpp"
#include "messaging/admin/send_marks.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/sources/lookup.hpp"
#include "messaging/sources/resend.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/reminder_rules.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* FALHA_REENVIO = "Não foi possível preparar o reenvio. Tente novamente.";

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// Gives JSON and form bodies one reading: missing and null become empty, a number its digits, and
// a JSON true becomes "True", which the route lowers to "true" before it decides on batch mode.
std::string field_text(const json& fields, const char* key) {
  if (!fields.contains(key)) return "";
  const json& v = fields[key];
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// The request fields as a JSON object; none for a body that cannot be read.
std::optional<json> request_fields(http::Request& request) {
  const std::string type = ascii::lower(std::string(request.header("content-type").value_or("")));
  if (type.find("application/json") != std::string::npos) {
    json body = quorvel::json::parse_or_discarded(request.body);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
  }
  return http::form_record(request.form());
}

// The pattern fixes the shape and the formatter tests the date: a text it hands back unchanged was
// not read as one. Batch mode needs both, as days_between cuts the text at fixed positions and
// enqueue_resend compares days as text.
bool iso_day(const std::string& text) {
  static const std::regex day(R"(^\d{4}-\d{2}-\d{2}$)");
  if (!std::regex_match(text, day)) return false;
  const std::string shown = messaging::_format_sisreg_datetime(json(text));
  return shown != text;  // it read as a date
}

// Both texts must have passed iso_day, because the parts are cut out by position. The result is
// negative when `until` comes first; "2026-01-30" to "2026-02-02" gives 3.
long long days_between(const std::string& from, const std::string& until) {
  auto days = [](const std::string& d) {
    using namespace std::chrono;
    const year_month_day ymd{year{std::stoi(d.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(d.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(d.substr(8, 2)))}};
    return sys_days(ymd).time_since_epoch().count();
  };
  return days(until) - days(from);
}

json skip(const std::string& message) {
  return json{{"status", true}, {"queued", false}, {"skipped", true}, {"message", message}};
}

struct Resend {
  std::string source_type, agenda_id, marcacao_id, request_id, check_from, check_until;
  bool batch = false;
};

json enqueue_resend(const Resend& r, const std::string& integration_name) {
  std::shared_ptr<messaging::Integration> integration;
  for (const auto& i : messaging::load_integrations()) {
    if (i->name == integration_name) {
      integration = i;
      break;
    }
  }
  if (!integration) {
    throw messaging::AgendaLookupError(messaging::LookupFailure::refusal,
                                       "Integracao indisponivel para envio de mensagens.");
  }
  // The SISREG lookup's searches keep their own limits, not the request's
  // bound; what the resend writes after them keeps a bound of its own.
  std::optional<db::OutsideWaitBound> lookup_limits;
  // The bound is held in an optional declared outside the `if`, so that once set it lasts until
  // the function returns and not just to the end of this statement.
  if (r.source_type == "sisreg") lookup_limits.emplace(messaging::SISREG_LOOKUP_MOST);
  const json record = messaging::load_agenda_record(*integration, r.source_type, json(r.agenda_id),
                                                    json(r.marcacao_id));
  if (r.batch) {
    // The marker works on a list, so the one row is wrapped in an array and read back as rows[0]
    // after the marks are written into it.
    json rows = json::array({_agenda_resend_schedule_row(r.source_type, record)});
    const std::string current = messaging::_agenda_schedule_display(rows[0]["data_marcacao_formatada"]);
    const std::string day = messaging::_schedule_display_day(current);
    // Comparing as text is right for zero-padded year-month-day: "2026-03-09" sorts before
    // "2026-03-10". Both limits belong to the period, and a record with no readable day is
    // skipped.
    if (day.empty() || day < r.check_from || (!r.check_until.empty() && day > r.check_until)) {
      return skip("Consulta fora do período selecionado; reenvio dispensado.");
    }
    messaging::_mark_whatsapp_rows(integration_name, rows, r.source_type, r.check_from);
    // Indexing creates a null when the marker set no such key, and get<bool> throws on anything
    // but a boolean, so the type is tested first; no mark counts as no mismatch.
    if (!(rows[0]["message_time_mismatch"].is_boolean() && rows[0]["message_time_mismatch"].get<bool>())) {
      return skip("Não há mais divergência de horário; reenvio dispensado.");
    }
  }
  return messaging::queue_agenda_resend(integration_name, r.source_type, record, r.request_id);
}

}  // namespace

json _agenda_resend_schedule_row(const std::string& source_type, const json& record) {
  if (source_type == "sisreg") {
    json source = json::object();
    if (record.is_array() && !record.empty() && record[0].is_object()) source = record[0].value("_source", json::object());
    return json{{"codigo_solicitacao", source.value("codigo_solicitacao", json())},
                {"codigo_marcacao", source.value("codigo_marcacao", json())},
                {"data_marcacao_formatada", messaging::_format_sisreg_datetime(source.value("data_marcacao", json()))}};
  }
  // An e-SUS appointment has one id, placed under both codes so the marker can read rows of either
  // source by the same keys.
  const json id = record.is_object() ? record.value("co_seq_agendado", json()) : json();
  return json{{"codigo_solicitacao", id},
              {"codigo_marcacao", id},
              {"data_marcacao_formatada",
               messaging::_agenda_schedule_display(record.is_object() ? record.value("dt_atend", json()) : json(),
                                                   record.is_object() ? record.value("hora", json("")) : json(""))}};
}

http::Response esus_sisreg_reenviar(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!auth::can_access(context, "Agenda e-SUS SISREG", "esus_sisreg")) {
    return refusal(routing::ACESSO_NAO_AUTORIZADO, 403);
  }
  std::optional<json> fields;
  try {
    fields = request_fields(request);
  } catch (const std::exception&) {
    fields.reset();
  }
  if (!fields) return refusal("Requisição inválida.", 400);
  if (!routing::csrf_token_valid(request, json{{"csrf_token", field_text(*fields, "csrf_token")}})) {
    return refusal(routing::SESSAO_INVALIDA, 403);
  }
  Resend r;
  r.source_type = ascii::lower(ascii::trim(field_text(*fields, "source_type")));
  r.agenda_id = ascii::trim(field_text(*fields, "agenda_id"));
  r.marcacao_id = ascii::trim(field_text(*fields, "marcacao_id"));
  r.request_id = ascii::lower(ascii::trim(field_text(*fields, "request_id")));
  const std::string batch = ascii::lower(field_text(*fields, "only_time_mismatch"));
  r.batch = batch == "1" || batch == "true";
  r.check_from = ascii::trim(field_text(*fields, "data_inicio"));
  r.check_until = ascii::trim(field_text(*fields, "data_fim"));
  if ((r.source_type != "esus" && r.source_type != "sisreg") || r.agenda_id.empty() ||
      std::max(r.agenda_id.size(), r.marcacao_id.size()) > 160) {
    return refusal("Consulta ou origem inválida.", 400);
  }
  // The id was lowered above, so a repeat that differs only in letter case still carries the same
  // request id to the queue.
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!std::regex_match(r.request_id, uuid)) {
    return refusal("Identificador de reenvio inválido. Atualize a página.", 400);
  }
  if (r.batch) {
    if (!iso_day(r.check_from) || (!r.check_until.empty() && !iso_day(r.check_until))) {
      return refusal("Informe a data inicial válida e, se preenchida, a data final válida do lote.", 422);
    }
    if (!r.check_until.empty()) {
      const long long span = days_between(r.check_from, r.check_until);
      // The difference leaves out the first day, so 30 means 31 days counted with both ends:
      // 2026-03-01 to 2026-03-31 gives 30 and passes, while an end on 2026-04-01 gives 31 and is
      // refused.
      if (span < 0 || span > 30) return refusal("O intervalo do lote deve ter no máximo 31 dias.", 422);
    }
  }
  std::string raw_base = field_text(*fields, "cliente");
  if (raw_base.empty()) raw_base = field_text(*fields, "base");
  try {
    const std::string integration = _esus_sisreg_context_client(context, raw_base).second;
    json result = enqueue_resend(r, integration);
    if (result.value("skipped", false)) return routing::_json(result, 200);
    const bool replayed = result.value("replayed", false);
    result["message"] = replayed ? "Este pedido de reenvio já foi registrado."
                                 : "Reenvio incluído na fila com o horário atual da consulta. O envio respeitará a "
                                   "janela e a cadência configuradas.";
    return routing::_json(result, 202);
  } catch (const messaging::AgendaLookupError& e) {
    // When the origin could not be read, the cause goes to the log and the panel gets the general
    // text; other lookup failures carry a message and status meant for the answer.
    if (e.kind() == messaging::LookupFailure::origin) {
      spdlog::warn("Reenvio manual sem acesso a origem: {}", e.what());
      return refusal(FALHA_REENVIO, 503);
    }
    return refusal(e.what(), e.status());
  } catch (const http::Refusal&) {
    // Any other of ours (a busy e-SUS APS among them): answered in its own
    // words and status.
    throw;
  } catch (const common::UserError& e) {
    return refusal(e.what(), 422);
  } catch (const std::exception& e) {
    spdlog::error("Falha ao preparar reenvio manual: {}", e.what());
    return refusal(FALHA_REENVIO, 503);
  }
}

}  // namespace quorvel::web
