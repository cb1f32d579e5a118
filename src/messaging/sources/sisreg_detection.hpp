// SISREG source of appointment reminders. Each integration's search reads
// the appointments from today on whose status leads to a message, day by
// day: one histogram query lists the days and their counts, each day is
// paged (beyond the search window when needed) and checked against its own
// count, and its groups become reminders up to the per-run maximum. A day
// that fails is left for the next run and named in the error; the later
// days still go.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

struct SisregRunOptions {
  // The pause before each further page of a day.
  std::chrono::milliseconds page_pause{1000};
};

nlohmann::ordered_json detect_sisreg_once();
nlohmann::ordered_json _detect_sisreg_integration(const std::shared_ptr<Integration>& integration,
                                                  const SisregRunOptions& options = {});
// The search filter: the integration's send statuses from today on; empty
// when it has no send status.
nlohmann::ordered_json sisreg_base_filters(const std::string& integration_name);

}  // namespace quorvel::messaging
