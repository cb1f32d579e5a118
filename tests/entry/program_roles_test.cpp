// The built web program run as a child process under each of its names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>

#include <functional>

#include "platform/http_client.hpp"
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "support/pg_test.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::TempDir;

const fs::path kBin = QUORVEL_BIN_DIR;

// A child process with its standard output and error captured.
class Child {
public:
  // Starts `file` with the command line `argv` (argv[0] may be any text) in
  // the test's environment without the installation's variables, plus `env`.
  Child(const fs::path& file, std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
        const std::optional<fs::path>& cwd = std::nullopt) {
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("QUORVEL_", 0) == 0 || entry.rfind("ORVALIS_", 0) == 0) continue;
      const std::string name = entry.substr(0, entry.find('='));
      if (env.count(name)) continue;
      envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, file.c_str(), &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + file.string());
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until `done()` holds or the time is up; true when it held.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(static_cast<int>(std::min<long>(left.count(), 100)))) {
        if (done()) return true;
        if (out_fd_ < 0 && err_fd_ < 0) return done();
      }
    }
    return true;
  }

  // Waits for the exit (killing the child when it overruns); the exit
  // status, or -1 when it had to be killed or died by a signal.
  int wait(std::chrono::milliseconds timeout) {
    read_until([&] { return out_fd_ < 0 && err_fd_ < 0; }, timeout);
    const auto end = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

private:
  // Reads what is available; false when nothing came within `ms`.
  bool pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    if (::poll(fds, static_cast<nfds_t>(n), ms) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_fd_;
      if (got <= 0) {
        ::close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      } else {
        (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const fs::path& file, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  Child c(file, argv, env);
  const int status = c.wait(30s);
  return {status, c.out(), c.err()};
}

// The program placed under another name, in a folder tree of the test.
fs::path place_program(const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::create_hard_link(kBin / "quorvel-web", target, ec);
  if (ec) fs::copy_file(kBin / "quorvel-web", target, fs::copy_options::overwrite_existing);
  return target;
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts_connections(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(ProgramRoles, PreflightUnderEachName) {
  struct Case {
    fs::path file;
    std::string argv0;
    int status;
    std::string out, err;
  } cases[] = {
      {kBin / "quorvel-web", (kBin / "quorvel-web").string(), 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-carga", (kBin / "quorvel-carga").string(), 0, "quorvel-carga ready\n", ""},
      {kBin / "quorvel-whatsapp", (kBin / "quorvel-whatsapp").string(), 0, "quorvel-whatsapp ready\n", ""},
      {kBin / "quorvel-web", "C/QUORVEL-WEB.EXE", 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-web", "quorvel_web.exe", 0, "quorvel-web ready\n", ""},
      {kBin / "quorvel-web", "quorvel_carga.exe", 1, "", "Executavel de servico desconhecido: quorvel_carga\n"},
      {kBin / "quorvel-web", "/x/quorvel-web.old.exe", 1, "", "Executavel de servico desconhecido: quorvel-web.old\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.file, {c.argv0, "--preflight"});
    EXPECT_EQ(r.status, c.status) << c.argv0;
    EXPECT_EQ(r.out, c.out) << c.argv0;
    EXPECT_EQ(r.err, c.err) << c.argv0;
  }
}

TEST(ProgramRoles, UnknownNameEndsWithStatusOneWithoutArguments) {
  TempDir dir;
  const fs::path renamed = place_program(dir.path() / "quorvel-servico");
  auto r = run(renamed, {renamed.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Executavel de servico desconhecido: quorvel-servico\n");
  EXPECT_EQ(r.out, "");
}

TEST(ProgramRoles, OptionErrorsAndHelp) {
  TempDir base;
  const std::map<std::string, std::string> env{{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}, {"COLUMNS", "80"}};
  auto bad = run(kBin / "quorvel-web", {"quorvel-web", "--preflight", "--port", "9000"}, env);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("usage: quorvel-web [-h]"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("quorvel-web: error: unrecognized arguments: --preflight"), std::string::npos) << bad.err;

  auto help = run(kBin / "quorvel-carga", {"quorvel-carga", "--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Quorvel APS V2 - serviço de carga independente"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  auto default_port = run(kBin / "quorvel-web", {"quorvel-web", "--port", "9000"},
                          {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}, {"QUORVEL_V2_WEB_PORT", "x1"}});
  EXPECT_EQ(default_port.status, 1);
  EXPECT_NE(default_port.err.find("x1"), std::string::npos);
}

TEST(ProgramRoles, MessagingWorkerWithoutADatabaseEndsInAFatalError) {
  TempDir base;  // a development run with no configuration file: nobody waits
  const std::map<std::string, std::string> env{{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}};
  auto whatsapp = run(kBin / "quorvel-whatsapp", {"quorvel-whatsapp", "--preflight", "x"}, env);
  EXPECT_EQ(whatsapp.status, 1);
  EXPECT_EQ(whatsapp.err.rfind("[whatsapp-worker] Erro fatal: ", 0), 0u) << whatsapp.err;
  EXPECT_EQ(whatsapp.err.find("indisponivel"), std::string::npos);
}

// Starts a serving role and stops it with SIGTERM; the status must be 0.
// `while_up` runs once the port accepts connections.
void expect_serves_and_stops(Child& child, int port, const std::function<void()>& while_up = {}) {
  bool up = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!up && std::chrono::steady_clock::now() < end) {
    child.read_until([] { return false; }, 100ms);
    up = accepts_connections(port);
  }
  ASSERT_TRUE(up) << child.out() << child.err();
  if (while_up) while_up();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(40s), 0) << child.out() << child.err();
  EXPECT_FALSE(accepts_connections(port));
}

TEST(ProgramRoles, LoadServiceServesTheEngineAndStopsOnSigterm) {
  TempDir base;  // a development run with no configuration file: the service starts at once
  const int port = free_port();
  Child carga(kBin / "quorvel-carga", {"quorvel-carga", "--host", "127.0.0.1", "--port", std::to_string(port)},
              {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}});
  expect_serves_and_stops(carga, port, [&] {
    const auto health = quorvel::http_client::get_json("http://127.0.0.1:" + std::to_string(port) + "/health");
    EXPECT_EQ(health.value("mode", ""), "scheduler") << health.dump();
  });
}

TEST(ProgramRoles, PackagedMessagingWorkerWaitsForTheConfigurationFile) {
  TempDir root;
  const fs::path exe = place_program(root.path() / "bin" / "quorvel-whatsapp.dist" / "quorvel-whatsapp.exe");
  const fs::path app = root.path() / "app";
  fs::create_directories(app / "config" / "variaveis.json");  // a folder does not end the wait
  const fs::path config = app / "config" / "variaveis.json";

  // A base folder from outside is replaced by the packaged app folder.
  Child child(exe, {exe.string()}, {{"QUORVEL_V2_APP_BASE_DIR", "/elsewhere"}});
  const std::string waiting = "Aguardando configuracao inicial em " + config.string() + "...\n";
  ASSERT_TRUE(child.read_until([&] { return child.out() == waiting; }, 10s)) << child.out() << child.err();

  fs::remove(config);
  std::ofstream(config) << "{}";
  const int status = child.wait(15s);
  EXPECT_EQ(child.out(), waiting + "Configuracao inicial encontrada; iniciando quorvel-whatsapp.\n");
  // The worker itself starts: without a usable database it ends in its fatal path.
  EXPECT_EQ(child.err().rfind("[whatsapp-worker] Erro fatal: ", 0), 0u) << child.err();
  EXPECT_EQ(status, 1);
}

TEST(ProgramRoles, PackagedLayoutFoundThroughTheProgramFileWhenStartedByBareName) {
  TempDir root, elsewhere;
  const fs::path exe = place_program(root.path() / "Bin" / "quorvel-carga.dist" / "quorvel-carga.exe");
  fs::create_directories(root.path() / "app");

  Child waiting(exe, {"quorvel-carga"}, {}, elsewhere.path());
  ASSERT_TRUE(waiting.read_until([&] { return waiting.out().find("Aguardando configuracao inicial em ") == 0; }, 10s))
      << waiting.out() << waiting.err();
  EXPECT_NE(waiting.out().find((root.path() / "app" / "config" / "variaveis.json").string()), std::string::npos);
  waiting.signal(SIGTERM);
  waiting.wait(10s);

  // Switched off (between blanks, any case): no wait even without the file.
  const int port = free_port();
  Child off(exe, {"quorvel-carga", "--port", std::to_string(port)}, {{"QUORVEL_V2_WAIT_FOR_INITIAL_SETUP", " Off "}});
  expect_serves_and_stops(off, port);
  EXPECT_EQ(off.out().find("Aguardando"), std::string::npos) << off.out();
}

TEST(ProgramRoles, WebRoleServesAndStopsCleanlyOnSigterm) {
  TempDir base;
  const int port = free_port();
  Child web(kBin / "quorvel-web", {"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port)},
            {{"QUORVEL_V2_APP_BASE_DIR", base.path().string()}});
  expect_serves_and_stops(web, port);
}

}  // namespace
