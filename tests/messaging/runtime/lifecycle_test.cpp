#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <cstdlib>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/ddl_probe.hpp"
#include "support/log_capture.hpp"
#include "support/outage_lines.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

void prepare(quorvel::testing::OwnDatabase& own) {
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  // Integrations are read joined to the client registry.
  quorvel::testing::ddl::create_registries(", co_ibge TEXT");
}

// The names the system gives this process's threads that start with `prefix`.
std::multiset<std::string> os_thread_names(const std::string& prefix) {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

void quiet(wr::WhatsAppRuntime& rt) {
  rt.config().initial_delay_seconds = 3600;
  rt.integrations_loader = [] { return std::vector<std::shared_ptr<wr::Integration>>{}; };
}

TEST(WhatsAppLifecycle, LeaderLockStatusAndHeartbeat) {
  quorvel::testing::OwnDatabase own("qwppl");
  prepare(own);
  wr::WhatsAppRuntime a, b;
  quiet(a);
  quiet(b);
  EXPECT_EQ(a.worker_status()["status"], "not-started");
  ASSERT_TRUE(a.start());
  EXPECT_TRUE(a.start());  // a second start changes nothing
  EXPECT_FALSE(b.start());
  EXPECT_FALSE(b.started());
  auto st = a.status();
  EXPECT_EQ(st["mode"], "in-process");
  EXPECT_EQ(st["threads"], json::parse(R"(["whatsapp-message-worker", "whatsapp-esus-scheduler",
      "whatsapp-sisreg-scheduler", "whatsapp-satisfaction-scheduler"])"));
  // The system sees them under their names, cut to the 15 bytes Linux keeps.
  EXPECT_EQ(os_thread_names("whatsapp-"), (std::multiset<std::string>{"whatsapp-messag", "whatsapp-esus-s",
                                                                      "whatsapp-sisreg", "whatsapp-satisf"}));
  EXPECT_EQ(b.status()["mode"], "routes-only");

  a.update_worker_status("running");
  auto w = b.worker_status();
  EXPECT_TRUE(w["active"].get<bool>());
  EXPECT_EQ(b.status()["mode"], "dedicated-worker");
  EXPECT_FALSE(b.worker_status(-1)["active"].get<bool>());

  // The lock's connection killed: the heartbeat check fails.
  a.check_leader_lock();
  auto killed = db::fetch_one(
      "SELECT bool_and(pg_terminate_backend(pid)) AS ok FROM pg_locks WHERE locktype = 'advisory' "
      "AND classid = $1 AND objid = $2 "
      // Advisory locks of other tests' databases stand in pg_locks too.
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
      {wr::LOCK_NAMESPACE, wr::LOCK_ID});
  EXPECT_EQ(killed->at("ok"), true);
  EXPECT_THROW(a.check_leader_lock(), std::exception);
  a.stop();
  // Stopped threads are no longer listed, by the status nor by the heartbeat.
  EXPECT_EQ(a.status()["threads"], json::array());
  EXPECT_TRUE(os_thread_names("whatsapp-").empty());
  // Released: the other runtime now gets it.
  EXPECT_TRUE(b.start());
  b.stop();
}

// With no setting in the environment the status answer names every
// configured period and limit at its default, in the answer's own order.
TEST(WhatsAppLifecycle, StatusNamesEverySettingAtItsDefault) {
  for (const char* name :
       {"QUORVEL_WHATSAPP_ESUS_INTERVAL_SECONDS", "QUORVEL_WHATSAPP_SISREG_INTERVAL_SECONDS",
        "QUORVEL_WHATSAPP_SATISFACTION_INTERVAL_SECONDS", "QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS",
        "QUORVEL_WHATSAPP_INITIAL_DELAY_SECONDS", "QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE",
        "QUORVEL_WHATSAPP_SISREG_PAGE_SIZE", "QUORVEL_WHATSAPP_SISREG_MAX_MESSAGES_PER_RUN",
        "QUORVEL_WHATSAPP_SATISFACTION_SYNC_BATCH_SIZE", "QUORVEL_WHATSAPP_SATISFACTION_DETAIL_BACKFILL_BATCH_SIZE",
        "QUORVEL_WHATSAPP_SATISFACTION_INITIAL_BACKFILL_DAYS", "QUORVEL_WHATSAPP_ESUS_LOOKBACK_DAYS",
        "QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS", "QUORVEL_WHATSAPP_SEND_RETRY_BASE_SECONDS",
        "QUORVEL_WHATSAPP_SEND_RETRY_MAX_SECONDS", "QUORVEL_WHATSAPP_ESUS_QUEUE_SKIP_THRESHOLD",
        "QUORVEL_WHATSAPP_SISREG_QUEUE_SKIP_THRESHOLD", "QUORVEL_WHATSAPP_SATISFACTION_QUEUE_SKIP_THRESHOLD"}) {
    unsetenv(name);
  }
  quorvel::testing::OwnDatabase own("qwpps");
  prepare(own);
  wr::WhatsAppRuntime rt;
  rt.config() = wr::Settings::read();
  const json st = rt.status();
  std::vector<std::string> keys;
  for (const auto& [key, value] : st.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "runtime", "mode", "started", "local_runtime_started",
                                            "started_at", "dedicated_worker", "queue_size", "persistent_queue",
                                            "threads", "last_esus_run", "last_sisreg_run", "last_satisfaction_run",
                                            "send_window", "intervals", "limits", "priorities", "recent_events",
                                            "routes"}));
  EXPECT_EQ(st["intervals"].dump(), R"({"esus_seconds":1800,"sisreg_seconds":7200,"satisfaction_seconds":600,)"
                                    R"("send_seconds":5,"initial_delay_seconds":10})");
  EXPECT_EQ(st["limits"].dump(),
            R"({"send_max_per_minute":12,"sisreg_page_size":100,"sisreg_max_messages_per_run":100,)"
            R"("satisfaction_sync_batch_size":500,"satisfaction_detail_backfill_batch_size":200,)"
            R"("satisfaction_initial_backfill_days":180,"esus_lookback_days":2,"max_send_attempts":5,)"
            R"("send_retry_base_seconds":300,"send_retry_max_seconds":3600,"esus_queue_skip_threshold":300,)"
            R"("sisreg_queue_skip_threshold":200,"satisfaction_queue_skip_threshold":500})");
  EXPECT_EQ(st["priorities"].dump(),
            R"({"agenda_e_sus":0,"agenda_sisreg":0,"outros_servicos":1,"pesquisa_satisfacao":2})");
}

