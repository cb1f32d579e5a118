/*
 * Runs the webhook path against PostgreSQL: a notification's signature is checked against the
 * secrets of the numbers it addresses, its changes become event rows under the integration they
 * are traced to, and replies are matched to satisfaction surveys. Two stand-alone tests cover
 * storage and signatures on databases of their own, and the tests on WebhookWorld start from a
 * common set of clients and integrations. Tables have to be created before rows go in, and numbers
 * and secrets assigned before messages are recorded as sent. The last test opens no database and
 * fixes how the lock key of a reply is derived.
 */
#include "messaging/runtime/webhook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <tuple>

#include "platform/digest.hpp"

#include "db/db.hpp"
#include "messaging/console/schema.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/clocks_apart.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

// Builds one element of a changes array. The value is a copy, so the caller's object stays as it
// was, and metadata it already holds is replaced by the given phone id.
json change(const std::string& phone_id, json value) {
  value["metadata"] = {{"phone_number_id", phone_id}};
  return {{"field", "messages"}, {"value", value}};
}

// The runtime's tables and the client registry its integrations join.
void prepare(const quorvel::testing::OwnDatabase& own) {
  {
    // Tables are created inside this scope, which ends with the block so that the steps after it
    // run without it. The runtime is declared second and is therefore destroyed first, while the
    // scope still holds.
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  // wr::runtime() is not the local rt used above, so its own notion of a ready database has to be
  // reset for this new one.
  wr::runtime().reset_database_ready();
  // The fixture writes co_ibge and load_integrations gives it back, so the client registry needs
  // this extra column.
  quorvel::testing::ddl::create_registries(", co_ibge TEXT");
}

TEST(WhatsAppWebhook, PayloadsAreStoredPerChangeAndNamed) {
  quorvel::testing::OwnDatabase own("qwppwh");
  prepare(own);
  // PN1 belongs to one integration and PN2 to two. The phone id alone can therefore name the first
  // but not the others, and the sent message recorded next is what ties wamid.C to cidadec.
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id) VALUES "
              "('cidadea', TRUE, 'PN1'), ('cidadeb', TRUE, 'PN2'), ('cidadec', TRUE, 'PN2')");
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, whatsapp_message_id, status_code, "
              "phone_number_id) VALUES ('cidadec', 'wamid.C', 200, 'PN2')");

  // Broken JSON is reported in the result and does not throw. The whole dump is compared, so the
  // order of the members counts too.
  EXPECT_EQ(wr::process_webhook_payload("{nao").dump(), R"({"status":false,"message":"Payload JSON invalido."})");
  // An empty body is not treated as broken JSON: it gets the reason for a document without
  // entries.
  EXPECT_EQ(wr::process_webhook_payload("")["reason"], "entry_missing");
  EXPECT_EQ(wr::process_webhook_payload(R"({"entry":[{"changes":[{"value":{"statuses":[]}}]}]})")["reason"],
            "phone_number_id_missing");

  // The third change comes from a sender to whom nothing was sent and quotes no message, so it
  // offers no clue beyond the shared phone id.
  json doc = {{"object", "whatsapp_business_account"},
              {"entry", json::array({{{"id", "1"},
                                      {"changes", json::array({
                                                      change("PN1", {{"statuses", json::array({{{"id", "x"}}})}}),
                                                      change("PN2", {{"statuses", json::array({{{"id", "wamid.C"}}})}}),
                                                      change("PN2", {{"messages", json::array({{{"id", "m1"}, {"from", "5561"}}})}}),
                                                  })}}})}};
  auto r = wr::process_webhook_payload(doc.dump());
  EXPECT_EQ(r["events"], 3);
  // Sorting by id gives the order of insertion, which lets the checks below pair each row with its
  // change.
  auto rows = db::fetch_all("SELECT phone_number_id, integration_name, payload FROM public.wpp_webhook_events ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["integration_name"], "cidadea");  // the only integration of PN1
  EXPECT_EQ(rows[1]["integration_name"], "cidadec");  // a status of one of its messages
  EXPECT_EQ(rows[2]["integration_name"], "unknown");  // two integrations share PN2
  // The row made for the third change still holds the entry with all three changes, because each
  // of them is addressed to a number.
  EXPECT_EQ(rows[2]["payload"]["entry"][0]["changes"].size(), 3u);
}

