#include "messaging/surveys/queueing.hpp"

#include "common/text.hpp"
#include "db/db.hpp"
#include "messaging/rules/send_lists.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook_messages.hpp"
#include "messaging/sources/unit_defaults.hpp"
#include "messaging/surveys/survey_rows.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

json field(const json& row, const char* key) { return row.is_object() && row.contains(key) ? row[key] : json(); }

std::string trimmed(const json& row, const char* key) { return _safe(field(row, key)); }

std::string patient_key(const json& row) {
  std::string key = trimmed(row, "paciente_id");
  if (key.empty()) key = _only_digits(field(row, "paciente_cpf"));
  if (key.empty()) key = _only_digits(field(row, "paciente_cns"));
  return key;
}

}  // namespace

std::string _satisfaction_professional_label(const json& row) {
  std::string name = trimmed(row, "profissional_nome");
  if (name.empty()) name = "Profissional nao informado";
  const std::string role = trimmed(row, "profissional_cargo");
  if (!role.empty() && common::casefold(name).find(common::casefold(role)) == std::string::npos) {
    return name + " | " + role;
  }
  return name;
}

json satisfaction_template_params(const Integration& integration, const json& row, std::int64_t survey_id) {
  const std::string agenda_id = trimmed(row, "atendimento_id");
  const std::string survey = std::to_string(survey_id);
  return json{{"agenda_id", agenda_id},
              {"survey_id", survey},
              {"flow_token", satisfaction_flow_token(integration.name, survey, agenda_id)},
              {"paciente", _upper_text(trimmed(row, "paciente_nome"))},
              {"profissional", _satisfaction_professional_label(row)},
              {"data", _format_attendance_date(field(row, "atendimento_data"))},
              {"unidade", trimmed(row, "unidade_nome")},
              {"ds_tipo_atendimento", "PESQUISA DE SATISFACAO"},
              {"_template_name", SATISFACTION_TEMPLATE_NAME},
              {"_rule_kind", SATISFACTION_RULE_KIND},
              {"_rule_nu_cnes", trimmed(row, "nu_cnes")},
              {"_rule_cns", trimmed(row, "profissional_cns")},
              {"_rule_cpf", trimmed(row, "profissional_cpf")},
              {"_rule_nome", trimmed(row, "profissional_nome")}};
}

std::string _push_satisfaction_survey_task(const std::shared_ptr<Integration>& integration, const json& row,
                                           std::int64_t survey_id, const std::string& prepared_status) {
  const std::string telefone = _normalize_phone(field(row, "telefone"));
  const json date = field(row, "atendimento_data");
  MessageTask task = make_task(integration, telefone, satisfaction_template_params(*integration, row, survey_id));
  task.data_hora_consulta = date;
  task.dt_criacao = format_local(now_local());
  task.agenda_id = trimmed(row, "atendimento_id");
  task.evento = SATISFACTION_EVENT;
  task.service_type = SATISFACTION_SERVICE_TYPE;
  task.survey_id = survey_id;
  task.freshness_validated_at_enqueue = prepared_status == "retried" || _is_today_or_future(date);
  runtime().push(std::move(task));
  return prepared_status == "retried" ? "retried" : "queued";
}

std::string _queue_satisfaction_survey(const std::shared_ptr<Integration>& integration, const json& row) {
  const Integration& i = *integration;
  const std::string atendimento_id = trimmed(row, "atendimento_id");
  if (atendimento_id.empty()) return "already_exists";
  try {
    if (!_satisfaction_unit_check(i.name, field(row, "nu_cnes"))) return "unit_blocked";
    if (!_satisfaction_professional_check(i.name, field(row, "profissional_cns"), field(row, "profissional_cpf"),
                                          field(row, "profissional_nome"))) {
      return "professional_blocked";
    }
  } catch (const std::exception& e) {
    _log_integration(
        std::string("Pesquisa de satisfacao: nao foi possivel confirmar a regra de unidade/profissional, tenta de "
                    "novo na proxima rodada: ") + e.what(),
        i, {{"atendimento_id", atendimento_id}});
    return "rule_check_unavailable";
  }
  std::string telefone;
  try {
    telefone = _normalize_phone(field(row, "telefone"));
  } catch (const std::exception&) {
    return "without_phone";
  }
  if (!_is_today_or_future(field(row, "atendimento_data"))) return "past_attendance";
  const PreparedSurvey prepared = _prepare_satisfaction_survey(i.name, row, telefone, patient_key(row));
  if (!prepared.id) return "already_exists";
  return _push_satisfaction_survey_task(integration, row, *prepared.id, prepared.status);
}

int _recover_orphan_satisfaction_surveys(const std::shared_ptr<Integration>& integration) {
  if (!db::table_exists("wpp_satisfaction_surveys") || !db::table_exists("wpp_message_queue")) return 0;
  const auto rows = db::fetch_all(
      "SELECT s.id, s.integration_name, s.atendimento_id, s.agendado_id, s.paciente_id, s.paciente_nome, "
      "s.paciente_cpf, s.paciente_cns, s.telefone, s.profissional_nome, s.profissional_cargo, s.equipe_nome, "
      "s.nu_ine, s.unidade_nome, s.nu_cnes, s.atendimento_data, s.created_at, s.updated_at "
      "FROM public.wpp_satisfaction_surveys s "
      "WHERE s.integration_name = $1 AND s.status = 'pending' AND s.response_at IS NULL "
      "AND COALESCE(s.telefone, '') <> '' "
      "AND COALESCE(s.atendimento_data, s.created_at)::date >= CURRENT_DATE "
      "AND NOT EXISTS (SELECT 1 FROM public.wpp_message_queue q WHERE q.survey_id = s.id "
      "AND q.status IN ('pending', 'queued', 'deferred', 'sending')) "
      "ORDER BY COALESCE(s.updated_at, s.created_at), s.id LIMIT $2",
      {integration->name, ORPHAN_RECOVERY_LIMIT});
  int pushed = 0;
  for (const auto& r : rows) {
    const auto id = common::whole_number(r["id"]);
    try {
      _push_satisfaction_survey_task(integration, r, id ? *id : 0, "retried");
      ++pushed;
    } catch (const std::exception& e) {
      _log_integration(std::string("Pesquisa de satisfacao: pendencia sem fila nao pode ser recolocada: ") + e.what(),
                       *integration, {{"survey_id", r["id"]}});
    }
  }
  return pushed;
}

}  // namespace quorvel::messaging
