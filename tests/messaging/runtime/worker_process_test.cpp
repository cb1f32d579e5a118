// The messaging worker and web programs as separate processes on one
// database: one sender under the leader lock, the stop that waits for the
// message in flight, the lock lost to another worker, and the own database
// restarted or refusing the worker's login under a running worker.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/worker.hpp"
#include "support/child_process.hpp"
#include "support/frozen_thread.hpp"
#include "support/graph_fake.hpp"
#include "support/installed_database.hpp"
#include "support/loopback_relay.hpp"
#include "support/own_cluster.hpp"
#include "support/outage_lines.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::Child;
using quorvel::testing::occurrences;
using json = nlohmann::ordered_json;

namespace {

const fs::path kBin = QUORVEL_BIN_DIR;
// 32 bytes as 64 hexadecimal characters, shared by the test and its children.
const char* const kBoxKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

long long count(const std::string& where) {
  return db::fetch_one("SELECT count(*) AS n FROM public.wpp_message_queue WHERE " + where)->at("n").get<long long>();
}

std::string worker_status() {
  auto r = db::fetch_one("SELECT status FROM public.wpp_runtime_status WHERE role = 'dedicated-worker' "
                         "ORDER BY heartbeat_at DESC NULLS LAST LIMIT 1");
  return r && r->at("status").is_string() ? r->at("status").get<std::string>() : "";
}

// The children whose output is read while a test waits.
std::vector<Child*> g_children;

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (Child* c : g_children) c->drain();
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

void queue_rows(const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i)
    db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
                "template_params) VALUES ('cidadea', 'e-SUS', $1, 'E', '61987654321', '{\"paciente\": \"Ana\"}')",
                {prefix + std::to_string(i)});
}

class WhatsAppProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    quorvel::testing::install_and_migrate_own_database();
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) "
                "VALUES ('Cidade A', 'cidadea', 'cidadea', 'x', TRUE, '3550308', 1000)");
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_token) "
                "VALUES ('cidadea', TRUE, 'PN1', $1)",
                {wr::seal_credential("tok")});
  }
  std::map<std::string, std::string> env(const std::string& extra_name = "", const std::string& extra = "") const {
    std::map<std::string, std::string> e = {
        {"QUORVEL_V2_DB_CONFIG", quorvel::testing::OwnDatabase::config_path().string()},
        {"QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao"},
        {"QUORVEL_V2_SECRET_BOX_KEY", kBoxKey},
        {"QUORVEL_WHATSAPP_GRAPH_BASE_URL", fake.base()},
        {"QUORVEL_WHATSAPP_SEND_WINDOW", "00:00-00:00"},
        {"QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS", "1"},
        {"QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE", "60"},
        {"QUORVEL_WHATSAPP_INITIAL_DELAY_SECONDS", "3600"},
        {"QUORVEL_BUILD_WHATSAPP_WORKER_HEARTBEAT", "1"},
    };
    if (!extra_name.empty()) e[extra_name] = extra;
    return e;
  }
  void TearDown() override { g_children.clear(); }
  std::unique_ptr<Child> watched(std::unique_ptr<Child> c) const {
    g_children.push_back(c.get());
    return c;
  }
  std::unique_ptr<Child> worker() const {
    return watched(
        std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"}, env()));
  }
  std::unique_ptr<Child> web(int port) const {
    return watched(std::make_unique<Child>(
        kBin / "quorvel-web",
        std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port)},
        env("QUORVEL_BUILD_WHATSAPP_IN_PROCESS", "1")));
  }

  // A worker whose stop's bound is `stop_seconds`, inside a send of one
  // message (its key beginning with `prefix`) that the Graph API holds
  // until the test releases it; none when it did not get there.
  std::unique_ptr<Child> worker_in_a_held_send(const std::string& stop_seconds, const std::string& prefix) {
    fake.hold();
    auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                             env(wr::STOP_SECONDS_ENV, stop_seconds)));
    const bool started = wait_for([&] { return w->out().find("Worker dedicado iniciado.") != std::string::npos; }, 30s);
    EXPECT_TRUE(started) << w->out() << w->err();
    if (!started) return nullptr;
    queue_rows(prefix, 1);
    const bool sending = fake.arrived(1, 90s);
    EXPECT_TRUE(sending) << w->out() << w->err();
    return sending ? std::move(w) : nullptr;
  }

  quorvel::testing::ScopedEnv box{"QUORVEL_V2_SECRET_BOX_KEY", kBoxKey};
  quorvel::testing::OwnDatabase own{"qwppproc"};
  quorvel::testing::GraphFake fake;
};

