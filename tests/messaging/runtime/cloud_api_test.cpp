/*
 * Sends WhatsApp templates to a fake Graph server and checks both ends of each attempt: the
 * request the fake saw and the row left in public.wpp_sent_messages. The tests that send use their
 * own database, which prepare must fill with tables before the first send. The fake answers from a
 * script, with numbered message ids, or holds its answer until released, so success, refusal,
 * silence and no connection can each be provoked. The preview and token helpers are checked on
 * plain strings, with no database or server.
 */
#include "messaging/runtime/cloud_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "db/db.hpp"
#include "db/wait_bound.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/graph_fake.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

// The values set here are looked for later: PN1 in the request path and the phone_number_id
// column, the token after "Bearer" and, by its absence, in the history.
wr::Integration integration() {
  wr::Integration i = *wr::make_integration("cidadea");
  i.whatsapp_phone_number_id = "PN1";
  i.whatsapp_token = "tok-secreto";
  return i;
}

// The inner block ends the migration scope and the runtime that created the tables before the
// schema version is set.
void prepare(quorvel::testing::OwnDatabase& own) {
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
}

// One row of the table: params goes into the send, the other fields are what the request body must
// then show.
struct TemplateCase {
  json params;
  std::string template_name;
  std::string header;  // empty: no header component
  size_t body_params;
  size_t buttons;
};

TEST(WhatsAppCloudApi, TemplateChoiceAndBodiesAsATable) {
  quorvel::testing::OwnDatabase own("qwppc");
  prepare(own);
  quorvel::testing::GraphFake fake;
  // In order: an explicit survey template wins over the cancellation event; "esus_notify_edicao"
  // asked for by name still goes out as esus_notify_consulta; the event type matches in upper
  // case; a cancellation event outranks an edit in ds_tipo_atendimento; "AGE/CAN/REG" alone reads
  // as a cancellation; and an edit with no event type picks the edit template, with three body
  // parameters and no buttons.
  const TemplateCase cases[] = {
      {{{"_template_name", "pesquisa_de_satisfacao"}, {"_event_type", "cancellation"}, {"flow_token", "ft"}},
       "pesquisa_de_satisfacao", "", 4, 1},
      {{{"_template_name", "esus_notify_edicao"}}, "esus_notify_consulta", "CONSULTA AGENDADA", 8, 2},
      {{{"_event_type", "CANCELLATION"}}, "esus_notify_consulta", "CONSULTA CANCELADA", 8, 2},
      {{{"ds_tipo_atendimento", "edicao do agendamento"}, {"_event_type", "cancellation"}}, "esus_notify_consulta",
       "CONSULTA CANCELADA", 8, 2},
      {{{"ds_tipo_atendimento", "AGE/CAN/REG"}}, "esus_notify_consulta", "CONSULTA CANCELADA", 8, 2},
      {{{"ds_tipo_atendimento", "Edicao do agendamento"}}, "esus_notify_edicao", "ALTERACAO NA CONSULTA", 3, 0},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    // The formatted number must reach the API as digits with the country code in front: "(61)
    // 98765-4321" becomes 5561987654321.
    auto r = wr::send_template(integration(), "(61) 98765-4321", c.params, "e-SUS");
    ++n;
    // Stops the test if the nth request never came, since back() below would read an earlier
    // request or an empty list.
    ASSERT_TRUE(fake.arrived(n));
    const auto seen = fake.seen().back();
    EXPECT_EQ(seen.path, "/v25.0/PN1/messages");
    EXPECT_EQ(seen.authorization, "Bearer tok-secreto");
    EXPECT_EQ(seen.content_type, "application/json; charset=UTF-8");
    const json body = json::parse(seen.body);
    EXPECT_EQ(body["to"], "5561987654321");
    EXPECT_EQ(body["template"]["name"], c.template_name) << c.params.dump();
    size_t params = 0, buttons = 0;
    // Stays empty when no header component is found, which is what the survey row expects.
    std::string header;
    for (const auto& comp : body["template"]["components"]) {
      if (comp["type"] == "header") header = comp["parameters"][0]["text"];
      if (comp["type"] == "body") params = comp["parameters"].size();
      if (comp["type"] == "button") {
        // The button index has to be a JSON string, so "0" and not 0.
        EXPECT_TRUE(comp["index"].is_string());
        ++buttons;
      }
    }
    EXPECT_EQ(header, c.header) << c.params.dump();
    EXPECT_EQ(params, c.body_params) << c.params.dump();
    EXPECT_EQ(buttons, c.buttons) << c.params.dump();
    // n was raised before this check, so the first send expects wamid.1.
    EXPECT_EQ(r["whatsapp_message_id"], "wamid." + std::to_string(n));
    EXPECT_TRUE(r["sent_history_id"].is_number());
  }
  // The token never reaches the history.
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_sent_messages WHERE response_body LIKE '%tok-secreto%' "
                          "OR mensagem LIKE '%tok-secreto%'")->at("n"),
            0);
}

