/*
 * Checks the lookups that keep a patient from being notified twice about the same appointment. One
 * asks whether an event was already notified, which holds if wpp_agenda_notified has a record or
 * an active queue row is waiting; the other finds an earlier successful send in wpp_sent_messages.
 * Each test has its own database and creates the tables through the runtime inside a migration
 * scope.
 */
#include "messaging/runtime/dedup.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "messaging/runtime/queue.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

// Integration X and service e-SUS are fixed here because the history rows inserted below carry the
// same two values; a test that needs another service overwrites it.
wr::MessageTask task(const std::string& agenda, const std::string& evento, json params = json::object()) {
  auto t = wr::make_task(wr::make_integration("X"), "61987654321", std::move(params));
  t.agenda_id = agenda;
  t.evento = evento;
  t.service_type = "e-SUS";
  return t;
}

TEST(WhatsAppDedup, NotifiedRecordAndWaitingRows) {
  quorvel::testing::OwnDatabase own("qwppd");
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  // No query for blanks (the table would not be needed).
  EXPECT_FALSE(wr::_already_notified("X", json::array({" ", nullptr}), "E"));
  // A blank event is answered with false even when the id is a real one.
  EXPECT_FALSE(wr::_already_notified("X", json::array({"123"}), " "));

  auto t = task("123", "E");
  t.agenda_aliases = {"A1", "123"};
  t.service_type = "SISREG";
  // One row is written per distinct id: "123" is both the agenda id and an alias, so with "A1"
  // that makes two rows, and marking again adds none.
  wr::_mark_notified(t);
  wr::_mark_notified(t);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_agenda_notified")->at("n"), 2);

  struct Case { const char* name; json ids; const char* evento; bool expected; };
  // One known id in the list is enough ("999" is unknown, "123" is not), but integration name and
  // event must both match.
  const Case cases[] = {
      {"X", json::array({"999", "123"}), "E", true}, {"X", json::array({"A1"}), "E", true},
      {"X", json::array({"123"}), "F", false},       {"Y", json::array({"123"}), "E", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wr::_already_notified(c.name, c.ids, c.evento), c.expected) << c.ids.dump();

  // Waiting rows count while active, by alias and by a resend's original event.
  auto q = task("500", "G");
  q.agenda_aliases = {"501"};
  auto id = *wr::_persist_queue_task(q).queue_id;
  // Changing the status writes no notified record, so the answer follows the queue row alone: true
  // while deferred, false once sent.
  wr::_set_queue_status(id, "deferred");
  EXPECT_TRUE(wr::_already_notified("X", json::array({"501"}), "G"));
  wr::_set_queue_status(id, "sent");
  EXPECT_FALSE(wr::_already_notified("X", json::array({"501"}), "G"));
  auto r = task("600", "__reenvio__:1:H", {{"_resend_original_event", "H"}});
  // The row keeps the status it was stored with, which already counts as waiting.
  wr::_persist_queue_task(r);
  EXPECT_TRUE(wr::_already_notified("X", json::array({"600"}), "H"));

  // A resend records the resent notice's event; a blank event writes nothing.
  wr::_mark_notified(task("700", "__reenvio__:2:K", {{"_resend_original_event", "K"}}));
  EXPECT_TRUE(wr::_already_notified("X", json::array({"700"}), "K"));
  wr::_mark_notified(task("800", " "));
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_agenda_notified WHERE agenda_id = '800'")->at("n"), 0);
}

TEST(WhatsAppDedup, SentHistoryLookupAsATable) {
  quorvel::testing::OwnDatabase own("qwpph");
  auto none = task("1", "E");
  EXPECT_FALSE(wr::_sent_history_for_task(none));  // no table yet
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  // A null evento is stored as SQL NULL, which is a different case from the empty string in the
  // last row.
  struct Hist { const char* agenda; const char* evento; int code; const char* created; const char* wamid; };
  const Hist rows[] = {
      {"1", "E", 200, "2025-01-01 10:00", "w-old"},  {"1", "E", 201, "2025-01-02 10:00", "w-new"},
      {"2", nullptr, 200, "2025-01-01 10:00", "w-null"}, {"3", "F", 200, "2025-01-01 10:00", "w-other"},
      {"4", "E", 199, "2025-01-01 10:00", "w-199"},  {"4", "E", 300, "2025-01-01 10:00", "w-300"},
      {"5", "E", 200, "2025-01-01 10:00", "w-a"},    {"5", "E", 200, "2025-01-01 10:00", "w-b"},
      {"6", "R", 200, "2025-01-01 10:00", "w-resend"}, {"6", "", 200, "2025-01-01 09:00", "w-orig"},
  };
  for (const auto& h : rows) {
    db::execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, evento, "
                "status_code, created_at, whatsapp_message_id) VALUES ('e-SUS', 'X', $1, $2, $3, $4, $5)",
                {h.agenda, h.evento ? db::Param(h.evento) : db::Param(), h.code, h.created, h.wamid});
  }
  struct Case { const char* agenda; const char* evento; json params; const char* expected; };
  // The newest created_at wins, and on a tie the row inserted last (w-b). Only 200 to 299 counts,
  // so 199 and 300 find nothing. A row with no event matches any task event, and a blank task
  // event matches any row. With _resend_request_id the event must match exactly: "O" finds nothing
  // for agenda 6, while without it "O" reaches w-orig, past the newer row of event R.
  const Case cases[] = {
      {"1", "E", json::object(), "w-new"}, {"2", "E", json::object(), "w-null"}, {"3", "E", json::object(), ""},
      {"3", " ", json::object(), "w-other"}, {"4", "E", json::object(), ""},    {"5", "E", json::object(), "w-b"},
      {"6", "O", {{"_resend_request_id", "9"}}, ""}, {"6", "R", {{"_resend_request_id", "9"}}, "w-resend"},
      {"6", "O", json::object(), "w-orig"},
  };
  for (const auto& c : cases) {
    auto found = wr::_sent_history_for_task(task(c.agenda, c.evento, c.params));
    // No row found is turned into an empty string, so an empty expected value means nothing may be
    // found.
    EXPECT_EQ(found ? found->at("whatsapp_message_id").get<std::string>() : std::string(), c.expected)
        << c.agenda << "/" << c.evento;
  }
}

}  // namespace
