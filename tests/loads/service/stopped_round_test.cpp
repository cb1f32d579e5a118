// A round of the indicator loads as installed: bin/quorvel-carga starts its
// worker, the worker the round's runner, the runner loads cad_acomp page by
// page through the service's own load route from the client's PEC. The
// service is stopped while the round's second page waits on the PEC
// (SIGTERM, as an update or an operator stops it, or SIGKILL) and stays
// down: the run and the report's control, which the first page set running,
// tell the stop in the stop's words, and not a load under way until the
// service's next start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/db.hpp"
#include "indicators/engine/update_control.hpp"
#include "loads/service/process.hpp"
#include "support/child_process.hpp"
#include "support/engine_world.hpp"
#include "support/installed_load_service.hpp"
#include "support/load_service_client.hpp"
#include "support/load_side.hpp"
#include "support/pg_test.hpp"

namespace l = quorvel::loads;
namespace t = quorvel::testing;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSecret = "segredo-de-teste";
constexpr const char* SERVICE_STOPPED_CAUSE = "o serviço de cargas foi parado";
constexpr const char* kStopped =
    "Carga interrompida antes do fim: o serviço de cargas foi parado. Execute a carga novamente.";

// When the process `pid` started (field 22 of /proc/<pid>/stat, in clock
// ticks since boot); 0 when there is no such process. A pid given to another
// process since has another start.
unsigned long long start_time(long pid) {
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
};

