// The load service as installed with its worker (bin/quorvel-carga), and
// what a test knows of the processes the service starts itself (its worker,
// the worker's runner): their starts, so that one is signalled only while it
// is still the process the test saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "loads/service/process.hpp"
#include "support/child_process.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_side.hpp"

namespace quorvel::testing {

// When the process `pid` started (field 22 of /proc/<pid>/stat, in clock
// ticks since boot); 0 when there is no such process. A pid given to another
// process since has another start.
inline unsigned long long start_time(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');  // the name may hold spaces
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  return fields >> ticks ? ticks : 0;
}

// A process the test did not start, known by its pid and its start.
struct Seen {
  long pid = 0;
  unsigned long long started = 0;

  explicit Seen(long p) : pid(p), started(start_time(p)) {}
  bool gone() const { return start_time(pid) != started; }
  // Whether it ends within `limit`.
  bool ends_within(std::chrono::milliseconds limit) const { return eventually([&] { return gone(); }, limit); }
  // Waits for its end for up to 30 s (a parent-death signal reaches it), then
  // kills it, only while it is still the process seen.
  void end() const {
    if (ends_within(std::chrono::seconds(30))) return;
    if (!gone()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// Whether something listens on the loopback port.
inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The processes `pid` started that still run (its children, of every thread).
inline std::vector<long> children_of(long pid) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// The service on a free loopback port with its worker, which starts at once
// and runs what `env` asks of it (QUORVEL_V2_BUILD_... settings), and the
// worker and runner the test saw, ended with it.
struct InstalledService {
  TempFolder tmp;
  int port = free_port();
  pid_t service = 0;
  bool reaped = false;
  std::vector<Seen> started;  // the worker and the runner, once seen

  void start(const std::string& secret, const std::map<std::string, std::string>& env) {
    loads::SpawnOptions o = installed_load_service(tmp, port, secret, tmp.file("service.log"));
    o.env["QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS"] = "1";
    o.env["QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS"] = "0";
    for (const auto& [name, value] : env) o.env[name] = value;
    service = loads::spawn_process(o);
    ::close(o.output_fd);
  }
  ~InstalledService() {
    if (service != 0 && !reaped) {
      ::kill(service, SIGKILL);
      loads::wait_for(service, std::chrono::seconds(10));
    }
    // The worker and the runner leave with the service (their parent-death
    // signals); one still there, and still the process it was (its start
    // unchanged), is ended.
    for (const Seen& seen : started) seen.end();
  }
  // The service's worker and `runner`, seen now.
  void see(long runner) {
    std::vector<long> pids = children_of(service);
    if (runner > 0) pids.push_back(runner);
    for (long pid : pids) started.emplace_back(pid);
  }
  // What the service, its worker and the runners wrote.
  std::string log() const {
    std::string out = read_text(tmp.file("service.log"));
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(tmp.path() / "logs", ec))
      if (f.is_regular_file()) out += "\n--- " + f.path().filename().string() + "\n" + read_text(f.path().string());
    return out;
  }
};

}  // namespace quorvel::testing