TEST_F(WhatsAppProcesses, OneSenderACleanStopAndALostLock) {
  // The worker first (it holds the leader lock), then two web processes
  // with the in-process switch; the due tasks come once both are serving, so
  // the stored rows reach the sender through its periodic pick-up.
  auto w = worker();
  ASSERT_TRUE(wait_for([] { return worker_status() == "running"; }, 30s)) << w->out() << w->err();
  const int port_a = quorvel::testing::free_port(), port_b = quorvel::testing::free_port();
  auto web_a = web(port_a);
  auto web_b = web(port_b);
  ASSERT_TRUE(wait_for([&] { return quorvel::testing::accepts_connections(port_a) &&
                                    quorvel::testing::accepts_connections(port_b); }, 60s))
      << web_a->err() << web_b->err();
  queue_rows("A", 20);
  // Twenty due tasks, each posted once although three processes run (a
  // loaded machine sends far slower than the pace of one a second).
  ASSERT_TRUE(wait_for([] { return count("status = 'sent'") == 20; }, 180s))
      << db::fetch_one("SELECT json_agg(json_build_object('a', agenda_id, 's', status, 'e', left(last_error, 120))) "
                       "AS q FROM public.wpp_message_queue")->dump()
      << "\n" << w->out().substr(w->out().size() > 4000 ? w->out().size() - 4000 : 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fake.seen().size(), 20u);

  // SIGTERM ends the worker cleanly (the wait for a message in flight is
  // covered in-process); the restart posts nothing again.
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << w->err();
  EXPECT_EQ(worker_status(), "stopped");
  std::erase(g_children, web_a.get());
  std::erase(g_children, web_b.get());
  web_a.reset();
  web_b.reset();

  auto again = worker();
  ASSERT_TRUE(wait_for([] { return worker_status() == "running"; }, 30s)) << again->err();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(fake.seen().size(), 20u);

  // The lock's session ended (as the database's restart ends it) and the
  // lock taken by another session before the worker tries again: the worker
  // finds it held and stands down as at its start, writing nothing over the
  // status row, which is the holder's now.
  auto holder = db::connect();
  holder->set_autocommit(true);
  db::execute("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 "
              "AND objid = 6000 AND granted "
              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  const auto took = holder->exec("SELECT pg_try_advisory_lock(47427, 6000) AS ok");
  ASSERT_EQ(took.rows.at(0)["ok"], true);
  EXPECT_EQ(again->wait(30s), 0) << again->out() << again->err();
  EXPECT_NE(again->out().find("[whatsapp-worker] Outro worker dedicado ja esta ativo; encerrando esta instancia."),
            std::string::npos)
      << again->out();
  EXPECT_EQ(worker_status(), "running");
  holder->close();
}

// Each status write seen by the database: "starting" before the runtime
// resets the message in flight, the last status while the leader lock is
// still held, and "error" for a start that fails after the lock was taken.
TEST_F(WhatsAppProcesses, StatusWritesComeUnderTheLeaderLock) {
  db::execute("CREATE TABLE public.teste_status_visto (n SERIAL, status TEXT, trava BOOLEAN, em_envio BIGINT)");
  db::execute("CREATE FUNCTION public.teste_status_ver() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "INSERT INTO public.teste_status_visto (status, trava, em_envio) VALUES (NEW.status, EXISTS (SELECT 1 "
              "FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 AND objid = 6000 AND granted"
              " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())), "
              "(SELECT count(*) FROM public.wpp_message_queue WHERE status = 'sending')); RETURN NEW; END $$");
  db::execute("CREATE TRIGGER teste_status_ver AFTER INSERT OR UPDATE ON public.wpp_runtime_status FOR EACH ROW "
              "EXECUTE FUNCTION public.teste_status_ver()");
  auto seen = [] {
    return db::fetch_one("SELECT json_agg(json_build_array(status, trava, em_envio) ORDER BY n) AS v FROM "
                         "public.teste_status_visto")->at("v");
  };
  queue_rows("S", 1);
  // Left "sending" by a sender whose call's bound is long over.
  db::execute("UPDATE public.wpp_message_queue SET status = 'sending', updated_at = now() - interval '1 hour'");

  auto w = worker();
  ASSERT_TRUE(wait_for([] { return worker_status() == "running"; }, 30s)) << w->out() << w->err();
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << w->err();
  const auto ran = seen();
  ASSERT_GE(ran.size(), 3u) << ran.dump();
  EXPECT_EQ(ran.front(), json::parse(R"(["starting", true, 1])"));
  EXPECT_EQ(ran.back(), json::parse(R"(["stopped", true, 0])"));

  // The reset of the message in flight fails: the start fails with the lock held.
  db::execute("DELETE FROM public.teste_status_visto");
  db::execute("UPDATE public.wpp_message_queue SET status = 'sending', updated_at = now() - interval '1 hour'");
  db::execute("CREATE FUNCTION public.teste_fila_recusa() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "RAISE EXCEPTION 'fila recusada no teste'; END $$");
  db::execute("CREATE TRIGGER teste_fila_recusa BEFORE UPDATE ON public.wpp_message_queue FOR EACH ROW "
              "EXECUTE FUNCTION public.teste_fila_recusa()");
  auto failing = worker();
  const int code = failing->wait(45s);
  db::execute("DROP TRIGGER teste_fila_recusa ON public.wpp_message_queue");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(seen(), json::parse(R"([["starting", true, 1], ["error", true, 1]])"));
  const std::string message =
      db::fetch_one("SELECT details->>'message' AS m FROM public.wpp_runtime_status WHERE role = 'dedicated-worker'")
          ->at("m")
          .get<std::string>();
  EXPECT_NE(message.find("fila recusada no teste"), std::string::npos) << message;
  EXPECT_NE(failing->err().find("[whatsapp-worker] Erro fatal: " + message + "\nTraceback (most recent call first):\n  at "),
            std::string::npos)
      << failing->err();
  // The trace is the throw's: it goes through the runtime's start.
  EXPECT_NE(failing->err().find("\n  at quorvel::messaging::"), std::string::npos) << failing->err();
}

// A message whose send the Graph API holds when the stop comes: the send
// ends within its pass's waits (three quarters of the passes' share, itself
// two thirds of the stop's bound of 6 s), so no thread is still waited for
// once the share is over, nothing is cut; the API took the call and never
// answered, so the message may have gone out: it is told so and never
// posted again by itself, neither now nor by the next start. The worker
// ends by itself with status 0, never by its watch.
TEST_F(WhatsAppProcesses, ASendTheGraphApiHoldsEndsWithinThePassesShareOfTheStopAndIsNeverPostedAgain) {
  auto w = worker_in_a_held_send("6", "H");
  ASSERT_TRUE(w);
  w->signal(SIGTERM);
  const int status = w->wait(30s);
  fake.release();
  EXPECT_EQ(status, 0) << w->out() << w->err();
  EXPECT_EQ(w->out().find("WhatsApp runtime: a parada aguarda o fim de "), std::string::npos) << w->out();
  EXPECT_EQ(w->err().find("A parada passou de"), std::string::npos) << w->err();
  EXPECT_NE(w->out().find("WhatsApp runtime parado."), std::string::npos) << w->out();
  EXPECT_NE(w->out().find("a mensagem pode ter sido enviada; nao sera reenviada automaticamente."), std::string::npos)
      << w->out();
  EXPECT_EQ(count("status = 'failed' AND attempts = 1 AND last_error LIKE '%pode ter sido enviada%'"), 1) << w->out();
  auto again = worker();
  ASSERT_TRUE(wait_for([&] { return again->out().find("Worker dedicado iniciado.") != std::string::npos; }, 30s))
      << again->out() << again->err();
  queue_rows("M", 1);
  EXPECT_TRUE(wait_for([] { return count("agenda_id = 'M0' AND status = 'sent'") == 1; }, 90s)) << again->out();
  EXPECT_EQ(fake.seen().size(), 2u);
}

// The thread of process `pid` named `name` (its comm: 15 characters at most), 0 when none is.
pid_t thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) return static_cast<pid_t>(std::stol(t.path().filename().string()));
  }
  return 0;
}

// A stop whose steps overrun their shares, each held still where it waits
// (as a step that never returns): the sender inside a send the Graph API
// holds, past the threads' share (two thirds of the stop's bound of 12 s
// here), and, in one case, the own pool's maintenance, which the process's
// end stops, past the end's share. The stop names the thread it leaves and
// goes on: the final status is written, the end (when held) is cut at its
// own share with its own line, the worker's status is 1, the threads'
// overrun alone giving it when nothing else is cut; never its watch at the
// bound.
struct StopOverrun {
  const char* name;
  bool end_held;  // the pool's maintenance held too
};

class WhatsAppStopOverrun : public WhatsAppProcesses, public ::testing::WithParamInterface<StopOverrun> {};

TEST_P(WhatsAppStopOverrun, AStopWhoseStepsOverrunTheirSharesEndsByItsOwnEndWithStatusOne) {
  auto w = worker_in_a_held_send("12", GetParam().name);
  ASSERT_TRUE(w);
  const pid_t sender = thread_named(w->pid(), "whatsapp-messag");
  ASSERT_GT(sender, 0);
  const auto held_sender = quorvel::testing::hold_while_waiting(w->pid(), sender);
  ASSERT_TRUE(held_sender);
  std::unique_ptr<quorvel::testing::FrozenThread> held_maintenance;
  if (GetParam().end_held) {
    const pid_t maintenance = thread_named(w->pid(), "quorvel-db-pool");
    ASSERT_GT(maintenance, 0);
    held_maintenance = quorvel::testing::hold_while_waiting(w->pid(), maintenance);
    ASSERT_TRUE(held_maintenance);
  }
  w->signal(SIGTERM);
  const int status = w->wait(60s);
  fake.release();
  EXPECT_EQ(status, 1) << w->out() << w->err();
  EXPECT_NE(w->out().find("WhatsApp runtime: a parada deixa whatsapp-message-worker em andamento; o fim do processo "
                          "nao espera por elas."),
            std::string::npos)
      << w->out();
  const std::string log = w->out() + w->err();
  const auto end_line = log.find(": a vigia do pool do banco proprio nao terminou em ");
  if (GetParam().end_held) {
    EXPECT_NE(end_line, std::string::npos) << log;
    EXPECT_NE(log.find(" s; encerrado sem esperar", end_line), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find(" nao terminou em "), std::string::npos) << log;
  }
  EXPECT_EQ(w->err().find("A parada passou de"), std::string::npos) << w->err();
  EXPECT_EQ(worker_status(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(EachStep, WhatsAppStopOverrun,
                         ::testing::Values(StopOverrun{"threads_and_end", true}, StopOverrun{"threads_alone", false}),
                         [](const ::testing::TestParamInfo<StopOverrun>& info) { return std::string(info.param.name); });

// A PostgreSQL server of the test's own, made before the installation on it.
// `password` set, logins over TCP must give it.
template <const char* password>
struct OwnServerFirst {
  quorvel::testing::OwnCluster cluster{password};
  quorvel::testing::ScopedEnv uri{"QUORVEL_TEST_PG_URI", cluster.uri().c_str()};
};

constexpr char kTrusted[] = "";
constexpr char kServerPassword[] = "senha-do-servidor";

class WhatsAppWorkerOnItsOwnServer : public OwnServerFirst<kTrusted>, public WhatsAppProcesses {
protected:
  // A worker whose stop's bound is `seconds`, once it is up.
  std::unique_ptr<Child> started_with_stop_bound(const std::string& seconds) const;
};
class WhatsAppWorkerOnAServerThatAsksForAPassword : public OwnServerFirst<kServerPassword>,
                                                    public WhatsAppProcesses {};

// The worker up: its start line written, which comes after its status row
// says "running" (a mark taken on the row alone may fall before the line).
bool started(const Child& w) {
  return w.out().find("[whatsapp-worker] Worker dedicado iniciado.\n") != std::string::npos;
}

std::unique_ptr<Child> WhatsAppWorkerOnItsOwnServer::started_with_stop_bound(const std::string& seconds) const {
  auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                           env(wr::STOP_SECONDS_ENV, seconds)));
  EXPECT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  return w;
}

// The backend that holds the leader lock on the test's database (null: none).
json leader_lock_holder() {
  return db::fetch_one("SELECT min(pid) AS pid FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 "
                       "AND objid = 6000 AND objsubid = 2 AND granted AND database = (SELECT oid FROM pg_database "
                       "WHERE datname = current_database())")
      ->at("pid");
}

// Whether the process still runs (a zombie has ended; it is not reaped here).
bool running(const Child& c) {
  std::ifstream in("/proc/" + std::to_string(c.pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(") ");
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") != 0;
}

// The own database stopped under a running worker and started again: the
// worker waits, told once by the process's outage notice as every thread of
// the worker tells it (its beginning, and its end once a connection opens
// again) and by no line of the worker's own, goes on by itself once it is
// back, its status row beats again with its own pid, and its sender sends
// again.
TEST_F(WhatsAppWorkerOnItsOwnServer, TheWorkerWaitsForItsDatabaseAndGoesOn) {
  auto w = worker();
  ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  w->drain();
  const std::size_t out_at = w->out().size(), err_at = w->err().size();
  const auto since = [&] { return w->out().substr(out_at) + w->err().substr(err_at); };
  cluster.stop();
  ASSERT_TRUE(wait_for([&] { return occurrences(since(), quorvel::testing::OUTAGE_BEGUN) == 1; }, 30s)) << since();
  // Down for a few heartbeats and retries more.
  const auto down_until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < down_until) {
    w->drain();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(running(*w)) << w->out() << w->err();
  cluster.start();
  const long pid = w->pid();
  const auto beats_again = [pid] {
    try {
      auto r = db::fetch_one("SELECT status, pid, heartbeat_at > pg_postmaster_start_time()::timestamp AS fresh "
                             "FROM public.wpp_runtime_status WHERE role = 'dedicated-worker'");
      return r && r->at("status") == "running" && r->at("pid") == pid && r->at("fresh") == true;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(wait_for(beats_again, 60s)) << w->out() << w->err();
  ASSERT_TRUE(wait_for([&] { return since().find(quorvel::testing::OUTAGE_ENDED) != std::string::npos; }, 30s))
      << since();
  EXPECT_TRUE(running(*w));
  EXPECT_EQ(occurrences(since(), quorvel::testing::OUTAGE_BEGUN), 1u) << since();
  EXPECT_EQ(occurrences(since(), quorvel::testing::OUTAGE_ENDED), 1u) << since();
  EXPECT_EQ(quorvel::testing::lines_besides_the_notice(since()), std::vector<std::string>{}) << since();

  // Its sender goes on: a message due now goes out once.
  queue_rows("R", 1);
  EXPECT_TRUE(wait_for([] { return count("status = 'sent'") == 1; }, 90s)) << w->out();
  EXPECT_EQ(fake.seen().size(), 1u);
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << w->err();
  EXPECT_EQ(worker_status(), "stopped");
}

// The network stops carrying the worker's connections (its leader lock's
// among them) while new ones pass, its database answering: the worker says
// its connection was cut and holds its sending, holds its leader lock again
// on a new connection (the cut session is gone from the server) and says so,
// and sends on; a cut never ends it.
TEST_F(WhatsAppWorkerOnItsOwnServer, AConnectionTheNetworkCutsIsWaitedForAndTheLeaderLockHeldAgain) {
  quorvel::testing::LoopbackRelay relay(cluster.port());
  quorvel::testing::TempDir folder;
  const fs::path config = folder.path() / "variaveis.json";
  {
    std::ifstream installed(quorvel::testing::OwnDatabase::config_path());
    json values = json::parse(installed);
    values["dbport"] = std::to_string(relay.port());
    std::ofstream(config, std::ios::trunc) << values.dump();
  }
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                           env("QUORVEL_V2_DB_CONFIG", config.string())));
  ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  const json first = leader_lock_holder();
  ASSERT_TRUE(first.is_number());
  relay.stall();
  const char* held_again = "[whatsapp-worker] Trava de lider guardada de novo numa nova conexao; envio retomado.\n";
  ASSERT_TRUE(wait_for([&] { return w->out().find(held_again) != std::string::npos; }, 90s)) << w->out() << w->err();
  EXPECT_TRUE(running(*w)) << w->out() << w->err();
  EXPECT_NE(w->out().find("[whatsapp-worker] Conexao com o banco de dados cortada no caminho ("), std::string::npos)
      << w->out();
  const json now = leader_lock_holder();
  EXPECT_TRUE(now.is_number() && now != first) << w->out();

  // Its sender goes on: a message due now goes out once.
  queue_rows("C", 1);
  EXPECT_TRUE(wait_for([] { return count("status = 'sent'") == 1; }, 90s)) << w->out() << w->err();
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << w->out() << w->err();
}

// A copy of the installation's database configuration in `folder` that
// reaches the database through `port` (a relay's).
fs::path config_through(const quorvel::testing::TempDir& folder, int port) {
  const fs::path config = folder.path() / "variaveis.json";
  std::ifstream installed(quorvel::testing::OwnDatabase::config_path());
  json values = json::parse(installed);
  values["dbport"] = std::to_string(port);
  std::ofstream(config, std::ios::trunc) << values.dump();
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  return config;
}

void queue_row(const std::string& agenda, const std::string& patient) {
  db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
              "template_params) VALUES ('cidadea', 'e-SUS', $1, 'E', '61987654321', $2::jsonb)",
              {agenda, json{{"paciente", patient}, {"agenda_id", agenda}}.dump()});
}

// The posts the Cloud API received for the patient.
std::size_t posts_for(quorvel::testing::GraphFake& fake, const std::string& patient) {
  std::size_t n = 0;
  for (const auto& call : fake.seen()) n += call.body.find("\"" + patient + "\"") != std::string::npos;
  return n;
}

// The row and its history as the API's first answer leaves them: sent once,
// its one attempt, the message id of that answer, one history row.
json sent_once(const std::string& agenda) {
  return db::fetch_one(
             "SELECT json_build_object('status', q.status, 'attempts', q.attempts, 'wamid', q.whatsapp_message_id, "
             "'history', (SELECT json_agg(json_build_array(h.status_code, h.whatsapp_message_id)) FROM "
             "public.wpp_sent_messages h WHERE h.agenda_id = q.agenda_id)) AS r FROM public.wpp_message_queue q "
             "WHERE q.agenda_id = $1",
             {agenda})
      ->at("r");
}

const json kSentOnce = json::parse(R"({"status": "sent", "attempts": 1, "wamid": "wamid.1",
                                      "history": [[200, "wamid.1"]]})");

// The server stops answering the worker at all (its connections carried no
// more, new ones held), so the worker gives its lock's connection up without
// the server seeing it go: the session stays there, holding the lock. Once
// new connections pass again the worker finds its own earlier session
// holding the lock, ends it, says so, takes the lock on a new one and sends
// on (it never stands down as if another worker held the lock).
TEST_F(WhatsAppWorkerOnItsOwnServer, ItsOwnEarlierSessionStillHoldingTheLockIsEndedAndTheLockTakenAgain) {
  quorvel::testing::LoopbackRelay relay(cluster.port());
  quorvel::testing::TempDir folder;
  auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                           env("QUORVEL_V2_DB_CONFIG", config_through(folder, relay.port()).string())));
  ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  const json first = leader_lock_holder();
  ASSERT_TRUE(first.is_number());
  relay.silence();
  ASSERT_TRUE(wait_for([&] { return w->err().find(quorvel::testing::OUTAGE_BEGUN) != std::string::npos ||
                                    w->out().find(quorvel::testing::OUTAGE_BEGUN) != std::string::npos; },
                       90s))
      << w->out() << w->err();
  EXPECT_EQ(leader_lock_holder(), first);  // the given-up session still holds it
  relay.speak();
  const char* ended = "Trava de lider ainda presa a sessao anterior deste worker no servidor (pid " ;
  ASSERT_TRUE(wait_for([&] { return w->out().find(ended + first.dump() + ")") != std::string::npos; }, 90s))
      << w->out() << w->err();
  const auto taken_again = [&] { return leader_lock_holder().is_number() && leader_lock_holder() != first; };
  ASSERT_TRUE(wait_for(taken_again, 30s)) << w->out();
  queue_row("E0", "Depois da volta");
  EXPECT_TRUE(wait_for([] { return count("agenda_id = 'E0' AND status = 'sent'") == 1; }, 90s))
      << w->out() << w->err();
  EXPECT_TRUE(running(*w)) << w->out() << w->err();
  EXPECT_EQ(w->out().find("Outro worker dedicado ja esta ativo"), std::string::npos) << w->out();
  EXPECT_EQ(posts_for(fake, "Depois da volta"), 1u);
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << w->out() << w->err();
}

