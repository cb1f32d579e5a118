#!/usr/bin/env bash
# scripts/run runs the whole system: it refuses a busy port before it creates
# anything, starts the web program, the load service and the messaging worker
# (each logging to runtime/logs/), prints the address and the administrator's
# alias and login, stops all of them on Ctrl-C or SIGTERM, starts again one
# that ends unasked (with growing waits while it keeps ending quickly) and
# stops the run when one cannot start as the run comes up. No process of the
# installation is left behind. With --demo
# it also sets up the demonstration municipality (a small one here): its user
# logs in over HTTP and reads the Orvalis 360 dashboard of the first load, the
# password is shown once and never logged, and a second run makes nothing
# again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-system.XXXXXX)"
chmod 755 "$BASE"
OUT="$BASE/out"
mkdir -p "$OUT"
run_pid=""
blocker_pid=""
cleanup() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then kill -TERM "$run_pid" 2>/dev/null || true; sleep 3; fi
  if [[ -n "$blocker_pid" ]]; then kill "$blocker_pid" 2>/dev/null || true; fi
  for pid in $(installation_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  stop_cluster "$BASE/runtime/pg/data"
  rm -rf "$BASE"
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/installation.sh"
command_lines() {
  local p
  for p in $(installation_pids); do tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null || true; echo; done
}
program_running() {  # (the lines are read whole first: grep -q would cut the pipe)
  local lines
  lines="$(command_lines)"
  grep -qF -- "$1" <<<"$lines"
}
nothing_left() {
  local until=$((SECONDS + 30))
  while ((SECONDS < until)); do
    [[ -z "$(installation_pids)" ]] && return 0
    sleep 0.2
  done
  command_lines >&2
  return 1
}
# started_again LOG NAME N: the pid of the Nth "NAME started again" line of
# LOG, once it is there.
started_again() {
  wait_for 60 bash -c "[[ \$(grep -c '^scripts/run: $2 started again (pid' '$1') -ge $3 ]]" || true
  sed -n "s/^scripts\/run: $2 started again (pid \([0-9]*\))\$/\1/p" "$1" | sed -n "$3p"
}
web_answers() {  # the installation's health, as the web program reads it
  [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$WEB_PORT/health-v2")" == 200 ]]
}

# take_web_port: another program listens on the web port (true once it does).
take_web_port() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 8, ReuseAddr => 1) or die;
    sleep 120' "$WEB_PORT" 2>/dev/null &
  blocker_pid=$!
  wait_for 10 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$WEB_PORT) 2>/dev/null" && kill -0 "$blocker_pid" 2>/dev/null
}
free_web_port() {
  kill "$blocker_pid" 2>/dev/null || true
  wait "$blocker_pid" 2>/dev/null || true
  blocker_pid=""
}
# wait_run VARIABLE: waits for the run started last; its status in VARIABLE.
wait_run() {
  local status=0
  wait "$run_pid" || status=$?
  run_pid=""
  printf -v "$1" '%s' "$status"
}

