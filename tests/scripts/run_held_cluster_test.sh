#!/usr/bin/env bash
# scripts/run with the whole system, stopped while its cluster answers
# nothing (every process of the server held still by SIGSTOP), a signed-in
# person's page waiting on it: each program ends by itself inside the wait
# scripts/run gives it (its stop_seconds, read from the script with the same
# settings), nobody is killed, and nothing of the installation is left. The load service's and the messaging worker's
# bounds are made short for the test through their settings; the web
# program's is its own.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-held.XXXXXX)"
chmod 755 "$BASE"
OUT="$BASE/out.log"
run_pid=""
held=()
cleanup() {
  local p
  for p in "${held[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then kill -TERM "$run_pid" 2>/dev/null || true; fi
  if [[ -n "$run_pid" ]]; then wait "$run_pid" 2>/dev/null || true; fi
  for p in $(installation_pids); do kill -KILL "$p" 2>/dev/null || true; done
  stop_cluster "$BASE/runtime/pg/data"
  rm -rf "$BASE"
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/installation.sh"
# The server's processes: its main process (the pid file's first line) and its children.
cluster_pids() {
  local main dir
  main="$(head -n 1 "$BASE/runtime/pg/data/postmaster.pid" 2>/dev/null)" || return 0
  echo "$main"
  for dir in /proc/[0-9]*; do
    [[ "$(awk '{ sub(/^.*\) /, ""); print $2 }' "$dir/stat" 2>/dev/null)" == "$main" ]] && echo "${dir#/proc/}"
  done
  return 0
}

SETTINGS=(QUORVEL_BUILD_CARGA_STOP_SECONDS=6 QUORVEL_BUILD_WHATSAPP_STOP_SECONDS=8)
# The wait scripts/run gives NAME, from the script's own function, with the settings above.
eval "$(sed -n -e '/^STOP_MARGIN=/,/^KILL_WAIT_SECONDS=/p' -e '/^stop_setting() {/,/^}/p' \
  -e '/^stop_seconds() {/,/^}/p' "$ROOT/scripts/run")"
declare -F stop_seconds >/dev/null || { echo "scripts/run's stop_seconds could not be read" >&2; exit 1; }
# The web program tells its own stop's bound (its 30-s drain and the 10 s its
# leader gives a worker still there): scripts/run gives it that.
told="$("${QUORVEL_BUILD_DIR:-$ROOT/build}/bin/quorvel-web" --stop-seconds)"
[[ "$told" == 40 && "$WEB_STOP_SECONDS" == "$told" ]] \
  || { echo "quorvel-web --stop-seconds told '$told', scripts/run gives it $WEB_STOP_SECONDS" >&2; exit 1; }
given() { env "${SETTINGS[@]}" bash -c "$(declare -f stop_setting stop_seconds); STOP_MARGIN=$STOP_MARGIN; \
  WEB_STOP_SECONDS=$WEB_STOP_SECONDS; OTHER_STOP_SECONDS=$OTHER_STOP_SECONDS; stop_seconds $1"; }

pick_free_port PG_PORT WEB_PORT CARGA_PORT
env QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_RUN_PG_PORT="$PG_PORT" \
  QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" \
  QUORVEL_BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}" QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW=00:00-00:00 \
  "${SETTINGS[@]}" "$ROOT/scripts/run" --port "$WEB_PORT" >"$OUT" 2>&1 </dev/null &
run_pid=$!

ready() { grep -q "administrator: alias" "$OUT" && [[ -n "$(program_pid quorvel-web)" && -n "$(program_pid quorvel-carga)" \
  && -n "$(program_pid quorvel-whatsapp)" ]]; }
if ! wait_for 180 ready; then
  cat "$OUT" >&2
  echo "the system did not start" >&2
  exit 1
fi
check "the messaging worker has begun to serve" wait_for 60 grep -q "Worker dedicado iniciado" "$BASE/runtime/logs/whatsapp.log"
# the administrator signed in, her home page asked once the cluster is held
web="http://127.0.0.1:$WEB_PORT"
jar="$BASE/cookies"
curl -s -c "$jar" -b "$jar" -o /dev/null --data-urlencode cliente=admin --data-urlencode login=admin \
  --data-urlencode senha=segredo-de-teste "$web/login/new_login" || true
check "the administrator is signed in" grep -q quorvel_aps_v2_session "$jar"
declare -A pid_of=([web]="$(program_pid quorvel-web)" [carga]="$(program_pid quorvel-carga)"
  [whatsapp]="$(program_pid quorvel-whatsapp)")

mapfile -t held < <(cluster_pids)
check "the cluster's processes were found" test "${#held[@]}" -gt 1
for p in "${held[@]}"; do kill -STOP "$p"; done
curl -s -b "$jar" -o /dev/null --max-time 120 "$web/home?page=home" &
asking=$!
in_flight() { ss -Htn state established "( dport = :$WEB_PORT )" | grep -q .; }
check "her page is asked of the web program" wait_for 10 in_flight

# Stopped: each program's end, by the clock from the stop.
asked=$EPOCHREALTIME
kill -TERM "$run_pid"
declare -A took=()
until=$((SECONDS + 150))
while ((${#took[@]} < 3 && SECONDS < until)); do
  for name in web carga whatsapp; do
    [[ -n "${took[$name]:-}" ]] && continue
    lives "${pid_of[$name]}" || took[$name]=$(awk -v a="$asked" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  done
  sleep 0.1
done
status=0
wait "$run_pid" || status=$?
run_pid=""
for p in "${held[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
wait "$asking" 2>/dev/null || true
cat "$OUT"

for name in web carga whatsapp; do
  wait_seconds="$(given "$name")"
  check "$name ends within the $wait_seconds s scripts/run gives it (${took[$name]:-never} s)" \
    awk -v t="${took[$name]:-9999}" -v w="$wait_seconds" 'BEGIN { exit !(t < w) }'
done
check "scripts/run ends with the stop's status" test "$status" -eq 143
check "no program is killed" bash -c "! grep -q 'did not stop within' '$OUT'"
check "nothing of the installation is left" test -z "$(installation_pids)"
checks_done