TEST(WhatsAppCloudApi, FailuresAreRecordedWithTheAudit) {
  quorvel::testing::OwnDatabase own("qwppf");
  prepare(own);
  quorvel::testing::GraphFake fake;
  // Answers are used in order: the first send below meets the 400, the second a 201 whose body is
  // not JSON.
  fake.script({{400, R"({"error":{"message":"bad"}})"}, {201, "nao e json"}});
  json edicao = {{"ds_tipo_atendimento", "edicao do agendamento"}, {"paciente", "Ana"}};
  try {
    wr::send_template(integration(), "61987654321", edicao, "e-SUS");
    ADD_FAILURE() << "no error";
  } catch (const wr::SendError& e) {
    EXPECT_EQ(e.status(), 400);
    // The text carries the raw answer and, on a second line, the URL buttons sent; the edit
    // template has none, hence the empty list.
    EXPECT_EQ(std::string(e.what()),
              "Falha ao enviar WhatsApp. HTTP 400: {\"error\":{\"message\":\"bad\"}}\nPayload de botoes URL enviado: "
              "{\"template\":\"esus_notify_edicao\",\"url_buttons\":[]}");
  }
  auto ok = wr::send_template(integration(), "61987654321", edicao, "e-SUS");
  EXPECT_EQ(ok["status_code"], 201);
  // A 2xx answer that cannot be parsed still counts as sent; only the message id is left empty.
  EXPECT_EQ(ok["whatsapp_message_id"], "");
  auto rows = db::fetch_all(
      "SELECT status_code, paciente, telefone, mensagem, phone_number_id FROM public.wpp_sent_messages ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status_code"], 400);
  // Every attempt records the phone number id it was sent from.
  EXPECT_EQ(rows[0]["phone_number_id"], "PN1");
  EXPECT_EQ(rows[1]["phone_number_id"], "PN1");
  EXPECT_EQ(rows[0]["telefone"], "5561987654321");
  // The stored text is the preview, and lines without a value are left out: the params hold a
  // patient but no date or city, so two lines remain.
  EXPECT_EQ(rows[0]["mensagem"], "ALTERACAO NA CONSULTA\nPaciente: Ana");

  // Not configured, no digits: nothing sent, nothing written.
  wr::Integration bare = *wr::make_integration("x");
  EXPECT_THROW(wr::send_template(bare, "61987654321", json::object(), "e-SUS"), std::runtime_error);
  EXPECT_THROW(wr::send_template(integration(), "sem", json::object(), "e-SUS"), std::runtime_error);
  // The two requests are the scripted ones above; neither refused call added a third.
  EXPECT_EQ(fake.seen().size(), 2u);

  // No answer: status 0 in the history.
  quorvel::testing::ScopedEnv closed("QUORVEL_WHATSAPP_GRAPH_BASE_URL", "http://127.0.0.1:9");
  // A connection that cannot be made is a SendError, unlike the UncertainSend expected when a
  // request arrived and its answer did not. This relies on nothing listening on loopback port 9.
  EXPECT_THROW(wr::send_template(integration(), "61987654321", json::object(), "e-SUS"), wr::SendError);
  EXPECT_EQ(db::fetch_one("SELECT status_code FROM public.wpp_sent_messages ORDER BY id DESC LIMIT 1")->at("status_code"),
            0);
}

