// The client rows of a manual or runner load: the start, each progress or
// outcome of the load's report and the end of one client inside a run.
// Each write is one committed upsert on (run, base) that also refreshes the
// run's `updated_at`, only while the run is still running (touch_run: a
// closed run's write changes nothing and logs one line); a run id of 0
// writes nothing. Database errors reach the caller.
#pragma once

#include <string>

namespace quorvel::loads {

// A report or client status that ends its span.
bool finishing_status(const std::string& status);

void manual_client_start(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                         const std::string& message);
void manual_client_report(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                          const std::string& report, const std::string& status, const std::string& message);
void manual_client_finish(long long run_id, const std::string& task, const std::string& base, const std::string& name,
                          const std::string& status, const std::string& message);

// Sets the client rows of the run still "running" or "pending" to "error"
// with `message` (a run about to be closed leaves no open client behind).
void close_open_client_rows(long long run_id, const std::string& message);

}  // namespace quorvel::loads
