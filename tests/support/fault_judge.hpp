// How every process of a program ended: the program run under strace -f,
// which follows each process it forks (a web program's workers, a load
// service's worker and runners, a psql) and writes how each one ended,
// "+++ exited with N +++" or "+++ killed by SIGSEGV +++", and each fault
// signal delivered to it. A worker's crash is seen here even when its
// leader ends with a clean status of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

inline constexpr const char* STRACE = "/usr/bin/strace";

class FaultJudge {
public:
  explicit FaultJudge(std::filesystem::path trace) : trace_(std::move(trace)) {}

  // The command line that runs `program` with `args` under the judge.
  std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{STRACE, "-f", "-q", "-o", trace_.string(), "-e", "trace=none", "-e",
                                  "signal=SIGSEGV,SIGBUS,SIGILL,SIGFPE,SIGABRT,SIGSYS,SIGTRAP", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The program's own process: the judge's only child (`judge`, the pid of strace).
  static pid_t program_of(pid_t judge) {
    std::ifstream in("/proc/" + std::to_string(judge) + "/task/" + std::to_string(judge) + "/children");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // How each process ended, by pid: "exited with N" or "killed by SIGX ..."
  // (strace pads a short pid with spaces).
  std::map<pid_t, std::string> ends() const {
    std::map<pid_t, std::string> out;
    static const std::regex line(R"(^([0-9]+) +\+\+\+ (.*) \+\+\+$)");
    for (const std::string& l : lines()) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out[static_cast<pid_t>(std::stol(m[1].str()))] = m[2].str();
    }
    return out;
  }

  // Every line that tells a fault: a process killed by a signal other than
  // the SIGKILL a stop's bound sends, or a fault signal delivered.
  std::vector<std::string> faults() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      const bool killed = l.find("+++ killed by ") != std::string::npos && l.find("killed by SIGKILL") == std::string::npos;
      const bool delivered = l.find(" --- SIG") != std::string::npos;
      if (killed || delivered) out.push_back(l);
    }
    return out;
  }

  std::string text() const {
    std::ostringstream all;
    for (const std::string& l : lines()) all << l << "\n";
    return all.str();
  }

private:
  std::vector<std::string> lines() const {
    std::ifstream in(trace_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::filesystem::path trace_;
};

}  // namespace quorvel::testing
