#!/usr/bin/env bash
# bench/stops_clean.sh signals the benchmark it watches only while it is that
# benchmark. A stand-in for the watch runs a stand-in benchmark and, once the
# script has taken its number, holds the script still, ends the benchmark,
# gives its number to a stranger and shows what the script waits for: the
# stranger must live on.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [[ -z "${QUORVEL_TEST_PG_URI:-}" ]]; then
  echo "set QUORVEL_TEST_PG_URI to a PostgreSQL server URI" >&2
  exit 2
fi
WORK="$(mktemp -d /tmp/quorvel-stops-clean.XXXXXX)"
STRANGERS="$WORK/strangers"
: >"$STRANGERS"
cleanup() {
  local pid
  for pid in $(cat "$STRANGERS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"

# The watch: REPORT PROGRAM... (the program is not run).
cat >"$WORK/watch" <<'EOF'
#!/usr/bin/env bash
set -uo pipefail
report="$1"
sleep 600 &
bench=$!
echo "pid $bench" >"$report"
# The script has read the number once it made the databases named after it.
for _ in $(seq 1 600); do
  [[ "$(psql "$QUORVEL_TEST_PG_URI" -XAtc "SELECT 1 FROM pg_database WHERE datname = 'qtvizinho_1_${bench}_7'")" == 1 ]] && break
  sleep 0.1
done
# The script is held still while the benchmark ends and its number changes
# hands, as a busy machine may hold it between two looks.
kill -STOP "$PPID"
kill -KILL "$bench"
wait "$bench" 2>/dev/null
# The kernel hands out the number after ns_last_pid next (another program of
# the machine may take it first: tried again).
stranger=""
for _ in $(seq 1 200); do
  echo $((bench - 1)) >/proc/sys/kernel/ns_last_pid 2>/dev/null || break
  setsid sleep 120 </dev/null >/dev/null 2>&1 &
  if [[ $! -eq $bench ]]; then stranger=$!; break; fi
  kill -KILL $! 2>/dev/null
  wait $! 2>/dev/null
done
if [[ -z "$stranger" ]]; then
  kill -CONT "$PPID"
  echo "the benchmark's number could not be given to another process (is /proc/sys/kernel/ns_last_pid writable?)" >&2
  exit 2
fi
echo "$stranger" >>"$STRANGERS"
touch "$TMPDIR/saida"
kill -CONT "$PPID"
echo "status 143" >>"$report"
EOF
chmod +x "$WORK/watch"

out="$(STRANGERS="$STRANGERS" bash "$ROOT/bench/stops_clean.sh" "$WORK/watch" files /bin/true 2>&1 || true)"
echo "$out"
check "a stranger took the benchmark's number, for each signal" test "$(wc -l <"$STRANGERS")" -eq 2
# running: the process is there and has not ended (a zombie has).
running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [[ "${stat%% *}" != Z ]]
}
for pid in $(cat "$STRANGERS"); do
  check "the stranger $pid holding the ended benchmark's number is not signalled" running "$pid"
done
checks_done
