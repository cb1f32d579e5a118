/*
 * Turns appointment rows from a client's PEC database into WhatsApp message tasks.
 * detect_esus_once walks the integrations; _detect_esus_integration reads rows or is handed them,
 * takes each through the status rules, the send lists, the already-notified test and the phone
 * test, and passes the survivors to the runtime queue or to the caller's sink. Results come back
 * as JSON counters, and a standard exception during the row work is logged and stored beside the
 * counts reached so far. The manual resend uses the same loop with one supplied row, so a change
 * to these tests affects both paths.
 */
#include "messaging/sources/esus_detection.hpp"

#include <cctype>

#include "messaging/rules/send_lists.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/dedup.hpp"
#include "messaging/runtime/esus_connection.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/sources/unit_defaults.hpp"
#include "pec/borrowed_connection.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// Carries no counters, unlike the totals record, so whoever reads either kind must treat a missing
// counter as zero.
json skip_item(const Integration& i, const char* reason) {
  return {{"name", i.name}, {"skipped", true}, {"reason", reason}};
}

// The const operator[] of nlohmann::json needs the key to exist, so a missing column becomes null
// here instead.
json value_of(const json& row, const char* key) { return row.contains(key) ? row[key] : json(); }

// The _rule_ entries hold the same unit code and professional identity that the detection loop
// gives to the send lists, so they travel with the task. _rule_nome is the bare name, while
// profissional is the display text "NAME | ROLE | TEAM" joined by the query.
json params_of(const json& row, const std::string& event_type, const UnitDefaults& d) {
  auto s = [&](const char* k) { return _safe(value_of(row, k)); };
  return json{{"agenda_id", s("co_seq_agendado")},
              {"paciente", _upper_text(s("no_cidadao"))},
              {"data", s("dt_atend")},
              {"hora", s("hora")},
              {"unidade", s("no_unidade_saude")},
              {"endereco", s("endereco_unidade")},
              {"profissional", s("no_profissional")},
              {"cidade", s("no_municipio")},
              {"uf", s("sg_uf")},
              {"custom_message", d.custom_message},
              {"maps_token", d.maps_token},
              {"site_link_token", d.site_link_token},
              {"ds_tipo_atendimento", s("ds_tipo_atendimento")},
              {"_event_type", event_type},
              {"_rule_kind", "agenda"},
              {"_rule_source", AGENDA_STATUS_SOURCE_ESUS},
              {"_rule_nu_cnes", s("nu_cnes")},
              {"_rule_cns", s("nu_cns")},
              {"_rule_cpf", s("nu_cpf")},
              {"_rule_nome", s("nome_profissional_puro")}};
}

// The counter must already exist in totals: a missing key would be created as null, and reading
// null as an integer throws.
void bump(json& totals, const char* key) { totals[key] = totals[key].get<long long>() + 1; }

}  // namespace

