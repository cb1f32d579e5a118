// The survey dashboard: every completed attendance of the period counted
// once (with its survey, or as not sent), plus the surveys of the period
// whose attendance was not read; send and answer counts, average score, NPS,
// groups by day, month, unit and professional, and the newest comments.
//
// The attendances are streamed through a server-side cursor into typed
// counters, so memory stays flat however long the period; only the survey
// rows (at most 5000) and the comment candidates among them are held.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "web/surveys/scope.hpp"

namespace quorvel::web {

struct DashboardScope {
  std::string cliente;
  SatisfactionPeriod period;
  SatisfactionFilters filters;
  bool satisfaction_active = false;
  nlohmann::ordered_json filter_options = nlohmann::ordered_json::object();
};

// The dashboard answer of a scope (the figures; no permission check).
nlohmann::ordered_json satisfaction_dashboard(const DashboardScope& scope);

// Python's round(x, digits): the exact binary value rounded, ties to even.
double round_half_even(double value, int digits);

// GET /painel/pesquisa_satisfacao/dashboard.
http::Response pesquisa_satisfacao_dashboard(http::Request& request);

}  // namespace quorvel::web