TEST(WhatsAppWebhook, SignaturesAsATable) {
  quorvel::testing::OwnDatabase own("qwppsg");
  {
    // The runtime's tables are enough here: the signature check needs the integrations and their
    // secrets, not the client registry that prepare also creates.
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  // The secrets are stored sealed, as the check expects to open them before use. The NULL for
  // cidadeb provides a number that is known but has no secret.
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, "
              "whatsapp_app_secret) VALUES ('cidadea', TRUE, 'PN1', $1), ('cidadeb', TRUE, 'PN2', NULL), "
              "('cidadec', TRUE, 'PN3', $2)",
              {wr::seal_credential("segredo-app"), wr::seal_credential("segredo-c")});
  // Builds a body with one change per phone id. A signature covers the exact text, and equal lists
  // give equal text, so a body built twice, as for PN3 below, still fits its signature.
  const auto to = [](std::vector<std::string> phones) {
    json changes = json::array();
    for (const auto& p : phones) changes.push_back(change(p, json::object()));
    return json{{"entry", json::array({{{"changes", changes}}})}}.dump();
  };
  const std::string body = to({"PN1"});
  const std::string other = to({"PN2"});
  // One client's secret never vouches for a change to another client's
  // number, nor to a number without a secret.
  const std::string a_and_c = to({"PN1", "PN3"});
  const std::string a_and_b = to({"PN1", "PN2"});
  struct Case { std::string body; std::optional<std::string> header; wr::SignatureCheck expected; };
  // The result depends on all the numbers a body addresses. If one has no secret, the answer is
  // unconfigured even when the signature fits another, as with PN1 and PN2. Otherwise the
  // signature has to fit the secret of each number: PN1 with PN3 is wrong under either secret,
  // while PN3 given twice is valid. A body that isn't JSON addresses no number and is unconfigured
  // too.
  const Case cases[] = {
      {body, wr::webhook_signature("segredo-app", body), wr::SignatureCheck::valid},
      {body, wr::webhook_signature("outro", body), wr::SignatureCheck::wrong},
      {body, wr::webhook_signature("segredo-app", body + " "), wr::SignatureCheck::wrong},
      {body, std::nullopt, wr::SignatureCheck::wrong},
      {body, std::string("sha256="), wr::SignatureCheck::wrong},
      {other, wr::webhook_signature("segredo-app", other), wr::SignatureCheck::unconfigured},
      {a_and_c, wr::webhook_signature("segredo-app", a_and_c), wr::SignatureCheck::wrong},
      {a_and_c, wr::webhook_signature("segredo-c", a_and_c), wr::SignatureCheck::wrong},
      {a_and_b, wr::webhook_signature("segredo-app", a_and_b), wr::SignatureCheck::unconfigured},
      {to({"PN3", "PN3"}), wr::webhook_signature("segredo-c", to({"PN3", "PN3"})), wr::SignatureCheck::valid},
      {"nao json", std::nullopt, wr::SignatureCheck::unconfigured},
  };
  // The ids are read from the notification as it is stored: of a name given
  // twice the last value, U+0000 left out of names and texts, among members
  // of any other name. Each body is signed with PN1's secret.
  std::string noise;
  // Each of these hundred members holds a nested member named entry, empty and placed before the
  // real one. Only the entry at the top level may count, so the result has to stay valid.
  for (int i = 0; i < 100; ++i) noise += "\"k" + std::to_string(i) + "\":{\"entry\":[]},";
  const std::string pn1 = R"({"changes":[{"value":{"metadata":{"phone_number_id":"PN1"}}}]})";
  const std::string pn2 = R"({"changes":[{"value":{"metadata":{"phone_number_id":"PN2"}}}]})";
  // Since each body is signed with PN1's secret, the result shows which number was read. PN2
  // followed by PN1 is valid and the reverse is unconfigured, because PN2 has no secret. In the
  // last body the entry's element is a list and not an object, so it yields no number.
  const struct {
    std::string body;
    wr::SignatureCheck expected;
  } read_as_stored[] = {
      {R"({"entry":[)" + pn2 + R"(],"entry":[)" + pn1 + "]}", wr::SignatureCheck::valid},
      {R"({"entry":[)" + pn1 + R"(],"entry":[)" + pn2 + "]}", wr::SignatureCheck::unconfigured},
      {R"({"ent\u0000ry":[)" + pn1 + "]}", wr::SignatureCheck::valid},
      {R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"PN\u00001"}}}]}]})", wr::SignatureCheck::valid},
      {"{" + noise + R"("entry":[)" + pn1 + "]}", wr::SignatureCheck::valid},
      {R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"PN1","x":1}},"y":[]}]}],"z":2})",
       wr::SignatureCheck::valid},
      {R"({"entry":[[)" + pn1 + "]]}", wr::SignatureCheck::unconfigured},
  };
  for (const auto& c : read_as_stored) {
    EXPECT_EQ(wr::check_webhook_signature(c.body, wr::webhook_signature("segredo-app", c.body)), c.expected) << c.body;
  }
  for (const auto& c : cases) {
    // An absent header must stay distinct from an empty one, hence the optional. The view points
    // into the table's own string, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(wr::check_webhook_signature(c.body, h), c.expected) << c.body << " " << c.header.value_or("<none>");
  }
}

