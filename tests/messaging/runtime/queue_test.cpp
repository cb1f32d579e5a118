#include "messaging/runtime/queue.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/clocks_apart.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<wr::Integration> integration(const std::string& name = "cidadea") {
  return wr::make_integration(name);
}

wr::MessageTask task(const std::string& agenda, const std::string& evento, const std::string& service = "e-SUS",
                     json params = json::object()) {
  auto t = wr::make_task(integration(), "61987654321", std::move(params));
  t.agenda_id = agenda;
  t.evento = evento;
  t.service_type = service;
  return t;
}

void prepare(quorvel::testing::OwnDatabase&) {
  db::SchemaMigrationScope scope;
  wr::WhatsAppRuntime rt;
  rt.initialize_database();
}

json row(std::int64_t id) {
  return *db::fetch_one(
      "SELECT status, attempts, last_error, to_char(not_before, 'YYYY-MM-DD HH24:MI:SS') AS not_before, "
      "template_params, to_char(queued_at, 'YYYY-MM-DD HH24:MI:SS.US') AS queued_at, sent_message_id "
      "FROM public.wpp_message_queue WHERE id = $1",
      {id});
}

wr::StatusChange due_at(const std::string& t) {
  wr::StatusChange c;
  c.not_before = t;
  return c;
}

std::string later(int seconds) { return wr::format_local(wr::now_local() + std::chrono::seconds(seconds)); }

TEST(WhatsAppMemoryQueue, OrdersByDueServiceAppointmentCreationAndArrival) {
  wr::MessageQueue q;
  struct In { const char* name; const char* service; json consult; json created; json not_before; };
  const In in[] = {
      {"survey", wr::SATISFACTION_SERVICE_TYPE, "2025-01-01 08:00:00", nullptr, nullptr},
      {"deferred", "e-SUS", "2020-01-01 08:00:00", nullptr, later(3600)},
      {"undated", "e-SUS", nullptr, nullptr, nullptr},
      {"late", "e-SUS", "2025-01-02 08:00:00", nullptr, nullptr},
      {"early-new", "SISREG", "2025-01-01 08:00:00", "2024-12-02", nullptr},
      {"early-old", "e-SUS", "2025-01-01 08:00:00", "2024-12-01", nullptr},
      {"other", "Agenda", "2020-01-01 08:00:00", nullptr, nullptr},
      {"past-due", "e-SUS", "2025-01-01 08:00:00", "2024-12-02", later(-10)},
  };
  for (const auto& i : in) {
    auto t = task(i.name, "E", i.service);
    t.data_hora_consulta = i.consult;
    t.dt_criacao = i.created;
    q.enqueue(t, i.not_before);
  }
  std::vector<std::string> order;
  while (auto e = q.take(std::chrono::milliseconds(0))) order.push_back(e->task.agenda_id);
  EXPECT_EQ(order, (std::vector<std::string>{"early-old", "early-new", "past-due", "late", "undated", "other",
                                             "survey", "deferred"}));
  auto t = task("1", "E");
  t.queue_id = 42;
  q.enqueue(t);
  EXPECT_TRUE(q.holds(42));
  q.release(42);
  EXPECT_FALSE(q.holds(42));
}