// Worker A reaches its database through a relay and posts a message the API
// holds; the relay then carries nothing more for A and A's leader lock's
// session is ended; worker B starts on the database and takes the lock while
// A's call is under way. B leaves A's "sending" row to A; A's answer comes,
// its record cannot be written through the silent relay and is kept on the
// host, and written from there (by B here) once a session takes it. The
// message is posted once; a message queued after B is up goes out, once.
TEST_F(WhatsAppWorkerOnItsOwnServer, ATakeoverWhileACallIsUnderWayPostsTheMessageOnce) {
  quorvel::testing::LoopbackRelay relay(cluster.port());
  quorvel::testing::TempDir folder;
  fake.hold();
  auto a = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                           env("QUORVEL_V2_DB_CONFIG", config_through(folder, relay.port()).string())));
  ASSERT_TRUE(wait_for([&] { return started(*a); }, 30s)) << a->out() << a->err();
  queue_row("T0", "Primeira");
  ASSERT_TRUE(fake.arrived(1, 90s)) << a->out() << a->err();
  relay.silence();
  db::execute("SELECT pg_terminate_backend(pid, 10000) FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 "
              "AND objid = 6000 AND granted "
              "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  auto b = worker();
  ASSERT_TRUE(wait_for([&] { return started(*b); }, 30s)) << b->out() << b->err();
  fake.release();
  queue_row("T1", "Marcador");
  EXPECT_TRUE(wait_for([] { return count("agenda_id = 'T1' AND status = 'sent'") == 1; }, 90s)) << b->out();
  EXPECT_TRUE(wait_for([] { return sent_once("T0") == kSentOnce; }, 120s)) << sent_once("T0").dump() << b->out();
  EXPECT_EQ(posts_for(fake, "Primeira"), 1u) << b->out();
  EXPECT_EQ(posts_for(fake, "Marcador"), 1u) << b->out();
}

