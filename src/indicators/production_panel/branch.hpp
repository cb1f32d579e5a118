// The production panel's branch of the engine's request handler (origem
// "dashboard", report "Resumo" or a category report C1..C7, C99): the
// generation pages that read the PEC into the staging table, the finishing
// request that publishes them, the summary read and the paged category read
// of the published rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "indicators/engine/load_request.hpp"

namespace quorvel::indicators {

// The category codes of each category report.
const std::vector<std::string>& categorias_do_relatorio(const std::string& report);
// A category report is always a read of published rows: it needs no PEC
// session, whatever `page_cache` holds.
bool production_panel_category_read(const EngineRequest& req);
// None when report "Resumo" comes with a `page_cache` that is neither true
// nor false (the handler goes on).
std::optional<http::Response> production_panel_branch(const EngineRequest& req, Handles& handles);

inline constexpr std::size_t PANEL_READ_LIMIT_MAX = 5000;

}  // namespace quorvel::indicators
