/*
 * Builds one page of a client's SISREG appointments from a live search. The route settles which
 * client the request speaks for, then the period, then the client's integration row with its
 * address and credential, and hands all of it to messaging::sisreg::build_page together with two
 * callbacks: one turns a raw record into a report row, the other adds the send marks to the page's
 * rows. These checks answer on their own before the search starts, so an unusable request costs no
 * outside call.
 */
#include "web/admin/sisreg_report.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "auth/access.hpp"
#include "auth/session_context.hpp"
#include "db/db.hpp"
#include "messaging/admin/request_readers.hpp"
#include "messaging/admin/send_marks.hpp"
#include "messaging/sisreg/group_key.hpp"
#include "messaging/sisreg/report_page.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sisreg/search.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/reminder_rules.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
namespace chr = std::chrono;

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string value_text(const json& values, const char* key) {
  return values.is_object() && values.contains(key) ? ascii::trim(text_of(values[key])) : "";
}

std::string iso_text(const chr::year_month_day& d) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return out;
}

// The day in the server's time zone, not in UTC, decides what counts as today and as this month.
// tm counts years from 1900 and months from 0, hence the two corrections.
chr::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return chr::year_month_day{chr::year{local.tm_year + 1900}, chr::month{static_cast<unsigned>(local.tm_mon + 1)},
                             chr::day{static_cast<unsigned>(local.tm_mday)}};
}

// Copied: the value when it tests true, else "".
json copied(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  const json& v = record[key];
  // The number zero, false and empty containers give "" as null does, but the text "0" has content
  // and is kept.
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_number() && v == 0) ||
      (v.is_boolean() && !v.get<bool>()) || ((v.is_array() || v.is_object()) && v.empty())) {
    return "";
  }
  return v;
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

}  // namespace

// With neither day given the period is the current month. A first day alone leaves the end open,
// unless default_end makes it a single day; a last day alone starts on the 1st of the current
// month. For example, on 2026-03-10 a request with only data_fim 2026-03-20 covers 2026-03-01 to
// 2026-03-20. A broken rule throws std::invalid_argument, whose text the route sends back with
// 400.
AgendaPeriod _agenda_period(const json& values, bool default_end) {
  AgendaPeriod p;
  p.page = messaging::_query_int(values, "page_number", 1, 1, 1000000);
  p.page_size = messaging::_valid_sisreg_page_size(values.is_object() ? values.value("page_size", json()) : json());
  const chr::year_month_day today = local_today();
  const chr::year_month_day month_start{today.year(), today.month(), chr::day{1}};
  const chr::year_month_day month_end{today.year() / today.month() / chr::last};
  const std::string raw_start = value_text(values, "data_inicio");
  const std::string raw_end = value_text(values, "data_fim");
  p.first_day = raw_start.empty() ? iso_text(month_start) : raw_start;
  p.last_day = raw_end.empty() ? (raw_start.empty() ? iso_text(month_end) : "") : raw_end;
  // Months and days may be written with one digit ("2025-3-5").
  if (!messaging::_valid_iso_date(json(p.first_day))) throw std::invalid_argument("Data inicial invalida.");
  // Runs before the check of a past open end, so that with default_end a past first day becomes a
  // one-day period instead of a refusal.
  if (default_end && p.last_day.empty()) p.last_day = p.first_day;
  // Compared as dates: "2026-3-5" is earlier than "2026-12-28" though it sorts after it as text.
  if (p.last_day.empty() && messaging::_days_between_iso(iso_text(today), p.first_day) < 0) {
    throw std::invalid_argument(
        "Quando a data inicial for menor que hoje, informe tambem a data final. O intervalo maximo permitido e de 30 "
        "dias.");
  }
  if (!p.last_day.empty()) {
    if (!messaging::_valid_iso_date(json(p.last_day))) throw std::invalid_argument("Data final invalida.");
    // The difference excludes the first day, so a month of 31 days (1 to 31, difference 30) still
    // fits; the default month relies on this.
    const long long span = messaging::_days_between_iso(p.first_day, p.last_day);
    if (span < 0) throw std::invalid_argument("A data final não pode ser menor que a data inicial.");
    if (span > 30) throw std::invalid_argument("O intervalo maximo permitido e de 30 dias.");
  }
  // Pages count from 1: page 3 of size 10 starts at offset 20.
  p.offset = (p.page - 1) * p.page_size;
  return p;
}

