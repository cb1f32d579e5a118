// quorvel-demo: the demonstration installation on the local cluster (run by
// `scripts/run --demo`, or by hand with the same environment).
//
//   quorvel-demo pec [--force]            the synthetic PEC, made anew when its history ends before yesterday
//   quorvel-demo client [--new-password]  the client "demo", its read-only PEC connection and its user
//   quorvel-demo loads [--max-seconds N]  the first loads, one after the other, followed to their end
//
// The cluster comes from QUORVEL_TEST_PG_URI (its superuser); the system's own
// database from the installation's configuration file (QUORVEL_V2_APP_BASE_DIR).
// QUORVEL_DEMO_PESSOAS sizes the municipality (default 20,000).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "demo/demo.hpp"
#include "entry/program_failure.hpp"
#include "entry/roles.hpp"
#include "entry/schema_plan.hpp"
#include "platform/program_end.hpp"

namespace {

constexpr const char* USAGE =
    "uso: quorvel-demo pec [--force] | client [--new-password] | loads [--max-seconds N]\n";

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << USAGE;
    return 2;
  }
  const std::string& step = args[0];
  auto flag = [&](const char* name) {
    for (std::size_t i = 1; i < args.size(); ++i)
      if (args[i] == name) return true;
    return false;
  };
  const char* cluster = std::getenv("QUORVEL_TEST_PG_URI");
  if (!cluster || !*cluster) {
    quorvel::demo::say("QUORVEL_TEST_PG_URI não está definido: scripts/run --demo o define para o cluster local.");
    return 2;
  }
  try {
    quorvel::entry::prepare_paths();
    quorvel::entry::use_schema_plan();
    if (step == "pec" && args.size() <= 2 && (args.size() == 1 || flag("--force")))
      return quorvel::demo::run_pec(flag("--force"));
    if (step == "client" && args.size() <= 2 && (args.size() == 1 || flag("--new-password")))
      return quorvel::demo::run_client(flag("--new-password"));
    if (step == "loads") {
      long max_seconds = 7200;
      if (args.size() == 3 && args[1] == "--max-seconds") {
        max_seconds = std::stol(args[2]);
      } else if (args.size() != 1) {
        std::cerr << USAGE;
        return 2;
      }
      return quorvel::demo::run_loads(max_seconds);
    }
  } catch (const std::exception& e) {
    // Its own refusals are Portuguese already; a database's or a PEC's failure is told by its cause.
    const bool named = dynamic_cast<const quorvel::db::DbError*>(&e) != nullptr;
    quorvel::demo::say(std::string("falhou: ") +
                       (named ? quorvel::entry::failure_cause(e) + " (" + e.what() + ")" : std::string(e.what())));
    return 1;
  }
  std::cerr << USAGE;
  return 2;
}

}  // namespace

// Ends by the programs' one end: its pools' and passes' threads stopped by
// their registered steps, no static object destroyed under them.
int main(int argc, char** argv) { quorvel::platform::end_program(run(argc, argv)); }
