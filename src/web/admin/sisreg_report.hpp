// The reminder panel's SISREG appointment report: one page of the client's
// SISREG appointments for a period, read live from its search API, each with
// its WhatsApp send marks. The stored Authorization never reaches an answer.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The report period of a request: page, page size, first and last day (the
// last may be empty: an open end) and the offset. std::invalid_argument with
// the Portuguese message for an invalid period.
struct AgendaPeriod {
  long long page = 1;
  long long page_size = 10;
  std::string first_day, last_day;
  long long offset = 0;
};
AgendaPeriod _agenda_period(const nlohmann::ordered_json& values, bool default_end = false);

// The client name of the request context: `cliente`, else `alias`, else `base`, trimmed.
std::string _agenda_cliente(const nlohmann::ordered_json& context);
// The request context of a reminder panel read narrowed to the client the
// request names (`cliente`, else `base`), checked as the panel's lists check
// it: for the global administrator the context speaks for the chosen client
// (name, alias, base, id and IBGE code); for anyone else the named client is
// ignored and the session's own client stays. The context itself when the
// request names none. common::HttpError 403/404 for a base that names no client.
nlohmann::ordered_json _agenda_request_context(const nlohmann::ordered_json& context, const http::Params& values);
// The `wpp_integrations` row named `cliente`; none for an empty name or without the table.
std::optional<nlohmann::ordered_json> _wpp_integration(const std::string& cliente);

// One SISREG record (a hit's `_source`) as a report row of 29 keys.
nlohmann::ordered_json _normalize_sisreg_row(const nlohmann::ordered_json& record);

// GET /painel/esus_sisreg/sisreg_api_report.
http::Response sisreg_api_report(http::Request& request);

}  // namespace quorvel::web