// The name found here is the key of the client's wpp_integrations row and the scope under which
// the send marks are read, so the order of the keys decides whose messages are shown.
std::string _agenda_cliente(const json& context) {
  for (const char* key : {"cliente", "alias", "base"}) {
    if (context.is_object() && context.contains(key) && !text_of(context[key]).empty()) {
      return ascii::trim(text_of(context[key]));
    }
  }
  return "";
}

json _agenda_request_context(const json& context, const http::Params& values) {
  if (auth::access_level(context) != 1) return context;
  std::string raw = ascii::trim(values.value("cliente"));
  if (raw.empty()) raw = ascii::trim(values.value("base"));
  if (raw.empty()) return context;
  // The text from the request goes through the panel's client check first; the identity is then
  // read by the base that check returned, so name, ids and IBGE code all come from one record.
  const std::string base = _esus_sisreg_context_client(context, raw).first;
  const json client = routing::_client_identity_by_base(json(base));
  json out = context;
  out["cliente"] = client.value("nome", json(""));
  out["alias"] = client.value("alias", json(""));
  out["base"] = client.value("base", json(""));
  out["base_suffix"] = base;
  out["id_cliente"] = client.value("id_cliente", json());
  out["co_ibge"] = client.value("co_ibge", json(""));
  // The session row carries the session client's columns; the chosen
  // client's take their place so no read falls back on the session's.
  json row = out.contains("row") && out["row"].is_object() ? out["row"] : json::object();
  for (const auto& [key, value] : client.items()) row[key] = value;
  out["row"] = row;
  return out;
}

std::optional<json> _wpp_integration(const std::string& cliente) {
  // The table is looked for first because a SELECT from a missing one would be an SQL error, where
  // the caller expects an empty result.
  if (cliente.empty() || !db::table_exists("wpp_integrations")) return std::nullopt;
  return db::fetch_one("SELECT * FROM public.wpp_integrations WHERE name = $1 LIMIT 1", {cliente});
}

// Dates go out twice, as received and in a display form. Missing fields are filled in rather than
// left out, so each row has the same keys, and the CPF is cut down to its digits.
json _normalize_sisreg_row(const json& record) {
  auto trimmed = [&](const char* key) { return json(ascii::trim(text_of(copied(record, key)))); };
  auto shown = [&](const char* key) {
    return messaging::_format_sisreg_datetime(record.is_object() ? record.value(key, json()) : json());
  };
  return json{
      {"codigo_solicitacao", copied(record, "codigo_solicitacao")},
      {"codigo_marcacao", copied(record, "codigo_marcacao")},
      {"resend_group_key", messaging::sisreg::group_key(record)},
      {"no_usuario", copied(record, "no_usuario")},
      {"cpf_usuario", messaging::_only_digits(record.is_object() ? record.value("cpf_usuario", json("")) : json(""))},
      {"cns_usuario", copied(record, "cns_usuario")},
      {"telefone", copied(record, "telefone")},
      {"data_marcacao", copied(record, "data_marcacao")},
      {"data_marcacao_formatada", shown("data_marcacao")},
      {"status_solicitacao", copied(record, "status_solicitacao")},
      {"sigla_situacao", copied(record, "sigla_situacao")},
      {"descricao_interna_procedimento", trimmed("descricao_interna_procedimento")},
      {"descricao_sigtap_procedimento", trimmed("descricao_sigtap_procedimento")},
      {"codigo_unidade_executante", copied(record, "codigo_unidade_executante")},
      {"nome_unidade_executante", copied(record, "nome_unidade_executante")},
      {"municipio_unidade_executante", copied(record, "municipio_unidade_executante")},
      {"nome_profissional_executante", copied(record, "nome_profissional_executante")},
      {"nome_unidade_solicitante", copied(record, "nome_unidade_solicitante")},
      {"chave_confirmacao", copied(record, "chave_confirmacao")},
      {"data_solicitacao", copied(record, "data_solicitacao")},
      {"data_solicitacao_formatada", shown("data_solicitacao")},
      {"data_confirmacao", copied(record, "data_confirmacao")},
      {"data_confirmacao_formatada", shown("data_confirmacao")},
      {"data_aprovacao", copied(record, "data_aprovacao")},
      {"data_aprovacao_formatada", shown("data_aprovacao")},
      {"data_atualizacao", copied(record, "data_atualizacao")},
      {"data_atualizacao_formatada", shown("data_atualizacao")},
      {"codigo_cid_agendado", copied(record, "codigo_cid_agendado")},
      {"descricao_cid_agendado", copied(record, "descricao_cid_agendado")},
  };
}

