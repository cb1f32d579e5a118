// Truncation of a client's loaded data from the tracking board: the
// indicator panel's or the production panel's data of one quadrimestre, the
// production summary of one year or the PBF data of one vigência, for one
// client or every eligible client. Each client's truncation takes the same
// per-client lock as that client's load (a try: a client whose load runs is
// left alone with an error entry while the others proceed).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http_router.hpp"

namespace quorvel::loads {

inline constexpr const char* TRUNCATE_BUSY = "Carga em andamento para este cliente; tente novamente ao término.";

// The report keys a manual selection stands for (the selection with its
// companions), given by the indicator engine's manual generation once it is
// installed; until then only the production panel's "fiscal" is known.
using ReportSelection = std::function<std::vector<std::string>(const std::string& report)>;
void set_orvalis_report_selection(ReportSelection selection);
std::vector<std::string> quorvel_orvalis_reports(const std::string& task, const std::string& report);

// One client's indicator data of the quadrimestre with the stored dashboard
// summaries and update controls of the reports and of the overall dashboard
// (one transaction); the rows deleted.
long long quorvel_truncate_orvalis_client(const std::string& base, const std::string& task, const std::string& quad,
                                          const std::string& report);

http::Response quorvel_cargas_truncate(http::Request& request);

}  // namespace quorvel::loads