// The API accepts a message while the own database is paused: the answer,
// whose record cannot be written, is kept and recorded once the database
// answers, by the same worker or by the next start after a stop; never
// posted again.
TEST_F(WhatsAppWorkerOnItsOwnServer, AnAcceptedAnswerWhoseRecordFailedIsRecordedOnceTheDatabaseAnswers) {
  const struct {
    const char* name;
    bool stopped;  // SIGTERM while the database is paused, then a new start
  } cases[] = {{"the same worker", false}, {"across a stop and a new start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::execute("TRUNCATE public.wpp_message_queue, public.wpp_sent_messages, public.wpp_agenda_notified");
    quorvel::testing::GraphFake api;
    api.hold();
    const auto start = [&] {
      auto e = env(wr::STOP_SECONDS_ENV, "30");
      e["QUORVEL_WHATSAPP_GRAPH_BASE_URL"] = api.base();
      return watched(
          std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"}, e));
    };
    auto w = start();
    ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
    queue_row("J0", "Guardada");
    ASSERT_TRUE(api.arrived(1, 90s)) << w->out() << w->err();
    cluster.pause();
    api.release();
    const char* kept = "WhatsApp aceito pela API; o registro do envio sera gravado quando o banco de dados responder.";
    EXPECT_TRUE(wait_for([&] { return w->out().find(kept) != std::string::npos; }, 60s)) << w->out();
    if (c.stopped) {
      w->signal(SIGTERM);
      w->wait(60s);
      std::erase(g_children, w.get());
    }
    cluster.resume();
    auto again = c.stopped ? start() : nullptr;
    if (again) {
      ASSERT_TRUE(wait_for([&] { return started(*again); }, 30s)) << again->out() << again->err();
    }
    EXPECT_TRUE(wait_for([] { return sent_once("J0") == kSentOnce; }, 90s)) << sent_once("J0").dump();
    Child& recorder = again ? *again : *w;
    EXPECT_TRUE(wait_for([&] {
      return recorder.out().find("Envio WhatsApp aceito pela API registrado depois da volta do banco de dados.") !=
             std::string::npos;
    }, 30s)) << recorder.out();
    // A message queued now goes out: the sender went on past the kept one, which stays posted once.
    queue_row("J1", "Seguinte");
    EXPECT_TRUE(wait_for([] { return count("agenda_id = 'J1' AND status = 'sent'") == 1; }, 90s)) << recorder.out();
    EXPECT_EQ(posts_for(api, "Guardada"), 1u) << recorder.out();
    recorder.signal(SIGTERM);
    EXPECT_EQ(recorder.wait(45s), 0) << recorder.err();
    g_children.clear();
  }
}

// A connection the network drops (carried no more, or closed by the relay)
// while the database answers is a cut, not an outage: told once, as a
// warning without a trace; the worker holds its lock again on a new
// connection and sends on.
TEST_F(WhatsAppWorkerOnItsOwnServer, ACutIsToldOnceAsAWarningWithoutATrace) {
  const struct {
    const char* name;
    void (quorvel::testing::LoopbackRelay::*breaks)();
  } faults[] = {{"carried no more", &quorvel::testing::LoopbackRelay::stall},
                {"closed", &quorvel::testing::LoopbackRelay::cut}};
  int sent = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    quorvel::testing::LoopbackRelay relay(cluster.port());
    quorvel::testing::TempDir folder;
    auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                             env("QUORVEL_V2_DB_CONFIG", config_through(folder, relay.port()).string())));
    ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
    w->drain();
    const std::size_t out_at = w->out().size(), err_at = w->err().size();
    const auto since = [&] { return w->out().substr(out_at) + w->err().substr(err_at); };
    const json first = leader_lock_holder();
    ASSERT_TRUE(first.is_number());
    (relay.*fault.breaks)();
    const auto taken_again = [&] { return leader_lock_holder().is_number() && leader_lock_holder() != first; };
    ASSERT_TRUE(wait_for(taken_again, 90s)) << since();
    // Its sender goes on: a message due now goes out once.
    queue_row("C" + std::to_string(sent), "Depois do corte");
    ++sent;
    EXPECT_TRUE(wait_for([&] { return count("status = 'sent'") == sent; }, 90s)) << since();
    const std::string told = since();
    EXPECT_EQ(occurrences(told, "cortada no caminho"), 1u) << told;
    EXPECT_NE(told.find("[warning] [whatsapp-worker] Conexao com o banco de dados cortada no caminho ("),
              std::string::npos)
        << told;
    EXPECT_EQ(occurrences(told, quorvel::testing::OUTAGE_BEGUN), 0u) << told;
    EXPECT_EQ(told.find("Traceback"), std::string::npos) << told;
    EXPECT_EQ(told.find("[error]"), std::string::npos) << told;
    w->signal(SIGTERM);
    EXPECT_EQ(w->wait(45s), 0) << w->out() << w->err();
    g_children.clear();
  }
  EXPECT_EQ(fake.seen().size(), 2u);
}

