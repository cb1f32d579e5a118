#!/usr/bin/env bash
# scripts/run's wait for the programs it stops, taken from the script itself:
# each program's group is given the program's own stop bound and 5 s more,
# counted by the clock; a group still there then is killed.
#
# The turns of the wait are made slow (each pause of 0.1 s takes a second,
# as on a machine busy enough), so that a wait counted by its turns would
# last ten times its bound.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/tests/scripts/checks.sh"

eval "$(sed -n -e '/^uptime_cs() {/,/^}/p' -e '/^STOP_MARGIN=/,/^KILL_WAIT_SECONDS=/p' \
  -e '/^stop_setting() {/,/^}/p' -e '/^stop_seconds() {/,/^}/p' -e '/^end_groups() {/,/^}/p' "$ROOT/scripts/run")"
declare -F end_groups stop_seconds uptime_cs >/dev/null || { echo "scripts/run's wait could not be read" >&2; exit 1; }

# --- each program's wait, as the README gives it --------------------------------
expect_wait() {  # expect_wait NAME SECONDS [SETTING=VALUE]
  local name="$1" want="$2" got
  shift 2
  got="$(env "$@" bash -c "$(declare -f stop_setting stop_seconds); STOP_MARGIN=$STOP_MARGIN; \
    WEB_STOP_SECONDS=$WEB_STOP_SECONDS; OTHER_STOP_SECONDS=$OTHER_STOP_SECONDS; stop_seconds $name")"
  check "$name is given $want s ${*:-by default}" test "$got" = "$want"
}
expect_wait web 45
expect_wait carga 17
expect_wait carga 35 QUORVEL_BUILD_CARGA_STOP_SECONDS=30
expect_wait carga 17 QUORVEL_BUILD_CARGA_STOP_SECONDS=doze
expect_wait carga 7 QUORVEL_BUILD_CARGA_STOP_SECONDS=1
expect_wait whatsapp 65
expect_wait whatsapp 15 QUORVEL_BUILD_WHATSAPP_STOP_SECONDS=10
expect_wait demo 20

# --- the wait by the clock ----------------------------------------------------------
declare -A pid_of=()
said="$(mktemp /tmp/quorvel-run-stop-wait.XXXXXX)"
trap 'for p in "${pid_of[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; rm -f "$said" "$said.deaf"' EXIT
say() { echo "$*" >>"$said"; }
group_left() { lives "${pid_of[$1]}"; }
signal_group() { lives "${pid_of[$1]}" && kill "-$2" "${pid_of[$1]}" 2>/dev/null; }
OTHER_STOP_SECONDS=2

# one program that ends when asked, one that does not (once it says so)
bash -c 'trap "" TERM; echo deaf >"$1"; exec sleep 600' _ "$said.deaf" </dev/null >/dev/null 2>&1 &
pid_of[deaf]=$!
sleep 600 </dev/null >/dev/null 2>&1 &
pid_of[willing]=$!
check "the program that does not end when asked has started" wait_for 30 test -s "$said.deaf"
sleep() { command sleep 1; }
uptime_cs began
end_groups deaf willing
uptime_cs ended
waited=$(((ended - began) / 100))

check "the program that ends when asked is not killed" bash -c "! grep -q '^willing did not stop' '$said'"
check "the one that does not is said to be killed" grep -qx 'deaf did not stop within 2 s; killing it' "$said"
check "it is gone" bash -c "! kill -0 ${pid_of[deaf]} 2>/dev/null || grep -q '^State:.*Z' /proc/${pid_of[deaf]}/status"
check "it was given its whole time ($waited s)" test "$waited" -ge 2
check "its time was counted by the clock, not by the wait's turns ($waited s)" test "$waited" -lt 10
checks_done