// A runtime database with three clients: cidadea and cidadeb share the
// phone number id PN, cidadec has its own; cidadex has no client.
class WebhookWorld : public ::testing::Test {
protected:
  // Three integrations answer to PN, which makes that phone id ambiguous on purpose; only PC leads
  // straight to a single integration. The tables must exist before these inserts, so prepare comes
  // first.
  void SetUp() override {
    prepare(own);
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base, co_ibge) VALUES "
                "('Cidade A', 'cidadea', '_cidadea', '3550308'), ('Cidade B', 'cidadeb', '_cidadeb', '3304557'), "
                "('Cidade C', 'cidadec', '_cidadec', '')");
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id) VALUES "
                "('cidadea', TRUE, 'PN'), ('cidadeb', TRUE, 'PN'), ('cidadec', TRUE, 'PC'), ('cidadex', TRUE, 'PN')");
  }
  // Stores a survey sent the given interval ago and returns its id. The time comes from the
  // database's clock, and the attendance id is random so that several surveys for one phone stay
  // distinct. RETURNING hands back the generated id within the same statement.
  long long survey(const std::string& integration, const std::string& phone, const std::string& wamid,
                   const std::string& sent_ago, const std::string& status = "sent") {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute(
          "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, "
          "whatsapp_message_id, status, sent_at) VALUES ($1, md5(random()::text), $2, $3, $4, NOW() - $5::interval) "
          "RETURNING id",
          {integration, phone, wamid, status, sent_ago});
      id = (*cur.fetchone())["id"].get<long long>();
    });
    return id;
  }
  // Records a send at a time chosen by the caller, which may also lie in the future. The
  // integration's phone number id is copied into the row at this moment, so moving the integration
  // to another number later does not change what was recorded.
  void sent(const std::string& integration, const std::string& phone, const std::string& wamid,
            const std::string& when) {
    // Recorded with the phone number id the integration sends from, as the sender does.
    db::execute("INSERT INTO public.wpp_sent_messages (integration_name, telefone, whatsapp_message_id, status_code, "
                "created_at, phone_number_id) VALUES ($1, $2, $3, 200, $4::timestamp, "
                "(SELECT whatsapp_phone_number_id FROM public.wpp_integrations WHERE name = $1))",
                {integration, phone, wamid, when});
  }
  // cidadea moves to PA and cidadeb to PB, each with its own App Secret
  // ("segredo-a", "segredo-b").
  static void own_numbers_and_secrets() {
    // The secret is sealed before it is stored, in the form the signature check reads.
    for (const auto& [name, phone, secret] : {std::tuple{"cidadea", "PA", "segredo-a"}, {"cidadeb", "PB", "segredo-b"}})
      db::execute("UPDATE public.wpp_integrations SET whatsapp_phone_number_id = $1, whatsapp_app_secret = $2 "
                  "WHERE name = $3",
                  {phone, wr::seal_credential(secret), name});
  }
  // One entry with one change is enough to carry any list of messages for a number.
  static json notification(const std::string& phone_id, json messages) {
    return {{"entry", json::array({{{"changes", json::array({change(phone_id, {{"messages", std::move(messages)}})})}}})}};
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // database, which exists before SetUp runs and lasts until the fixture is destroyed.
  quorvel::testing::OwnDatabase own{"qwppwr"};
};

// The timestamp is written as decimal text, the form in which _message_created_at reads whole
// seconds.
json text_message(const std::string& id, const std::string& from, const std::string& body, long long ts) {
  return {{"id", id}, {"from", from}, {"timestamp", std::to_string(ts)}, {"type", "text"}, {"text", {{"body", body}}}};
}

TEST_F(WebhookWorld, IntegrationsCarryTheirClient) {
  auto all = wr::load_integrations();
  // cidadex is listed although no client bears its name, and client_id 0 is what tells it apart.
  // The indexes rely on the load order, which here is the order of both names and insertion.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->name, "cidadea");
  EXPECT_GT(all[0]->client_id, 0);
  EXPECT_EQ(all[0]->client_base, "_cidadea");
  EXPECT_EQ(all[0]->co_ibge, "3550308");
  EXPECT_EQ(all[3]->name, "cidadex");
  EXPECT_EQ(all[3]->client_id, 0);
  // An inactive client hides its integration, whereas an integration without a client is still
  // loaded. Of the three on PN, cidadea and cidadex remain.
  db::execute("UPDATE public.cd_clientes SET ativo = FALSE WHERE alias = 'cidadeb'");
  auto pn = wr::load_integrations("PN");
  ASSERT_EQ(pn.size(), 2u);  // cidadeb's client is inactive
  EXPECT_EQ(pn[0]->name, "cidadea");
  EXPECT_EQ(pn[1]->name, "cidadex");
}

