// The indicator load scheduler (program quorvel-orvalis-scheduler): one run
// over the eligible clients for one quadrimestre. Every requested report of
// every client is loaded page by page through the load service's
// scheduled-load route, then summarised and published; every run, client and
// report is recorded. Exit 0 (done or nothing due), 1 (errors or an
// interrupted run), 75 (a lock was held), 2 (bad command line).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loads/scheduler/clock.hpp"

namespace quorvel::loads {

inline constexpr const char* DEFAULT_API_URL = "http://127.0.0.1:8101/orvalis360/carga-agendada";
inline constexpr const char* ABORTED_RUN_PREFIX = "Atualizacao interrompida: ";

struct SchedulerOptions {
  std::string api_url = DEFAULT_API_URL;
  std::string quad = "auto";
  std::vector<std::string> bases;
  std::string reports = "all";
  long long limit_cad = 5000;
  long long limit_fiscal = 5000;
  long long timeout = 1800;
  double sleep = 1.0;
  double client_sleep = 20.0;
  long long max_clients = 0;
  bool stop_on_error = false;
  std::string lock_file;
  double lock_wait = 0;
  std::string state_file;
  double min_start_interval_hours = 0;
  std::string execution_window = "00:00-06:00";
  std::string daily_start_time = "00:01";
  bool force = false;
};

// The parsed options, or the exit status of a usage error (2) or --help (0)
// with the text to print.
struct ParsedOptions {
  std::optional<SchedulerOptions> options;
  int status = 0;
  std::string out, err;
};
ParsedOptions parse_scheduler_options(const std::vector<std::string>& args);

// The clients of a run: active, not the administration client, restricted to
// the given bases, with an active e-SUS APS link; in name order.
std::vector<nlohmann::ordered_json> list_clients(const std::vector<std::string>& only_bases);
// Any active "e-SUS APS" row of the client's settings table; prints and
// answers false when it cannot be checked.
bool client_has_active_esus(const std::string& base);

// An integral follow-up generation of an open quadrimestre is judged at the
// local day it begins, and a page of a later day is refused. The moment it
// may begin: `now` when it can end (taking `expected_seconds`) before the next
// local midnight, or when the quadrimestre (last day `quad_end`, YYYY-MM-DD)
// is over so the day no longer matters; otherwise just after that midnight.
Instant integral_generation_start(Instant now, const std::string& zone, const std::string& quad_end,
                                  double expected_seconds);
// What a generation is taken to last when none of the report finished yet.
inline constexpr double INTEGRAL_EXPECTED_SECONDS = 1800;

// One run; `args` are the words after the program name.
int scheduler_main(const std::vector<std::string>& args, const Clock& clock = system_clock());
// The program: SIGTERM and SIGINT close the run records and the state file
// as interrupted and end with 1.
int orvalis_scheduler_program(int argc, char** argv);

}  // namespace quorvel::loads
