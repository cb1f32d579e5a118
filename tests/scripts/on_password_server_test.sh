#!/usr/bin/env bash
# bench/on_password_server.sh runs a benchmark against a server of its own
# that asks for a password, hands the password only through the environment,
# and fails a benchmark that ends by a signal or leaves a database, whatever
# the database's name. Stand-in benchmarks do each.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d /tmp/quorvel-on-password.XXXXXX)"
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
source "$ROOT/tests/scripts/checks.sh"
PG_BIN="${QUORVEL_PG_BIN:-/usr/lib/postgresql/15/bin}"

# The stand-in: logs in without the password (refused, written to
# refused.txt) and with it through PGPASSWORD, looks for the password on
# every process's command line, then does what $1 says.
cat >"$WORK/bench" <<'EOF'
#!/usr/bin/env bash
set -uo pipefail
work="$(dirname "$0")"
uri="$QUORVEL_TEST_PG_URI"
rest="${uri#postgresql://postgres:}"
password="${rest%%@*}"
port="${rest#*@127.0.0.1:}"
port="${port%%/*}"
sql() { PGPASSWORD="$password" "$PG_BIN/psql" -X -A -t -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "$1"; }
PGPASSWORD="" "$PG_BIN/psql" -X -A -t -w -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "SELECT 1" \
  >/dev/null 2>"$work/refused.txt" && echo "let in without a password" >"$work/refused.txt"
sql "SELECT 'answered'" >"$work/answered.txt"
for f in /proc/[0-9]*/cmdline; do
  if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -qF -- "$password"; then echo "$f" >>"$work/shown.txt"; fi
done
case "$1" in
  clean) sql 'CREATE DATABASE "qbench_limpo"'; sql 'DROP DATABASE "qbench_limpo"' ;;
  leaves) sql 'CREATE DATABASE "sem_marca_deixado"' ;;
  crashes) kill -SEGV $$ ;;
esac
exit 0
EOF
chmod +x "$WORK/bench"
mkdir -m 755 "$WORK/tmp"

run() {  # run CASE: the script's status in status, its stderr in err.txt
  rm -f "$WORK/refused.txt" "$WORK/answered.txt" "$WORK/shown.txt"
  status=0
  PG_BIN="$PG_BIN" TMPDIR="$WORK/tmp" bash "$ROOT/bench/on_password_server.sh" "$WORK/bench" "$1" 2>"$WORK/err.txt" || status=$?
  cat "$WORK/err.txt"
}

run clean
check "a benchmark that ends well and leaves nothing passes" test "$status" -eq 0
check "the server refuses a login without the password" grep -q "password" "$WORK/refused.txt"
check "and answers the one with it" grep -qx "answered" "$WORK/answered.txt"
check "no process's command line shows the password" test ! -e "$WORK/shown.txt"
check "nothing printed shows it either" bash -c "! grep -q 'postgres:[0-9a-f]\{48\}@' '$WORK/err.txt'"

run leaves
check "a benchmark that leaves a database fails" test "$status" -ne 0
check "and the database is named" grep -qF "left its database(s) on the server: sem_marca_deixado" "$WORK/err.txt"

run crashes
check "a benchmark that ends by a signal fails" test "$status" -ne 0
check "and the signal is named" grep -qF "ended by signal 11 (SIGSEGV)" "$WORK/err.txt"

check "every cluster it made is gone" test -z "$(ls -A "$WORK/tmp")"

checks_done