// Whether something listens on the loopback port.
bool accepts(int port) {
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
std::vector<long> children_of(long pid) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (long child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// The synthetic municipality as the service's client, and the service with
// its worker, whose round loads cad_acomp of Q2.2025 one citizen a page.
struct InstalledRound {
  t::EngineWorld world;
  t::TempFolder tmp;
  int port = t::free_port();
  pid_t service = 0;
  bool reaped = false;
  std::vector<Seen> started;  // the worker and the runner, once seen

  InstalledRound() {
    t::prepare_load_service_client(world);
    l::SpawnOptions o = t::installed_load_service(tmp, port, kSecret, tmp.file("service.log"));
    const std::map<std::string, std::string> round = {
        {"QUORVEL_V2_BUILD_AUTOSTART_CARGA_SCHEDULERS", "1"},
        {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_STARTUP_DELAY_SECONDS", "0"},
        {"QUORVEL_V2_BUILD_AUTOSTART_PBF_SCHEDULER", "0"},
        {"QUORVEL_V2_BUILD_AUTOSTART_PRODUCAO_SCHEDULER", "0"},
        {"QUORVEL_V2_BUILD_AUTOSTART_LOTACOES_SCHEDULER", "0"},
        {"ORVALIS_CARGA_API_URL", "http://127.0.0.1:" + std::to_string(port) + "/orvalis360/carga-agendada"},
        {"QUORVEL_V2_BUILD_SAUDE_QUAD", "Q2.2025"},
        {"QUORVEL_V2_BUILD_SAUDE_REPORTS", "cad_acomp"},
        {"QUORVEL_V2_BUILD_SAUDE_LIMIT_CAD", "1"},
        {"QUORVEL_V2_BUILD_SAUDE_SLEEP", "0"},
        {"QUORVEL_V2_BUILD_SAUDE_CLIENT_SLEEP", "0"},
        {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_WINDOW", ""},
        {"QUORVEL_V2_BUILD_CARGA_SCHEDULER_DAILY_START", ""}};
    for (const auto& [name, value] : round) o.env[name] = value;
    service = l::spawn_process(o);
    ::close(o.output_fd);
  }
  ~InstalledRound() {
    if (!reaped) {
      ::kill(service, SIGKILL);
      l::wait_for(service, std::chrono::seconds(10));
    }
    // The worker and the runner leave with the service (their parent-death
    // signals); one still there, and still the process it was (its start
    // unchanged), is ended.
    for (const Seen& seen : started) {
      if (t::eventually([&] { return start_time(seen.pid) != seen.started; }, std::chrono::seconds(30))) continue;
      if (start_time(seen.pid) == seen.started) ::kill(seen.pid, SIGKILL);
    }
  }
  // What the service, its worker and the runner wrote.
  std::string log() const {
    std::string out = t::read_text(tmp.file("service.log"));
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(tmp.path() / "logs", ec))
      if (f.is_regular_file()) out += "\n--- " + f.path().filename().string() + "\n" + t::read_text(f.path().string());
    return out;
  }

  // The round's run row: pid and status ({} before it opens).
  ordered_json run() {
    auto row = db::fetch_one("SELECT pid, status, message FROM public.carga_quorvel_execucoes WHERE tarefa = 'orvalis360'");
    return row ? ordered_json(*row) : ordered_json::object();
  }
  // The cad_acomp control as its table and the Orvalis 360 box read it.
  ordered_json control() {
    auto row = db::fetch_one(
        "SELECT status, message, last_id FROM public.orvalis_360_controle WHERE painel = 'orvalis_360' "
        "AND report = 'cad_acomp' AND quadrimestre = 'Q2.2025'");
    return row ? ordered_json(*row) : ordered_json::object();
  }
  ordered_json box() {
    ordered_json out;
    db::cursor([&](db::Cursor& cur) {
      const auto controls = quorvel::indicators::get_update_controls(cur, world.base, "Q2.2025");
      out = controls.contains("cad_acomp") ? controls["cad_acomp"] : ordered_json();
    });
    return out;
  }
};

}  // namespace

TEST(StoppedRound, TheReportsControlTellsTheStopOfTheServiceWhileItStaysDown) {
  for (const int stop : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGKILL");
    InstalledRound round;
    // after the round's first page: the control running with a page's key
    const bool paged = t::eventually([&] {
      const ordered_json c = round.control();
      return c.value("status", "") == "running" && c.value("last_id", 0LL) > 0;
    }, std::chrono::seconds(120));
    ASSERT_TRUE(paged) << round.log();
    // the next page waits on the PEC's citizens, held here
    auto keywords = t::pg_params();
    keywords["dbname"] = round.world.pec.name();
    auto pec_lock = db::Connection::open(keywords);
    pec_lock->exec("LOCK TABLE public.tb_cidadao IN ACCESS EXCLUSIVE MODE");
    const std::string holder = pec_lock->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
    const bool held = t::eventually([&] {
      auto n = db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 AND pid <> $2::int "
                             "AND wait_event_type = 'Lock'",
                             {round.world.pec.name(), holder});
      return n && (*n)["n"] == 1;
    }, std::chrono::seconds(60));
    const ordered_json open = round.run();
    std::vector<long> pids = children_of(round.service);
    if (open.contains("pid") && open["pid"].is_number()) pids.push_back(open["pid"].get<long>());
    for (long pid : pids) round.started.push_back({pid, start_time(pid)});
    ASSERT_TRUE(held) << round.log();
    ASSERT_EQ(open.value("status", ""), "running") << round.log();

    // The page under way stays held until everything has ended: the runner
    // is stopped while it waits for that page, never at a page refused
    // after it, so its stop's own close is what tells the stop.
    ::kill(round.service, stop);
    const bool refusing = t::eventually([&] { return !accepts(round.port); }, std::chrono::seconds(60));
    bool ended = true;
    for (const Seen& seen : round.started)
      ended = t::eventually([&] { return start_time(seen.pid) != seen.started; }, std::chrono::seconds(60)) && ended;
    const l::ExitStatus st = l::wait_for(round.service, std::chrono::seconds(120));
    round.reaped = !st.timed_out;
    pec_lock->rollback();
    EXPECT_TRUE(refusing) << round.log();
    EXPECT_TRUE(ended) << round.log();
    ASSERT_TRUE(round.reaped) << round.log();
    if (stop == SIGTERM) {
      // it left by itself, neither crashed nor killed
      EXPECT_FALSE(st.signaled) << st.signal << round.log();
      EXPECT_EQ(st.code, 0) << round.log();
    }

    // the service still down: nothing of the round reads as under way, each row told as the stop
    EXPECT_EQ(round.run()["status"], "error") << round.log();
    EXPECT_NE(round.run().value("message", "").find(SERVICE_STOPPED_CAUSE), std::string::npos) << round.log();
    const ordered_json control = round.control();
    EXPECT_EQ(control["status"], "error") << round.log();
    EXPECT_EQ(control["message"], kStopped) << round.log();
    const ordered_json box = round.box();
    ASSERT_TRUE(box.is_object()) << box.dump();
    EXPECT_EQ(box["status"], "error") << box.dump();
    EXPECT_EQ(box["message"], kStopped) << box.dump();
  }
}