TEST(WhatsAppCloudApi, PreviewAndTokensAsTables) {
  EXPECT_EQ(wr::_message_preview("esus_notify_consulta", "e-SUS", "CONSULTA AGENDADA", false,
                                 {{"paciente", "Ana"}, {"data", "01/05/2025"}, {"cidade", "X"}, {"uf", "DF"}}),
            "CONSULTA AGENDADA\nPaciente: Ana\nData e hora: 01/05/2025\nMunicípio/UF: X / DF");
  // With only one of the two parts given, the " / " separator is dropped as well.
  EXPECT_EQ(wr::_cidade_uf({{"uf", "DF"}}), "DF");
  const std::pair<const char*, const char*> maps[] = {{"", "NULL"}, {"https://maps.app/abc?x=1", "abc"}, {"abc", "abc"}};
  for (const auto& [in, out] : maps) EXPECT_EQ(wr::_maps_token(in), out) << in;
  // Query, fragment, trailing slash and the .HTML ending are all cut before the last segment is
  // taken; an address with no path falls back to "more-info", as an empty one does.
  const std::pair<const char*, const char*> sites[] = {
      {"", "more-info"}, {"https://site.gov.br/unidades/posto-1.HTML?x#y", "posto-1"}, {"a/b/", "b"},
      {"https://site.gov.br/", "more-info"}};
  for (const auto& [in, out] : sites) EXPECT_EQ(wr::_site_link_token(in), out) << in;
  // The id is trimmed, and broken JSON gives an empty id instead of an exception.
  EXPECT_EQ(wr::_extract_whatsapp_message_id(R"({"messages":[{"id":" w1 "}]})"), "w1");
  EXPECT_EQ(wr::_extract_whatsapp_message_id("{"), "");
}

}  // namespace

// A send made inside a pass whose waits have a deadline ends before it (the
// room for its history left), whatever its own timeout: a Cloud API that
// holds its answer is given up within the pass, the attempt recorded with
// no answer (status 0) and told as one the API may have taken.
TEST(WhatsAppCloudApi, ASendEndsWithinThePassThatMakesIt) {
  quorvel::testing::OwnDatabase own("qwppb");
  prepare(own);
  quorvel::testing::GraphFake fake;
  fake.hold();
  auto send = std::async(std::launch::async, []() -> std::string {
    // Made on the thread that sends and alive for the whole attempt. With the history's room set
    // aside, about three seconds are left for the request.
    const db::WaitBound pass(wr::GRAPH_HISTORY_ROOM + std::chrono::seconds(3));
    // Each outcome becomes a string, so the check below compares one value and a wrong outcome
    // names itself in the failure.
    try {
      wr::send_template(integration(), "61987654321", json::object(), "e-SUS");
      return "sent";
    } catch (const wr::SendError& e) {
      return "status " + std::to_string(e.status());
    } catch (const wr::UncertainSend& e) {
      // A null history means the attempt's row was written; otherwise the exception carries what
      // could not be recorded.
      return e.history().is_null() ? "no answer, recorded" : "no answer, not recorded";
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  });
  ASSERT_TRUE(fake.arrived(1));
  // Its own timeout (30 s) is well past this; the pass's end well inside it.
  const bool ended = send.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released only after ended is taken, so a late answer cannot pass for a send that ended in
  // time. Without the release, a send that ignored the pass would keep get() blocked until its own
  // timeout.
  fake.release();
  EXPECT_EQ(send.get(), "no answer, recorded");
  EXPECT_TRUE(ended) << "the send outlasted the pass that made it";
  EXPECT_EQ(db::fetch_one("SELECT status_code FROM public.wpp_sent_messages ORDER BY id DESC LIMIT 1")->at("status_code"),
            0);
}
