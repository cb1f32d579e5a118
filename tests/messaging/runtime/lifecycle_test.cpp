#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/ddl_probe.hpp"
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

}  // namespace
