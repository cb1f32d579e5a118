#!/usr/bin/env bash
# scripts/run ends what a program leaves in its group, and nothing of a
# stranger's group. Stand-ins take the places of the three programs.
#
# 1. The web program's leader is SIGKILLed right after its start, before
#    scripts/run has looked at its group, leaving two children that hold its
#    port: they end before the web program starts again, which then listens
#    on the port; SIGTERM leaves no process of the run behind.
# 2. Stopping, the load service's leader ends and its child, which ignores
#    SIGTERM, is made to end too while the web program takes its time; the
#    leader's number, the group's, goes to a stranger whose group outlives
#    its leader, all before scripts/run looks at the group again. The stop
#    takes none of the stranger's processes for the load service's: it
#    neither waits for the stranger's group nor signals it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The stranger's number is handed out where no other process of the machine
# can take it first.
source "$ROOT/tests/scripts/standins.sh"
own_process_numbers "${BASH_SOURCE[0]}" "$@"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-groups.XXXXXX)"
chmod 755 "$BASE"
FAKE="$BASE/build"
run_pid=""
strangers=()
cleanup() {
  touch "$BASE/web-may-stop"
  if [[ -n "$run_pid" ]]; then kill -CONT "$run_pid" 2>/dev/null || true; fi
  end_test_run run_pids
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/standins.sh"

mkdir -p "$FAKE/bin"
# The web program listens on its port (each start that does appends its pid
# to web-listening) and, asked to stop, waits for the file web-may-stop.
# With the file web-mode it takes the mode away, forks two children that
# keep the port (its pid, its group and their pids in orphans) and SIGKILLs
# itself.
cat >"$FAKE/bin/quorvel-web" <<EOF
#!/usr/bin/env bash
for a in "\$@"; do [[ "\$a" == --migrate-only ]] && exit 0; done
port=""
while [[ \$# -gt 0 ]]; do [[ "\$1" == --port ]] && port="\$2"; shift; done
exec python3 -c '
import os, signal, socket, sys, time
base, port = sys.argv[1], int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen()
if os.path.exists(base + "/web-mode"):
    os.remove(base + "/web-mode")
    children = []
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            while True:
                time.sleep(1)
        children.append(str(pid))
    with open(base + "/orphans.new", "w") as f:
        f.write(" ".join([str(os.getpid()), str(os.getpgid(0))] + children))
    os.rename(base + "/orphans.new", base + "/orphans")
    os.kill(os.getpid(), signal.SIGKILL)
with open(base + "/web-listening", "a") as f:
    f.write("%d\n" % os.getpid())
def stop(*_):
    for _ in range(1200):
        if os.path.exists(base + "/web-may-stop"):
            break
        time.sleep(0.1)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    time.sleep(1)
' "$BASE" "\$port"
EOF
# The load service, with the file carga-linger, first starts a child that
# ignores SIGTERM (its pid in carga-child).
cat >"$FAKE/bin/quorvel-carga" <<EOF
#!/usr/bin/env bash
if [[ -e "$BASE/carga-linger" ]]; then
  bash -c 'trap "" TERM; exec sleep 600' </dev/null >/dev/null 2>&1 &
  echo "\$!" >"$BASE/carga-child"
fi
exec sleep 600
EOF
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-whatsapp"
printf '#!/usr/bin/env bash\nexit 0\n' >"$FAKE/bin/quorvel-install-core"
chmod +x "$FAKE/bin/"*

pick_free_port PG_PORT WEB_PORT CARGA_PORT
start_run() {  # start_run OUTPUT: scripts/run in the background
  env QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_BUILD_DIR="$FAKE" QUORVEL_RUN_PG_PORT="$PG_PORT" \
    QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_RUN_START_SECONDS=1 \
    QUORVEL_RUN_STEADY_SECONDS=0 QUORVEL_RUN_START_TRIES=3 \
    "$ROOT/scripts/run" --port "$WEB_PORT" >"$1" 2>&1 </dev/null &
  run_pid=$!
}
# run_pids: the processes scripts/run started, and theirs: their
# environment names this installation's folder, which scripts/run exports
# (the local cluster's server, which it also starts, is not one of them).
run_pids() {
  local dir postgres
  postgres="$(readlink -f "$PG_BIN/postgres")"
  for dir in /proc/[0-9]*; do
    [[ "${dir#/proc/}" == "$$" || "${dir#/proc/}" == "$BASHPID" ]] && continue
    [[ "$(readlink -f "$dir/exe" 2>/dev/null)" != "$postgres" ]] || continue
    grep -qaz "^QUORVEL_V2_APP_BASE_DIR=$BASE\$" "$dir/environ" 2>/dev/null && echo "${dir#/proc/}"
  done
  return 0
}
none_lives() {  # none_lives PID...
  local p
  for p in "$@"; do lives "$p" && return 1; done
  return 0
}
reaped() { [[ ! -e "/proc/$1" ]]; }
held_still() { [[ "$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null)" == T ]]; }
served() { grep -q "scripts/run: the system serves" "$1"; }

# 1. A leader that dies before its group is looked at.
OUT="$BASE/first.log"
touch "$BASE/web-may-stop"
start_run "$OUT"
check "the system serves" wait_for 120 served "$OUT"
web_pid="$(pid_of web "$OUT")"
echo orphan >"$BASE/web-mode"
kill -KILL "$web_pid"
check "the web program's next start leaves two children and ends" wait_for 60 test -s "$BASE/orphans"
read -r leader leader_group orphans <"$BASE/orphans" || true  # a line without its end
read -r -a orphans <<<"$orphans"
first_again() { sed -n 's/^scripts\/run: web started again (pid \([0-9]*\))$/\1/p' "$OUT" | head -n 1; }
started_again() { [[ -n "$(first_again)" ]]; }
wait_for 30 started_again || true
check "that start led a group of its own, which its children were in" \
  test "$leader $leader_group ${#orphans[@]}" = "$(first_again) $leader 2"
check "the children its leader left end" wait_for 30 none_lives "${orphans[@]}"
listening_again() { [[ -n "$(pid_of web "$OUT")" && "$(tail -n 1 "$BASE/web-listening")" == "$(pid_of web "$OUT")" ]]; }
check "the web program started after them listens on the port" wait_for 60 listening_again
check "no start found the port taken" bash -c "! grep -q 'Address already in use' '$BASE/runtime/logs/web.log'"
check "the run goes on" kill -0 "$run_pid"
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
check "SIGTERM ends the run" test "$status" -eq 143
check "SIGTERM leaves no process of the run behind" wait_for 30 test -z "$(run_pids)"
if ((failures > 0)); then cat "$OUT" >&2; fi

# 2. A stranger's group under the number of a group being stopped.
OUT="$BASE/second.log"
rm -f "$BASE/web-may-stop"
touch "$BASE/carga-linger"
start_run "$OUT"
check "the system serves again" wait_for 120 served "$OUT"
carga_pid="$(pid_of carga "$OUT")"
carga_child="$(cat "$BASE/carga-child" 2>/dev/null || true)"
check "the load service's child is in its group" test -n "$carga_child" -a "$(group_of "$carga_child")" = "$carga_pid"
kill -TERM "$run_pid"
check "the load service's leader ends and is reaped" wait_for 30 reaped "$carga_pid"
check "its child outlives the stop signal" lives "$carga_child"
# scripts/run held still (as a busy machine may hold it) from now until the
# stranger's group is made: it sees the group it stops again only then.
kill -STOP "$run_pid"
check "scripts/run is held still" wait_for 30 held_still "$run_pid"
kill -KILL "$carga_child"
check "its child ends" wait_for 30 reaped "$carga_child"
if ! stranger_group "$carga_pid" "$BASE"; then
  kill -CONT "$run_pid"
  cat "$OUT"
  echo "the load service's number could not be given to another process (is /proc/sys/kernel/ns_last_pid writable?)" >&2
  exit 1
fi
strangers+=("$stranger")
check "the stranger's group has the load service's number and outlives its leader" test "$(group_of "$stranger")" = "$carga_pid"
kill -CONT "$run_pid"
touch "$BASE/web-may-stop"
status=0
wait "$run_pid" || status=$?
run_pid=""
check "SIGTERM ends the run" test "$status" -eq 143
check "the stop waits for no stranger's group" bash -c "! grep -q 'did not stop within' '$OUT'"
check "the stop signals no stranger's group" lives "$stranger"
check "the stop leaves no process of the run behind" wait_for 30 test -z "$(run_pids)"
if ((failures > 0)); then cat "$OUT" >&2; fi
checks_done
