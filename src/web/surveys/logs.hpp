// The survey log of a client and period: one row per survey, completed with
// its attendance copy, as a DataTables server-side page, a plain paged JSON
// answer or a ";"-separated CSV file written by the one CSV writer.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The CSV download of log rows, named after the period.
http::Response _satisfaction_logs_csv(const std::vector<nlohmann::ordered_json>& rows_payload,
                                      const std::string& data_inicio_csv, const std::string& data_fim_csv);

// GET /painel/pesquisa_satisfacao/logs.
http::Response pesquisa_satisfacao_logs(http::Request& request);

}  // namespace quorvel::web
