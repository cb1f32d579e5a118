#!/usr/bin/env bash
# A benchmark run against a PostgreSQL server that asks every login for its
# password (scram-sha-256), as a production server does: a cluster of its own,
# made and removed here, with a password drawn for this run. The benchmark
# must end with status 0 (not by a signal: a crash at its exit is a failure
# too) and leave no database on the server: the cluster serves this benchmark
# alone, so every database it holds afterwards that it did not hold before is
# one the benchmark left.
#
#   on_password_server.sh BENCHMARK [ARGUMENTS...]
#
# The benchmark gets the server's URI, password included, in
# QUORVEL_TEST_PG_URI (its environment only: no command line carries the
# password, and nothing here prints it).
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/lib/common.sh"

if [[ $# -eq 0 ]]; then
  echo "on_password_server: name the benchmark to run" >&2
  exit 2
fi
name="$(basename "$1")"
say() { echo "on_password_server ($name): $*" >&2; }

TMP="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-senha.XXXXXX")"
chmod 755 "$TMP"
bench_pid=""
cleanup() {
  if [[ -n "$bench_pid" ]] && kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  stop_cluster "$TMP/data"
  rm -rf "$TMP"
}
trap cleanup EXIT
# A stop of this script (ctest's timeout) stops the benchmark first.
trap 'exit 143' TERM
trap 'exit 130' INT

# A password of this run only, in hexadecimal digits (nothing a URI must escape).
password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
(umask 077 && printf '%s\n' "$password" >"$TMP/senha")
if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$TMP" "$TMP/senha"; fi
init_cluster "$TMP/data" --auth=scram-sha-256 --pwfile="$TMP/senha" --no-sync
rm -f "$TMP/senha"

started=0
for _ in 1 2 3; do
  pick_free_port PORT
  if QUORVEL_PG_FSYNC=off start_cluster "$TMP/data" "$PORT" "$TMP" "$TMP/server.log"; then
    started=1
    break
  fi
done
if [[ $started -ne 1 ]]; then
  say "the PostgreSQL server did not start"
  cat "$TMP/server.log" >&2 || true
  exit 1
fi

databases() {
  PGPASSWORD="$password" "$PG_BIN/psql" -X -A -t -h 127.0.0.1 -p "$PORT" -U postgres -d postgres \
    -c "SELECT datname FROM pg_database" | LC_ALL=C sort
}
databases >"$TMP/before"

status=0
QUORVEL_TEST_PG_URI="postgresql://postgres:$password@127.0.0.1:$PORT/postgres" "$@" &
bench_pid=$!
wait "$bench_pid" || status=$?
bench_pid=""

failed=0
if ((status > 128)); then
  say "ended by signal $((status - 128)) (SIG$(kill -l $((status - 128)) 2>/dev/null || echo '?'))"
  failed=1
elif ((status != 0)); then
  say "ended with status $status"
  failed=1
fi
databases >"$TMP/after"
left="$(LC_ALL=C comm -13 "$TMP/before" "$TMP/after")"
if [[ -n "$left" ]]; then
  say "left its database(s) on the server: $(paste -sd ' ' <<<"$left")"
  failed=1
fi
if ((failed == 0)); then say "ended with status 0 and left no database"; fi
exit "$failed"