TEST(WhatsAppStoredQueue, PushMergesAndKeepsOneActiveRow) {
  quorvel::testing::OwnDatabase own("qwppq");
  // No table: runs in memory only.
  auto t0 = task("1", "E");
  auto r0 = wr::_persist_queue_task(t0);
  EXPECT_FALSE(r0.queue_id);
  EXPECT_EQ(r0.outcome, "queued");
  EXPECT_TRUE(wr::_persistent_queue_counts().empty());
  prepare(own);

  auto a = task("100", "E", "e-SUS", {{"x", "1"}});
  auto r1 = wr::_persist_queue_task(a);
  ASSERT_TRUE(r1.queue_id);
  EXPECT_EQ(r1.outcome, "queued");
  const std::string first_queued = row(*r1.queue_id)["queued_at"];
  auto b = task("100", "E", "e-SUS", {{"x", "2"}});
  auto r2 = wr::_persist_queue_task(b);
  EXPECT_EQ(r2.queue_id, r1.queue_id);
  EXPECT_EQ(row(*r1.queue_id)["template_params"]["x"], "2");
  EXPECT_EQ(row(*r1.queue_id)["queued_at"], first_queued);

  // A deferred row keeps its status and its future not_before.
  const std::string nb = later(7200).substr(0, 19);
  wr::_set_queue_status(r1.queue_id, "deferred", due_at(nb));
  auto c = task("100", "E");
  auto r3 = wr::_persist_queue_task(c, later(60));
  EXPECT_EQ(r3.outcome, "deferred");
  EXPECT_EQ(r3.not_before->substr(0, 19), nb);

  // A finished row lets a new one in.
  wr::_set_queue_status(r1.queue_id, "sent");
  auto d = task("100", "E");
  auto r4 = wr::_persist_queue_task(d, later(600));
  EXPECT_NE(r4.queue_id, r1.queue_id);
  EXPECT_EQ(r4.outcome, "deferred");

  // SISREG groups: the same group key, or a shared identifier in the same minute.
  auto s1 = task("S1", "SOL/AUT/REG", "SISREG", {{"_agenda_group_key", "G1"}});
  s1.data_hora_consulta = "2025-05-01 08:00:10";
  auto g1 = wr::_persist_queue_task(s1);
  auto s2 = task("S2", "SOL/AUT/REG", "SISREG", {{"_agenda_group_key", "G1"}});
  EXPECT_EQ(wr::_persist_queue_task(s2).outcome, "already_queued");
  auto s3 = task("S3", "SOL/AUT/REG", "SISREG", {{"_agenda_group_key", "G2"}});
  s3.agenda_aliases = {"S1"};
  s3.data_hora_consulta = "2025-05-01 08:00:50";
  auto g3 = wr::_persist_queue_task(s3);
  EXPECT_EQ(g3.outcome, "already_queued");
  EXPECT_EQ(g3.queue_id, g1.queue_id);
  auto s4 = task("S4", "__reenvio__:9:SOL/AUT/REG", "SISREG",
                 {{"_agenda_group_key", "G1"}, {"_resend_original_event", "SOL/AUT/REG"}});
  EXPECT_EQ(wr::_persist_queue_task(s4).queue_id, g1.queue_id);
  auto s5 = task("S5", "SOL/AUT/REG", "SISREG", {{"_agenda_group_key", "G3"}});
  s5.agenda_aliases = {"S1"};  // no consultation time: joins only its own key
  EXPECT_EQ(wr::_persist_queue_task(s5).outcome, "queued");
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_message_queue WHERE service_type = 'SISREG'")
                ->at("n"),
            2);
}

TEST(WhatsAppStoredQueue, StatusAttemptsRestoreAndCounts) {
  quorvel::testing::OwnDatabase own("qwppr");
  prepare(own);
  auto a = task("1", "E");
  auto id = *wr::_persist_queue_task(a).queue_id;
  wr::_set_queue_status(0, "failed");
  wr::_set_queue_status(std::nullopt, "failed");
  wr::StatusChange err;
  err.error = std::string(1500, 'x');
  wr::_set_queue_status(id, "deferred", err);
  EXPECT_EQ(row(id)["last_error"].get<std::string>().size(), 1000u);
  wr::_set_queue_status(id, "deferred", due_at(later(30)));
  EXPECT_EQ(row(id)["last_error"].get<std::string>().size(), 1000u);
  wr::StatusChange sending;
  sending.increment_attempts = true;
  wr::_set_queue_status(id, "sending", sending);
  EXPECT_EQ(row(id)["attempts"], 1);
  EXPECT_TRUE(row(id)["not_before"].is_null());
  EXPECT_EQ(wr::_queue_attempts(id), 1);
  EXPECT_EQ(wr::_queue_attempts(99999), 0);

  // A crash left the row "sending"; another process wrote a pending row with
  // a future not_before and one of an inactive integration. The restore
  // leaves the "sending" row (its call may still be under way elsewhere):
  // it is found abandoned only once the call's bound has passed.
  own.exec("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
           "template_params, status, not_before) VALUES "
           "('cidadea', 'e-SUS', '2', 'E', '1', '{\"n\": 5}', 'pending', LOCALTIMESTAMP + interval '1 hour'), "
           "('outra', 'e-SUS', '3', 'E', '1', '{}', 'pending', NULL), "
           "('cidadea', 'Agenda', '4', 'E', '1', '{}', 'pending', NULL)");
  wr::MessageQueue q;
  EXPECT_EQ(wr::_restore_persistent_queue(q, {integration()}, true), 2);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(wr::_restore_persistent_queue(q, {integration()}), 0);  // already held
  auto counts = wr::_persistent_queue_counts();
  EXPECT_EQ(counts.dump(), R"({"deferred":1,"pending":1,"queued":1,"sending":1})");
  EXPECT_TRUE(wr::_abandoned_sends(q, {integration()}, std::chrono::hours(1)).empty());
  const auto abandoned = wr::_abandoned_sends(q, {integration()}, std::chrono::seconds(0));
  ASSERT_EQ(abandoned.size(), 1u);
  std::map<std::string, wr::MessageTask> by_agenda{{abandoned[0].agenda_id, abandoned[0]}};
  while (auto e = q.take(std::chrono::milliseconds(0))) by_agenda[e->task.agenda_id] = e->task;
  EXPECT_EQ(by_agenda["1"].template_params["_rule_kind"], "agenda");
  EXPECT_EQ(by_agenda["1"].template_params["_rule_source"], "esus");
  EXPECT_EQ(by_agenda["2"].template_params["n"], "5");
  EXPECT_FALSE(by_agenda["4"].template_params.contains("_rule_kind"));

  EXPECT_EQ(wr::_backfill_legacy_rule_kind({{"_rule_kind", "x"}}, 5, "e-SUS").dump(), R"({"_rule_kind":"x"})");
  EXPECT_EQ(wr::_backfill_legacy_rule_kind(json::object(), 5, "e-SUS").dump(), R"({"_rule_kind":"satisfaction"})");
  EXPECT_EQ(wr::_backfill_legacy_rule_kind(json::object(), nullptr, "SISREG").dump(),
            R"({"_rule_kind":"agenda","_rule_source":"sisreg"})");
}

}  // namespace