TEST_F(WebhookWorld, CredentialsFilledFromTheClientConnection) {
  // The client's base written with capitals; its tables are created folded.
  db::execute("UPDATE public.cd_clientes SET base = '_CidadeA' WHERE alias = 'cidadea'");
  // The table is found through the client's base, folded to lower case, so '_CidadeA' has to lead
  // to rl_integrador_cidadea.
  db::execute("CREATE TABLE public.rl_integrador_cidadea (descricao TEXT, host TEXT, port TEXT, sslmode TEXT, "
              "dbname TEXT, username TEXT, password TEXT, active BOOLEAN)");
  // Two values need care on the way into the URL: the empty port becomes 5432, and the slash in
  // the sslmode is escaped as %2F.
  db::execute("INSERT INTO public.rl_integrador_cidadea VALUES ('e-SUS APS', 'db1', '', 'verify/full', 'esus', "
              "'leitor', 'segredo', TRUE)");
  // Loading is more than a read here. The integration has no credentials yet, so they are taken
  // from the connection row, returned in plain text in the record and written back to
  // wpp_integrations, which is why the stored row is looked at next.
  auto list = wr::load_integrations("PN");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]->esus_url, "jdbc:postgresql://db1:5432/esus?sslmode=verify%2Ffull");
  EXPECT_EQ(list[0]->esus_user, "leitor");
  EXPECT_EQ(list[0]->esus_password, "segredo");
  auto stored = db::fetch_one("SELECT esus_url, esus_password FROM public.wpp_integrations WHERE name = 'cidadea'");
  EXPECT_EQ((*stored)["esus_url"], list[0]->esus_url);
  EXPECT_NE((*stored)["esus_password"], "segredo");  // sealed at rest
  EXPECT_EQ(wr::open_credential((*stored)["esus_password"].get<std::string>()), "segredo");
}

TEST_F(WebhookWorld, ResolutionByClues) {
  // One reading of the clock serves both the sends and the replies, so the distances between them
  // are exact.
  const long long now = std::time(nullptr);
  const auto pn = wr::load_integrations("PN");
  // The survey of cidadeb and the message wamid.A1 of cidadea go to the same phone. Clues tried in
  // another order would therefore give another name.
  const long long s42 = survey("cidadeb", "5561999990001", "wamid.SB", "1 hour");
  sent("cidadea", "5561999990001", "wamid.A1", wr::format_local(wr::from_epoch(now - 3600)));
  sent("cidadea", "5561999990002", "wamid.A2", wr::format_local(wr::from_epoch(now - 3600)));
  sent("cidadeb", "5561999990002", "wamid.B2", wr::format_local(wr::from_epoch(now - 1800)));
  sent("cidadeb", "5561999990003", "wamid.B3", wr::format_local(wr::from_epoch(now + 11 * 60)));
  // This send is stored with twelve digits, and the reply comes from thirteen: 55 61 8888 0004
  // against 55 61 9 8888 0004. Both have to be seen as one phone.
  sent("cidadea", "556188880004", "wamid.A4", wr::format_local(wr::from_epoch(now - 60)));

  // The message also quotes wamid.A1, which belongs to cidadea. A result of cidadeb can therefore
  // come only from the token being tried before the quote.
  auto flow = [&](const std::string& token) {
    return json{{"id", "f"}, {"from", "5561999990001"}, {"timestamp", std::to_string(now)}, {"type", "interactive"},
                {"interactive", {{"nfm_reply", {{"response_json", json{{"nota", 5}, {"flow_token", token}}.dump()}}}}},
                {"context", {{"id", "wamid.A1"}}}};
  };
  // The candidates are the integrations of PN, loaded once. The name comes from the clues, and the
  // record is then the candidate that bears that name, if there is one.
  auto resolve = [&](const json& m) {
    return wr::_resolve_webhook_integration("PN", json{{"messages", json::array({m})}}, pn);
  };
  struct Case {
    const char* what;
    json message;
    std::string name;
    bool has_record;
  };
  // In the first case the token says cidadea, but its survey id is a stored survey of cidadeb, and
  // the stored row wins. Survey 999999 doesn't exist, so there the name in the token is used. For
  // r2 both cidadea and cidadeb sent to the phone, so the phone settles nothing; PN is shared as
  // well, which leaves "unknown" and no record.
  const Case cases[] = {
      {"flow token survey wins over the quote", flow("satisfaction:cidadea:" + std::to_string(s42) + ":9"), "cidadeb",
       true},
      {"token of a missing survey names its own integration", flow("satisfaction:cidadea:999999:9"), "cidadea", true},
      {"quoted message", json{{"id", "q"}, {"from", "5500"}, {"context", {{"id", "wamid.A2"}}}}, "cidadea", true},
      {"recent phone, one integration", text_message("r1", "5561999990001", "oi", now), "cidadea", true},
      {"two integrations messaged the number: phone id fallback is ambiguous",
       text_message("r2", "5561999990002", "oi", now), "unknown", false},
      {"a send 11 minutes after does not count", text_message("r3", "5561999990003", "oi", now), "unknown", false},
      {"ninth digit added", text_message("r4", "5561988880004", "oi", now), "cidadea", true},
  };
  for (const auto& c : cases) {
    const auto r = resolve(c.message);
    EXPECT_EQ(r.name, c.name) << c.what;
    EXPECT_EQ(r.integration != nullptr, c.has_record) << c.what;
  }
  // A name found by a clue is kept even when no candidate bears it.
  sent("cidadec", "5561777770005", "wamid.C5", wr::format_local(wr::from_epoch(now - 60)));
  // The send from cidadec is the only clue, yet cidadec belongs to PC and isn't among the
  // candidates of PN. Whoever uses the result has to test the record itself, since a name doesn't
  // guarantee one.
  const auto other = resolve(text_message("r5", "5561777770005", "oi", now));
  EXPECT_EQ(other.name, "cidadec");
  EXPECT_EQ(other.integration, nullptr);
  // Only statuses: resolved from the sent message id, when the status comes
  // addressed to the phone number id the message was sent from; another
  // number's status of it falls to that number's own integration.
  const json b2_status{{"statuses", json::array({{{"id", "wamid.B2"}}})}};
  const auto by_status = wr::_resolve_webhook_integration("PN", b2_status, pn);
  EXPECT_EQ(by_status.name, "cidadeb");
  EXPECT_NE(by_status.integration, nullptr);
  const auto elsewhere = wr::_resolve_webhook_integration("PC", b2_status, wr::load_integrations("PC"));
  EXPECT_EQ(elsewhere.name, "cidadec");
  // A phone id with a single integration is enough to name it without any further clue.
  EXPECT_EQ(wr::_integration_from_phone_id("PC", wr::load_integrations("PC")).name, "cidadec");
}

