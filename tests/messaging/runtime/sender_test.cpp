#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/paths.hpp"
#include "db/db.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/dedup.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/send_journal.hpp"
#include "support/graph_fake.hpp"
#include "support/log_capture.hpp"
#include "support/own_database_away.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<wr::Integration> integration() {
  auto i = wr::make_integration("cidadea");
  i->whatsapp_phone_number_id = "PN1";
  i->whatsapp_token = "tok";
  i->whatsapp_active = true;
  return i;
}

void prepare(quorvel::testing::OwnDatabase& own) {
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
}

// Fast pacing: no pause between turns, no retry delay, 60 sends a minute.
void fast(wr::WhatsAppRuntime& rt) {
  auto& c = rt.config();
  c.send_interval_seconds = 0;
  c.send_retry_base_seconds = 0;
  c.send_max_per_minute = 60;
  c.initial_delay_seconds = 3600;
  rt.integrations_loader = [] { return std::vector<std::shared_ptr<wr::Integration>>{integration()}; };
}

wr::MessageTask task(const std::string& agenda) {
  auto t = wr::make_task(integration(), "61987654321", json{{"paciente", "Ana"}, {"agenda_id", agenda}});
  t.agenda_id = agenda;
  t.evento = "E";
  t.service_type = "e-SUS";
  return t;
}

