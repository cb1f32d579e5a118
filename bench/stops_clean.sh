#!/usr/bin/env bash
# A benchmark stopped mid-run ends at once and leaves nothing behind: started
# under bench_stop_watch (which tells what it left running) with a TMPDIR of
# its own, stopped by SIGTERM and then (a second run) by SIGINT once what
# its guards own exists (WHEN), it must end with 128 + the signal's number,
# leave no database of its process on the server (QUORVEL_TEST_PG_URI),
# nothing in its TMPDIR and no process of its own running; and the databases
# of others whose names carry its pid (made beside it here, as a test's) are
# neither taken for its own nor dropped. A stopped run has no figures: its
# standard output (a file of its own here) ends with the stop line, no
# figure or verdict after it, and after the stop it starts no request of the
# engine's routes (whose log tells each one received; one that had passed
# the start just before the stop may still tell it).
#
#   stops_clean.sh WATCH WHEN BENCHMARK [ARGUMENTS...]
#
# WATCH is the bench_stop_watch program; WHEN is one of
#   databases:N   N databases of its process exist;
#   files         its TMPDIR holds something;
#   children:N    it has N child processes ("children:cores": one per
#                 hardware thread and one more);
#   child:NAME    a child process of its own is NAME (its command's name);
#   path:GLOB     a path of its TMPDIR matches GLOB (its own folder, known by
#                 what it holds, where fixtures made folders before it);
#   line:TEXT     a line of its standard output begins with TEXT (it has
#                 come to that point, e.g. the paging after its load).
set -euo pipefail
if [[ -z "${QUORVEL_TEST_PG_URI:-}" ]]; then
  echo "stops_clean: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI" >&2
  exit 2
fi
watch="$1" when="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Background jobs keep SIGINT (without job control they would ignore it).
set -m

# The databases of benchmark process $1: a benchmark names each
# "<prefix>_bench<pid>_<n>_<r>" (bench_support::guarded_main,
# support/pg_test.hpp's mark_names), a test "<prefix>_<pid>_<n>_<r>", whose
# numbers may be any pid; only that exact form of $1 is its.
databases_of() {
  psql "$QUORVEL_TEST_PG_URI" -XAtc \
    "SELECT datname FROM pg_database WHERE datname ~ '^[a-z0-9_]+_bench$1_[0-9]+_[0-9]+\$' ORDER BY datname"
}

# Databases a test running beside it may have, whose numbers happen to carry
# the benchmark's pid $1 (its count, its random part): none of them is the
# benchmark's, and each must be there at the end.
decoys_of() {
  echo "qtvizinho_1_$1_7 qtvizinho_1_0_$1"
}

make_decoys() {
  local db
  for db in $(decoys_of "$1"); do psql "$QUORVEL_TEST_PG_URI" -XAqc "CREATE DATABASE \"$db\"" >/dev/null; done
}

# The decoys of $1 that are gone; drops the others.
decoys_gone() {
  local db
  for db in $(decoys_of "$1"); do
    if [[ $(psql "$QUORVEL_TEST_PG_URI" -XAtc "SELECT 1 FROM pg_database WHERE datname = '$db'") != 1 ]]; then
      echo "$db"
    else
      psql "$QUORVEL_TEST_PG_URI" -XAqc "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)"
    fi
  done
}

# start_of PID: PID's start time (clock ticks since boot, field 22 of
# /proc/PID/stat; a zombie keeps it) in start, empty when there is no such
# process; builtins alone, so that a signal sent right after it follows the
# check within microseconds.
start_of() {
  local line fields
  start=""
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The command name in parentheses may hold spaces: the fields after it.
  read -r -a fields <<<"${line##*) }"
  start="${fields[19]:-}"
}

