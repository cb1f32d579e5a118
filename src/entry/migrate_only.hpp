// `--migrate-only` of the web program: the schema migrations run once, as an
// installer runs them.
#pragma once

namespace quorvel::entry {

// Runs the migrations (its wait for another installation's migration ended
// by SIGINT or SIGTERM), prints the record as one JSON line and returns 0;
// on failure prints nothing on standard output, writes the migration's own
// line for it on standard error (the cause a person can act on, in
// Portuguese: the own database out of reach, its connection lost during the
// run, ...) and returns 1.
int migrate_only_main();

}  // namespace quorvel::entry