TEST(WhatsAppLifecycle, StopWithoutStartLogsItAndChangesNothing) {
  wr::WhatsAppRuntime rt;
  rt.stop();
  const json last = wr::recent_events(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["message"], "WhatsApp runtime parado.");
  EXPECT_FALSE(rt.started());
}

TEST(WhatsAppLifecycle, OutdatedSchemaStartsNothing) {
  quorvel::testing::OwnDatabase own("qwppo");
  wr::WhatsAppRuntime rt;
  quiet(rt);
  EXPECT_THROW(rt.start(), std::exception);
  EXPECT_FALSE(rt.started());
}

TEST(WhatsAppLifecycle, CredentialsAreSealedAtRest) {
  quorvel::testing::OwnDatabase own("qwppk");
  prepare(own);
  const std::string sealed = wr::seal_credential("tok-1");
  EXPECT_NE(sealed.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(wr::open_credential(sealed), "tok-1");
  EXPECT_EQ(wr::open_credential("legado"), "legado");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_token) "
              "VALUES ('a', TRUE, 'PN', $1), ('b', FALSE, 'PN2', 'x')",
              {sealed});
  auto list = wr::load_integrations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->whatsapp_token, "tok-1");
  EXPECT_TRUE(wr::load_integrations("PN2").empty());
}

