/*
 * Builds the SQL pieces of a survey query: expressions, conditions and select list.
 * survey_expressions chooses the expressions once, with or without the events join, and the other
 * functions take that choice as their argument. Only text is produced here; values go into the
 * caller's SqlParams.
 */
#include "web/surveys/survey_query.hpp"

namespace quorvel::web {

std::string SurveyExpressions::professional_name() const {
  return "TRIM(SPLIT_PART(COALESCE(" + professional + ", ''), '|', 1))";
}

SurveyExpressions survey_expressions(bool with_events) {
  SurveyExpressions e;
  e.with_events = with_events;
  if (with_events) {
    // NULLIF turns a blank copy into null, so the survey's value takes over: '' in ev and 'ANA' in
    // s give 'ANA'.
    e.professional = "COALESCE(NULLIF(ev.profissional_nome, ''), s.profissional_nome)";
    e.role = "COALESCE(NULLIF(ev.profissional_cargo, ''), s.profissional_cargo, '')";
    e.team = "COALESCE(NULLIF(ev.equipe_nome, ''), s.equipe_nome, '')";
    e.team_ine = "COALESCE(NULLIF(ev.nu_ine, ''), s.nu_ine, '')";
    e.unit = "COALESCE(NULLIF(ev.unidade_nome, ''), s.unidade_nome)";
    e.cnes = "COALESCE(NULLIF(ev.nu_cnes, ''), s.nu_cnes)";
    e.date = "COALESCE(ev.atendimento_data, s.atendimento_data)";
    // Unlike date, which can stay null, sort ends in the creation time.
    e.sort = "COALESCE(ev.atendimento_data, s.atendimento_data, s.created_at)";
    // The left join keeps surveys that have no copied attendance. Matching the client as well as
    // the identifier keeps equal identifiers of different clients apart.
    e.from =
        "public.wpp_satisfaction_surveys s LEFT JOIN public.wpp_satisfaction_events ev "
        "ON ev.integration_name = s.integration_name AND ev.event_id = s.atendimento_id";
  } else {
    e.professional = "s.profissional_nome";
    e.role = "COALESCE(s.profissional_cargo, '')";
    e.team = "COALESCE(s.equipe_nome, '')";
    e.team_ine = "COALESCE(s.nu_ine, '')";
    e.unit = "s.unidade_nome";
    e.cnes = "s.nu_cnes";
    e.date = "s.atendimento_data";
    e.sort = "COALESCE(s.atendimento_data, s.created_at)";
    e.from = "public.wpp_satisfaction_surveys s";
  }
  return e;
}

// Returns the text after WHERE. The query needs e.from as its FROM clause, because the conditions
// use its aliases.
std::string survey_conditions(const SurveyExpressions& e, const std::string& cliente, const SatisfactionPeriod& period,
                              const SatisfactionFilters& filters, SqlParams& params) {
  std::string where = "s.integration_name = " + params.add(cliente) +
                      " AND COALESCE(s.atendimento_data, s.created_at) >= " + params.add(period.data_inicio_ts) +
                      "::timestamp AND COALESCE(s.atendimento_data, s.created_at) <= " +
                      params.add(period.data_fim_ts) + "::timestamp";
  // The filters test the same expressions that are displayed, so a row matches by what the user
  // sees. The professional is compared by the name part alone.
  const std::pair<std::string, const std::string*> checks[] = {{e.unit, &filters.unidade},
                                                               {e.team, &filters.equipe},
                                                               {e.role, &filters.cargo},
                                                               {e.professional_name(), &filters.profissional}};
  for (const auto& [expression, value] : checks) {
    if (!value->empty()) where += " AND " + _satisfaction_text_filter_sql(expression, params.add(*value));
  }
  return where;
}

// The aliases are the same with and without the join, so code reading the rows need not know which
// form was used.
std::string survey_columns(const SurveyExpressions& e) {
  return "s.id, s.integration_name, s.atendimento_id, s.agendado_id, s.paciente_nome, s.telefone, " + e.professional +
         " AS profissional_nome, " + e.role + " AS profissional_cargo, " + e.team + " AS equipe_nome, " + e.team_ine +
         " AS nu_ine, " + e.unit + " AS unidade_nome, " + e.cnes + " AS nu_cnes, " + e.date +
         " AS atendimento_data, s.template_name, s.whatsapp_message_id, s.sent_message_id, s.status, s.sent_at, "
         "s.response_text, s.response_payload, s.response_at, s.response_phone, s.response_message_id, "
         "s.response_match_status, s.error_message, s.created_at, s.updated_at";
}

}  // namespace quorvel::web