// Yields a row per audit record, so one appointment can appear several times with different
// ds_tipo_atendimento values. The professional comes from the attendance's assignment when there
// is one, otherwise from the scheduled assignment. Unit, municipality, occupation and team are
// inner joins, so an appointment lacking one of them gives no row. The lookback arrives as text
// and is cast: with 2, a run on the 10th covers creation dates from the 8th through the 10th.
const std::string& esus_agenda_query() {
  // esus_record_query builds its own statement by searching this text for exact fragments: the
  // audit join, the start of the WHERE clause and the start of the main SELECT. Changing their
  // wording or spacing here makes that search fail at run time, so edit both together.
  static const std::string q =
      "WITH equipe_valida AS ("
      " SELECT e.co_seq_equipe, e.nu_ine, e.no_equipe, de.co_seq_dim_equipe"
      " FROM public.tb_equipe e LEFT JOIN public.tb_dim_equipe de ON de.nu_ine = e.nu_ine),"
      " medico_enfermeiro AS ("
      " SELECT cb.co_cbo, dc.nu_cbo, dc.no_cbo"
      " FROM public.tb_dim_cbo dc JOIN public.tb_cbo cb ON cb.co_cbo_2002 = dc.nu_cbo)"
      " SELECT ag.co_seq_agendado,"
      " to_char(ag.dt_agendado, 'MM') AS mes, to_char(ag.dt_agendado, 'YYYY') AS ano,"
      " CASE WHEN at.co_seq_taatend IS NOT NULL THEN ARRAY['AGEND', 'ATENDAGENDA']::text[]"
      " ELSE ARRAY['AGEND']::text[] END AS categoria,"
      " me.nu_cbo::text AS nu_cbo, me.no_cbo::text AS no_cbo,"
      " ev.nu_ine::text AS nu_ine, ev.no_equipe::text AS no_equipe,"
      " pr.nu_cns::text AS nu_cns, pr.nu_cpf::text AS nu_cpf,"
      " pr.no_civil_profissional::text AS nome_profissional_puro,"
      " concat_ws(' | ', pr.no_civil_profissional, me.no_cbo, ev.no_equipe) AS no_profissional,"
      " us.nu_cnes::text AS nu_cnes, us.no_unidade_saude::text AS no_unidade_saude,"
      " concat_ws(', ', us.ds_logradouro, us.nu_numero, us.no_bairro, us.ds_cep) AS endereco_unidade,"
      " COALESCE(ci.no_sexo, 'N/A') AS ds_sexo,"
      " au.ds_detalhes::text AS ds_tipo_atendimento,"
      " resp.no_civil_profissional AS responsavel,"
      " ag.hr_inicial_agendado AS data_hora_consulta,"
      " to_char(ag.hr_inicial_agendado, 'DD/MM/YYYY') AS dt_atend,"
      " to_char(ag.hr_inicial_agendado, 'HH24:MI') AS hora,"
      " ci.nu_cns::text AS nu_cns_cidadao, ci.nu_cpf::text AS nu_cpf_cidadao,"
      " ci.dt_nascimento::date AS dt_nascimento, ci.no_cidadao::text AS no_cidadao,"
      " ci.nu_telefone_celular AS telefone,"
      " ag.co_seq_agendado::bigint AS order_by,"
      " lo.no_localidade AS no_municipio, uf.sg_uf, ag.dt_criacao, ag.ds_observacao"
      " FROM public.tb_agendado ag"
      " JOIN public.tb_auditoria_evento au ON au.tp_registro_afetado = 11"
      "  AND au.co_registro_afetado::bigint = ag.co_seq_agendado"
      " LEFT JOIN public.ta_atend at ON at.co_agendado = ag.co_seq_agendado AND at.st_atend = 4"
      " LEFT JOIN public.tb_atend_prof ap ON ap.co_seq_atend_prof = at.co_atend_prof"
      " LEFT JOIN public.tb_lotacao lt ON lt.co_ator_papel = COALESCE(ap.co_lotacao, ag.co_lotacao_agendada)"
      " LEFT JOIN public.tb_prof pr ON pr.co_seq_prof = lt.co_prof"
      " JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = lt.co_unidade_saude"
      " LEFT JOIN public.tb_usuario uu ON uu.co_seq_usuario = au.co_usuario"
      " LEFT JOIN public.tb_prof resp ON resp.nu_cpf = uu.ds_login"
      " LEFT JOIN public.tb_prontuario pt ON pt.co_seq_prontuario = ag.co_prontuario"
      " LEFT JOIN public.tb_cidadao ci ON ci.co_seq_cidadao = pt.co_cidadao"
      " LEFT JOIN public.tb_uf uf ON uf.co_uf = us.co_uf"
      " JOIN public.tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco"
      "  AND lo.co_ibge::text = $1"
      " JOIN medico_enfermeiro me ON me.co_cbo = lt.co_cbo"
      " JOIN equipe_valida ev ON ev.co_seq_equipe = lt.co_equipe"
      " WHERE ag.dt_criacao >= CURRENT_DATE - ($2::text)::integer"
      "  AND ag.dt_criacao < CURRENT_DATE + 1"
      "  AND ag.dt_agendado > CURRENT_DATE"
      " ORDER BY ag.hr_inicial_agendado, ag.dt_criacao";
  return q;
}

json detect_esus_once() {
  auto& rt = runtime();
  const size_t queue_size = rt.queue().size();
  // The limit itself still passes: with a threshold of 100, a queue of 100 is processed and one of
  // 101 skips the whole run before any client database is opened.
  if (queue_size > static_cast<size_t>(rt.config().esus_queue_skip_threshold)) {
    _log("e-SUS nao consultado: fila grande.", {{"queue_size", queue_size}});
    return {{"status", true}, {"skipped", true}, {"reason", "queue_too_large"}, {"queue_size", queue_size}};
  }
  json summary = {{"status", true}, {"started_at", format_local(now_local())}, {"integrations", json::array()}};
  for (const auto& i : load_integrations()) {
    if (!i->esus_active) {
      _log_integration("e-SUS ignorado: conexao e-SUS desativada.", *i);
      summary["integrations"].push_back(skip_item(*i, "esus_inactive"));
    } else if (!i->esus_whatsapp_active) {
      _log_integration("e-SUS ignorado: envio WhatsApp pausado na tela WhatsApp API.", *i);
      summary["integrations"].push_back(skip_item(*i, "esus_whatsapp_inactive"));
    } else {
      summary["integrations"].push_back(_detect_esus_integration(i));
    }
  }
  summary["finished_at"] = format_local(now_local());
  return summary;
}

