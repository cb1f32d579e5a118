#!/usr/bin/env bash
# pick_free_port gives free ports and never the same one twice to a shell or to
# the scripts it starts: a port picked and not yet bound still looks free, and
# two programs of one test given the same port cannot both start.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"
source "$ROOT/tests/scripts/checks.sh"

holder=""
cleanup() { if [[ -n "$holder" ]]; then kill -KILL "$holder" 2>/dev/null || true; fi; }
trap cleanup EXIT

# all_differ PORT...: no port given twice.
all_differ() { [[ $(printf '%s\n' "$@" | sort -u | wc -l) -eq $# ]]; }
all_free() {
  local p
  for p in "$@"; do port_is_free "$p" || return 1; done
}

# Many ports in one shell: in one call and in calls one after another.
names=()
for i in $(seq 1 30); do names+=("ONE_$i"); done
pick_free_port "${names[@]}"
ports=()
for n in "${names[@]}"; do ports+=("${!n}"); done
for i in $(seq 1 30); do
  pick_free_port p
  ports+=("$p")
done
check "60 ports picked in one shell all differ" all_differ "${ports[@]}"
check "and are all free" all_free "${ports[@]}"
in_range() {
  local p low=32768 high
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  high=$((low > 21000 ? low : 50000))
  for p in "$@"; do [[ "$p" =~ ^[0-9]+$ ]] && ((p >= 20000 && p < high)) || return 1; done
}
check "below the outgoing ports' range" in_range "${ports[@]}"

# The same random draws twice (the generator seeded alike before each pick):
# the second pick would answer the first one's port again.
RANDOM=4242
first_draw=$(( (RANDOM % 100) ))
RANDOM=4242
check "a seeded generator repeats its draws (the case below is a real collision)" \
  test "$first_draw" -eq $(( (RANDOM % 100) ))
RANDOM=4242
pick_free_port WEB
RANDOM=4242
pick_free_port CARGA
check "the same draws give another port the second time" test "$WEB" != "$CARGA"
check "which is free too" all_free "$WEB" "$CARGA"

# A script this shell starts, drawing alike, does not take this shell's ports.
child="$(bash -c 'source "$1"; RANDOM=4242; pick_free_port P; echo "$P"' _ "$ROOT/scripts/lib/common.sh")"
check "a started script does not take a port this shell was given" \
  bash -c "[[ ' $QUORVEL_PORTS_PICKED ' != *' $child '* ]]"

# A port some process listens on is never given, even when drawn.
RANDOM=777
pick_free_port DRAWN
# Drawing alike again now gives what would have come after DRAWN: forget
# DRAWN so that only its listener keeps it out.
QUORVEL_PORTS_PICKED=" ${QUORVEL_PORTS_PICKED} "
QUORVEL_PORTS_PICKED="${QUORVEL_PORTS_PICKED/ $DRAWN / }"
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)
' "$DRAWN" >/dev/null 2>&1 &
holder=$!
in_use() { ! port_is_free "$1"; }
check "the drawn port is listened on" wait_for 30 in_use "$DRAWN"
RANDOM=777
pick_free_port AGAIN
check "a port in use is not given though drawn" test "$AGAIN" != "$DRAWN"

out="$(pick_free_port 2>&1)" && status=0 || status=$?
check "a call that names no variable fails (no port printed to be lost)" test "$status" -ne 0
check "and says how to call it" grep -qF "pick_free_port PORT" <<<"$out"

checks_done