// SIGTERM to a running worker whose own database does not answer (every
// process of its server held still): the worker, its bound made 3 s and 12 s
// for the test (60 s by default), ends within it, its waits on the database
// ending before the bound, with the line saying what it left and status 1
// (its stop cut the final status); its status row stays as it was (it reads
// stale once its heartbeat is 120 s old). Its threads are told to stop as the
// stop begins: the runtime's stop line comes within their share of the bound,
// long before the final status's wait gives up (never after a check of the
// leader lock that waits the bound out first).
TEST_F(WhatsAppWorkerOnItsOwnServer, AStopItsDatabaseDoesNotAnswerEndsWithinItsBoundSayingWhatItLeft) {
  for (const int bound : {3, 12}) {
    SCOPED_TRACE(bound);
    auto w = started_with_stop_bound(std::to_string(bound));
    w->drain();
    const std::size_t out_at = w->out().size();
    cluster.pause();
    w->signal(SIGTERM);
    const auto threads_stopped = [&] { return w->out().find("WhatsApp runtime parado.", out_at) != std::string::npos; };
    // The threads' share: half the bound (the final status's wait ends a quarter of it, 2 s at most, before
    // it), 3 s at the least for a busy machine.
    EXPECT_TRUE(w->read_until(threads_stopped, std::max<std::chrono::milliseconds>(bound * 500ms, 3s)))
        << w->out() << w->err();
    const int code = w->wait(60s);
    cluster.resume();
    EXPECT_EQ(code, 1) << w->out() << w->err();
    EXPECT_NE(w->err().find("[whatsapp-worker] Parada: o status final (stopped) nao foi gravado: "), std::string::npos)
        << w->err();
    EXPECT_EQ(w->err().find("A parada passou de"), std::string::npos) << w->err();
    EXPECT_EQ(worker_status(), "running");
  }
}

