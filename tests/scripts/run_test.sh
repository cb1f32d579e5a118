#!/usr/bin/env bash
# scripts/run on a fresh installation folder: the local cluster takes only
# password logins over loopback (a generated scram-sha-256 password kept in the
# owner-only configuration file), its socket folder is the server's user's
# alone, a cluster that trusted every local user is converted, and the line it
# prints names exactly the options the program receives. The program is asked
# for --help, so nothing keeps serving.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/scripts/lib/common.sh"

BASE="$(mktemp -d /tmp/quorvel-run-test.XXXXXX)"
chmod 755 "$BASE"
pick_free_port PORT
cleanup() {
  stop_cluster "$BASE/runtime/pg/data"
  rm -rf "$BASE"
}
trap cleanup EXIT

source "$ROOT/tests/scripts/checks.sh"

run_script() {
  QUORVEL_RUN_BASE_DIR="$BASE" QUORVEL_RUN_NO_BUILD=1 QUORVEL_RUN_PG_PORT="$PORT" \
    QUORVEL_RUN_ADMIN_SENHA="segredo-de-teste" QUORVEL_BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}" \
    "$ROOT/scripts/run" "$@" 2>&1
}

# A cluster made the old way: every local user trusted.
mkdir -p "$BASE/runtime/pg"
if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$BASE/runtime/pg"; fi
init_cluster "$BASE/runtime/pg/data"

# The first start may lose its free port to another program of the machine
# between the pick and the bind: then it tries again on another one.
for attempt in 1 2 3; do
  if out="$(run_script --port 8611 --help)"; then break; fi
  if [[ $attempt -lt 3 ]] && grep -q "Address already in use" <<<"$out"; then
    pick_free_port PORT
    continue
  fi
  echo "$out"; echo "scripts/run failed" >&2; exit 1
done
echo "$out"
config="$BASE/config/variaveis.json"
pass="$(sed -n 's/.*"dbpass": "\([^"]*\)".*/\1/p' "$config")"

check "the trusting cluster is converted" grep -q "now takes a password over loopback only" <<<"$out"
check "no trust rule is left" bash -c "! grep -Eq '^[^#]*[[:space:]]trust([[:space:]]|\$)' '$BASE/runtime/pg/data/pg_hba.conf'"
check "configuration file is owner-only" test "$(stat -c %a "$config")" = 600
check "a generated password is stored" test "${#pass}" -ge 32
check "socket folder is the server user's alone" test "$(stat -c %a "$BASE/runtime/pg/socket")" = 700
check "a login without the password is refused" bash -c \
  "! PGPASSWORD= PGCONNECT_TIMEOUT=5 '$PG_BIN/psql' -X -w -h 127.0.0.1 -p $PORT -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1"
check "a login with the stored password is accepted" bash -c \
  "PGPASSWORD='$pass' '$PG_BIN/psql' -X -w -h 127.0.0.1 -p $PORT -U postgres -d quorvel_aps -tAc 'SELECT 1' | grep -qx 1"
check "the printed options are the program's: the given port, the default host, once each" \
  grep -qx "scripts/run: starting the web program: quorvel-web --host 127.0.0.1 --port 8611 --help" <<<"$out"

# A second run reuses the cluster and its password.
out="$(run_script --host 127.0.0.1 --port=8612 --help)" || { echo "$out"; echo "scripts/run failed on the second run" >&2; exit 1; }
check "the cluster is reused" grep -q "reusing the local PostgreSQL cluster on port $PORT" <<<"$out"
check "the password is kept" grep -q "\"dbpass\": \"$pass\"" "$config"
check "options given in full are passed as they are" \
  grep -qx "scripts/run: starting the web program: quorvel-web --host 127.0.0.1 --port=8612 --help" <<<"$out"

checks_done
