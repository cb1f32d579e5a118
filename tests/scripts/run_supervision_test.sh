#!/usr/bin/env bash
# scripts/run keeps whatever can run running. Stand-ins take the places of
# the three programs; the messaging worker's does at each start what the
# file "mode" says: serve (wait), brief (end with 1 after 2.5 s) or fail (end
# with 3 at once).
#
# Once the system has served, a messaging worker that runs past
# QUORVEL_RUN_START_SECONDS before each end is always started again (no
# failed start), and one that then cannot start again is left ended with a
# line that says so while the web program and the load service keep
# running. The number of that ended worker, given to a stranger whose group
# outlives its leader, is never signalled by the stop.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The stranger's number is handed out where no other process of the machine
# can take it first.
source "$ROOT/tests/scripts/standins.sh"
own_process_numbers "${BASH_SOURCE[0]}" "$@"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-supervision.XXXXXX)"
chmod 755 "$BASE"
FAKE="$BASE/build"
run_pid=""
strangers=()
trap end_test_run EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/standins.sh"

mkdir -p "$FAKE/bin"
# The web program listens on its port.
web_standin "$FAKE/bin/quorvel-web"
cat >"$FAKE/bin/quorvel-whatsapp" <<EOF
#!/usr/bin/env bash
case "\$(cat "$BASE/mode")" in
  brief) sleep 2.5; exit 1 ;;
  fail) exit 3 ;;
  *) exec sleep 600 ;;
esac
EOF
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-carga"
printf '#!/usr/bin/env bash\nexit 0\n' >"$FAKE/bin/quorvel-install-core"
chmod +x "$FAKE/bin/"*

pick_free_port PG_PORT WEB_PORT CARGA_PORT
start_run() {  # start_run OUTPUT [NAME=VALUE...]: scripts/run in the background
  local out="$1"
  shift
  env QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_BUILD_DIR="$FAKE" QUORVEL_RUN_PG_PORT="$PG_PORT" \
    QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" "$@" \
    "$ROOT/scripts/run" --port "$WEB_PORT" >"$out" 2>&1 </dev/null &
  run_pid=$!
}
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1))
  shift
  while ((SECONDS < until)); do
    "$@" && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  "$@"
}
count() { grep -c -- "$1" "$2" || true; }
# set_mode MODE: the stand-in's next starts do MODE. The file is replaced
# whole, never seen empty by a start that reads it meanwhile (an empty one
# reads as serve).
set_mode() {
  echo "$1" >"$BASE/mode.new"
  mv -f "$BASE/mode.new" "$BASE/mode"
}
at_least() { (($(count "$1" "$2") >= $3)); }  # at_least TEXT FILE N

# The system serves, then the messaging worker ends again and again.
OUT="$BASE/first.log"
set_mode serve
start_run "$OUT" QUORVEL_RUN_START_SECONDS=2 QUORVEL_RUN_START_TRIES=3 QUORVEL_RUN_RESTART_SECONDS=1 \
  QUORVEL_RUN_RESTART_MAX_SECONDS=1 QUORVEL_RUN_STEADY_SECONDS=3600
check "the system is said to serve once every program has run" wait_for 120 grep -q "scripts/run: the system serves" "$OUT"
web_pid="$(pid_of web "$OUT")" carga_pid="$(pid_of carga "$OUT")"

# Ends 2.5 s after each start: quick ends, never a failed start.
set_mode brief
kill -KILL "$(pid_of whatsapp "$OUT")"
check "a program that runs past its start window is started again each time" \
  wait_for 60 at_least "whatsapp started again (pid" "$OUT" 5
check "none of those ends counts as a failed start" bash -c "! grep -qE 'it cannot start|[1-9] of 3 failed starts' '$OUT'"

# Then it cannot start again: three failed starts, and it is left ended.
set_mode fail
left_line="whatsapp ended (status 3) 0 s after its start: it cannot start again, its last 3 start(s) each ended within 2 s; it is left ended and the others keep running (its log: $BASE/runtime/logs/whatsapp.log; restart scripts/run to start it again)"
check "a program that cannot start again is left ended, in words that say how to start it" \
  wait_for 60 grep -qF -- "$left_line" "$OUT"
restarts="$(count "whatsapp started again (pid" "$OUT")"
sleep 4
check "the run goes on" kill -0 "$run_pid"
check "the program left ended is not started again" test "$(count "whatsapp started again (pid" "$OUT")" -eq "$restarts"
others_run() { lives "$web_pid" && lives "$carga_pid" && ! grep -qE '(web|carga) (ended|started again)' "$OUT"; }
check "the web program and the load service keep running under their pids" others_run

# The left-ended worker's number goes to a stranger that makes its own group,
# starts a child in it and ends: the group outlives its leader.
worker_pid="$(pid_of whatsapp "$OUT")"
if ! stranger_group "$worker_pid" "$BASE"; then
  cat "$OUT"
  echo "the worker's number could not be given to another process (is /proc/sys/kernel/ns_last_pid writable?)" >&2
  exit 1
fi
strangers+=("$stranger")
check "the stranger's group outlives its leader" test "$(group_of "$stranger")" = "$worker_pid"
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
check "SIGTERM ends the run" test "$status" -eq 143
check "the stop signals no group whose number its ended program once had" lives "$stranger"

if ((failures > 0)); then
  tail -n 60 "$OUT" >&2 || true
fi
checks_done
