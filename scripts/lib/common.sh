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

# pick_free_port NAME...: sets each variable NAME to a free port below the
# kernel's range of outgoing (ephemeral) ports, so that no outgoing connection
# of the machine holds it when we bind it. A port picked but not bound yet still
# looks free, so every port given is kept in QUORVEL_PORTS_PICKED (exported, so
# that the scripts this shell starts keep it too) and never given again: the
# ports of one test, or of one run, all differ.
pick_free_port() {
  if [[ $# -eq 0 ]]; then
    echo "pick_free_port: name the variable to set (pick_free_port PORT...)" >&2
    return 2
  fi
  # Names of their own, so that no caller's variable is hidden by them.
  local _pfp_name _pfp_port _pfp_picked _pfp_low=32768 _pfp_high
  read -r _pfp_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  _pfp_high=$((_pfp_low > 21000 ? _pfp_low : 50000))
  for _pfp_name in "$@"; do
    if [[ ! "$_pfp_name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
      echo "pick_free_port: '$_pfp_name' is not a variable's name" >&2
      return 2
    fi
    _pfp_picked=""
    for _ in $(seq 1 200); do
      _pfp_port=$(( (RANDOM % (_pfp_high - 20000)) + 20000 ))
      [[ " ${QUORVEL_PORTS_PICKED:-} " != *" $_pfp_port "* ]] || continue
      if port_is_free "$_pfp_port"; then _pfp_picked="$_pfp_port"; break; fi
    done
    if [[ -z "$_pfp_picked" ]]; then
      echo "pick_free_port: found no free port" >&2
      return 1
    fi
    printf -v "$_pfp_name" '%s' "$_pfp_picked"
    export QUORVEL_PORTS_PICKED="${QUORVEL_PORTS_PICKED:+$QUORVEL_PORTS_PICKED }$_pfp_picked"
  done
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