json count(const std::string& where) {
  return db::fetch_one("SELECT count(*) AS n FROM public.wpp_message_queue WHERE " + where)->at("n");
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

struct Window {
  Window() { setenv(wr::WHATSAPP_SEND_WINDOW_ENV, "00:00-00:00", 1); }
  ~Window() { unsetenv(wr::WHATSAPP_SEND_WINDOW_ENV); }
};

TEST(WhatsAppSender, TwoRuntimesSendEachDueTaskExactlyOnce) {
  quorvel::testing::OwnDatabase own("qwpps");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  wr::WhatsAppRuntime a, b;
  fast(a);
  fast(b);
  // Twenty rows handed over by other processes.
  for (int i = 0; i < 20; ++i) {
    own.exec("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
             "template_params) VALUES ('cidadea', 'e-SUS', 'A" + std::to_string(i) +
             "', 'E', '61987654321', '{\"paciente\": \"Ana\"}')");
  }
  const bool a_sends = a.start();
  const bool b_sends = b.start();
  EXPECT_NE(a_sends, b_sends);  // exactly one holds the leader lock
  ASSERT_TRUE(wait_for([&] { return count("status = 'sent'") == 20; })) << count("true").dump();
  EXPECT_EQ(fake.seen().size(), 20u);
  // A push on the routes-only runtime is stored as "pending" for the sender.
  auto& idle = a_sends ? b : a;
  idle.push(task("LATE"));
  EXPECT_EQ(idle.queue().size(), 0u);
  EXPECT_EQ(count("agenda_id = 'LATE' AND status = 'pending'"), 1);
  a.stop();
  b.stop();
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_agenda_notified WHERE evento = 'E'")->at("n"), 20);
  std::set<std::string> bodies;
  for (const auto& s : fake.seen()) bodies.insert(s.body);
  EXPECT_EQ(bodies.size(), 1u);  // same template for all, one POST each
}

// A sender held (its worker lost the leader lock with the own database and
// has not taken it again) posts nothing and keeps its queue; released, it
// sends what waited, once.
TEST(WhatsAppSender, AHeldSenderPostsNothingAndKeepsItsQueue) {
  struct Held {
    quorvel::testing::OwnDatabase own{"qwpph"};
    Window always;
    quorvel::testing::GraphFake fake;
    wr::WhatsAppRuntime rt;
  } h;
  prepare(h.own);
  auto& [own, always, fake, rt] = h;
  fast(rt);
  rt.hold_sending(true);
  ASSERT_TRUE(rt.start());
  rt.push_local(task("H1"));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(fake.seen().size(), 0u);
  EXPECT_EQ(rt.queue().size(), 1u);
  EXPECT_EQ(count("agenda_id = 'H1' AND status = 'queued'"), 1);
  rt.hold_sending(false);
  EXPECT_TRUE(wait_for([&] { return count("agenda_id = 'H1' AND status = 'sent'") == 1; }));
  rt.stop();
  EXPECT_EQ(fake.seen().size(), 1u);
}

// The own database away while a task is due and the sender not yet held
// (the moment before its worker's next beat): each attempt is put off,
// counted by the process's outage notice and told by it alone, nothing is
// posted, and the task stays due in the queue; once the database is back it
// goes out once.
TEST(WhatsAppSender, AnAttemptPutOffByTheOwnDatabaseAwayWritesNoLineOfItsOwn) {
  quorvel::testing::OwnDatabase own("qwppa");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  wr::WhatsAppRuntime rt;
  fast(rt);
  rt.push_local(task("D1"));
  const auto said = [] {
    std::vector<std::string> lines;
    for (const auto& event : wr::recent_events(200)) lines.push_back(event.value("message", ""));
    return lines;
  };
  const auto before = said();
  quorvel::testing::LogCapture told(spdlog::default_logger());
  {
    quorvel::testing::OwnDatabaseAway away;
    for (int turn = 0; turn < 3; ++turn) EXPECT_TRUE(rt.send_next(100ms).has_value());
  }
  EXPECT_TRUE(quorvel::testing::told_passes_put_off(told.entries(), 3));
  EXPECT_EQ(said(), before);
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(rt.queue().size(), 1u);
  EXPECT_EQ(count("agenda_id = 'D1' AND status = 'queued' AND attempts = 0"), 1);
  rt.send_next(100ms);
  EXPECT_EQ(count("agenda_id = 'D1' AND status = 'sent'"), 1);
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST(WhatsAppSender, RetriesBackOffAndGiveUp) {
  quorvel::testing::OwnDatabase own("qwppt");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  fake.script({{429, R"({"error":{"code":130429}})"}, {500, "{}"}});
  wr::WhatsAppRuntime rt;
  fast(rt);
  rt.push_local(task("R1"));
  int turns = 0;
  while (count("status = 'sent'") != 1 && turns++ < 10) rt.send_next(100ms);
  EXPECT_EQ(fake.seen().size(), 3u);
  auto row = db::fetch_one("SELECT attempts, last_error FROM public.wpp_message_queue WHERE agenda_id = 'R1'");
  EXPECT_EQ(row->at("attempts"), 3);
  EXPECT_NE(row->at("last_error").get<std::string>().find("HTTP 500"), std::string::npos);

  // The attempt limit ends in "failed".
  rt.config().max_send_attempts = 2;
  fake.script({{500, "{}"}, {500, "{}"}});
  rt.push_local(task("R2"));
  for (int i = 0; i < 4; ++i) rt.send_next(100ms);
  EXPECT_EQ(count("agenda_id = 'R2' AND status = 'failed' AND attempts = 2"), 1);

  // Retry delays: base doubled, capped.
  wr::WhatsAppRuntime d;
  const std::pair<int, int> delays[] = {{0, 300}, {1, 300}, {2, 600}, {3, 1200}, {4, 2400}, {5, 3600}, {9, 3600}};
  for (auto [attempts, expected] : delays) EXPECT_EQ(d._retry_delay_seconds(attempts), expected) << attempts;
}

TEST(WhatsAppSender, WindowRateAndHistoryShortcut) {
  quorvel::testing::OwnDatabase own("qwppw");
  prepare(own);
  quorvel::testing::GraphFake fake;
  wr::WhatsAppRuntime rt;
  fast(rt);
  // Closed window: deferred to the next opening, marked on the row.
  {
    const auto now = wr::now_local();
    const int h = static_cast<int>(std::chrono::floor<std::chrono::hours>(now - std::chrono::floor<std::chrono::days>(now)).count());
    char w[32];
    std::snprintf(w, sizeof w, "%02d:00-%02d:00", (h + 2) % 24, (h + 3) % 24);
    quorvel::testing::ScopedEnv closed(wr::WHATSAPP_SEND_WINDOW_ENV, w);
    rt.push_local(task("W1"));
    rt.send_next(100ms);
    EXPECT_EQ(count("agenda_id = 'W1' AND status = 'deferred' AND deferred_by_send_window AND not_before IS NOT NULL"),
              1);
    EXPECT_TRUE(fake.seen().empty());
  }
  Window always;
  // Rate limit: with one send a minute the second task waits.
  wr::WhatsAppRuntime slow;
  fast(slow);
  slow.config().send_max_per_minute = 1;
  slow.push_local(task("P1"));
  slow.push_local(task("P2"));
  slow.send_next(100ms);
  slow.send_next(100ms);
  EXPECT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(count("agenda_id IN ('P1', 'P2') AND status = 'deferred'"), 1);
  // A message found in the history is closed without a second POST.
  db::execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, evento, status_code, "
              "whatsapp_message_id) VALUES ('e-SUS', 'cidadea', 'H1', 'E', 200, 'w-hist')");
  rt.push_local(task("H1"));
  rt.send_next(100ms);
  EXPECT_EQ(count("agenda_id = 'H1' AND status = 'sent' AND whatsapp_message_id = 'w-hist'"), 1);
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST(WhatsAppSender, FailedHistoryInsertIsRecordedWithoutASecondPost) {
  quorvel::testing::OwnDatabase own("qwppi");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  // The first history insert fails (a sequence is not rolled back with it).
  own.exec("CREATE SEQUENCE public.fail_once_seq; "
           "CREATE FUNCTION public.fail_once_fn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF nextval('public.fail_once_seq') = 1 THEN RAISE EXCEPTION 'falha simulada'; END IF; "
           "RETURN NEW; END $$; "
           "CREATE TRIGGER fail_once_tr BEFORE INSERT ON public.wpp_sent_messages FOR EACH ROW "
           "EXECUTE FUNCTION public.fail_once_fn()");
  wr::WhatsAppRuntime rt;
  fast(rt);
  rt.push_local(task("F1"));
  rt.send_next(100ms);
  EXPECT_EQ(fake.seen().size(), 1u);
  // Never back to waiting, which a restore anywhere would post again.
  EXPECT_EQ(count("agenda_id = 'F1' AND status = 'sending'"), 1);
  rt.send_next(100ms);
  EXPECT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(count("agenda_id = 'F1' AND status = 'sent' AND whatsapp_message_id = 'wamid.1'"), 1);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_sent_messages WHERE agenda_id = 'F1'")->at("n"), 1);
}

// The API takes the call and gives no answer within the send's bound: the
// message may have gone out, so its row fails in words that say so, the
// console tells it, and no later turn or start posts it again.
TEST(WhatsAppSender, ACallTheApiTookWithoutAnsweringIsToldAndNeverPostedAgain) {
  quorvel::testing::OwnDatabase own("qwppu");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  fake.hold();
  wr::WhatsAppRuntime rt;
  fast(rt);
  rt.push_local(task("U1"));
  {
    const db::WaitBound pass(std::chrono::seconds(3));  // the send's own bound is 2 s of it
    rt.send_next(100ms);
  }
  fake.release();
  const std::string words = "a mensagem pode ter sido enviada; nao sera reenviada automaticamente.";
  EXPECT_EQ(count("agenda_id = 'U1' AND status = 'failed' AND attempts = 1 AND last_error LIKE '%" + words + "'"), 1);
  bool told = false;
  for (const auto& event : wr::recent_events(200))
    told = told || (event.value("message", "").rfind("WhatsApp sem resposta: ", 0) == 0 &&
                    event.value("message", "").find(words) != std::string::npos && event.value("agenda_id", "") == "U1");
  EXPECT_TRUE(told);
  // No detection queues it again by itself.
  EXPECT_TRUE(wr::_already_notified("cidadea", json::array({"U1"}), "E"));
  for (int turn = 0; turn < 3; ++turn) rt.send_next(100ms);
  wr::WhatsAppRuntime again;
  fast(again);
  ASSERT_TRUE(again.start());
  again.push_local(task("U2"));
  EXPECT_TRUE(wait_for([&] { return count("agenda_id = 'U2' AND status = 'sent'") == 1; }));
  again.stop();
  EXPECT_EQ(fake.seen().size(), 2u);  // U1 once, U2 once
}

// Rows another sender left "sending": within that sender's call bound they
// are its own and left as they are; past it, one the sent history holds is
// closed as sent, and one it does not hold may have gone out: failed in
// words that say so. A start posts none of them.
TEST(WhatsAppSender, AStartLeavesAnotherSendersCallsAndSettlesThoseItsBoundEnded) {
  quorvel::testing::OwnDatabase own("qwppb");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  const struct {
    const char* agenda;
    const char* age;
    bool in_history;
    const char* after;  // status, then the last error's end
  } rows[] = {
      {"B1", "1 second", false, "sending|"},
      {"B2", "10 minutes", true, "sent|"},
      {"B3", "10 minutes", false, "failed|nao sera reenviada automaticamente."},
  };
  for (const auto& r : rows) {
    own.exec(std::string("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, "
                         "telefone, template_params, status, attempts, updated_at) VALUES ('cidadea', 'e-SUS', '") +
             r.agenda + "', 'E', '61987654321', '{\"paciente\": \"Ana\"}', 'sending', 1, now() - interval '" + r.age +
             "')");
    if (r.in_history)
      own.exec(std::string("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, evento, "
                           "status_code, whatsapp_message_id) VALUES ('e-SUS', 'cidadea', '") +
               r.agenda + "', 'E', 200, 'w-" + r.agenda + "')");
  }
  wr::WhatsAppRuntime rt;
  fast(rt);
  ASSERT_TRUE(rt.start());
  rt.push_local(task("B9"));
  EXPECT_TRUE(wait_for([&] { return count("agenda_id = 'B9' AND status = 'sent'") == 1; }));
  rt.stop();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.agenda);
    const auto row = db::fetch_one("SELECT status || '|' || COALESCE(right(last_error, 35), '') AS s FROM "
                                   "public.wpp_message_queue WHERE agenda_id = $1",
                                   {std::string(r.agenda)});
    EXPECT_EQ(row->at("s"), r.after);
  }
  EXPECT_EQ(fake.seen().size(), 1u);  // B9 alone
}

