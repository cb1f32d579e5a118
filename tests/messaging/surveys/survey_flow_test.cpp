// A survey from the PEC to the patient's answer: detected, queued, sent
// through the loopback Cloud API, answered through the webhook and matched.
#include <gtest/gtest.h>

#include <ctime>

#include "db/db.hpp"
#include "messaging/runtime/queue.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/webhook.hpp"
#include "messaging/sources/install.hpp"
#include "messaging/surveys/detection.hpp"
#include "support/graph_fake.hpp"
#include "support/survey_world.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
namespace qt = quorvel::testing;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Plays both ends of the exchange. Detection writes survey and queue rows to the database, the
// sender takes them from there to the fake API, and reply() builds what the patient's phone would
// send back. The integration is loaded from the rows inserted in SetUp, so those must agree with
// the fake and with the replies.
class SurveyFlow : public qt::SurveyWorld {
protected:
  void SetUp() override {
    // Must run before the inserts below, which copy the PEC access data out of i.
    SurveyWorld::SetUp();
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES ('Cidade', 'cidade', 'cidade', "
                "'3550308')");
    // The token is sealed before it is stored, while the PEC values are copied from i as they are.
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, "
                "whatsapp_token, satisfaction_active, esus_url, esus_user, esus_password) "
                "VALUES ('cidade', TRUE, 'PN1', $1, TRUE, $2, $3, $4)",
                {wr::seal_credential("tok"), i->esus_url, i->esus_user, i->esus_password});
    // Without intervals and retry delays, a handful of short send_next() calls is enough to see a
    // failure and its retry.
    auto& c = sender.config();
    c.send_interval_seconds = 0;
    c.send_retry_base_seconds = 0;
    c.send_max_per_minute = 60;
    wr::install_appointment_sources(sender);
  }
  // Has no WHERE clause, so it relies on the test having exactly one survey, and it needs that row
  // to exist.
  static json survey() { return *db::fetch_one("SELECT * FROM public.wpp_satisfaction_surveys"); }
  // The flow token of the survey message the fake received last.
  std::string sent_flow_token() {
    // The token sits in the action of the button component's first parameter. Without such a
    // component the result is empty, and the comparison in the test fails.
    const json body = json::parse(fake.seen().back().body);
    for (const auto& c : body["template"]["components"])
      if (c["type"] == "button") return c["parameters"][0]["action"]["flow_token"];
    return "";
  }
  // Wraps one message in the webhook envelope. The phone number id has to be the one stored for
  // the integration, and the sender's number the patient's. The keys of content land beside id and
  // from, at the top level of the message.
  static json reply(const std::string& id, json content) {
    json m = {{"id", id}, {"from", "5561999990001"}, {"timestamp", std::to_string(std::time(nullptr))}};
    for (const auto& [k, v] : content.items()) m[k] = v;
    json value = {{"metadata", {{"phone_number_id", "PN1"}}}, {"messages", json::array({m})}};
    return {{"entry", json::array({{{"changes", json::array({{{"field", "messages"}, {"value", value}}})}}})}};
  }
  // Tests run at any hour, so they depend on this window letting messages out. Members are built
  // in order and destroyed in reverse: window and fake exist before the sender and outlive it.
  qt::ScopedEnv window{wr::WHATSAPP_SEND_WINDOW_ENV, "00:00-00:00"};
  qt::GraphFake fake;
  wr::WhatsAppRuntime sender;
};

