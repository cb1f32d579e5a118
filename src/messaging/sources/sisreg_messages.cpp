/*
 * Turns the hits of one SISREG group into a single message task, or into a word saying why there
 * is none. _process_sisreg_hit_group drops unusable hits and sums up the procedures, then
 * _process_sisreg_hit takes the first hit as the main record and the rest for identifiers and a
 * phone. The helpers before them read fields, dates, addresses and procedure texts, giving an
 * empty or null value for what is missing instead of throwing. The finished task goes to the
 * caller's sink if there is one, otherwise to the runtime's queue.
 */
#include "messaging/sources/sisreg_messages.hpp"

#include <cstdio>

#include "messaging/rules/send_lists.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/dedup.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sisreg/group_key.hpp"
#include "messaging/sisreg/municipality.hpp"
#include "messaging/sources/unit_defaults.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// A static object, so that source_record can return a reference that stays valid when the hit has
// no usable "_source".
const json& empty_object() {
  static const json e = json::object();
  return e;
}

const json& source_record(const json& hit) {
  if (hit.is_object() && hit.contains("_source") && hit["_source"].is_object()) return hit["_source"];
  return empty_object();
}

json field(const json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : json();
}

struct Civil {
  int y, mo, d, h, mi, s;
};

// Accepts a date alone or with a time, and yields nothing for other text. A zone offset is matched
// but not applied: "2025-03-10T14:30:00Z" reads as 14:30. Parts that are absent become 0.
std::optional<Civil> read_civil(const json& value) {
  std::string text = _safe(value);
  if (text.empty()) return std::nullopt;
  for (size_t p; (p = text.find('Z')) != std::string::npos;) text.replace(p, 1, "+00:00");
  static const pattern::Pattern form(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,][0-9]+)?)?"
      "(?:[+-][0-9]{2}(?::?[0-9]{2})?)?)?\\z");
  const auto found = form.search(text);
  if (!found) return std::nullopt;
  const auto matched = [&](std::size_t i) { return i < found->groups.size() && found->groups[i].has_value(); };
  const auto m = [&](std::size_t i) { return found->group(i); };
  Civil c{std::stoi(m(1)), std::stoi(m(2)), std::stoi(m(3)), matched(4) ? std::stoi(m(4)) : 0,
          matched(5) ? std::stoi(m(5)) : 0, matched(6) ? std::stoi(m(6)) : 0};
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes the table of days. February has 29 there, and the
  // next test removes that day in common years: 2024-02-29 passes, 2025-02-29 does not.
  if (c.mo < 1 || c.mo > 12 || c.d < 1 || c.d > days[c.mo - 1] || c.h > 23 || c.mi > 59 || c.s > 59)
    return std::nullopt;
  if (c.mo == 2 && c.d == 29 && !((c.y % 4 == 0 && c.y % 100 != 0) || c.y % 400 == 0)) return std::nullopt;
  return c;
}

}  // namespace

std::string _sisreg_group_key(const json& hit) { return sisreg::group_key(hit); }

// The order of the keys is the order of preference: the first one with text wins.
std::string _sisreg_procedure_text(const json& source) {
  for (const char* k : {"descricao_interna_procedimento", "descricao_sigtap_procedimento", "descricao_procedimento",
                        "procedimento"}) {
    const std::string t = _safe(field(source, k));
    if (!t.empty()) return t;
  }
  return "";
}

// Counts the hits that have a procedure text, not the different texts: "RAIO X", an empty one and
// "ULTRASSOM" give "RAIO X + 1", and so do two hits that both say "RAIO X".
std::string _sisreg_procedure_summary(const std::vector<json>& hits) {
  std::string first;
  long long count = 0;
  for (const auto& h : hits) {
    const std::string t = _upper_text(_sisreg_procedure_text(source_record(h)));
    if (t.empty()) continue;
    if (!count) first = t;
    ++count;
  }
  if (count == 0) return "";
  if (count == 1) return first;
  return first + " + " + std::to_string(count - 1);
}