pick_free_port PG_PORT WEB_PORT CARGA_PORT
# Job control on: a background job then keeps SIGINT, as scripts/run has it in a terminal.
set -m
# The window of the load service's automatic round (host clock): an empty
# one (the round never starts) unless a run says otherwise, so that what is
# checked holds whatever the hour. The demonstration runs in a window around
# now: the night, when the round meets its first loads.
NO_ROUND="QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW=00:00-00:00"
night_now() {
  local hour=$((10#$(date +%H)))
  printf 'QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW=%02d:00-%02d:00' $(((hour + 23) % 24)) $(((hour + 2) % 24))
}
# start_run LOG [env NAME=VALUE...] [SCRIPT OPTION...]: scripts/run in the
# background, with the settings given after env in its environment alone.
start_run() {
  local log="$1" settings=()
  shift
  if [[ "${1:-}" == env ]]; then
    shift
    while [[ "${1:-}" == *=* ]]; do settings+=("$1"); shift; done
  fi
  env QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_RUN_PG_PORT="$PG_PORT" \
    QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" \
    QUORVEL_BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}" QUORVEL_DEMO_PESSOAS=1500 "$NO_ROUND" "${settings[@]}" \
    "$ROOT/scripts/run" "$@" --port "$WEB_PORT" >"$log" 2>&1 &
  run_pid=$!
}

# 1. A busy web port is refused before the cluster (or anything) is made.
# A port that looked free may still be bound by another socket of the
# machine (an outgoing connection's local port): then take another one.
for _ in 1 2 3 4 5; do
  take_web_port && break
  free_web_port
  pick_free_port WEB_PORT
done
start_run "$OUT/busy.log"
wait_run busy_status
free_web_port
check "a busy web port stops the run" test "$busy_status" -ne 0
check "the busy port is named" grep -q "port $WEB_PORT (web program) is in use" "$OUT/busy.log"
check "nothing was created before the check" test ! -e "$BASE/runtime/pg/data"

# 2. A normal run: the three start, the address and the administrator are printed.
start_run "$OUT/first.log"
ready() { grep -q "administrator: alias" "$OUT/first.log" && program_running quorvel-web && program_running quorvel-carga \
  && program_running quorvel-whatsapp; }
if ! wait_for 120 ready; then cat "$OUT/first.log" >&2; fi
check "the web program runs" program_running "quorvel-web --host 127.0.0.1 --port $WEB_PORT"
check "the load service runs on its port" program_running "quorvel-carga --host 127.0.0.1 --port $CARGA_PORT"
check "the messaging worker runs" program_running quorvel-whatsapp
check "the address is printed" grep -q "Quorvel APS: http://127.0.0.1:$WEB_PORT/login?cliente=admin" "$OUT/first.log"
check "the administrator's alias and login are printed" \
  grep -q "administrator: alias admin, login admin" "$OUT/first.log"
check "the password is not printed" bash -c "! grep -q segredo-de-teste '$OUT/first.log'"
check "the web program answers" wait_for 60 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$WEB_PORT) 2>/dev/null"
check "the load service answers" wait_for 60 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$CARGA_PORT) 2>/dev/null"
for log in web carga whatsapp; do
  check "runtime/logs/$log.log is written" wait_for 30 test -s "$BASE/runtime/logs/$log.log"
done

# Ctrl-C (SIGINT to the script) stops all three.
kill -INT "$run_pid"
int_status=0
wait "$run_pid" || int_status=$?
run_pid=""
check "Ctrl-C ends the run" test "$int_status" -eq 130
check "Ctrl-C leaves no process of the installation" nothing_left

# 3. A program that ends unasked is started again and the others keep
# running. Every run counts as a long one here (QUORVEL_RUN_STEADY_SECONDS=0),
# so each is started again at once: the messaging worker and then the web
# program, SIGKILLed as the kernel's OOM killer would. A messaging worker
# that finds another holding its lock ends with 0 and is left ended, said
# once. SIGTERM then stops all.
start_run "$OUT/second.log" env QUORVEL_RUN_STEADY_SECONDS=0
if ! wait_for 120 bash -c "grep -q 'administrator: alias' '$OUT/second.log'"; then cat "$OUT/second.log" >&2; fi
wait_for 30 program_running quorvel-whatsapp || true
web_1="$(program_pid quorvel-web)" carga_1="$(program_pid quorvel-carga)" worker_1="$(program_pid quorvel-whatsapp)"
check "the three programs were found" test -n "$web_1" -a -n "$carga_1" -a -n "$worker_1"
# killed_and_started_again NAME PROGRAM PID: PID, bin/PROGRAM (scripts/run's
# NAME), is SIGKILLed, then started again at once under a new pid (new_pid).
killed_and_started_again() {
  [[ -z "$3" ]] || kill -KILL "$3" 2>/dev/null || true
  new_pid="$(started_again "$OUT/second.log" "$1" 1)"
  check "the killed $2 is started again at once" \
    grep -qE "$1 ended \(status 137\) [0-9]+ s after its start; starting it again$" "$OUT/second.log"
  check "$2 runs again under a new pid" test -n "$new_pid" -a "$new_pid" != "$3" -a "$(program_pid "$2")" = "$new_pid"
}
killed_and_started_again whatsapp quorvel-whatsapp "$worker_1"
worker_2="$new_pid"
check "the web program and the load service keep their pids" \
  test "$(program_pid quorvel-web) $(program_pid quorvel-carga)" = "$web_1 $carga_1"