TEST_F(WebhookWorld, RepliesAreMatchedAndStoredOnce) {
  const long long now = std::time(nullptr);
  const long long by_token = survey("cidadec", "5561999990001", "wamid.S1", "3 days");
  // The quoted message id is enough for a match, even though this survey is marked failed and its
  // phone is written differently from the reply's.
  const long long by_quote = survey("cidadec", "556199990002", "wamid.S2", "3 days", "failed");  // no ninth digit
  // Two open surveys for one phone make its reply ambiguous, while the next phone has just one and
  // can be matched without a token or a quote.
  survey("cidadec", "5561999990003", "wamid.S3", "1 hour");
  survey("cidadec", "5561999990003", "wamid.S4", "2 hours");
  const long long single = survey("cidadec", "5561999990004", "wamid.S5", "1 hour");

  const json token_reply = {
      {"id", "in1"}, {"from", "5561999990001"}, {"timestamp", std::to_string(now)}, {"type", "interactive"},
      {"interactive",
       {{"nfm_reply", {{"response_json", json{{"nota", "4"}, {"flow_token", "satisfaction:cidadec:" +
                                                                              std::to_string(by_token) + ":77"}}
                                             .dump()}}}}}};
  json quote_reply = text_message("in2", "5561999990002", "Bom", now);
  quote_reply["context"] = {{"id", "wamid.S2"}};
  // One delivery takes four different ways through the matching: by token, by quote, by a phone
  // with two open surveys and by a phone with one. The checks below rely on the results coming
  // back in the order of the messages.
  const json messages = json::array({token_reply, quote_reply, text_message("in3", "5561999990003", "?", now),
                                     text_message("in4", "5561999990004", "Otimo", now)});
  const std::string body = notification("PC", messages).dump();

  auto r = wr::process_webhook_payload(body);
  ASSERT_EQ(r["events"], 1);
  // This refers into r, so r has to stay unchanged while items is in use; the later deliveries get
  // variables of their own.
  const auto& items = r["satisfaction_responses"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["match_status"], "matched_flow_token");
  EXPECT_EQ(items[0]["survey_id"], by_token);
  EXPECT_EQ(items[1]["match_status"], "matched_context");
  EXPECT_EQ(items[1]["survey_id"], by_quote);
  // With two surveys open none is picked. The reply is still stored, as the count of four below
  // shows, but without a survey id.
  EXPECT_EQ(items[2]["match_status"], "ambiguous_pending");
  EXPECT_TRUE(items[2]["survey_id"].is_null());
  EXPECT_EQ(items[3]["match_status"], "matched_single_pending");
  EXPECT_EQ(items[3]["survey_id"], single);
  EXPECT_EQ(items[3]["from"], "5561999990004");
  auto answered = db::fetch_one("SELECT status, response_text, response_match_status FROM public.wpp_satisfaction_surveys "
                                "WHERE id = $1",
                                {by_token});
  EXPECT_EQ((*answered)["status"], "responded");
  EXPECT_EQ((*answered)["response_text"], "4");
  EXPECT_EQ((*answered)["response_match_status"], "matched_flow_token");
  auto event = db::fetch_one("SELECT integration_name FROM public.wpp_webhook_events");
  EXPECT_EQ((*event)["integration_name"], "cidadec");

  // Delivered again: a second event row, no second reply.
  auto again = wr::process_webhook_payload(body);
  // The message ids are already stored, so the repeated replies are left out of the result
  // altogether and not reported as unmatched.
  EXPECT_EQ(again["satisfaction_responses"].size(), 0u);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_satisfaction_responses")->at("n"), 4);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 2);

  // A second reply to an answered survey stays unmatched.
  json late = quote_reply;
  // The reply needs an id of its own, or it would count as a repeat of in2 and not show up in the
  // result.
  late["id"] = "in5";
  auto r3 = wr::process_webhook_payload(notification("PC", json::array({late})).dump());
  // The survey behind the quoted wamid.S2 was answered by in2 and is no longer open. The status
  // names the clue that was tried.
  EXPECT_EQ(r3["satisfaction_responses"][0]["match_status"], "unmatched_context");

  // An integration without a client keeps the event and stores no reply.
  db::execute("UPDATE public.wpp_integrations SET whatsapp_phone_number_id = 'PX' WHERE name = 'cidadex'");
  auto r4 = wr::process_webhook_payload(notification("PX", json::array({text_message("in6", "5561", "x", now)})).dump());
  EXPECT_EQ(r4["events"], 1);
  EXPECT_EQ(r4["satisfaction_responses"].size(), 0u);
}