// The host's clock 26 hours behind the database's. The worker writes a queue
// row's entry and next attempt in the host's time, the database its creation
// in its own. A row deferred two hours ahead by the host's clock (long past by
// the database's) keeps its wait when the same message is queued again, and
// comes back from the table still waiting, not due now.
TEST(WhatsAppStoredQueue, AWaitAheadByTheHostsClockIsKeptWhateverTheDatabasesZone) {
  quorvel::testing::OwnDatabase own("qwppz");
  prepare(own);
  quorvel::testing::ClocksApart clocks(own);
  auto a = task("7", "E");
  const auto id = *wr::_persist_queue_task(a).queue_id;
  const std::string nb = later(7200).substr(0, 19);
  wr::_set_queue_status(id, "deferred", due_at(nb));
  auto again = task("7", "E");
  const auto r = wr::_persist_queue_task(again);
  EXPECT_EQ(r.queue_id, id);
  ASSERT_TRUE(r.not_before);
  EXPECT_EQ(r.not_before->substr(0, 19), nb);
  EXPECT_EQ(row(id)["not_before"], nb);

  wr::MessageQueue q;
  ASSERT_EQ(wr::_restore_persistent_queue(q, {integration()}), 1);
  const auto e = q.take(std::chrono::milliseconds(0));
  ASSERT_TRUE(e);
  EXPECT_GT(e->due, wr::epoch_seconds(wr::now_local()) + 3600);
  EXPECT_EQ(row(id)["status"], "deferred");
}

// Rows come back from the table earliest first by real time, whichever clock
// wrote the time they are ordered by: with the database 26 hours ahead, a
// row entered by the host three hours ago, one of an older table without an
// entry time created by the database two hours ago, and one due by the host
// an hour ago come back in that order (all due now, alike otherwise, so they
// are taken as they came).
TEST(WhatsAppStoredQueue, RestoreOrdersRowsOfBothClocksByRealTime) {
  quorvel::testing::OwnDatabase own("qwppo");
  prepare(own);
  quorvel::testing::ClocksApart clocks(own);
  own.exec("ALTER TABLE public.wpp_message_queue ALTER COLUMN queued_at DROP NOT NULL");
  db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
              "status, not_before, queued_at, created_at) VALUES "
              "('cidadea', 'e-SUS', 'host-entered', 'E', '1', 'pending', NULL, $1::timestamp, DEFAULT), "
              "('cidadea', 'e-SUS', 'database-created', 'E', '1', 'pending', NULL, NULL, "
              "LOCALTIMESTAMP - INTERVAL '2 hours'), "
              "('cidadea', 'e-SUS', 'host-due', 'E', '1', 'pending', $2::timestamp, $2::timestamp, DEFAULT)",
              {later(-3 * 3600), later(-3600)});
  wr::MessageQueue q;
  ASSERT_EQ(wr::_restore_persistent_queue(q, {integration()}), 3);
  std::vector<std::string> order;
  while (auto e = q.take(std::chrono::milliseconds(0))) order.push_back(e->task.agenda_id);
  EXPECT_EQ(order, (std::vector<std::string>{"host-entered", "database-created", "host-due"}));
}
