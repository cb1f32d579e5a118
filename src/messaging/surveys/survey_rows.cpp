#include "messaging/surveys/survey_rows.hpp"

#include <chrono>

#include "common/text.hpp"
#include "db/db.hpp"
#include "messaging/runtime/settings.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

json field(const json& row, const char* key) { return row.is_object() && row.contains(key) ? row[key] : json(); }

std::string trimmed(const json& row, const char* key) { return _safe(field(row, key)); }

// The detail columns written by the insert and by a re-arm, in the order of
// the placeholders $3.. of both statements.
db::Params detail_params(const json& row, const std::string& telefone, const std::string& paciente_id) {
  return {trimmed(row, "agendado_id"),
          paciente_id,
          trimmed(row, "paciente_nome"),
          _only_digits(field(row, "paciente_cpf")),
          _only_digits(field(row, "paciente_cns")),
          telefone,
          trimmed(row, "profissional_nome"),
          trimmed(row, "profissional_cargo"),
          trimmed(row, "equipe_nome"),
          trimmed(row, "nu_ine"),
          trimmed(row, "unidade_nome"),
          trimmed(row, "nu_cnes"),
          db::Param::from_json(field(row, "atendimento_data")),
          SATISFACTION_TEMPLATE_NAME};
}

bool stale_pending(const std::string& status, const json& updated_at) {
  if (status != "pending") return false;
  auto written = _datetime_from_any(updated_at);
  if (!written) return false;
  return *written <= now_local() - std::chrono::seconds(SURVEY_PENDING_STALE_SECONDS);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void set_status(std::int64_t id, const char* status, const std::string& message) {
  db::execute("UPDATE public.wpp_satisfaction_surveys SET status = $2, error_message = $3, "
              "updated_at = CURRENT_TIMESTAMP WHERE id = $1",
              {id, status, common::cut(message, 1000)});
}

}  // namespace

PreparedSurvey _prepare_satisfaction_survey(const std::string& integration_name, const json& row,
                                            const std::string& telefone, const std::string& paciente_id) {
  const std::string atendimento_id = trimmed(row, "atendimento_id");
  db::Params params = {integration_name, atendimento_id};
  for (auto& p : detail_params(row, telefone, paciente_id)) params.push_back(std::move(p));
  PreparedSurvey out{std::nullopt, "exists"};
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, agendado_id, paciente_id, "
        "paciente_nome, paciente_cpf, paciente_cns, telefone, profissional_nome, profissional_cargo, equipe_nome, "
        "nu_ine, unidade_nome, nu_cnes, atendimento_data, template_name, status, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15::timestamp, $16, 'pending', "
        "CURRENT_TIMESTAMP) ON CONFLICT (integration_name, atendimento_id) DO NOTHING RETURNING id",
        params);
    if (auto inserted = cur.fetchone()) {
      out = {(*inserted)["id"].get<std::int64_t>(), "inserted"};
      return;
    }
    cur.execute("SELECT id, status, response_at, updated_at FROM public.wpp_satisfaction_surveys "
                "WHERE integration_name = $1 AND atendimento_id = $2 LIMIT 1",
                {integration_name, atendimento_id});
    auto existing = cur.fetchone();
    // An answered survey is never re-armed, whatever its status.
    if (!existing || !(*existing)["response_at"].is_null()) return;
    const std::string status = lower_ascii(_safe((*existing)["status"]));
    if (status != "failed" && !stale_pending(status, (*existing)["updated_at"])) return;
    db::Params rearm = {(*existing)["id"].get<std::int64_t>()};
    for (auto& p : detail_params(row, telefone, paciente_id)) rearm.push_back(std::move(p));
    cur.execute(
        "UPDATE public.wpp_satisfaction_surveys SET agendado_id = $2, paciente_id = $3, paciente_nome = $4, "
        "paciente_cpf = $5, paciente_cns = $6, telefone = $7, profissional_nome = $8, profissional_cargo = $9, "
        "equipe_nome = $10, nu_ine = $11, unidade_nome = $12, nu_cnes = $13, atendimento_data = $14::timestamp, "
        "template_name = $15, status = 'pending', error_message = NULL, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = $1 RETURNING id",
        rearm);
    if (auto updated = cur.fetchone()) out = {(*updated)["id"].get<std::int64_t>(), "retried"};
  });
  return out;
}

void _mark_survey_sent(std::int64_t survey_id, const json& send_result) {
  db::execute("UPDATE public.wpp_satisfaction_surveys SET status = 'sent', sent_at = CURRENT_TIMESTAMP, "
              "whatsapp_message_id = $2, sent_message_id = $3::bigint, error_message = NULL, "
              "updated_at = CURRENT_TIMESTAMP WHERE id = $1",
              {survey_id, _safe(field(send_result, "whatsapp_message_id")),
               db::Param::from_json(field(send_result, "sent_history_id"))});
}

void _mark_survey_retrying(std::int64_t survey_id, const std::string& message) {
  set_status(survey_id, "pending", message);
}

void _mark_survey_failed(std::int64_t survey_id, const std::string& message) { set_status(survey_id, "failed", message); }

}  // namespace quorvel::messaging
