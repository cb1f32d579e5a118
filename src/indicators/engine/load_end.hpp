// The end of a report's load cut off before its end, whoever drove it (a
// person's manual generation or a round of the indicator load scheduler)
// and whatever cut it (its window, the PEC or the own database gone, the
// page limit, an answer it could not use): one set of words, one close.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quorvel::indicators {

// "Carga interrompida antes do fim: <cause>. Execute a carga novamente."
inline constexpr const char* CUT_OFF_CONTROL_PREFIX = "Carga interrompida antes do fim: ";
inline constexpr const char* CUT_OFF_CONTROL_SUFFIX = "Execute a carga novamente.";
std::string cut_off_control_message(const std::string& cause);

// Whether the failure is the own database out of reach or not serving now
// (a connection failure, the server shutting down or starting up).
bool own_database_away(const std::exception& e);
// How long a load cut off while the own database is away waits for it to
// write how it ended (its control, its run's end) before it leaves that to
// the load worker's recovery: QUORVEL_BUILD_CARGA_END_WAIT_SECONDS, default 60.
std::chrono::seconds end_wait();

// The update-control record (panel, report) a report key of a load writes:
// "fiscal" (Tarnel 360) is the production panel's "Resumo", the indicator
// reports their own record of the indicator panel.
struct ReportControl {
  std::string painel, report;
};
ReportControl report_control(const std::string& report);

// Closes the client's control of `quad` when it still says "running": "error"
// in the cut's words for `cause` (the page key set to `last_id`, the page
// to run again; none keeps the stored key and state), after any page of the
// client's loads still being written. True when the close was written
// (closed or nothing to close); a failure is logged. While the own database
// is away it tries again for up to `wait`.
bool close_cut_off_load(const ReportControl& control, const std::string& base, const std::string& quad,
                        std::optional<std::int64_t> last_id, const std::string& cause,
                        std::chrono::seconds wait = std::chrono::seconds(0));

// One report's load of one client and quadrimestre, as the driver that runs
// it sees it. Its control becomes the load's own once one of its own pages
// was answered (a first page refused because another load runs leaves that
// load's control alone).
class DrivenLoad {
public:
  DrivenLoad(std::string base, std::string report, std::string quad);
  void page_answered() { answered_ = true; }
  // The load was cut by `cause`: when it owns its control and that control
  // still says "running", it becomes "error" in the cut's words, so the pages
  // tell no load in progress and the next load starts at once (the stored
  // page key and state stay). While the own database is away it tries again
  // for up to end_wait(). Never throws; false when the close could not be
  // written.
  bool end_cut(const std::string& cause) const;

private:
  std::string base_, report_, quad_;
  bool answered_ = false;
};

}  // namespace quorvel::indicators
