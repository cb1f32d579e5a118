// SISREG source of appointment reminders. Each integration's search reads
// the appointments from today on whose status leads to a message, day by
// day: one histogram query lists the days and their counts, each day is
// paged (beyond the search window when needed) and checked against its own
// count, and its groups become reminders up to the per-run maximum. A day
// that fails is left for the next run and named in the error; the later
// days still go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// A run's pages and pauses are bound by their own limits alone: each page
// SISREG_PAGE_WAIT, a pause of page_pause before each further one, however
// many pages the appointments from today on take; only the run's stop ends
// it sooner. Each of its waits on the own database keeps the messaging
// worker's pass bound (detail::pass_waits) of its own.
inline constexpr std::chrono::seconds SISREG_PAGE_WAIT{60};

struct SisregRunOptions {
  // The pause before each further page of a day.
  std::chrono::milliseconds page_pause{1000};
  // The run's stop: asked before each page and through each pause; a page
  // under way ends as soon as it answers true. Unset: never.
  std::function<bool()> stopping;
};

// The error of an integration whose search a stop ended: nothing of it is
// queued, and the next run searches again.
inline constexpr const char* SISREG_RUN_STOPPED = "Busca SISREG interrompida antes do fim; sera repetida na proxima rodada.";

nlohmann::ordered_json detect_sisreg_once(const SisregRunOptions& options = {});
// The run as its callers start it (the SISREG scheduler, POST
// /whatsapp/run/sisreg): on a thread of its own, so that no bound of its
// caller's thread (a pass's, a request's 20 s) holds its pages, with the
// calling thread waiting for it. Its stop: the stop of `owner` (the runtime
// that runs it), the program's stop, or the caller that left (a request
// whose client closed).
nlohmann::ordered_json detect_sisreg_apart(const WhatsAppRuntime& owner);
nlohmann::ordered_json _detect_sisreg_integration(const std::shared_ptr<Integration>& integration,
                                                  const SisregRunOptions& options = {});
// The search filter: the integration's send statuses from today on; empty
// when it has no send status.
nlohmann::ordered_json sisreg_base_filters(const std::string& integration_name);

namespace detail {
// `run` started as detect_sisreg_apart starts a run, with `options` and the
// program's stop and the caller's leaving added to theirs (tests run one
// integration's search so).
nlohmann::ordered_json run_sisreg_apart(const std::function<nlohmann::ordered_json(const SisregRunOptions&)>& run,
                                        SisregRunOptions options);
}  // namespace detail

}  // namespace quorvel::messaging