std::string _sisreg_message_with_procedure(const json& custom_message, const json& procedure_summary) {
  const std::string message = _meta_template_text(custom_message);
  const std::string procedure = _meta_template_text(procedure_summary);
  if (procedure.empty()) return message;
  const std::string line = "Procedimento: " + procedure;
  if (message.empty()) return line;
  // The joined text goes through the template function once more, since the checks on the two
  // parts say nothing about the whole.
  return _meta_template_text(json(line + ". " + message));
}

std::string _sisreg_address(const json& source) {
  std::string out;
  for (const char* k : {"logradouro_unidade_executante", "bairro_unidade_executante",
                        "complemento_unidade_executante", "cep_unidade_executante"}) {
    const std::string t = _safe(field(source, k));
    if (t.empty()) continue;
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Null, not an empty string, marks an unreadable date here. A date alone gets midnight:
// "2025-03-10" becomes "2025-03-10 00:00:00".
json _parse_sisreg_datetime(const json& value) {
  auto c = read_civil(value);
  if (!c) return nullptr;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c->y, c->mo, c->d, c->h, c->mi, c->s);
  return buf;
}

std::string _format_sisreg_date(const json& value) {
  auto c = read_civil(value);
  if (!c) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", c->d, c->mo, c->y);
  return buf;
}

// A date without a time gives "00:00", the same as a real midnight; only an unreadable value gives
// "".
std::string _format_sisreg_time(const json& value) {
  auto c = read_civil(value);
  if (!c) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c->h, c->mi);
  return buf;
}

