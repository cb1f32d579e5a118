#!/usr/bin/env bash
# A benchmark stopped mid-run ends at once and leaves nothing behind: started
# in its smallest form with a TMPDIR of its own, stopped by SIGTERM and then
# (a second run) by SIGINT once its databases exist, it must end with 128 +
# the signal's number, leave no database of its process on the server
# (QUORVEL_TEST_PG_URI) and nothing in its TMPDIR.
#
#   stops_clean.sh BENCHMARK [ARGUMENTS...]
set -euo pipefail
if [[ -z "${QUORVEL_TEST_PG_URI:-}" ]]; then
  echo "stops_clean: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI" >&2
  exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Background jobs keep SIGINT (without job control they would ignore it).
set -m

# The databases of process $1 (their names carry "_<pid>_").
databases_of() {
  psql "$QUORVEL_TEST_PG_URI" -XAtc "SELECT datname FROM pg_database WHERE datname LIKE '%\\_$1\\_%'"
}

failed=0
for signal in TERM INT; do
  tmp="$work/tmp-$signal" out="$work/out-$signal"
  mkdir -p "$tmp"
  TMPDIR="$tmp" "$@" >"$out" 2>&1 &
  pid=$!
  for ((i = 0; i < 1200; ++i)); do
    [[ $(databases_of "$pid" | wc -l) -ge 2 ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  kill "-$signal" "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  expected=$((128 + $(kill -l "$signal")))
  left_databases="$(databases_of "$pid")"
  left_files="$(ls -A "$tmp")"
  if [[ $status -ne $expected || -n $left_databases || -n $left_files ]]; then
    failed=1
    echo "stops_clean: SIG$signal: exit status $status (expected $expected); databases left: ${left_databases:-none};" \
      "in TMPDIR: ${left_files:-nothing}" >&2
    tail -20 "$out" >&2
  else
    echo "stops_clean: SIG$signal: ended with $status, nothing left ($(tail -1 "$out"))"
  fi
  for db in $left_databases; do psql "$QUORVEL_TEST_PG_URI" -XAqc "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)"; done
done
exit $failed
