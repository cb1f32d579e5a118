/*
 * Runs the schema migrations once and turns the outcome into a process exit code, with the result
 * on standard output and failures on standard error.
 */
#include "entry/migrate_only.hpp"

#include <exception>
#include <iostream>
#include <string>

#include "db/migrations/runner.hpp"
#include "entry/program_failure.hpp"
#include "platform/json.hpp"

namespace quorvel::entry {

int migrate_only_main() {
  std::string line;
  try {
    // The record is turned into text inside the try, so a failure there is also reported and
    // returns 1.
    line = json::dumps(db::run_schema_migrations(db::signal_stopped_lock_wait()), ", ", ": ");
  } catch (const db::MigrationStopped& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    tell_program_failure("Migração interrompida", e);
    return 1;
  } catch (...) {
    std::cerr << "Migração interrompida: falha desconhecida ao preparar a estrutura do banco." << std::endl;
    return 1;
  }
  std::cout << line << std::endl;
  return 0;
}

}  // namespace quorvel::entry
