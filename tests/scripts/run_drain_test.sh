#!/usr/bin/env bash
# scripts/run lets the request workers of a web program whose leader died
# finish the answers they are sending before it ends them. The web program
# runs as installed with two workers (the load service and the messaging
# worker are stand-ins); a client takes the beginning of a large file and
# stops reading, the leader is SIGKILLed, and once scripts/run has said what
# it does about the end, the client reads on: the answer comes 200 and whole.
# The web program then starts again and serves; SIGTERM leaves nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"
BUILT="${QUORVEL_BUILD_DIR:?the build folder of the programs}"

BASE="$(mktemp -d /tmp/quorvel-run-drain.XXXXXX)"
chmod 755 "$BASE"
FAKE="$BASE/build"
OUT="$BASE/out.log"
run_pid=""
client_pid=""
strangers=()
cleanup() {
  if [[ -n "$client_pid" ]]; then kill -KILL "$client_pid" 2>/dev/null || true; fi
  end_test_run
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"
source "$ROOT/tests/scripts/standins.sh"

mkdir -p "$FAKE/bin" "$BASE/public/js"
ln -s "$BUILT/bin/quorvel-web" "$FAKE/bin/quorvel-web"
ln -s "$BUILT/bin/quorvel-install-core" "$FAKE/bin/quorvel-install-core"
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-carga"
printf '#!/usr/bin/env bash\nexec sleep 600\n' >"$FAKE/bin/quorvel-whatsapp"
chmod +x "$FAKE/bin/quorvel-carga" "$FAKE/bin/quorvel-whatsapp"
ln -s "$ROOT/templates" "$BASE/templates"
# A file far larger than what the sockets between the worker and the client
# hold: its answer is still being sent while the client does not read.
python3 -c '
import sys
with open(sys.argv[1], "wb") as f:
    for i in range(64):
        f.write(bytes([65 + i % 26]) * (1 << 20))
' "$BASE/public/js/grande.js"

pick_free_port PG_PORT WEB_PORT CARGA_PORT
QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_BUILD_DIR="$FAKE" QUORVEL_RUN_PG_PORT="$PG_PORT" \
  QUORVEL_RUN_CARGA_PORT="$CARGA_PORT" QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_RUN_START_SECONDS=1 \
  QUORVEL_RUN_STEADY_SECONDS=0 \
  "$ROOT/scripts/run" --port "$WEB_PORT" --workers 2 >"$OUT" 2>&1 </dev/null &
run_pid=$!
served() { grep -q "scripts/run: the system serves" "$OUT"; }
check "the system serves" wait_for 180 served
web_pid="$(pid_of web "$OUT")"

# The client: the answer's beginning (its head and first bytes), then, once
# the file go exists, the rest; it prints the status and whether the body is
# the whole file.
python3 -c '
import hashlib, os, socket, sys, time
port, started, go, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /assets/js/grande.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
data = s.recv(65536)
open(started, "w").close()
deadline = time.time() + 120
while not os.path.exists(go) and time.time() < deadline:
    time.sleep(0.05)
while True:
    piece = s.recv(1 << 20)
    if not piece:
        break
    data += piece
head, _, body = data.partition(b"\r\n\r\n")
lines = head.decode("latin-1").split("\r\n")
headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
if headers.get("transfer-encoding", "").lower() == "chunked":
    pieces, at, ended = [], 0, False
    while at < len(body):
        eol = body.find(b"\r\n", at)
        if eol < 0:
            break
        size = int(body[at:eol].split(b";")[0], 16)
        if size == 0:
            ended = True
            break
        pieces.append(body[eol + 2:eol + 2 + size])
        at = eol + 2 + size + 2
    body = b"".join(pieces) if ended else b""
with open(path, "rb") as f:
    whole = hashlib.sha256(f.read()).hexdigest() == hashlib.sha256(body).hexdigest()
print(lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "0", "whole" if whole else "cut (%d bytes)" % len(body))
' "$WEB_PORT" "$BASE/client-started" "$BASE/client-go" "$BASE/public/js/grande.js" >"$BASE/client.out" 2>&1 &
client_pid=$!
check "the client has the answer's beginning" wait_for 60 test -e "$BASE/client-started"
kill -KILL "$web_pid"
# The sign: scripts/run has dealt with the leader's end (said what it does
# with the group it left, or that it starts the program again).
dealt() { grep -qE "^scripts/run: web('s leader ended| ended \(status)" "$OUT"; }
check "scripts/run tells the leader's end" wait_for 60 dealt
touch "$BASE/client-go"
status=0
wait "$client_pid" || status=$?
client_pid=""
check "the answer the worker was sending comes 200 and whole" test "$status:$(cat "$BASE/client.out")" = "0:200 whole"
check "no worker had to be killed" bash -c "! grep -q 'did not stop within' '$OUT'"
started_again() { grep -q "^scripts/run: web started again (pid" "$OUT"; }
check "the web program starts again" wait_for 60 started_again
web_answers() { [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$WEB_PORT/health-v2")" == 200 ]]; }
check "and serves" wait_for 60 web_answers
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
check "SIGTERM ends the run" test "$status" -eq 143
if ((failures > 0)); then cat "$OUT" "$BASE/client.out" >&2; tail -n 30 "$BASE/runtime/logs/web.log" >&2 || true; fi
checks_done