// The checks run in a fixed order and the first that fails names the result, so a record with both
// a blocked unit and no phone counts as "unit_blocked". The detection uses the returned words as
// counter names, so renaming one here must be matched there.
std::string _process_sisreg_hit(const std::shared_ptr<Integration>& integration, const json& hit,
                                const SisregHitOptions& options) {
  const Integration& i = *integration;
  const json& source = source_record(hit);
  if (!sisreg::_sisreg_hit_matches_municipality(i, source)) {
    json extra = _integration_context(i);
    extra["co_ibge_cliente"] = i.co_ibge;
    _log("Registro SISREG ignorado: codigo IBGE do registro nao confere com o do cliente ou nao veio da API.", extra);
    return "ibge_blocked";
  }
  const std::string request_code = _safe(field(source, "codigo_solicitacao"));
  const std::string booking_code = _safe(field(source, "codigo_marcacao"));
  const std::string hit_id = _safe(field(hit, "_id"));
  // The request code comes first, then the booking code, then the hit's own id. A hit with none of
  // them cannot be told from others and is ignored, even if another hit of its group has a code.
  std::string agenda_id = !request_code.empty() ? request_code : !booking_code.empty() ? booking_code : hit_id;
  if (agenda_id.empty()) return "ignored";
  std::vector<json> single{hit};
  const std::vector<json>& group =
      options.grouped_hits && !options.grouped_hits->empty() ? *options.grouped_hits : single;
  // The smallest request code of the group replaces the hit's own, so the id does not depend on
  // the order of the hits. The comparison is by text.
  std::string smallest;
  for (const auto& h : group) {
    const std::string code = _safe(field(source_record(h), "codigo_solicitacao"));
    if (!code.empty() && (smallest.empty() || code < smallest)) smallest = code;
  }
  if (!smallest.empty()) agenda_id = smallest;
  const json status = field(source, "status_solicitacao");
  // No rule for the status and a rule whose event is "ignore" both end as "ignored".
  if (!_agenda_status_rule(AGENDA_STATUS_SOURCE_SISREG, status, i.name)) return "ignored";
  const std::string event_type = _agenda_event_type(AGENDA_STATUS_SOURCE_SISREG, status, i.name);
  if (event_type == AGENDA_STATUS_EVENT_IGNORE) return "ignored";
  const json unit = field(source, "codigo_unidade_executante");
  if (!_agenda_unit_allowed(i.name, json(AGENDA_STATUS_SOURCE_SISREG), unit)) return "unit_blocked";
  const json professional = field(source, "nome_profissional_executante");
  if (!_agenda_professional_allowed(i.name, json(AGENDA_STATUS_SOURCE_SISREG), nullptr, nullptr, professional))
    return "professional_blocked";
  std::string phone = _extract_first_phone(field(source, "telefone"));
  // The main hit's phone is preferred; the rest of the group is searched in order only when it has
  // none.
  for (size_t k = 0; phone.empty() && k < group.size(); ++k)
    phone = _extract_first_phone(field(source_record(group[k]), "telefone"));
  if (phone.empty()) return "without_phone";
  const std::string evento =
      _agenda_event_key(AGENDA_STATUS_SOURCE_SISREG, status, _status_sigla(status), i.name);
  // Collects the identifiers of the whole group, so the duplicate test can recognise the
  // appointment by any of its hits and not only by the main one.
  json aliases = json::array({request_code, booking_code, hit_id});
  for (const auto& h : group) {
    const json& s = source_record(h);
    aliases.push_back(field(s, "codigo_solicitacao"));
    aliases.push_back(field(s, "codigo_marcacao"));
    aliases.push_back(field(h, "_id"));
  }
  // A resend request id skips this test alone; the municipality, status, unit, professional and
  // phone checks above still apply to a resend.
  if (options.resend_request_id.empty() && _already_notified(i.name, aliases, evento)) return "already_notified";
  const UnitDefaults d = _unit_defaults(i.name, AGENDA_STATUS_SOURCE_SISREG, unit);
  const std::string message = _sisreg_message_with_procedure(json(d.custom_message), json(options.procedure_summary));
  const json data_marcacao = json(_safe(field(source, "data_marcacao")));
  json params = {{"agenda_id", agenda_id},
                 {"paciente", _upper_text(_safe(field(source, "no_usuario")))},
                 {"data", _format_sisreg_date(data_marcacao)},
                 {"hora", _format_sisreg_time(data_marcacao)},
                 {"unidade", _safe(field(source, "nome_unidade_executante"))},
                 {"endereco", _sisreg_address(source)},
                 {"profissional", _safe(professional)},
                 {"cidade", _safe(field(source, "municipio_unidade_executante"))},
                 {"uf", ""},
                 {"custom_message", message},
                 {"maps_token", d.maps_token},
                 {"site_link_token", d.site_link_token},
                 {"procedimento", options.procedure_summary},
                 {"ds_tipo_atendimento", evento},
                 {"_event_type", event_type},
                 {"_rule_kind", "agenda"},
                 {"_rule_source", AGENDA_STATUS_SOURCE_SISREG},
                 {"_rule_nu_cnes", _safe(unit)},
                 {"_rule_nome", _safe(professional)},
                 {"_agenda_group_key", _sisreg_group_key(hit)}};
  MessageTask task = make_task(integration, phone, std::move(params));
  // An unreadable date does not stop the message: this becomes null, and "data" and "hora" in the
  // parameters are empty.
  task.data_hora_consulta = _parse_sisreg_datetime(data_marcacao);
  task.dt_criacao = format_local(now_local());
  task.agenda_id = agenda_id;
  task.evento = evento;
  task.service_type = "SISREG";
  for (const auto& a : _agenda_ids(nullptr, aliases)) task.agenda_aliases.push_back(a);
  // With a sink the caller owns the task and nothing reaches the runtime's queue, yet the result
  // is still "queued".
  if (options.task_sink) {
    options.task_sink->push_back(std::move(task));
  } else {
    runtime().push(std::move(task));
  }
  return "queued";
}

std::string _process_sisreg_hit_group(const std::shared_ptr<Integration>& integration, const std::vector<json>& hits) {
  std::vector<json> kept;
  for (const auto& h : hits)
    if (h.is_object()) kept.push_back(h);
  if (kept.empty()) return "ignored";
  SisregHitOptions o;
  // The options hold only a pointer to kept, so kept has to outlive the call below.
  o.grouped_hits = &kept;
  o.procedure_summary = _sisreg_procedure_summary(kept);
  // The first remaining hit supplies the patient, status, unit, professional and date for the
  // whole group.
  return _process_sisreg_hit(integration, kept.front(), o);
}

}  // namespace quorvel::messaging
