// What fixes the scope of every satisfaction survey report: the report
// period, the text filters, the filter options, the completed attendances
// copied for the survey, the client's survey integration record and the page
// permission. Everything reads the own database; no PEC connection is opened.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/http_router.hpp"
#include "web/admin/reminder_consumption.hpp"

namespace quorvel::web {

struct SatisfactionPeriod {
  std::string data_inicio, data_fim;        // as received (trimmed) or the current month
  std::string data_inicio_ts, data_fim_ts;  // + " 00:00:00" / " 23:59:59"
};

// std::invalid_argument "Data inicial invalida.", "Data final invalida." or
// "A data final nao pode ser menor que a inicial.".
SatisfactionPeriod _satisfaction_period(const http::Params& params);

bool _valid_iso_date(const nlohmann::ordered_json& value);
long long _days_between_iso(const std::string& start, const std::string& end);

nlohmann::ordered_json _satisfaction_empty_payload(const std::string& cliente, const std::string& data_inicio,
                                                   const std::string& data_fim);
// The part before the first "|", trimmed; "Profissional nao informado" when empty.
std::string _satisfaction_professional_name(const nlohmann::ordered_json& value);
// LOWER(TRIM(COALESCE(<expression>, ''))) = LOWER(TRIM(<placeholder>)); the
// placeholder is the statement's bound parameter ("$4"), never a value.
std::string _satisfaction_text_filter_sql(const std::string& expression, const std::string& placeholder);

// The bound parameters of one statement, numbered as they are added.
class SqlParams {
public:
  std::string add(nlohmann::ordered_json value);
  const std::vector<nlohmann::ordered_json>& values() const { return values_; }
  // The values as the statement's bound parameters.
  db::Params bound() const;

private:
  std::vector<nlohmann::ordered_json> values_;
};

// The four text filters of a request, trimmed ("" = no filter).
struct SatisfactionFilters {
  std::string unidade, equipe, cargo, profissional;
};
SatisfactionFilters satisfaction_filters(const http::Params& params);

// {unit_options, team_options, role_options, professional_options}.
nlohmann::ordered_json _satisfaction_filter_options(const std::string& cliente, const std::string& data_inicio_ts,
                                                    const std::string& data_fim_ts);

// The completed attendances of the client in the period that pass the
// filters, newest first; the error text is set only for a blank client.
struct CompletedAttendances {
  std::vector<nlohmann::ordered_json> rows;
  std::string error;
};
CompletedAttendances _satisfaction_completed_attendances(const std::string& cliente, const std::string& data_inicio_ts,
                                                         const std::string& data_fim_ts,
                                                         const SatisfactionFilters& filters = {});
// The same attendances streamed through a server-side cursor, one record at
// a time and never all in memory; returns the error text. `counted_only`
// reads just what the dashboard counts (identifier, date, patient,
// professional and unit).
std::string for_each_completed_attendance(const std::string& cliente, const std::string& data_inicio_ts,
                                          const std::string& data_fim_ts, const SatisfactionFilters& filters,
                                          const std::function<void(const nlohmann::ordered_json&)>& on_record,
                                          bool counted_only = false);

// The client's wpp_integrations row completed with its base, IBGE code and,
// when the row lacks them, its active PEC connection; none when nothing was found.
std::optional<nlohmann::ordered_json> _satisfaction_integration_for_context(const nlohmann::ordered_json& context,
                                                                           const std::string& cliente);

bool _pesquisa_satisfacao_access(const nlohmann::ordered_json& context);

}  // namespace quorvel::web

namespace quorvel::web {


}  // namespace quorvel::web