TEST_F(WebhookWorld, OneClientsSignedStatusesTellOnlyOfItsOwnMessages) {
  // cidadea sends from PA and cidadeb from PB, each signing with its own secret.
  own_numbers_and_secrets();
  const long long now = std::time(nullptr);
  const std::string an_hour_ago = wr::format_local(wr::from_epoch(now - 3600));
  sent("cidadea", "5561999990001", "wamid.A", an_hour_ago);
  sent("cidadeb", "5561999990002", "wamid.B", an_hour_ago);
  // B's survey message, known only from its survey row.
  survey("cidadeb", "5561999990003", "wamid.SB", "1 hour");
  {
    db::SchemaMigrationScope scope;
    // The inbound index is created as part of the schema, and the count on
    // wpp_webhook_inbound_messages further down needs it to exist.
    wr::_ensure_inbound_message_index();
  }
  wr::runtime().ensure_database();
  const auto status = [&](const std::string& id, const std::string& recipient) {
    return json{{"id", id}, {"status", "read"}, {"timestamp", std::to_string(now)}, {"recipient_id", recipient}};
  };
  // A's own number's change names B's messages before its own; a second
  // change carries no metadata at all, with B's message and a message "from"
  // B's patient.
  const json forged_change = {
      {"field", "messages"},
      {"value", {{"statuses", json::array({status("wamid.B", "5561999990002")})},
                 {"messages", json::array({text_message("in.forjada", "5561999990002", "forjada", now)})}}}};
  // The ids of B stand ahead of A's own, so taking the first known message without regard to its
  // number would name the event cidadeb.
  const json doc = {
      {"entry", json::array({{{"changes", json::array({change("PA", {{"statuses", json::array({
                                                                          status("wamid.SB", "5561999990003"),
                                                                          status("wamid.B", "5561999990002"),
                                                                          status("wamid.A", "5561999990001"),
                                                                      })}}),
                                                        forged_change})}}})}};
  const std::string body = doc.dump();
  // PA is the only number the document addresses, as the change without metadata adds none. A's
  // secret is thus the only one the signature has to fit, and the check passes in spite of the
  // foreign ids inside.
  const auto receipt = wr::receive_webhook_notification(body, wr::webhook_signature("segredo-a", body));
  EXPECT_EQ(receipt.signature, wr::SignatureCheck::valid);
  ASSERT_TRUE(receipt.stored);

  // One event, named after A (its own message's status; B's messages tell
  // nothing under A's number), holding only A's addressed change.
  const auto rows = db::fetch_all("SELECT phone_number_id, integration_name, payload FROM public.wpp_webhook_events");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["phone_number_id"], "PA");
  EXPECT_EQ(rows[0]["integration_name"], "cidadea");
  // The document arrived with two changes and is stored with one: the change that names no number
  // is removed from the payload, not just ignored when the event is named.
  const json& changes = rows[0]["payload"]["entry"][0]["changes"];
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["value"]["metadata"]["phone_number_id"], "PA");
  // Searching the payload as text finds the word at any depth, and both the id and the body of the
  // message contain it.
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events WHERE payload::text LIKE '%forjada%'")
                ->at("n"),
            0);
  // Nothing of the change without metadata reaches the console's inbound
  // index or the survey replies.
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_inbound_messages")->at("n"), 0);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_satisfaction_responses")->at("n"), 0);

  // Under B's own number, B's statuses name B.
  const json own = {
      {"entry", json::array({{{"changes", json::array({change("PB", {{"statuses", json::array({
                                                                          status("wamid.B", "5561999990002")})}})})}}})}};
  const std::string own_body = own.dump();
  EXPECT_TRUE(wr::receive_webhook_notification(own_body, wr::webhook_signature("segredo-b", own_body)).stored);
  EXPECT_EQ(db::fetch_one("SELECT integration_name FROM public.wpp_webhook_events WHERE phone_number_id = 'PB'")
                ->at("integration_name"),
            "cidadeb");
}

