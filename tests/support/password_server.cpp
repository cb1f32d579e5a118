/*
 * Runs a throwaway PostgreSQL cluster in a fresh folder under /tmp: the constructor makes the
 * folder, writes the password file, calls initdb and starts the server, and the destructor stops
 * it and removes the folder. The PostgreSQL programs go through run_pg, which switches to the
 * postgres user under root, so the folder and the password file are handed to that user before
 * initdb needs them.
 */
#include "support/password_server.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.hpp"

namespace quorvel::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path pg_bin() {
  const char* v = std::getenv("QUORVEL_PG_BIN");
  return v && *v ? fs::path(v) : fs::path("/usr/lib/postgresql/15/bin");
}

// Runs a PostgreSQL program (as the postgres user when we are root) and
// fails with its output when it does not end well.
void run_pg(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> argv;
  fs::path file = pg_bin() / program;
  if (::geteuid() == 0) {
    // initdb and the server refuse to run as root, so runuser takes the program's place and gets
    // its full path as an argument.
    file = "/usr/sbin/runuser";
    argv = {"runuser", "-u", "postgres", "--", (pg_bin() / program).string()};
  } else {
    argv = {program};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(file, argv);
  const int status = child.wait(120s);
  if (status != 0) throw std::runtime_error(program + " falhou: " + child.out() + child.err());
}

// The folder handed to the server's user.
void give_to_postgres(const fs::path& path) {
  if (::geteuid() != 0) return;
  const passwd* pg = ::getpwnam("postgres");
  if (!pg || ::chown(path.c_str(), pg->pw_uid, pg->pw_gid) != 0)
    throw std::runtime_error("nao foi possivel entregar " + path.string() + " ao usuario postgres");
}

}  // namespace

PasswordServer::PasswordServer() {
  char pattern[] = "/tmp/qpwpg.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  give_to_postgres(dir_);
  const fs::path pwfile = dir_ / "senha";
  {
    std::ofstream out(pwfile);
    out << PASSWORD << "\n";
  }
  give_to_postgres(pwfile);
  run_pg("initdb", {"-D", (dir_ / "data").string(), "-U", USER, "--auth=scram-sha-256", "--pwfile=" + pwfile.string(),
                    "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"});
  port_ = free_port();
  // With -w, pg_ctl returns success only once the server is ready; its 60 s limit is below
  // run_pg's 120 s, so a slow start ends as pg_ctl's own failure, with its output in the
  // exception.
  run_pg("pg_ctl", {"-D", (dir_ / "data").string(), "-l", (dir_ / "server.log").string(), "-w", "-t", "60", "-o",
                    "-p " + std::to_string(port_) + " -k " + dir_.string() +
                        " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=20",
                    "start"});
  started_ = true;
}

PasswordServer::~PasswordServer() {
  if (started_) {
    try {
      // Immediate mode skips the shutdown checkpoint, which a cluster about to be deleted does not
      // need.
      run_pg("pg_ctl", {"-D", (dir_ / "data").string(), "-m", "immediate", "-w", "stop"});
    } catch (const std::exception&) {
      // The folder goes all the same; the server stops when it finds it gone.
    }
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace quorvel::testing
