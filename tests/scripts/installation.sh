# The processes of the installation in the folder BASE, in the tests of
# scripts/run that run the programs as installed. Sourced.

# The processes of this installation: those whose environment names its folder
# (scripts/run exports it to everything it starts). The cluster is not one.
installation_pids() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]] && continue
    grep -qaz "^QUORVEL_V2_APP_BASE_DIR=$BASE\$" "$dir/environ" 2>/dev/null || continue
    grep -qa "/bin/quorvel-" "$dir/cmdline" 2>/dev/null || continue
    echo "$pid"
  done
}
# program_pid NAME: the pid of this installation's program bin/NAME (its
# command itself, not a child's whose name begins the same).
program_pid() {
  local p argv0
  for p in $(installation_pids); do
    argv0="$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1)" || continue
    [[ "$argv0" == */bin/"$1" ]] && { echo "$p"; return 0; }
  done
  return 0
}
