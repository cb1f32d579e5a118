// What a test started outside itself, resumed and ended whatever ends the
// test: a failed check, an exception, a signal, ctest's timeout (which stops
// the test's process and SIGKILLs it with every process under it, so that no
// destructor runs). At the first thing given to it the test's process starts
// a guard, a shell that is no process of the test's tree (started through a
// launcher that leaves at once) in a session of its own (a kill of the test's
// process group leaves it too), which reads what the test hands it over a
// socket and looks at the test's process every half second.
// Once that process is gone, the guard ends every program still handed to
// it, its whole tree of processes (held still first, so that none starts
// another meanwhile), then every cluster still handed to it: each of its
// processes resumed (a cluster the test paused), its server shut down at
// once and its folder removed. What the test ends itself it takes back, so
// that the guard never touches a process number or folder used again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// The start time of process `pid` (its 22nd /proc field), empty when it is gone.
inline std::string process_start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

class TestEndGuard {
public:
  // The guard of the calling process (a test's child made by fork has one of its own).
  static TestEndGuard& get() {
    static std::mutex made;
    static TestEndGuard* guard = nullptr;  // never destroyed: the guard outlives the statics
    std::lock_guard<std::mutex> g(made);
    if (!guard || guard->owner_ != ::getpid()) guard = new TestEndGuard();
    return *guard;
  }

  void program(pid_t pid) { tell("p " + std::to_string(pid) + " " + process_start_time(pid)); }
  void program_ended(pid_t pid) { tell("P " + std::to_string(pid)); }
  void cluster(const std::filesystem::path& dir) { tell("c " + dir.string()); }
  void cluster_ended(const std::filesystem::path& dir) { tell("C " + dir.string()); }

private:
  TestEndGuard() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string test = std::to_string(::getpid());
    // The launcher starts the guard in the background (its socket kept as
    // its input) and leaves: the guard is then no child of the test's.
    std::vector<std::string> argv{"bash", "-c", "setsid bash -c \"$1\" quorvel-test-guard \"$2\" \"$3\" <&0 & exit 0",
                                  "quorvel-test-guard-launcher", SCRIPT, test, process_start_time(::getpid())};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t launcher = 0;
    const bool launched = ::posix_spawn(&launcher, "/bin/bash", &actions, nullptr, av.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    int status = 0;
    if (launched && ::waitpid(launcher, &status, 0) == launcher && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      fd_ = pair[0];
    else
      ::close(pair[0]);
  }

  void tell(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0) return;
    const std::string text = line + "\n";
    (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }

  static constexpr const char* SCRIPT = R"GUARD(
test_pid=$1 test_start=$2
declare -A programs=() clusters=()
started() { local s; s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0; s="${s##*) }"; set -- $s; echo "${20}"; }
tree() { local c; echo "$1"; for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done; }
take() {
  case "$1" in
    "p "*) programs["${1#p }"]=1 ;;
    "P "*) for k in "${!programs[@]}"; do [[ "${k%% *}" == "${1#P }" ]] && unset "programs[$k]"; done ;;
    "c "*) clusters["${1#c }"]=1 ;;
    "C "*) unset "clusters[${1#C }]" ;;
  esac
}
test_alive() { [[ -n "$test_start" && "$(started "$test_pid")" == "$test_start" ]]; }
end_programs() {
  local k pid all
  for k in "${!programs[@]}"; do
    pid="${k%% *}"
    [[ -n "${k#* }" && "$(started "$pid")" == "${k#* }" ]] || continue
    kill -STOP $(tree "$pid") 2>/dev/null
    all="$(tree "$pid")"
    kill -KILL $all 2>/dev/null
    kill -CONT $all 2>/dev/null
  done
}
end_clusters() {
  local dir main i
  for dir in "${!clusters[@]}"; do
    main="$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null)"
    if [[ "$main" =~ ^[0-9]+$ ]] && [[ -n "$(started "$main")" ]]; then
      kill -CONT $(tree "$main") 2>/dev/null
      kill -QUIT "$main" 2>/dev/null
      for ((i = 0; i < 100 && -n "$(started "$main")"; i++)); do sleep 0.1; done
      kill -KILL $(tree "$main") 2>/dev/null
    fi
    [[ "$dir" == /tmp/qcluster-* ]] && rm -rf -- "$dir"
  done
}
while :; do
  IFS= read -r -t 0.5 line
  rc=$?
  if ((rc == 0)); then take "$line"; continue; fi
  ((rc > 128)) && test_alive && continue
  while IFS= read -r -t 0.2 line; do take "$line"; done
  end_programs
  end_clusters
  exit 0
done
)GUARD";

  std::mutex lock_;
  pid_t owner_ = ::getpid();
  int fd_ = -1;
};

}  // namespace quorvel::testing