TEST_F(WebhookWorld, AFailedNotificationLeavesNothingBehind) {
  const long long now = std::time(nullptr);
  // The first reply alone would answer this survey, so a responded survey afterwards would show
  // that half of the notification was kept.
  survey("cidadec", "5561999990004", "wamid.S5", "1 hour");
  // The first reply is stored before the second, whose text is not an
  // object, is refused.
  json broken = text_message("in2", "5561999990005", "x", now);
  // With a string in place of the object, reading the reply text throws std::invalid_argument.
  broken["text"] = "nao e um objeto";
  const json messages = json::array({text_message("in1", "5561999990004", "Otimo", now), broken});
  // The exception reaches the caller, and the event, the first reply and the survey's new status
  // are undone together. If the first reply stayed, delivering the notification again would treat
  // it as a repeat and never report it.
  EXPECT_THROW(wr::process_webhook_payload(notification("PC", messages).dump()), std::invalid_argument);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 0);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_satisfaction_responses")->at("n"), 0);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_satisfaction_surveys WHERE status = 'responded'")
                ->at("n"),
            0);
}

TEST_F(WebhookWorld, ANotificationIsCheckedReadAndStoredInOneTransaction) {
  db::execute("UPDATE public.wpp_integrations SET whatsapp_app_secret = $1 WHERE name = 'cidadec'",
              {wr::seal_credential("segredo-app")});
  const long long now = std::time(nullptr);
  survey("cidadec", "5561999990004", "wamid.S5", "1 hour");
  const std::string body =
      notification("PC", json::array({text_message("in1", "5561999990004", "Otimo", now)})).dump();
  // Done ahead of the log, so that statements needed to get the database ready can't add to the
  // BEGIN and COMMIT counted below.
  wr::runtime().ensure_database();
  std::vector<std::string> statements;
  {
    db::RequestConnectionScope scope;  // as the web middleware opens one per request
    // The log is read before this block closes, so its last entry is the last statement of the
    // notification itself.
    quorvel::testing::StatementLog log;
    const auto receipt = wr::receive_webhook_notification(body, wr::webhook_signature("segredo-app", body));
    statements = log.take();
    EXPECT_EQ(receipt.signature, wr::SignatureCheck::valid);
    EXPECT_TRUE(receipt.stored);
  }
  // A single pair means that the secret is read and the rows are written in the same transaction.
  // With a second pair, a failure between the two could leave a part behind.
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN"), 1);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "COMMIT"), 1);
  EXPECT_EQ(statements.back(), "COMMIT");
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 1);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_satisfaction_responses")->at("n"), 1);

  // A wrong signature stores nothing.
  const auto refused = wr::receive_webhook_notification(body, wr::webhook_signature("outro", body));
  EXPECT_EQ(refused.signature, wr::SignatureCheck::wrong);
  EXPECT_FALSE(refused.stored);
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 1);
}

TEST_F(WebhookWorld, OneClientsSecretStoresNothingAddressedToAnotherNumber) {
  // cidadea signs for PA and cidadeb for PB, each with its own secret;
  // cidadec (PC) has none.
  own_numbers_and_secrets();
  const long long now = std::time(nullptr);
  const long long b_survey = survey("cidadeb", "5561999990002", "wamid.SB", "1 hour");
  // The reply quotes B's open survey and would be matched if it got through. A survey still in
  // status "sent" is therefore proof that nothing was applied.
  json b_reply = text_message("in.b", "5561999990002", "Otimo", now);
  b_reply["context"] = {{"id", "wamid.SB"}};
  // Each change carries both a message and a status for wamid.SB, so a refusal is shown to hold
  // back both kinds of content.
  const auto body_of = [](const std::vector<std::pair<std::string, json>>& messages) {
    json changes = json::array();
    for (const auto& [phone, m] : messages)
      changes.push_back(change(phone, {{"messages", json::array({m})}, {"statuses", json::array({{{"id", "wamid.SB"}, {"status", "read"}}})}}));
    return json{{"entry", json::array({{{"changes", changes}}})}}.dump();
  };
  const json a_message = text_message("in.a", "5561999990001", "oi", now);
  const json c_message = text_message("in.c", "5561999990003", "oi", now);
  wr::runtime().ensure_database();
  // The table name is joined into the statement because SQL parameters can stand for values but
  // not for identifiers. The callers pass only literals.
  const auto count = [](const char* table) {
    return db::fetch_one(std::string("SELECT count(*) AS n FROM public.") + table)->at("n").get<int>();
  };
  // A signature that fits one of the addressed numbers is not enough. Under A's secret the body
  // for PA and PB is wrong because PB has another secret, and the one for PA and PC is
  // unconfigured because PC has none.
  const struct {
    const char* what;
    std::string body, secret;
    wr::SignatureCheck check;
  } refused[] = {
      {"A's secret over A's and B's numbers", body_of({{"PA", a_message}, {"PB", b_reply}}), "segredo-a",
       wr::SignatureCheck::wrong},
      {"B's secret over A's and B's numbers", body_of({{"PA", a_message}, {"PB", b_reply}}), "segredo-b",
       wr::SignatureCheck::wrong},
      {"A's secret over A's number and one without a secret", body_of({{"PA", a_message}, {"PC", c_message}}),
       "segredo-a", wr::SignatureCheck::unconfigured},
  };
  // The cases share one database, so the counts are checked after each of them and a stray row is
  // reported with the case that wrote it.
  for (const auto& c : refused) {
    const auto receipt = wr::receive_webhook_notification(c.body, wr::webhook_signature(c.secret, c.body));
    EXPECT_EQ(receipt.signature, c.check) << c.what;
    EXPECT_FALSE(receipt.stored) << c.what;
    EXPECT_EQ(count("wpp_webhook_events"), 0) << c.what;
    EXPECT_EQ(count("wpp_satisfaction_responses"), 0) << c.what;
    EXPECT_EQ(db::fetch_one("SELECT status FROM public.wpp_satisfaction_surveys WHERE id = $1", {b_survey})->at("status"),
              "sent")
        << c.what;
  }

  // B's reply signed with B's own secret is stored and answers its survey.
  const std::string own = body_of({{"PB", b_reply}});
  const auto receipt = wr::receive_webhook_notification(own, wr::webhook_signature("segredo-b", own));
  EXPECT_EQ(receipt.signature, wr::SignatureCheck::valid);
  EXPECT_TRUE(receipt.stored);
  EXPECT_EQ(count("wpp_webhook_events"), 1);
  EXPECT_EQ(db::fetch_one("SELECT status FROM public.wpp_satisfaction_surveys WHERE id = $1", {b_survey})->at("status"),
            "responded");
}