http::Response sisreg_api_report(http::Request& request) {
  const json session_context = routing::_api_context(request);
  if (!auth::can_access(session_context, "Agenda e-SUS SISREG", "esus_sisreg")) {
    return refusal(routing::ACESSO_NAO_AUTORIZADO, 403);
  }
  const json context = _agenda_request_context(session_context, request.query);
  json query = json::object();
  for (const auto& [k, v] : request.query) query[k] = v;
  AgendaPeriod period;
  try {
    // Called without default_end, so a first day of today or later may stand with no last day and
    // the report runs open-ended.
    period = _agenda_period(query);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  const std::string cliente = _agenda_cliente(context);
  if (cliente.empty()) return refusal("Cliente não identificado na sessão.", 400);
  const auto integration = _wpp_integration(cliente);
  if (!integration) return refusal("Integração SISREG não encontrada para este cliente.", 404);
  // A row without the column counts as switched off.
  if (!_conn_bool(integration->value("sisreg_active", json(false)))) {
    return refusal("A integracao SISREG esta desativada. Ative em Conexoes de dados antes de consultar.", 400);
  }
  const std::string url = ascii::trim(text_of(integration->value("sisreg_url", json())));
  const std::string authorization =
      messaging::open_credential(ascii::trim(text_of(integration->value("sisreg_authorization", json()))));
  if (url.empty()) return refusal("URL do SISREG não configurada.", 400);
  // Tested after open_credential, so a stored value that opens to nothing is answered here and not
  // sent to the search.
  if (authorization.empty()) return refusal("Authorization do SISREG não configurado.", 400);
  const std::string co_ibge = routing::detail::_context_co_ibge(context);

  messaging::sisreg::ReportPageRequest r;
  r.url = url;
  r.authorization = authorization;
  r.scope = cliente;
  r.co_ibge = co_ibge;
  r.start = period.first_day;
  r.end = period.last_day;
  r.page = period.page;
  r.page_size = period.page_size;
  r.normalize = [](json source) { return _normalize_sisreg_row(source); };
  r.mark = [](const json& scope, std::vector<json>& rows, const std::string& source, const std::string& from) {
    // The marker takes one JSON array, so the rows are copied into one and back. The parentheses
    // matter: braces would make an array holding the array. The copy back goes by position and
    // needs the marker to keep the number and order of the rows.
    json list(rows);
    messaging::_mark_whatsapp_rows(text_of(scope), list, source, from);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = list[i];
  };
  // A steady clock, as a change of the wall clock during the search would falsify the duration.
  const auto started = chr::steady_clock::now();
  json page;
  try {
    page = messaging::sisreg::build_page(r);
  } catch (const messaging::sisreg::ReportError& e) {
    return refusal(e.what(), e.status());
  }
  const double took = chr::duration<double, std::milli>(chr::steady_clock::now() - started).count();
  page["message"] = "Consulta realizada com sucesso.";
  page["from"] = period.offset;
  page["data_inicio_iso"] = period.first_day + "T00:00:00.000000Z";
  // A null here says that the period has no end.
  page["data_fim_iso"] = period.last_day.empty() ? json() : json(period.last_day + "T23:59:59.999999Z");
  page["took"] = static_cast<long long>(std::llround(took));
  page["timed_out"] = false;
  return routing::_json(page);
}

}  // namespace quorvel::web