killed_and_started_again web quorvel-web "$web_1"
web_2="$new_pid"
check "the new web program answers" wait_for 60 web_answers
check "the load service and the messaging worker keep their pids" \
  test "$(program_pid quorvel-carga) $(program_pid quorvel-whatsapp)" = "$carga_1 $worker_2"

# The lock the messaging worker holds is taken by another session as soon as
# the worker is gone: the worker started again then finds it held.
pass="$(sed -n 's/.*"dbpass": "\([^"]*\)".*/\1/p' "$BASE/config/variaveis.json")"
worker_holds_lock() {
  [[ "$(PGPASSWORD="$pass" "$PG_BIN/psql" -X -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d quorvel_aps -c \
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 AND objid = 6000 AND granted")" == 1 ]]
}
check "the new messaging worker holds its lock" wait_for 60 worker_holds_lock
coproc HOLDER { PGPASSWORD="$pass" "$PG_BIN/psql" -X -q -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d quorvel_aps 2>&1; }
holder_pid="$HOLDER_PID"  # bash unsets HOLDER_PID once the coprocess has ended and been reaped
echo "SELECT pg_advisory_lock(47427, 6000); SELECT 'held';" >&"${HOLDER[1]}"
[[ -z "$worker_2" ]] || kill -KILL "$worker_2" 2>/dev/null || true
held=""
while read -r -t 60 line <&"${HOLDER[0]}"; do [[ "$line" == held ]] && { held=1; break; }; done
check "another session took the messaging worker's lock" test -n "$held"
check "the messaging worker that finds its lock held is said to be left ended" wait_for 60 \
  grep -q "whatsapp ended (status 0): another messaging worker holds its lock" "$OUT/second.log"
check "it is said once" test "$(grep -c 'whatsapp ended (status 0)' "$OUT/second.log")" -eq 1
check "it is not started again" test "$(grep -c 'whatsapp started again' "$OUT/second.log")" -eq 2
check "no messaging worker runs" test -z "$(program_pid quorvel-whatsapp)"
echo "SELECT pg_advisory_unlock(47427, 6000);" >&"${HOLDER[1]}"
eval "exec ${HOLDER[1]}>&-"
wait "$holder_pid" 2>/dev/null || true
check "the web program and the load service still run" \
  test "$(program_pid quorvel-web) $(program_pid quorvel-carga)" = "$web_2 $carga_1"

kill -TERM "$run_pid" 2>/dev/null || true
wait_run term_status
check "SIGTERM ends the run" test "$term_status" -eq 143
check "SIGTERM leaves no process of the installation" nothing_left

# 3a. A program that cannot start: the messaging worker refuses its
# heartbeat setting at every start. It is started again after 1 s, then
# 2 s, then 2 s (the longest wait); its fourth start in a row that ends
# within 60 s stops the run (it has not served yet), which says why and
# leaves nothing running.
start_run "$OUT/no-start.log" env QUORVEL_RUN_STEADY_SECONDS=3600 QUORVEL_RUN_START_SECONDS=60 \
  QUORVEL_RUN_RESTART_SECONDS=1 QUORVEL_RUN_RESTART_MAX_SECONDS=2 QUORVEL_RUN_START_TRIES=4 QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT=sempre
wait_run no_start_status
check "a program that cannot start stops the run" test "$no_start_status" -eq 1
waits="$(sed -n 's/^scripts\/run: whatsapp ended (status 1) .*; starting it again in \([0-9]*\) s .*/\1/p' "$OUT/no-start.log" | tr '\n' ' ')"
check "the waits grow up to the longest (they were: $waits)" test "$waits" = "1 2 2 "
check "each wait ends in a new start" test "$(grep -c 'whatsapp started again (pid' "$OUT/no-start.log")" -eq 3
check "the run says why it stops" grep -q \
  "whatsapp ended (status 1) [0-9]* s after its start: it cannot start, its last 4 start(s) each ended within 60 s; stopping the others" \
  "$OUT/no-start.log"
check "the messaging worker's own words are shown" grep -q "Valor invalido para QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT" "$OUT/no-start.log"
check "the other programs did not end by themselves" bash -c "! grep -qE '(web|carga) ended' '$OUT/no-start.log'"
check "a program that cannot start leaves no process of the installation" nothing_left

# 3b. A web port taken while the run prepares, after its first check (the
# schema's migration is held back meanwhile by its lock): the run names the
# port, starts no program and no demo step, and leaves nothing behind.
coproc LOCKER { PGPASSWORD="$pass" "$PG_BIN/psql" -X -q -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d quorvel_aps 2>&1; }
echo "SELECT pg_advisory_lock(47427, 6100); SELECT 'held';" >&"${LOCKER[1]}"
held=""
while read -r -t 30 line <&"${LOCKER[0]}"; do [[ "$line" == held ]] && { held=1; break; }; done
check "the migration lock is held" test -n "$held"
start_run "$OUT/late-port.log" --demo
wait_for 60 grep -q "migrating the schema" "$OUT/late-port.log" || cat "$OUT/late-port.log" >&2
check "the web port is taken during the run" take_web_port
echo "SELECT pg_advisory_unlock(47427, 6100);" >&"${LOCKER[1]}"
eval "exec ${LOCKER[1]}>&-"
wait_run late_status
free_web_port
check "a web port taken during the run stops it" test "$late_status" -ne 0
check "the port taken during the run is named" grep -q "port $WEB_PORT (web program) is in use" "$OUT/late-port.log"
check "no program starts on a port taken during the run" bash -c "! grep -q 'started quorvel-web' '$OUT/late-port.log'"
check "no demo step runs after a failed start" bash -c "! grep -q 'demo:' '$OUT/late-port.log'"
check "a failed start leaves no process of the installation" nothing_left

# 4. --demo: the demonstration on the same cluster, once the three run, in
# the round's window: its first loads end well beside the round.
# It runs on a clock of its own at noon (a whole-hour zone whose local time
# is 12:xx at its start, on the date UTC has then), so that what is checked holds
# whatever the hour: near midnight the round holds a new client's integral
# generation back until the day turns, and the demo's history ends on the
# day before this clock's.
noon_zone() {
  local offset=$((12 - 10#$(TZ=UTC date +%H)))
  if ((offset > 0)); then echo "Etc/GMT-$offset"; elif ((offset < 0)); then echo "Etc/GMT+$((-offset))"; else echo Etc/GMT; fi
}
export TZ="$(noon_zone)"
# The web program finds its page templates in the installation folder.
ln -s "$ROOT/templates" "$BASE/templates"
ln -s "$ROOT/public" "$BASE/public"
start_run "$OUT/demo.log" env "$(night_now)" --demo
demo_line="scripts/run: demo: http://127.0.0.1:$WEB_PORT/login?cliente=demo, login demo"
if ! wait_for 180 grep -qF "$demo_line" "$OUT/demo.log"; then cat "$OUT/demo.log" >&2; fi
check "the demo's address and login are printed" grep -qF "$demo_line" "$OUT/demo.log"
check "the web program runs beside the demo" program_running "quorvel-web --host 127.0.0.1 --port $WEB_PORT"
check "the load service runs beside the demo" program_running "quorvel-carga --host 127.0.0.1 --port $CARGA_PORT"
check "the messaging worker runs beside the demo" program_running quorvel-whatsapp
check "--demo is not passed to the web program" bash -c "! grep -q 'quorvel-web.*--demo' '$OUT/demo.log'"
password="$(sed -n 's/^Senha do usuário demo (mostrada só desta vez): //p' "$OUT/demo.log")"
check "the demo user's password is printed once" test "${#password}" -eq 16
loads_ended() { grep -qE "quorvel-demo: (cargas concluídas|[0-9]+ carga\(s\) não terminaram bem)" "$OUT/demo.log"; }
if ! wait_for 300 loads_ended; then cat "$OUT/demo.log" >&2; fi
check "the Orvalis 360 load of the demo ends" grep -qE "quorvel-demo: Orvalis 360.*: concluída" "$OUT/demo.log"
check "every first load of the demo ends well" grep -q "quorvel-demo: cargas concluídas" "$OUT/demo.log"
check "the cluster's password is never printed" bash -c "! grep -qF -- '$pass' '$OUT/demo.log'"
check "the demo user's password is in no log" bash -c "! grep -rqF -- '$password' '$BASE/runtime/logs'"

# The demo user logs in over HTTP and reads the overall Orvalis 360 dashboard.
web="http://127.0.0.1:$WEB_PORT"
jar="$OUT/cookies"
curl -s -c "$jar" -b "$jar" -o /dev/null --data-urlencode cliente=demo --data-urlencode login=demo \
  --data-urlencode "senha=$password" "$web/login/new_login" || true
curl -s -c "$jar" -b "$jar" -o "$OUT/orvalis.html" "$web/home?page=Orvalis_360&config=orvalis_360" || true
token="$(sed -n 's/.*let CSRF_TOKEN = "\([0-9a-f]*\)";.*/\1/p' "$OUT/orvalis.html")"
base="$(sed -n 's/.*const DEFAULT_BASE = "\([_0-9a-z]*\)";.*/\1/p' "$OUT/orvalis.html")"
quad="$(sed -n 's/.*<option value="\(Q[1-3]\.[0-9]\{4\}\)" selected.*/\1/p' "$OUT/orvalis.html" | head -n 1)"
check "the demo user opens the Orvalis 360 page" test -n "$token" -a -n "$base" -a -n "$quad"
curl -s -c "$jar" -b "$jar" -o "$OUT/geral.json" -H "Content-Type: application/json" -H "X-CSRF-Token: $token" \
  --data-binary "{\"base\":\"$base\",\"quad\":\"$quad\",\"limit\":5000,\"last_id\":0,\"origem\":\"dashboard\",\"report\":\"geral\",\"page_cache\":true,\"populacaoIBGE\":null}" \
  "$web/orvalis360" || true
check "the overall dashboard has the loaded teams and a score" python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
t = d.get("totals", {})
sys.exit(0 if d.get("status") and t.get("equipes", 0) > 0 and t.get("nota_geral_acumulada", 0) > 0 else 1)' "$OUT/geral.json"

# A second run keeps the demonstration: nothing is made again, no password shown.
kill -INT "$run_pid"
wait "$run_pid" || true
run_pid=""
check "the demo run leaves no process of the installation" nothing_left
start_run "$OUT/demo-again.log" env "$(night_now)" --demo
if ! wait_for 180 bash -c "grep -qE 'quorvel-demo: (cargas concluídas|nenhuma carga a fazer|[0-9]+ carga)' '$OUT/demo-again.log'"; then
  cat "$OUT/demo-again.log" >&2
fi
check "the fresh demo PEC is kept" grep -q "quorvel-demo: PEC de demonstração quorvel_demo_pec em dia" "$OUT/demo-again.log"
check "no password is shown again" bash -c "! grep -q '^Senha do usuário demo' '$OUT/demo-again.log'"
check "the loads already made are not made again" grep -q "quorvel-demo: Orvalis 360.*: já carregada" "$OUT/demo-again.log"
counts="$(PGPASSWORD="$pass" "$PG_BIN/psql" -X -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d quorvel_aps -c \
  "SELECT (SELECT count(*) FROM cd_clientes WHERE alias = 'demo') || ' ' || (SELECT count(*) FROM cd_usuarios WHERE login = 'demo')")"
check "one demo client and one demo user" test "$counts" = "1 1"
reader="$(PGPASSWORD="$pass" "$PG_BIN/psql" -X -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d quorvel_demo_pec -c \
  "SELECT r.rolsuper OR r.rolcreatedb OR r.rolcreaterole, has_table_privilege('quorvel_demo_leitor', 'tb_cidadao', 'SELECT'),
   has_table_privilege('quorvel_demo_leitor', 'tb_cidadao', 'INSERT,UPDATE,DELETE,TRUNCATE'),
   has_database_privilege('quorvel_demo_leitor', 'quorvel_demo_pec', 'CREATE,TEMPORARY'),
   has_schema_privilege('quorvel_demo_leitor', 'public', 'CREATE') FROM pg_roles r WHERE r.rolname = 'quorvel_demo_leitor'")"
check "the demo's PEC role may only connect and read" test "$reader" = "f|t|f|f|f"
refused="$(PGPASSWORD= PGCONNECT_TIMEOUT=5 "$PG_BIN/psql" -X -w -h 127.0.0.1 -p "$PG_PORT" -U quorvel_demo_leitor \
  -d quorvel_aps -c 'SELECT 1' 2>&1 || true)"
check "the demo's PEC role is turned away from the system's own database" grep -q "pg_hba.conf rejects connection" <<<"$refused"
kill -INT "$run_pid"
wait "$run_pid" || true
run_pid=""
check "the second demo run leaves no process of the installation" nothing_left

# A PEC whose history ends before yesterday is made anew beside it and takes
# its place; the client's read-only connection still opens it.
db_sql() {  # db_sql DATABASE SQL
  PGPASSWORD="$pass" "$PG_BIN/psql" -X -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -d "$1" -c "$2"
}
db_sql postgres "COMMENT ON DATABASE quorvel_demo_pec IS 'quorvel-demo {\"ultimo_dia\": \"2020-01-01\", \"gerado_em\": \"2020-01-02T00:00:00Z\", \"pessoas\": 1500, \"co_ibge\": \"3550308\"}'" >/dev/null
demo_step() {  # demo_step LOG STEP: quorvel-demo as scripts/run --demo runs it
  QUORVEL_V2_APP_BASE_DIR="$BASE" QUORVEL_DEMO_PESSOAS=1500 \
    QUORVEL_TEST_PG_URI="postgresql://postgres:$pass@127.0.0.1:$PG_PORT/postgres" \
    "${QUORVEL_BUILD_DIR:-$ROOT/build}/bin/quorvel-demo" "$2" >"$1" 2>&1
}
check "an old demo PEC is made anew" demo_step "$OUT/refresh.log" pec
check "the refresh says why" grep -q "será refeito" "$OUT/refresh.log"
check "one demo PEC is left, under its name" test "$(db_sql postgres "SELECT string_agg(datname, ' ') FROM pg_database WHERE datname LIKE 'quorvel_demo%'")" = quorvel_demo_pec
refreshed_day() {
  db_sql postgres "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = 'quorvel_demo_pec'" \
    | sed -n 's/.*"ultimo_dia": *"\([0-9-]*\)".*/\1/p'
}
check "the refreshed PEC is dated yesterday" test "$(refreshed_day)" = "$(date -d yesterday +%F)"
check "the client's connection opens the refreshed PEC" demo_step "$OUT/reconnect.log" client
check "the connection is kept" grep -q "conexão e-SUS APS do cliente demo em ordem" "$OUT/reconnect.log"

if ((failures > 0)); then
  for log in first second no-start late-port demo demo-again refresh reconnect; do
    [[ -f "$OUT/$log.log" ]] || continue
    echo "--- $log run ---" >&2; cat "$OUT/$log.log" >&2
  done
  for log in "$BASE/runtime/logs/carga.log" "$BASE/logs/carga_scheduler_worker.log"; do
    [[ -f "$log" ]] && { echo "--- the last lines of $log ---" >&2; tail -n 40 "$log" >&2; }
  done
fi
checks_done
