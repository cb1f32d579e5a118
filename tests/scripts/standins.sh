# Stand-ins for the programs scripts/run starts, in the tests of scripts/run. Sourced.

# web_standin FILE [STOP_SECONDS]: a web program at FILE. With --migrate-only
# it does nothing; otherwise it listens on its --port and, asked to stop,
# takes STOP_SECONDS (default 0) to end.
web_standin() {
  cat >"$1" <<EOF
#!/usr/bin/env bash
for a in "\$@"; do [[ "\$a" == --migrate-only ]] && exit 0; done
port=""
while [[ \$# -gt 0 ]]; do [[ "\$1" == --port ]] && port="\$2"; shift; done
exec python3 -c '
import signal, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
def stop(*_):
    time.sleep(${2:-0})
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    time.sleep(1)
' "\$port"
EOF
  chmod +x "$1"
}

# own_process_numbers SCRIPT [ARGS...]: SCRIPT (the test calling it, with its
# arguments) started again, once, in a process-number space of its own with a
# /proc of its own (unshare, as root), and this shell replaced by it: there
# only the test's own processes take numbers, so a number give_number hands
# to a stranger is never taken first by another process of a busy machine.
# Where no such space can be made, the test goes on in the machine's.
own_process_numbers() {
  [[ -n "${QUORVEL_TEST_OWN_PROCESS_NUMBERS:-}" ]] && return 0
  if unshare --pid --fork --mount-proc true 2>/dev/null; then
    QUORVEL_TEST_OWN_PROCESS_NUMBERS=1 exec unshare --pid --fork --mount-proc --kill-child bash "$@"
  fi
}

# give_number N COMMAND...: COMMAND (which makes a group of its own, through
# setsid) in the background under the process id N, its pid in given_pid.
# The kernel hands out the number after ns_last_pid next; another process
# (of the test, or of the machine where the test has no number space of its
# own) may take it first: tried again. False when it could not be given.
give_number() {
  local n="$1" try
  shift
  given_pid=""
  for ((try = 0; try < 200; try++)); do
    echo $((n - 1)) >/proc/sys/kernel/ns_last_pid 2>/dev/null || return 1
    "$@" </dev/null >/dev/null 2>&1 &
    if [[ $! -eq $n ]]; then
      given_pid=$!
      return 0
    fi
    kill -KILL -- "-$!" 2>/dev/null || kill -KILL "$!" 2>/dev/null || true
    wait "$!" 2>/dev/null || true
  done
  return 1
}

# pid_of NAME FILE: the pid scripts/run last gave for NAME in its output FILE.
pid_of() {
  sed -n -e "s/.*quorvel-$1 (pid \([0-9]*\)).*/\1/p" -e "s/^scripts\/run: $1 started again (pid \([0-9]*\))\$/\1/p" "$2" | tail -n 1
}
# group_of PID: the process group of PID (nothing when it is gone).
group_of() { awk '{ sub(/^.*\) /, ""); print $3 }' "/proc/$1/stat" 2>/dev/null; }

# stranger_group N FOLDER: a stranger under the process id N makes a group
# of its own, starts a child in it and ends: the group, numbered N, outlives
# its leader. The child's pid in stranger (written to FOLDER/stranger on the
# way); false when the number could not be given.
stranger_group() {
  stranger=""
  give_number "$1" setsid bash -c "sleep 300 & echo \$! >'$2/stranger'" || return 1
  wait "$given_pid" 2>/dev/null || true
  stranger="$(cat "$2/stranger" 2>/dev/null || true)"
  [[ -n "$stranger" ]]
}

# end_test_run [COMMAND]: the end of a test of scripts/run: the run still
# going (run_pid) is stopped and waited for, the strangers (strangers) and
# the processes COMMAND names are ended, the local cluster is stopped and
# the folder BASE removed.
end_test_run() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then kill -TERM "$run_pid" 2>/dev/null || true; fi
  if [[ -n "$run_pid" ]]; then wait "$run_pid" 2>/dev/null || true; fi
  local p
  for p in "${strangers[@]}" $(if (($# > 0)); then "$@"; fi); do kill -KILL "$p" 2>/dev/null || true; done
  stop_cluster "$BASE/runtime/pg/data"
  rm -rf "$BASE"
}