TEST_F(SurveyFlow, QueuedSentAnsweredAndMatchedThroughTheFallbackToken) {
  const long long atend = attendance();
  const auto integrations = wr::load_integrations();
  ASSERT_EQ(integrations.size(), 1u);
  ASSERT_EQ(wr::_detect_satisfaction_integration(integrations[0])["queued"], 1);
  const long long sid = survey()["id"].get<long long>();
  // A queue row of an older version carries no flow token: the message gets
  // the survey's own.
  db::execute("UPDATE public.wpp_message_queue SET template_params = template_params - 'flow_token'");

  // The first attempt fails at the Cloud API, the second goes through.
  fake.script({{500, R"({"error":{"message":"falha"}})"}});
  // Detection left the message only in the database; this loads it into the sender's own queue. It
  // has to come after the UPDATE above, or the message would be loaded with its flow token still
  // in place.
  ASSERT_EQ(wr::_restore_persistent_queue(sender.queue(), integrations), 1);
  sender.send_next(100ms);
  json s = survey();
  // While attempts remain, a failed send leaves the survey pending and only notes the error.
  EXPECT_EQ(s["status"], "pending");
  EXPECT_NE(s["error_message"].get<std::string>().find("HTTP 500"), std::string::npos) << s.dump();
  // The retry need not come up on the first turn, so up to five are allowed.
  for (int turn = 0; turn < 5 && survey()["status"] != "sent"; ++turn) sender.send_next(100ms);
  s = survey();
  ASSERT_EQ(s["status"], "sent") << s.dump();
  EXPECT_TRUE(s["error_message"].is_null());
  // The refused request was the first, so the accepted message carries number 2.
  EXPECT_EQ(s["whatsapp_message_id"], "wamid.2");
  const auto history = db::fetch_one("SELECT id FROM public.wpp_sent_messages WHERE whatsapp_message_id = 'wamid.2'");
  ASSERT_TRUE(history);
  EXPECT_EQ(s["sent_message_id"], (*history)["id"]);
  const std::string token = sent_flow_token();
  // For survey 7 of attendance 500 this would be "satisfaction:cidade:7:500".
  EXPECT_EQ(token, "satisfaction:cidade:" + std::to_string(sid) + ":" + std::to_string(atend));

  // The patient fills the survey flow: the token brings the survey back.
  const json answer = reply("wamid.in1", {{"type", "interactive"},
                                          {"interactive",
                                           {{"type", "nfm_reply"},
                                            {"nfm_reply", {{"response_json", json{{"nota", 5}, {"flow_token", token}}.dump()}}}}}});
  const json processed = wr::process_webhook_payload(answer.dump());
  EXPECT_EQ(processed["stored"], true) << processed.dump();
  s = survey();
  EXPECT_EQ(s["status"], "responded");
  // The match came from the token in the answer. That token travels inside response_json, a JSON
  // text within the JSON, which is why the reply dumps it separately.
  EXPECT_EQ(s["response_match_status"], "matched_flow_token");
  EXPECT_EQ(s["response_text"], "5");
  EXPECT_EQ(s["response_message_id"], "wamid.in1");
  // The same delivery again stores nothing twice; a later plain text of the
  // same patient finds no open survey.
  wr::process_webhook_payload(answer.dump());
  wr::process_webhook_payload(reply("wamid.in2", {{"type", "text"}, {"text", {{"body", "obrigado"}}}}).dump());
  const auto responses = db::fetch_all(
      "SELECT survey_id, match_status FROM public.wpp_satisfaction_responses ORDER BY id");
  // Three deliveries, two rows: the repeated wamid.in1 added none.
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["survey_id"], sid);
  EXPECT_EQ(responses[0]["match_status"], "matched_flow_token");
  EXPECT_TRUE(responses[1]["survey_id"].is_null());
  EXPECT_EQ(responses[1]["match_status"], "unmatched");
  // The unmatched text is kept as a response but does not overwrite the answer.
  EXPECT_EQ(survey()["response_text"], "5");
}

TEST_F(SurveyFlow, UnitTakenOffTheListAfterQueueingFailsTheSurvey) {
  attendance();
  const auto integrations = wr::load_integrations();
  ASSERT_EQ(wr::_detect_satisfaction_integration(integrations[0])["queued"], 1);
  // The list now holds only another unit, so the survey's own unit is no longer allowed.
  db::execute("INSERT INTO public.wpp_satisfaction_unit_rules (integration_name, nu_cnes, unit_name) "
              "VALUES ('cidade', '9999999', 'Outra')");
  // With a single attempt, the blocked send is final and the survey cannot go back to pending for
  // a retry.
  sender.config().max_send_attempts = 1;
  // Loading still takes the message; the block comes at sending, before any request reaches the
  // API.
  ASSERT_EQ(wr::_restore_persistent_queue(sender.queue(), integrations), 1);
  sender.send_next(100ms);
  const json s = survey();
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error_message"], "Envio bloqueado: a unidade saiu da lista de envio depois que a mensagem entrou na fila.");
  EXPECT_TRUE(fake.seen().empty());
  // Failed today: the next detection of the same attendance re-arms it.
  db::execute("DELETE FROM public.wpp_satisfaction_unit_rules");
  // The state recorded by the first pass is cleared as well, so that detection takes up the same
  // attendance again.
  db::execute("DELETE FROM public.wpp_satisfaction_sync_state");
  const json again = wr::_detect_satisfaction_integration(integrations[0]);
  // Counted as "retried" and not as "queued", because the survey row already existed.
  EXPECT_EQ(again["retried"], 1) << again.dump();
  EXPECT_EQ(survey()["status"], "pending");
}

}  // namespace