// A reply is set against the sends of the last seven days up to ten minutes
// after it by real time, with the database's clock (which writes a send's
// time) 26 hours ahead of the host's: a send an hour before the reply counts,
// one eight days before or eleven minutes after does not.
TEST_F(WebhookWorld, RecentSendsAreFoundByRealTimeWhateverTheDatabasesZone) {
  // The clocks have to differ before the inserts, since LOCALTIMESTAMP is evaluated as each row is
  // written.
  quorvel::testing::ClocksApart clocks(own);
  const long long now = std::time(nullptr);
  // The times are SQL expressions, so the database's own clock produces them. Compared directly
  // with the host's time, the send of an hour before would seem to lie 25 hours after the reply
  // and be missed, and the one of eight days before would seem only 6 days and 22 hours old and be
  // counted. The search has to allow for the 26 hours.
  const struct {
    const char* phone;
    const char* sent_by_the_database;
    const char* name;
  } cases[] = {
      {"5561999990001", "LOCALTIMESTAMP - INTERVAL '1 hour'", "cidadea"},
      {"5561999990002", "LOCALTIMESTAMP - INTERVAL '8 days'", ""},
      {"5561999990003", "LOCALTIMESTAMP + INTERVAL '11 minutes'", ""},
  };
  for (const auto& c : cases)
    db::execute(std::string("INSERT INTO public.wpp_sent_messages (integration_name, telefone, whatsapp_message_id, "
                            "status_code, created_at) VALUES ('cidadea', $1, md5(random()::text), 200, ") +
                    c.sent_by_the_database + ")",
                {std::string(c.phone)});
  // The reply's time is the host's epoch time, and an empty name is the answer when no send falls
  // within the window.
  for (const auto& c : cases)
    EXPECT_EQ(wr::_integration_from_recent_phone(json(c.phone), wr::from_epoch(now), std::nullopt), c.name)
        << c.sent_by_the_database;
}

TEST(WhatsAppWebhookKeys, ReplyLockKeyOfTheJsonPair) {
  // SHA-256 of ["PN", "wamid.X"] begins with these 8 bytes (computed with
  // sha256sum over the exact text).
  const std::string text = R"(["PN", "wamid.X"])";
  const std::string hex = quorvel::digest::sha256_hex(text);
  // Sixteen hex digits are the first 8 bytes, most significant first. They are read as unsigned
  // and then cast, so a value from 2^63 upwards becomes a negative key, where a signed parse would
  // throw std::out_of_range.
  EXPECT_EQ(wr::_reply_lock_key("PN", "wamid.X"),
            static_cast<std::int64_t>(std::stoull(hex.substr(0, 16), nullptr, 16)));
  // Non-ASCII characters are escaped as in the standard serialisation.
  EXPECT_EQ(wr::_reply_lock_key("PÑ", "x"),
            static_cast<std::int64_t>(
                std::stoull(quorvel::digest::sha256_hex(R"(["P\u00d1", "x"])").substr(0, 16), nullptr, 16)));
}

}  // namespace
