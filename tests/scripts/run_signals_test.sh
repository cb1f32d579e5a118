#!/usr/bin/env bash
# scripts/run signals only what is still its own. Stand-ins take the places
# of the three programs: the messaging worker ends at once (allowed one
# start only, so that its end stops the run), the web program takes its time
# to stop. While scripts/run waits for the others, the ended
# worker's process id is given to a stranger that leads a process group of
# its own (as every PostgreSQL backend does): the stranger is neither
# signalled nor waited for, and no program that already ended is said to
# have outlived the stop.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The stranger's number is handed out where no other process of the machine
# can take it first.
source "$ROOT/tests/scripts/standins.sh"
own_process_numbers "${BASH_SOURCE[0]}" "$@"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-signals.XXXXXX)"
chmod 755 "$BASE"
FAKE="$BASE/build"
OUT="$BASE/out.log"
run_pid=""
stranger=""
strangers=()
trap end_test_run EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/standins.sh"

mkdir -p "$FAKE/bin"
# The web program listens on its port and, asked to stop, takes 8 s.
web_standin "$FAKE/bin/quorvel-web" 8
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-carga"
printf '#!/usr/bin/env bash\nsleep 3\nexit 1\n' >"$FAKE/bin/quorvel-whatsapp"
printf '#!/usr/bin/env bash\nexit 0\n' >"$FAKE/bin/quorvel-install-core"
chmod +x "$FAKE/bin/"*

pick_free_port PG_PORT WEB_PORT CARGA_PORT
QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_BUILD_DIR="$FAKE" QUORVEL_RUN_PG_PORT="$PG_PORT" \
  QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_RUN_START_TRIES=1 \
  "$ROOT/scripts/run" --port "$WEB_PORT" >"$OUT" 2>&1 </dev/null &
run_pid=$!

wait_for_line() {  # wait_for_line TEXT SECONDS
  local until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    grep -qF -- "$1" "$OUT" && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$1" "$OUT"
}
if ! wait_for_line "whatsapp ended (status 1)" 120; then
  cat "$OUT"
  echo "the messaging worker's end was not seen" >&2
  exit 1
fi
worker_pid="$(sed -n 's/.*quorvel-whatsapp (pid \([0-9]*\)).*/\1/p' "$OUT" | head -n 1)"

# The stranger gets the worker's number.
if give_number "$worker_pid" setsid sleep 120; then stranger="$given_pid"; strangers+=("$stranger"); fi
if [[ -z "$stranger" ]]; then
  cat "$OUT"
  echo "the worker's number could not be given to another process (is /proc/sys/kernel/ns_last_pid writable?)" >&2
  exit 1
fi
started=$SECONDS
status=0
wait "$run_pid" || status=$?
took=$((SECONDS - started))
run_pid=""
cat "$OUT"

check "scripts/run ends with the worker's status" test "$status" -eq 1
check "the stranger leading the worker's old number lives on" lives "$stranger"
check "no program that already ended is said to outlive the stop" bash -c "! grep -q 'did not stop within' '$OUT'"
check "the stop waits for the web program only, not for the stranger (took ${took} s)" test "$took" -lt 15
checks_done