// The role's password changed under a running worker and its sessions
// ended by the server, then the password set back, for each cut: its rested
// sessions (the leader lock's kept, as a password change keeps every
// session; a pass that meets an ended one finds the login refused), and
// every session, the leader lock's too (the worker's next beat meets it
// ended). Each time the worker waits with its pid, the refusal is one
// refusal: told once by the process's outage notice and its end once, no
// outage of the database away begun or ended in between, no line of the
// worker's own; it sends nothing meanwhile, and once the login is accepted
// its status beats again and a message queued meanwhile goes out once.
TEST_F(WhatsAppWorkerOnAServerThatAsksForAPassword, ARefusedLoginIsWaitedForAndTheWorkerGoesOn) {
  const struct {
    const char* name;
    const char* spared;  // the sessions the cut leaves
  } cuts[] = {
      {"its rested sessions", "AND pid NOT IN (SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND classid = 47427 "
                              "AND objid = 6000 AND granted)"},
      {"every session, the leader lock's too", ""},
  };
  auto w = worker();
  ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  const long pid = w->pid();
  const auto log = [&] { return w->out() + w->err(); };
  std::size_t sent = 0;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    w->drain();
    const std::size_t out_at = w->out().size(), err_at = w->err().size();
    const auto since = [&] { return w->out().substr(out_at) + w->err().substr(err_at); };
    auto admin = db::Connection::open({{"host", "127.0.0.1"}, {"port", std::to_string(cluster.port())},
                                       {"dbname", own.name()}, {"user", "postgres"}, {"password", kServerPassword}});
    admin->set_autocommit(true);
    admin->exec("ALTER ROLE postgres PASSWORD 'senha-nova'");
    admin->exec(std::string("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                            "AND backend_type = 'client backend' ") + cut.spared);
    // Longer than a few heartbeats and retries; a message queued meanwhile.
    const auto refused_until = std::chrono::steady_clock::now() + 7s;
    bool queued = false;
    while (std::chrono::steady_clock::now() < refused_until) {
      w->drain();
      if (!queued && std::chrono::steady_clock::now() > refused_until - 4s) {
        admin->exec("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
                    "template_params) VALUES ('cidadea', 'e-SUS', $1, 'E', '61987654321', '{\"paciente\": \"Ana\"}')",
                    {"L" + std::to_string(sent)});
        queued = true;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(running(*w)) << log();
    EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_BEGUN), 1u) << since();
    EXPECT_NE(since().find("password authentication failed"), std::string::npos) << since();
    EXPECT_EQ(fake.seen().size(), sent);
    // The last beat before the refusal: none is written while it lasts.
    const std::string last_beat = admin->exec("SELECT heartbeat_at::text AS t FROM public.wpp_runtime_status WHERE "
                                              "role = 'dedicated-worker'").rows.at(0)["t"].get<std::string>();
    w->drain();
    const std::string during = since();
    admin->exec(std::string("ALTER ROLE postgres PASSWORD '") + kServerPassword + "'");
    admin->close();

    const auto beats_again = [&] {
      try {
        auto r = db::fetch_one("SELECT status, pid, heartbeat_at > $1::timestamp AS fresh FROM "
                               "public.wpp_runtime_status WHERE role = 'dedicated-worker'",
                               {last_beat});
        return r && r->at("status") == "running" && r->at("pid") == pid && r->at("fresh") == true;
      } catch (const std::exception&) {
        return false;
      }
    };
    ASSERT_TRUE(wait_for(beats_again, 60s)) << log();
    ++sent;
    EXPECT_TRUE(wait_for([&] { return count("status = 'sent'") == static_cast<long long>(sent); }, 90s)) << log();
    EXPECT_EQ(fake.seen().size(), sent);
    EXPECT_TRUE(running(*w));
    ASSERT_TRUE(wait_for([&] { return since().find(quorvel::testing::LOGIN_REFUSAL_ENDED) != std::string::npos; }, 30s))
        << since();
    EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_BEGUN), 1u) << since();
    EXPECT_EQ(occurrences(since(), quorvel::testing::LOGIN_REFUSAL_ENDED), 1u) << since();
    EXPECT_EQ(occurrences(since(), quorvel::testing::OUTAGE_BEGUN), 0u) << since();
    EXPECT_EQ(occurrences(since(), quorvel::testing::OUTAGE_ENDED), 0u) << since();
    EXPECT_EQ(quorvel::testing::lines_besides_the_notice(during), std::vector<std::string>{}) << during;
    EXPECT_EQ(occurrences(log(), "Erro fatal"), 0u) << log();
  }
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(45s), 0) << log();
  EXPECT_EQ(worker_status(), "stopped");
}

}  // namespace