// A row left "sending" past the call's bound whose answer this host keeps
// (the API accepted it while the database could not take its "sent") is no
// abandoned call: the settling of abandoned sends leaves it, and the kept
// answer makes it "sent", never "may have been sent".
TEST(WhatsAppSender, AnAnswerKeptForTheDatabaseIsNeverSettledAsAbandoned) {
  quorvel::testing::OwnDatabase own("qwppk");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  wr::WhatsAppRuntime rt;
  fast(rt);
  ASSERT_TRUE(rt.start());  // opens this host's journal of kept answers
  rt.hold_sending(true);
  own.exec("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, evento, telefone, "
           "template_params, status, attempts, updated_at) VALUES ('cidadea', 'e-SUS', 'K1', 'E', '61987654321', "
           "'{\"paciente\": \"Ana\"}', 'sending', 1, now() - interval '10 minutes')");
  const auto id =
      db::fetch_one("SELECT id FROM public.wpp_message_queue WHERE agenda_id = 'K1'")->at("id").get<std::int64_t>();
  wr::KeptSend kept;
  kept.queue_id = id;
  kept.result = {{"status_code", 200}, {"whatsapp_message_id", "w-K1"}};
  kept.task = task("K1");
  kept.task.queue_id = id;
  const auto journal =
      quorvel::config::paths().runtime_dir / ("whatsapp-envios-sem-registro-" + own.name() + ".jsonl");
  std::ofstream(journal) << wr::detail::kept_send_json(kept).dump() << "\n";
  const auto status = [&] {
    return db::fetch_one("SELECT status FROM public.wpp_message_queue WHERE id = $1", {id})->at("status");
  };
  rt.settle_abandoned_sends({integration()});
  EXPECT_EQ(status(), "sending");
  EXPECT_TRUE(rt.record_kept_sends());
  EXPECT_EQ(status(), "sent");
  EXPECT_FALSE(std::filesystem::exists(journal));
  rt.stop();
  EXPECT_TRUE(fake.seen().empty());  // never posted again
}

TEST(WhatsAppSender, StopWaitsForTheMessageInFlight) {
  quorvel::testing::OwnDatabase own("qwppx");
  prepare(own);
  Window always;
  quorvel::testing::GraphFake fake;
  {
    wr::WhatsAppRuntime rt;
    fast(rt);
    ASSERT_TRUE(rt.start());
    fake.hold();
    rt.push_local(task("S1"));
    ASSERT_TRUE(fake.arrived(1));
    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      fake.release();
    });
    rt.stop();
    releaser.join();
    EXPECT_EQ(count("agenda_id = 'S1' AND status = 'sent'"), 1);
  }
  // After a restart nothing is posted again.
  wr::WhatsAppRuntime again;
  fast(again);
  ASSERT_TRUE(again.start());
  std::this_thread::sleep_for(500ms);
  again.stop();
  EXPECT_EQ(fake.seen().size(), 1u);
}

}  // namespace
