#!/usr/bin/env bash
# scripts/run started while its local cluster does not answer (every process
# of the server held still): it says that it waits, and its wait is bounded;
# stopped by SIGTERM while it waits, it ends at once and leaves no psql (nor
# the timer of its line) behind by the time it has ended (its psql would
# otherwise go on until its own connect timeout); left alone, it ends by
# itself within its bound saying the cluster did not answer, leaving nothing
# either. Every wait of the test is bounded: a script that does not end is
# killed, and the cluster is let go and stopped whatever happens.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-wait-test.XXXXXX)"
chmod 755 "$BASE"
pick_free_port PORT WEB_PORT
DATA="$BASE/runtime/pg/data"
held=()
resume_cluster() {
  local pid
  for pid in "${held[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
  held=()
}
script=""
cleanup() {
  resume_cluster
  if [[ -n "$script" ]]; then kill -KILL "$script" 2>/dev/null || true; fi
  pkill -KILL -f "psql -X -q -t -A -h 127.0.0.1 -p $PORT " 2>/dev/null || true
  stop_cluster "$DATA"
  rm -rf "$BASE"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

source "$ROOT/tests/scripts/checks.sh"

start_script() {  # start_script OUTPUT: scripts/run in the background, its pid in $script
  QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_RUN_PG_PORT="$PORT" \
    QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}" \
    "$ROOT/scripts/run" --port "$WEB_PORT" --help >"$1" 2>&1 &
  script=$!
}
# The psql calls of scripts/run on this cluster (and the timeouts that hold them).
its_psql() { pgrep -f "psql -X -q -t -A -h 127.0.0.1 -p $PORT " || true; }
# What the script started for its wait (its psql and the timer of its line) all ended.
none_left() {
  local pid
  [[ -z "$(its_psql)" ]] || return 1
  for pid in "${started[@]}"; do ! lives "$pid" || return 1; done
}
ended() { ! lives "$script"; }
says() { grep -q "$2" "$1"; }

# A first run makes the cluster, its password and the database; it is left running.
start_script "$BASE/first.log"
finish_script 120 || { cat "$BASE/first.log"; echo "the first run failed" >&2; exit 1; }

# Every process of the server held still.
main="$(head -n 1 "$DATA/postmaster.pid")"
held=("$main" $(pgrep -P "$main"))
for pid in "${held[@]}"; do kill -STOP "$pid"; done

# Stopped while it waits.
start_script "$BASE/stopped.log"
check "it says it waits for the cluster" \
  wait_for 30 says "$BASE/stopped.log" "waiting for the local PostgreSQL cluster on port $PORT to answer"
check "its psql waits meanwhile" test -n "$(its_psql)"
started=($(its_psql) $(pgrep -P "$script" || true))
kill -TERM "$script"
check "a SIGTERM ends it at once" wait_for 10 ended
# Looked at once: the stop itself ended them, not their own connect timeout.
check "it leaves no psql waiting on the cluster" none_left
finish_script 5 || true
check "it says it stops" says "$BASE/stopped.log" "scripts/run: stopping"

# Left alone: its bound ends the wait.
start_script "$BASE/bounded.log"
check "it says it waits again" \
  wait_for 30 says "$BASE/bounded.log" "waiting for the local PostgreSQL cluster on port $PORT to answer"
started=($(its_psql) $(pgrep -P "$script" || true))
check "it ends by itself within the wait's bound" wait_for 60 ended
status=0
finish_script 1 || status=$?
check "it ends with a failure" test "$status" -ne 0
check "it says the cluster did not answer" \
  says "$BASE/bounded.log" "the local PostgreSQL cluster on port $PORT did not answer ("
check "it leaves no psql waiting on the cluster" wait_for 5 none_left
resume_cluster
for log in stopped bounded; do sed "s/^/$log: /" "$BASE/$log.log"; done
checks_done