json _detect_esus_integration(const std::shared_ptr<Integration>& integration, const EsusDetectOptions& options) {
  const Integration& i = *integration;
  _log_integration("Iniciando busca e-SUS.", i);
  // The IBGE code is the query's municipality filter, so without it no row could match. This test
  // and the credentials test also apply when the caller supplies the rows.
  if (i.co_ibge.empty()) return skip_item(i, "client_ibge_missing");
  if (_is_blank(json(i.esus_url)) || _is_blank(json(i.esus_user))) {
    _log_integration("e-SUS ignorado: credenciais e-SUS incompletas.", i);
    return skip_item(i, "esus_credentials_incomplete");
  }
  // Each counter starts at zero because bump reads before it writes. After a run without error,
  // found equals the sum of the other counters, since a row ends in exactly one of them.
  json totals = {{"name", i.name},          {"found", 0},          {"queued", 0},
                 {"already_notified", 0},   {"without_phone", 0},  {"unit_blocked", 0},
                 {"professional_blocked", 0}, {"ignored", 0}};
  std::unique_ptr<pec::Emprestada> session;
  try {
    std::vector<json> rows;
    if (options.agenda_rows) {
      rows = *options.agenda_rows;
    } else {
      session = _connect_esus(i);
      auto cur = session->cursor();
      cur.execute(esus_agenda_query(), {i.co_ibge, std::to_string(runtime().config().esus_lookback_days)});
      // The whole result is held in memory before the first row is judged, so the rules and the
      // queue are not touched while rows are still being fetched.
      for (auto& r : cur.fetchall()) rows.push_back(std::move(r));
    }
    for (const auto& row : rows) {
      bump(totals, "found");
      const std::string agenda_id = _safe(value_of(row, "co_seq_agendado"));
      const std::string status = _safe(value_of(row, "ds_tipo_atendimento"));
      // The event type chosen by the status rules decides whether to send and goes into the
      // parameters; the raw status text is what identifies the event further down.
      const std::string event_type = _agenda_event_type(AGENDA_STATUS_SOURCE_ESUS, json(status), i.name);
      if (event_type == AGENDA_STATUS_EVENT_IGNORE) {
        bump(totals, "ignored");
        continue;
      }
      if (!_agenda_unit_allowed(i.name, json(AGENDA_STATUS_SOURCE_ESUS), value_of(row, "nu_cnes"))) {
        bump(totals, "unit_blocked");
        continue;
      }
      if (!_agenda_professional_allowed(i.name, json(AGENDA_STATUS_SOURCE_ESUS), value_of(row, "nu_cns"),
                                        value_of(row, "nu_cpf"), value_of(row, "nome_profissional_puro"))) {
        bump(totals, "professional_blocked");
        continue;
      }
      const std::string phone = _safe(value_of(row, "telefone"));
      // Tested before the phone, so an appointment already notified under this status counts as
      // such even if its phone has since been removed. The key is appointment plus status, so a
      // new status on the same appointment is judged afresh.
      if (options.resend_request_id.empty() && _already_notified(i.name, json::array({agenda_id}), status)) {
        bump(totals, "already_notified");
        continue;
      }
      if (phone.empty()) {
        bump(totals, "without_phone");
        continue;
      }
      const UnitDefaults d =
          _unit_defaults(i.name, AGENDA_STATUS_SOURCE_ESUS, value_of(row, "nu_cnes"), value_of(row, "ds_observacao"));
      MessageTask task = make_task(integration, phone, params_of(row, event_type, d));
      task.data_hora_consulta = value_of(row, "data_hora_consulta");
      task.dt_criacao = value_of(row, "dt_criacao");
      task.agenda_id = agenda_id;
      // Must stay the same text that the already-notified test receives above, not the mapped
      // event type.
      task.evento = status;
      task.service_type = "e-SUS";
      if (options.task_sink) {
        options.task_sink->push_back(std::move(task));
      } else {
        runtime().push(std::move(task));
      }
      // Counts tasks handed to the sink as well as those pushed to the runtime.
      bump(totals, "queued");
    }
  } catch (const std::exception& e) {
    // Tasks passed on before the failure stay where they are, and the record keeps their counts
    // next to the error text.
    totals["error"] = e.what();
    _log_integration(std::string("Erro ao consultar e-SUS: ") + e.what(), i);
  }
  // Placed after the catch so that a session is closed on both the normal and the failed path; it
  // is null when rows were supplied or the connection failed.
  if (session) session->close();
  return totals;
}

}  // namespace quorvel::messaging
