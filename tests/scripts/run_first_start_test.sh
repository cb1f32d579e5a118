#!/usr/bin/env bash
# A local cluster that scripts/run creates and that then fails to start (its
# port taken between the check and the start) is removed: its password lived
# only in that run, so a cluster kept would never open again. The next run
# creates it anew and goes on.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-first.XXXXXX)"
chmod 755 "$BASE"
FAKE="$BASE/build"
holder=""
run_pid=""
cleanup() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then kill -TERM "$run_pid" 2>/dev/null || true; fi
  if [[ -n "$run_pid" ]]; then wait "$run_pid" 2>/dev/null || true; fi
  if [[ -n "$holder" ]]; then kill -KILL "$holder" 2>/dev/null || true; fi
  stop_cluster "$BASE/runtime/pg/data"
  rm -rf "$BASE"
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"

mkdir -p "$FAKE/bin"
# Stand-ins: --migrate-only does nothing, the programs only wait.
cat >"$FAKE/bin/quorvel-web" <<'STANDIN'
#!/usr/bin/env bash
for a in "$@"; do [[ "$a" == --migrate-only ]] && exit 0; done
exec sleep 600
STANDIN
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-carga"
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-whatsapp"
printf '#!/usr/bin/env bash\nexit 0\n' >"$FAKE/bin/quorvel-install-core"
chmod +x "$FAKE/bin/"*

pick_free_port PG_PORT
run() {  # run OUTPUT: scripts/run in the background
  local carga_port web_port
  pick_free_port carga_port web_port
  QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_BUILD_DIR="$FAKE" QUORVEL_RUN_PG_PORT="$PG_PORT" \
    QUORVEL_RUN_CARGA_PORT="$carga_port" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" \
    "$ROOT/scripts/run" --port "$web_port" >"$1" 2>&1 </dev/null &
  run_pid=$!
}

# The port bound without listening: scripts/run's check finds it free (a
# connection is refused), the server's bind fails.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(600)
' "$PG_PORT" >"$BASE/holder.log" 2>&1 &
holder=$!
for _ in $(seq 1 50); do grep -q bound "$BASE/holder.log" && break; sleep 0.1; done

run "$BASE/first.log"
status=0
wait "$run_pid" || status=$?
run_pid=""
cat "$BASE/first.log"
check "the first run stops: its server cannot start" test "$status" -ne 0
check "it says the server did not start" grep -qF "PostgreSQL did not start" "$BASE/first.log"
check "the cluster it made is gone" test ! -e "$BASE/runtime/pg/data"

kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
holder=""

run "$BASE/second.log"
until=$((SECONDS + 120))
while ((SECONDS < until)) && kill -0 "$run_pid" 2>/dev/null && ! grep -qF "started quorvel-web" "$BASE/second.log"; do
  sleep 0.2
done
cat "$BASE/second.log"
check "the next run creates the cluster anew" grep -qF "creating the local PostgreSQL cluster" "$BASE/second.log"
check "and opens it with the password it keeps" bash -c "! grep -q 'holds no password\|does not open the local cluster' '$BASE/second.log'"
check "and goes on to its programs" grep -qF "started quorvel-web" "$BASE/second.log"
checks_done
