// The web program, the load service and its worker, as installed, over an
// own database that stops and starts again: each waits for it and goes on
// under its own pid, and a person's load page reads again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "loads/scheduler/locks.hpp"
#include "platform/json.hpp"
#include "support/child_process.hpp"
#include "support/installed_database.hpp"
#include "support/load_side.hpp"
#include "support/loopback_request.hpp"
#include "support/own_db.hpp"
#include "support/own_server.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const fs::path kBin = QUORVEL_BIN_DIR;

// A request without cookies leaves the Cookie header out altogether, and `path` goes in as it is
// given, so a caller must pass it already encoded.
t::LoopbackReply get(int port, const std::string& path, const std::string& cookies = "") {
  return t::loopback_request(static_cast<std::uint16_t>(port),
                             "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                 (cookies.empty() ? "" : "Cookie: " + cookies + "\r\n") + "\r\n");
}

// The cookies an answer sets, as the value of a Cookie header.
std::string cookies_set_by(const std::string& head) {
  std::string out;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Set-Cookie: ", 0) != 0 && line.rfind("set-cookie: ", 0) != 0) continue;
    // The name, colon and space take 12 characters in both spellings, so the value starts at 12
    // and ends before the first semicolon: "Set-Cookie: sid=abc; Path=/" gives "sid=abc".
    // Attributes such as Path belong to the answer and are not sent back.
    const std::string pair = line.substr(12, line.find(';') == std::string::npos ? std::string::npos : line.find(';') - 12);
    out += (out.empty() ? "" : "; ") + pair;
  }
  return out;
}

// The administrator's session on the web program, through its sign-in form.
std::string sign_in(int port) {
  const std::string form = "cliente=admin&login=admin&senha=segredo1";
  const auto reply = t::loopback_request(
      static_cast<std::uint16_t>(port),
      "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form);
  // Only the form's redirect counts as a sign-in. Any other status gives "", which the test reads
  // as not signed in yet and tries again.
  return reply.status == 303 ? cookies_set_by(reply.head) : "";
}

// Parsing without exceptions lets a poll meet a half-ready program: a status other than 200 gives
// null and a malformed body a discarded value, neither of which is an object.
ordered_json json_of(const t::LoopbackReply& reply) {
  return reply.status == 200 ? ordered_json::parse(reply.body, nullptr, false) : ordered_json();
}

}  // namespace

TEST(OwnDatabaseRestart, TheWebProgramTheLoadServiceAndItsWorkerWaitForItAndGoOn) {
  // Declared before the programs, so its destructor runs after theirs.
  t::OwnServer server("qrestartall");
  t::install_and_migrate_own_database();
  t::TempFolder base;
  const int web_port = t::free_port(), carga_port = t::free_port();
  const std::map<std::string, std::string> env = {
      {"QUORVEL_V2_APP_BASE_DIR", base.path().string()},
      {"QUORVEL_V2_DB_CONFIG", t::OwnDatabase::config_path().string()},
      {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"},
      {"QUORVEL_V2_CARGA_PORT", std::to_string(carga_port)},
      // An empty window: the worker's automatic round never starts, whatever the hour.
      {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", "00:00-00:00"}};
  // No port among its arguments: it takes the one in QUORVEL_V2_CARGA_PORT.
  t::Child carga(kBin / "quorvel-carga", {"quorvel-carga"}, env);
  t::Child web(kBin / "quorvel-web", {"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(web_port)}, env);
  // Both programs' output is read before each check, so that unread output does not pile up during
  // a long wait.
  const auto within = [&](const std::function<bool()>& ok, std::chrono::seconds limit) {
    return t::eventually([&] {
      carga.drain();
      web.drain();
      return ok();
    }, limit);
  };
  const auto output = [&] {
    return "load service:\n" + carga.out() + carga.err() + "\nworker:\n" +
           t::read_text(base.file("logs/carga_scheduler_worker.log")) + "\nweb:\n" + web.err().substr(0, 4000);
  };
  const std::string lock = base.file("runtime/scheduler/quorvel_build_carga_scheduler_worker.lock");

  long worker = 0;
  ASSERT_TRUE(within([&] {
    // The pid counts only while the lock is held, since a file left behind could name a process
    // that is gone; 0 keeps the wait going. The value found here is the one every later check
    // compares with.
    worker = l::lock_file_held(lock) ? l::read_lock_pid(lock) : 0;
    return worker > 0 && t::accepts_connections(web_port);
  }, 60s)) << output();
  std::string session;
  // Signed in once only: the board is read with this same session after the outage too.
  ASSERT_TRUE(within([&] { return !(session = sign_in(web_port)).empty(); }, 30s)) << output();

  // Everything answers as it should, the worker under its first pid.
  std::string why;
  const auto all_answer = [&] {
    // Each check that fails leaves its reason in `why` and ends the pass, so a timeout shows what
    // the last attempt lacked.
    const auto health = get(web_port, "/health");
    if (json_of(health) != ordered_json({{"status", true}, {"mode", "public"}}))
      return why = "web /health: " + std::to_string(health.status) + " " + health.body, false;
    const ordered_json service = json_of(get(carga_port, "/health"));
    // The order matters: the fields are read only once the answer is known to be an object that
    // has them. A worker started anew would fail here by its pid, even if running.
    if (!service.is_object() || !service.contains("carga_scheduler") ||
        service["carga_scheduler"].value("running", false) != true || service["carga_scheduler"]["pid"] != worker)
      return why = "load service /health: " + service.dump(), false;
    if (!l::lock_file_held(lock) || l::read_lock_pid(lock) != worker)
      return why = "worker lock held: " + std::to_string(l::lock_file_held(lock)) + " by " +
                   std::to_string(l::read_lock_pid(lock)),
             false;
    const auto page = get(web_port, "/painel/quorvel_cargas/index?ajax=1", session);
    const ordered_json board = json_of(page);
    if (!board.is_object() || board.value("status", false) != true || !board["load_error"].is_null())
      return why = "load board: " + std::to_string(page.status) + " " + page.body.substr(0, 400), false;
    return true;
  };
  // The same checks must pass before the stop, so that a later failure can be laid to the outage.
  ASSERT_TRUE(within(all_answer, 60s)) << why << "\n" << output();

  server.stop();
  const auto until = std::chrono::steady_clock::now() + 60s;
  // A loop of its own, because this must hold for the whole 60 s, whereas `within` is content with
  // one success. All three processes are looked at about every 100 ms.
  while (std::chrono::steady_clock::now() < until) {
    carga.drain();
    web.drain();
    ASSERT_FALSE(t::process_gone(carga.pid()) || t::process_gone(web.pid()) || t::process_gone(worker)) << output();
    std::this_thread::sleep_for(100ms);
  }
  server.start();

  // `worker` and `session` are still those from before the stop, so passing means the first worker
  // holds its lock again or still, not that another took its place.
  EXPECT_TRUE(within(all_answer, 120s)) << why << "\n" << output();
  EXPECT_FALSE(t::process_gone(carga.pid()));
  EXPECT_FALSE(t::process_gone(web.pid()));

  // Both stop cleanly, the worker with its service.
  carga.signal(SIGTERM);
  EXPECT_EQ(carga.wait(60s), 0) << output();
  // The signal went to the service alone, so the worker's end must follow from it. The test did
  // not start the worker itself and watches its pid instead of waiting for an exit code.
  EXPECT_TRUE(t::eventually([&] { return t::process_gone(worker); }, 30s));
  web.signal(SIGTERM);
  EXPECT_EQ(web.wait(60s), 0) << output();
}