// A detection pass that the own database cannot serve now (its login
// refused) is put off, told by the process's outage notice alone; any other
// failure of a pass keeps its own line.
TEST(WhatsAppLifecycle, ADetectionPassTheOwnDatabaseRefusesIsToldByTheOutageNoticeAlone) {
  quorvel::testing::OwnDatabase own("qwppr");
  prepare(own);
  auto& notice = db::own_database_outage();
  notice.opened(notice.asking());  // nothing told from before
  const auto logged = [](const std::string& start) {
    std::size_t n = 0;
    for (const auto& e : wr::recent_events(200)) n += e.value("message", "").rfind(start, 0) == 0;
    return n;
  };
  const std::size_t satisfaction_before = logged("Erro no agendador satisfaction");
  const std::string esus_failed = "Erro no agendador esus: fonte recusada no teste";
  const std::size_t esus_before = logged(esus_failed);
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  const auto told = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries())
      if (entry.find("|Banco de dados do Quorvel APS ") != std::string::npos) lines.push_back(entry);
    return lines;
  };
  wr::WhatsAppRuntime rt;
  quiet(rt);
  rt.config().initial_delay_seconds = 0;
  rt.satisfaction_source = []() -> json {
    throw db::DbError("FATAL:  password authentication failed for user \"quorvel\"", "08001", db::Origin::own, true);
  };
  rt.esus_source = []() -> json { throw std::runtime_error("fonte recusada no teste"); };
  ASSERT_TRUE(rt.start());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((logged(esus_failed) == esus_before || told().empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rt.stop();
  const auto entries = told();
  notice.opened(notice.asking());  // its end, for the tests after this one
  EXPECT_GT(logged(esus_failed), esus_before);
  EXPECT_EQ(logged("Erro no agendador satisfaction"), satisfaction_before);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].rfind(std::string("error|") + quorvel::testing::LOGIN_REFUSAL_BEGUN, 0), 0u) << entries[0];
  // The server itself takes the login: the pool's look at it may end the
  // refusal the pass met, and a later pass begin it again; nothing else is told.
  for (const auto& entry : entries)
    EXPECT_TRUE(entry.rfind(std::string("error|") + quorvel::testing::LOGIN_REFUSAL_BEGUN, 0) == 0 ||
                entry.rfind(std::string("info|") + quorvel::testing::LOGIN_REFUSAL_ENDED, 0) == 0)
        << entry;
}

// A thread still working past the stop wait (a detection pass on a slow
// source) is named and waited for: when the stop returns its pass has ended
// and no thread of the runtime is left.
TEST(WhatsAppLifecycle, TheStopJoinsAThreadStillWorkingPastItsWait) {
  quorvel::testing::OwnDatabase own("qwppj");
  prepare(own);
  wr::detail::_definir_espera_de_parada(std::chrono::milliseconds(100));
  // The line names the threads still working (the sender's turn may be among them).
  const auto logged = [] {
    for (const auto& e : wr::recent_events(200)) {
      const std::string line = e.value("message", "");
      if (line.rfind("WhatsApp runtime: a parada aguarda o fim de ", 0) == 0 &&
          line.find("whatsapp-esus-scheduler") != std::string::npos)
        return true;
    }
    return false;
  };
  std::atomic<bool> entered{false}, release{false}, finished{false};
  wr::WhatsAppRuntime rt;
  quiet(rt);
  rt.config().initial_delay_seconds = 0;
  rt.esus_source = [&]() -> json {
    entered.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The rest of the pass, after the stop wait is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished.store(true);
    return json::array();
  };
  ASSERT_TRUE(rt.start());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!entered.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered.load());
  // The pass goes on once the stop told it waits for it.
  std::thread releaser([&] {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!logged() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release.store(true);
  });
  rt.stop();
  const bool ended = finished.load();
  const auto left = os_thread_names("whatsapp-");
  release.store(true);
  releaser.join();
  wr::detail::_definir_espera_de_parada(std::chrono::milliseconds(0));
  EXPECT_TRUE(logged());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(left.empty());
}

}  // namespace
