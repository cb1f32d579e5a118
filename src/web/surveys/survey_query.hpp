// The survey rows of a client and period as the dashboard and the log read
// them: wpp_satisfaction_surveys (alias s), left-joined to the attendance
// copy of wpp_satisfaction_events (alias ev) when that table exists, whose
// professional, team, unit and date win over the survey's own.
#pragma once

#include <string>

#include "web/surveys/scope.hpp"

namespace quorvel::web {

struct SurveyExpressions {
  bool with_events = false;
  std::string professional, role, team, team_ine, unit, cnes, date, sort;
  std::string from;  // FROM clause with the join when used
  // The name part of the professional label.
  std::string professional_name() const;
};
SurveyExpressions survey_expressions(bool with_events);

// The period is tested on the survey's own attendance date (its creation
// time when it has none); then each non-empty filter on its display value.
std::string survey_conditions(const SurveyExpressions& e, const std::string& cliente, const SatisfactionPeriod& period,
                              const SatisfactionFilters& filters, SqlParams& params);

// The select list of a survey row with the display expressions in place.
std::string survey_columns(const SurveyExpressions& e);

}  // namespace quorvel::web