children_of() {
  cat /proc/"$1"/task/*/children 2>/dev/null | wc -w
}

# Whether process $1 has a child named $2.
has_child() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ $(cat /proc/"$child"/comm 2>/dev/null) == "$2" ]] && return 0
  done
  return 1
}

# Whether process $1, whose TMPDIR is $2 and standard output $3, has what
# WHEN waits for.
ready() {
  case "$when" in
    databases:*) [[ $(databases_of "$1" | wc -l) -ge ${when#databases:} ]] ;;
    files) [[ -n $(ls -A "$2") ]] ;;
    children:cores) [[ $(children_of "$1") -ge $(($(nproc) + 1)) ]] ;;
    children:*) [[ $(children_of "$1") -ge ${when#children:} ]] ;;
    child:*) has_child "$1" "${when#child:}" ;;
    path:*) compgen -G "$2/${when#path:}" >/dev/null ;;
    line:*) awk -v text="${when#line:}" 'index($0, text) == 1 { found = 1; exit } END { exit !found }' "$3" 2>/dev/null ;;
    *) echo "stops_clean: unknown WHEN: $when" >&2; exit 2 ;;
  esac
}

failed=0
for signal in TERM INT; do
  tmp="$work/tmp-$signal" out="$work/out-$signal" err="$work/err-$signal" report="$work/report-$signal"
  mkdir -p "$tmp"
  : >"$report"
  TMPDIR="$tmp" "$watch" "$report" "$@" >"$out" 2>"$err" &
  watcher=$!
  pid=""
  for ((i = 0; i < 100; ++i)); do
    pid="$(sed -n 's/^pid //p' "$report")"
    [[ -z $pid ]] || break
    sleep 0.05
  done
  # The benchmark is the watch's child, so its number stays its own until the
  # watch reaps it: the number with the start time read now names it.
  started=""
  if [[ -n $pid ]]; then
    start_of "$pid"
    started="$start"
    make_decoys "$pid"
  fi
  seen=0
  for ((i = 0; i < 2400; ++i)); do
    if ready "$pid" "$tmp" "$out"; then seen=1; break; fi
    start_of "$pid"
    [[ -n $started && $start == "$started" ]] || break
    sleep 0.05
  done
  # Signalled only while it is still the benchmark: one that has ended (its
  # number perhaps another process's by now) is not.
  start_of "$pid"
  if [[ -n $started && $start == "$started" ]]; then kill "-$signal" "$pid" 2>/dev/null || true; fi
  wait "$watcher" || true
  status="$(sed -n 's/^status //p' "$report")"
  expected=$((128 + $(kill -l "$signal")))
  left_databases="$(databases_of "$pid")"
  left_files="$(ls -A "$tmp")"
  outlived="$(sed -n 's/^outlived //p' "$report" | tr '\n' ' ')"
  others_gone="$([[ -z $pid ]] || decoys_gone "$pid" | tr '\n' ' ')"
  # What it printed on standard output after its stop line, and the
  # requests the engine's log tells received after it.
  if grep -qE ': stopped by signal [0-9]+;' "$out"; then
    after_stop="$(awk '/: stopped by signal [0-9]+;/ { stopped = 1; next } stopped' "$out" | wc -l)"
  else
    after_stop="its standard output holds no stop line (last: $(tail -1 "$out"))"
  fi
  started_after="$(awk '/: stopped by signal [0-9]+;/ { stopped = 1; next } stopped && /Requisição recebida/' "$err" |
    wc -l)"
  if [[ $seen -ne 1 || $status -ne $expected || -n $left_databases || -n $left_files || -n $outlived ||
        -n $others_gone || $after_stop != 0 || $started_after -gt 1 ]]; then
    failed=1
    echo "stops_clean: SIG$signal: $([[ $seen -eq 1 ]] || echo "ended before $when; ")exit status ${status:-?}" \
      "(expected $expected); databases left: ${left_databases:-none}; in TMPDIR: ${left_files:-nothing};" \
      "processes left running: ${outlived:-none}; other processes' databases gone: ${others_gone:-none};" \
      "lines printed after the stop: $after_stop; requests started after it: $started_after" >&2
    tail -20 "$out" >&2
    tail -20 "$err" >&2
  else
    echo "stops_clean: SIG$signal once $when: ended with $status, nothing left, nothing printed or sent after" \
      "the stop ($(tail -1 "$out"))"
  fi
  for db in $left_databases; do psql "$QUORVEL_TEST_PG_URI" -XAqc "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)"; done
done
exit $failed
