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

# give_number N COMMAND...: COMMAND (which makes a group of its own, through
# setsid) in the background under the process id N, its pid in given_pid.
# The kernel hands out the number after ns_last_pid next; another process of
# the machine may take it first: tried again. False when it could not be given.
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
