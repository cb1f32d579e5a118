// Load runs that stopped reporting. A runner that died, a machine that
// restarted or a lost request would leave a run or a client row "running"
// for ever; the sweep closes, in the database, the client rows, runs and
// update-control rows that went silent for too long.
#pragma once

namespace quorvel::loads {

inline constexpr long long QUORVEL_RUNNING_STALE_AFTER_SECONDS = 7200;
inline constexpr long long QUORVEL_STALE_CHECK_INTERVAL_SECONDS = 60;
inline constexpr const char* STALE_CLOSING_MESSAGE =
    "Execucao interrompida por tempo sem atualizacao. Reinicie o disparo se necessario.";

// Closes client rows still running or pending not written for
// `max_age_seconds` (at least 300), the running runs that neither started
// nor were written within it and have no open client row left ("partial"
// when a client succeeded, else "error"), and running PBF and indicator
// control rows as silent. A run that recorded its process's key is judged
// by its process instead (loads/tracking/runs.hpp, live_load_sql): a silent
// one whose process has ended closes with all it holds as the run of an
// ended process (close_run_of_ended_process); a live one's run, client rows
// and the controls of the clients and periods it loads (or that its loads
// hold under their keys) stay, however long it waits. Unforced calls run at
// most once a minute per process. A database failure is written to the
// routes' log at error level and swallowed.
void quorvel_mark_stale_running(double max_age_seconds = QUORVEL_RUNNING_STALE_AFTER_SECONDS, bool force = false);

}  // namespace quorvel::loads
