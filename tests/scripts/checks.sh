# The checks of the script tests: each prints "ok: ..." or "FAILED: ..." and
# the test ends with checks_done, which fails when any check did. Sourced.
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
checks_done() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}
# lives PID: PID is a process that has not ended (kill -0 also takes a zombie).
lives() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  line="${line##*) }"
  [[ "${line%% *}" != Z ]]
}
# wait_for SECONDS COMMAND...: COMMAND, again every 0.1 s until it holds or
# SECONDS have passed; its last status.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ((SECONDS < until)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# finish_script SECONDS: the status of the script a test started in the
# background (its pid in $script, emptied here) once it ended within
# SECONDS; else it is killed (the check that waited for it has failed) and
# that status given. Every wait of a test stays bounded so.
finish_script() {
  local status=0
  if ! wait_for "$1" gone "$script"; then kill -KILL "$script" 2>/dev/null || true; fi
  wait "$script" 2>/dev/null || status=$?
  script=""
  return "$status"
}
gone() { ! lives "$1"; }