// SIGTERM while a turn of the worker waits on its own database held still
// (a turn waits up to 10 s on it; the worker beats every second here): the
// stop's bound, 2 s for the test, counts from the signal, not from the end of
// the turn's wait; past it the worker ends itself, saying the turn waited on
// the database, status 1.
TEST_F(WhatsAppWorkerOnItsOwnServer, AStopThatComesWhileATurnWaitsEndsWithinItsBoundFromTheSignal) {
  auto w = watched(std::make_unique<Child>(kBin / "quorvel-whatsapp", std::vector<std::string>{"quorvel-whatsapp"},
                                           env(wr::STOP_SECONDS_ENV, "2")));
  ASSERT_TRUE(wait_for([&] { return started(*w); }, 30s)) << w->out() << w->err();
  cluster.pause();
  // a turn begins within its beat and then waits on the held database (its main thread in poll)
  const pid_t pid = w->pid();
  ASSERT_TRUE(wait_for([&] {
    const std::string call = quorvel::testing::thread_syscall(pid, pid);
    return call == "7" || call == "271";
  }, 10s)) << w->out() << w->err();
  const auto signalled = std::chrono::steady_clock::now();
  w->signal(SIGTERM);
  const int code = w->wait(60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  cluster.resume();
  EXPECT_LT(took, 2 + 2.5) << w->out() << w->err();
  EXPECT_EQ(code, 1) << w->out() << w->err();
  EXPECT_NE(w->err().find("[whatsapp-worker] A parada passou de 2 s: a volta do worker esperava o banco; o status "
                          "final nao foi gravado; o processo termina sem esperar (status 1)."),
            std::string::npos)
      << w->err();
}
