# Shared pieces of scripts/run and scripts/test. Sourced, not run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUORVEL_BUILD_DIR:-$ROOT/build}"
PG_BIN="${QUORVEL_PG_BIN:-/usr/lib/postgresql/15/bin}"

# build_project TYPE [TARGET...]: every target, or only those named.
build_project() {
  local type="${1:-RelWithDebInfo}"
  shift || true
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  if [[ $# -gt 0 ]]; then
    cmake --build "$BUILD_DIR" --target "$@"
  else
    cmake --build "$BUILD_DIR"
  fi
}

# Runs a command as the unprivileged postgres user when we are root
# (the server refuses to run as root), as ourselves otherwise.
as_pg_user() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A free port below the kernel's range of outgoing (ephemeral) ports, so
# that no outgoing connection of the machine holds it when we bind it.
pick_free_port() {
  local port low=32768 high
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  high=$((low > 21000 ? low : 50000))
  for _ in $(seq 1 50); do
    port=$(( (RANDOM % (high - 20000)) + 20000 ))
    if port_is_free "$port"; then echo "$port"; return 0; fi
  done
  return 1
}

# init_cluster DIR [INITDB OPTION...]: a new cluster in DIR owned by the
# server's user (every local user trusted unless the options say otherwise).
init_cluster() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$dir"; fi
  chmod 700 "$dir"
  if [[ $# -eq 0 ]]; then set -- --auth=trust; fi
  as_pg_user "$PG_BIN/initdb" -D "$dir" -U postgres "$@" -E UTF8 --locale=C.UTF-8 >/dev/null
}

# start_cluster DIR PORT SOCKDIR LOG [SERVER OPTIONS]
start_cluster() {
  local dir="$1" port="$2" sock="$3" log="$4" extra="${5:-}"
  as_pg_user "$PG_BIN/pg_ctl" -D "$dir" -l "$log" -w -t 60 \
    -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=${QUORVEL_PG_FSYNC:-on} $extra" start >/dev/null
}

stop_cluster() {
  local dir="$1"
  as_pg_user "$PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}
