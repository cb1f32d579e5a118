#!/usr/bin/env bash
# scripts/run while another installation's migration holds the schema lock of
# its database (a session of the test's own holding it): the migration, and
# the core installer of a database without its core schema, each say within
# seconds that they wait for the other one; a SIGTERM meanwhile ends the
# script at once, leaving neither program running nor a session waiting on
# the server; once the other migration lets go, a run goes through.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-migration-test.XXXXXX)"
chmod 755 "$BASE"
pick_free_port PORT WEB_PORT
DATA="$BASE/runtime/pg/data"
script=""
holder=""
# The other installation's session ends on the server too (its backend would
# otherwise sleep on, holding the lock, after its psql went).
end_holder() {
  if [[ -n "$holder" ]]; then
    sql "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'quorvel-test-holder'" \
      >/dev/null 2>&1 || true
    kill -TERM "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    wait_for 10 holder_gone || true
  fi
  holder=""
}
holder_gone() {
  [[ "$(sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvel-test-holder'")" == 0 ]]
}
cleanup() {
  local p
  if [[ -n "$script" ]]; then kill -KILL "$script" 2>/dev/null || true; fi
  for p in $(installation_pids); do kill -KILL "$p" 2>/dev/null || true; done
  end_holder
  stop_cluster "$DATA"
  rm -rf "$BASE"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/installation.sh"

WAITING="Aguardando a migracao de outra instalacao deste banco"
# The line a wait for the lock comes after: 2 s into the wait, plus a busy
# machine's margin, counted from the step's own line.
WAIT_TOLD_WITHIN=12
step_line() {  # step_line STEP: the line scripts/run says as it begins the step
  case "$1" in
    migration) echo "scripts/run: migrating the schema" ;;
    installer) echo "scripts/run: installing the core schema and the first administrator" ;;
  esac
}

start_script() {  # start_script OUTPUT: scripts/run in the background, its pid in $script
  QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_RUN_PG_PORT="$PORT" \
    QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}" \
    "$ROOT/scripts/run" --port "$WEB_PORT" --help >"$1" 2>&1 </dev/null &
  script=$!
}
ended() { ! lives "$script"; }
says() { grep -q "$2" "$1"; }
sql() {  # sql STATEMENT: its answer, on the installation's database
  PGPASSWORD="$PASSWORD" PGCONNECT_TIMEOUT=5 timeout 20 "$PG_BIN/psql" -X -q -t -A -h 127.0.0.1 -p "$PORT" \
    -U postgres -d quorvel_aps -c "$1"
}
lock_held() { [[ "$(sql "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 47427 AND objid = 6100")" == 1 ]]; }
# Another installation's migration: a session holding the lock until ended.
hold_lock() {
  PGPASSWORD="$PASSWORD" PGAPPNAME=quorvel-test-holder "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$PORT" -U postgres -d quorvel_aps \
    -c "SELECT pg_advisory_lock(47427, 6100)" -c "SELECT pg_sleep(600)" >/dev/null 2>&1 &
  holder=$!
  wait_for 30 lock_held
}
none_waits_on_the_server() {
  [[ "$(sql "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")" == 0 ]]
}
nothing_of_it_left() { [[ -z "$(installation_pids)" ]]; }

# A first run makes the cluster, its password, the database and its schema.
start_script "$BASE/first.log"
if ! finish_script 180; then
  cat "$BASE/first.log" >&2
  echo "the first run failed" >&2
  exit 1
fi
PASSWORD="$(sed -n 's/^[[:space:]]*"dbpass"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$BASE/config/variaveis.json")"

# The migration, and the core installer of a database whose core schema is gone.
for step in migration installer; do
  if [[ $step == installer ]]; then sql "DROP TABLE public.cd_clientes CASCADE" >/dev/null; fi
  check "$step: the other installation holds the lock" hold_lock
  start_script "$BASE/$step.log"
  check "$step: it begins its step" wait_for 60 says "$BASE/$step.log" "$(step_line "$step")"
  check "$step: it says within seconds that it waits for the other installation's migration" \
    wait_for "$WAIT_TOLD_WITHIN" says "$BASE/$step.log" "$WAITING"
  check "$step: its program waits meanwhile" test -n "$(installation_pids)"
  check "$step: its wait holds no statement on the server" none_waits_on_the_server
  kill -TERM "$script"
  check "$step: a SIGTERM ends it at once" wait_for 10 ended
  check "$step: it leaves none of its programs running" nothing_of_it_left
  finish_script 10 || true
  check "$step: it leaves no session waiting on the server" none_waits_on_the_server
  check "$step: it says it stops" says "$BASE/$step.log" "scripts/run: stopping"
  end_holder
done

# The other migration over: a run goes through.
start_script "$BASE/after.log"
status=0
finish_script 120 || status=$?
check "once the lock is free the run goes through" test "$status" -eq 0
check "it had nothing to wait for" test -z "$(grep "$WAITING" "$BASE/after.log" || true)"
check "the core schema is there again" test "$(sql "SELECT to_regclass('public.cd_clientes') IS NOT NULL")" == t
for log in first migration installer after; do sed "s/^/$log: /" "$BASE/$log.log"; done
checks_done
