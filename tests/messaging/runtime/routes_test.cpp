/*
 * Drives the WhatsApp web routes through a built application object and a test database, checking
 * the status, the body and the rows left behind. The base fixture registers the subsystems and
 * builds the application; tests then make clients on it, anonymous or signed in, whose peer
 * address decides part of the access. Webhook tests insert integrations with sealed secrets, sign
 * the exact bytes of a body with the plain secret, post it and look at wpp_webhook_events; those
 * that count that whole table empty it first. The last fixture adds a slow SISREG fake, and its
 * test signs in and runs a whole import through the route.
 */
#include "messaging/runtime/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/webhook.hpp"
#include "platform/body_memory.hpp"
#include "platform/json_memory.hpp"
#include "support/sisreg_fake.hpp"
#include "support/web_fixture.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using quorvel::testing::WebClient;

namespace {

// Holds one application per test. A fixture that derives from it and overrides SetUp must call
// this SetUp itself, or app_ stays null and no client can be made.
class WhatsAppRoutes : public quorvel::testing::WebDatabase {
protected:
  void SetUp() override {
    // Registration comes before build_app, so the application is built with the subsystems already
    // known.
    quorvel::testing::register_subsystems();
    app_ = quorvel::web::build_app();
  }
  // Makes a new client on the shared application. The peer is set before the login, so the login
  // request comes from the same address as those that follow; an empty user name skips the login
  // and leaves the client anonymous.
  WebClient as(const std::string& who, const std::string& pass, const std::string& alias, const char* peer) {
    WebClient c(app_);
    c.peer = peer;
    if (!who.empty()) login(c, who, pass, alias);
    return c;
  }
  quorvel::testing::WebInstall install_;
  std::shared_ptr<quorvel::http::Application> app_;
};

// An address from a range reserved for documentation stands for any outside caller; the loopback
// one stands for the host itself, which may read /whatsapp/status without a session.
constexpr const char* kRemote = "203.0.113.9";
constexpr const char* kLocal = "127.0.0.1";

// One request and its expected answer. An empty detail would match any body, since find("")
// returns 0.
struct Case {
  const char* who;  // "" anonymous
  const char* pass;
  const char* alias;
  const char* peer;
  const char* method;
  const char* path;
  int status;
  const char* detail;  // expected text in the body, or ""
};

// Anonymous callers get 401 and a signed-in user without the right gets 403. Coming from loopback
// opens only the status page: the anonymous POST from kLocal is still 401.
TEST_F(WhatsAppRoutes, ProtectionAsATable) {
  const Case cases[] = {
      {"", "", "", kRemote, "GET", "/whatsapp", 401, "Sessao nao autenticada."},
      {"", "", "", kRemote, "GET", "/whatsapp/status", 401, "Sessao nao autenticada."},
      {"", "", "", kLocal, "GET", "/whatsapp/status", 200, "\"runtime\""},
      {"usuario", "usuario1", "cidadea", kRemote, "GET", "/whatsapp", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kRemote, "GET", "/whatsapp/status", 200, "routes-only"},
      {"", "", "", kLocal, "POST", "/whatsapp/run/esus", 401, "Sessao nao autenticada."},
      {"usuario", "usuario1", "cidadea", kLocal, "POST", "/whatsapp/reload", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kLocal, "POST", "/whatsapp/run/sisreg", 403, "Acesso nao autorizado."},
      {"admin", "segredo1", "admin", kLocal, "POST", "/whatsapp/reload", 403, "Acesso nao autorizado."},
  };
  for (const auto& c : cases) {
    // A fresh client for each row, so that no session from an earlier row can let a later one
    // through.
    WebClient client = as(c.who, c.pass, c.alias, c.peer);
    // POSTs carry a wrong CSRF token on purpose. That is why even the administrator is answered
    // 403, and no run or reload is started by this table.
    auto a = std::string(c.method) == "GET" ? client.get(c.path) : client.post_form(c.path, "csrf_token=errado");
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.path << " " << a.body;
    EXPECT_NE(a.body.find(c.detail), std::string::npos) << c.who << " " << c.path << " " << a.body;
  }
}

// The handshake echoes the challenge back only when the mode is exactly "subscribe" and the token
// matches whole.
TEST_F(WhatsAppRoutes, WebhookHandshake) {
  // Asked of the runtime rather than written here, because the token is kept in the settings table
  // and may be generated on first use.
  const std::string token = wr::webhook_verify_token();
  ASSERT_FALSE(token.empty());
  WebClient c(app_);
  c.peer = kRemote;
  auto ok = c.get("/whatsapp/webhook?hub.mode=subscribe&hub.verify_token=" + token + "&hub.challenge=abc123");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abc123");
  // A token with one character too many, an empty token, and the right token under a mode in the
  // wrong case. The element type is spelled out because the list mixes built strings with
  // literals.
  for (const std::string& q : std::vector<std::string>{"hub.mode=subscribe&hub.verify_token=" + token + "x&hub.challenge=1",
                               "hub.mode=subscribe&hub.verify_token=&hub.challenge=1",
                               "hub.mode=SUBSCRIBE&hub.verify_token=" + token + "&hub.challenge=1"}) {
    auto no = c.get("/whatsapp/webhook?" + q);
    EXPECT_EQ(no.status, 403) << q;
    // An empty body shows that the challenge is not echoed on refusal.
    EXPECT_EQ(no.body, "") << q;
  }
}

// A stored token is kept with its date; an empty one is replaced by a fresh
// token and dated now.
TEST_F(WhatsAppRoutes, AnEmptyStoredTokenIsReplacedAndDatedNow) {
  // The second case must follow the same path with a token that is present, to show that only an
  // empty value leads to a new one.
  const struct {
    const char* stored;
    bool replaced;
  } cases[] = {{"", true}, {"guardado-antes", false}};
  wr::webhook_verify_token();  // the runtime's tables in place
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // An upsert, since the call above may already have left a row under this key and the second
    // case finds the first one's. The date far in the past lets a rewritten row be told from an
    // untouched one.
    db::execute("INSERT INTO public.wpp_runtime_settings (key, value, updated_at) VALUES ($1, $2, '2001-02-03 04:05:06') "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
                {wr::WEBHOOK_VERIFY_TOKEN_KEY, std::string(c.stored)});
    const std::string token = wr::webhook_verify_token();
    // Both date comparisons are made by the database, so the host's clock and zone play no part in
    // them.
    const auto row = db::fetch_one("SELECT value, updated_at > NOW() - INTERVAL '1 hour' AS fresh, "
                                   "updated_at = '2001-02-03 04:05:06' AS old FROM public.wpp_runtime_settings WHERE key = $1",
                                   {wr::WEBHOOK_VERIFY_TOKEN_KEY});
    ASSERT_TRUE(row);
    // The token handed out must be the one stored, otherwise the next call would answer a
    // different one.
    EXPECT_EQ((*row)["value"], token);
    if (c.replaced) {
      EXPECT_FALSE(token.empty());
      EXPECT_EQ((*row)["fresh"], true);
    } else {
      EXPECT_EQ(token, "guardado-antes");
      EXPECT_EQ((*row)["old"], true);
    }
  }
}

// Which secret counts is settled by the phone number ids inside the body: every number named needs
// a secret, and the signature must hold for all of them. A number without a secret gives 503, a
// missing or wrong signature 403.
TEST_F(WhatsAppRoutes, WebhookSignatureSizeAndSecrets) {
  db::execute("DELETE FROM public.wpp_webhook_events");
  // Secrets are sealed before they are stored, while the signatures below are made with the plain
  // text, so a 200 also shows that the route unseals them.
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('rota_a', TRUE, 'PNR1', $1), ('rota_b', TRUE, 'PNR2', $2) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-app"), wr::seal_credential("segredo-b")});
  // Builds a notification with one change per phone number and empty statuses. An empty second
  // number is left out, so body_for("PNR1") has one change and body_for("PNR1", "PNR2") two.
  auto body_for = [](const std::string& phone, const std::string& second = "") {
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const auto& p : {phone, second}) {
      if (!p.empty())
        changes.push_back({{"value", {{"metadata", {{"phone_number_id", p}}}, {"statuses", nlohmann::ordered_json::array()}}}});
    }
    // The innermost braces make the record with "changes" and the pair around them the list that
    // "entry" has to be.
    return nlohmann::ordered_json{{"entry", {{{"changes", changes}}}}}.dump();
  };
  const std::string body = body_for("PNR1");
  // rota_a's secret over its own number and rota_b's, or one without a secret.
  const std::string with_b = body_for("PNR1", "PNR2");
  // PNR9 belongs to neither integration inserted above, so no secret can be found for it.
  const std::string with_unsigned = body_for("PNR1", "PNR9");
  // Counts the whole table, which works only because it was emptied at the start of the test.
  auto stored = [] { return db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n").get<int>(); };
  WebClient c(app_);
  c.peer = kRemote;
  // The rows expected are a running total, not those of one case: the first case stores one and
  // the refused ones after it must leave it at 1. Changing the order of the cases changes these
  // numbers.
  struct Case { std::string body; std::optional<std::string> signature; int status; std::string answer; int rows; };
  const Case cases[] = {
      {body, wr::webhook_signature("segredo-app", body), 200, "EVENT_RECEIVED", 1},
      {body, wr::webhook_signature("errado", body), 403, "", 1},
      {body, std::nullopt, 403, "", 1},
      {body_for("PNR9"), std::nullopt, 503, "Assinatura do webhook nao configurada.", 1},
      {with_b, wr::webhook_signature("segredo-app", with_b), 403, "", 1},
      {with_unsigned, wr::webhook_signature("segredo-app", with_unsigned), 503, "Assinatura do webhook nao configurada.", 1},
      {std::string(wr::WEBHOOK_MAX_BODY_BYTES + 1, ' '), std::nullopt, 413, "", 1},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    // Without a signature the header is left out altogether rather than sent empty.
    if (k.signature) headers.emplace_back("X-Hub-Signature-256", *k.signature);
    auto a = c.send("POST", "/whatsapp/webhook", headers, k.body);
    EXPECT_EQ(a.status, k.status) << k.body.substr(0, 60) << " " << a.body.substr(0, 200);
    // For a body over the size limit only the status is checked, not the text of the answer.
    if (k.status != 413) {
      EXPECT_EQ(a.body, k.answer);
    }
    EXPECT_EQ(stored(), k.rows);
  }
  // Labs without secrets.
  quorvel::testing::ScopedEnv labs(wr::WEBHOOK_REQUIRE_SIGNATURE_ENV, "0");
  auto a = c.send("POST", "/whatsapp/webhook", {{"content-type", "application/json"}}, body_for("PNR9"));
  EXPECT_EQ(a.status, 200);
  // The row of the first case is still there, so one more stored notification makes 2.
  EXPECT_EQ(stored(), 2);
  // Numbers with a secret still need their own signature there.
  a = c.send("POST", "/whatsapp/webhook",
             {{"content-type", "application/json"}, {"X-Hub-Signature-256", wr::webhook_signature("segredo-app", with_b)}},
             with_b);
  EXPECT_EQ(a.status, 403);
  // Still 2: turning the requirement off lets unsigned numbers in, but segredo-app cannot vouch
  // for rota_b's number.
  EXPECT_EQ(stored(), 2);
}

// PostgreSQL takes no NUL in text or jsonb, so a notification with an escaped one can be kept only
// after it is taken out. The rest of the record must survive that.
TEST_F(WhatsAppRoutes, ASignedNotificationHoldingNulIsStoredWithoutItAndItsStatusTold) {
  db::execute("DELETE FROM public.wpp_webhook_events");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('rota_nul', TRUE, 'PNUL', $1) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-nul")});
  // The sent message that the delivery status refers to, with the same id, number and integration.
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, telefone, whatsapp_message_id, status_code, "
              "phone_number_id) VALUES ('rota_nul', '5581999990001', 'wamid.NUL', 200, 'PNUL')");
  // As the Cloud API writes it: NUL escaped inside texts and a member name,
  // next to the delivery status of a message the integration sent.
  const std::string body =
      R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages","value":)"
      R"({"metadata":{"phone_number_id":"PNUL"},"statuses":[{"id":"wamid.NUL","status":"delivered",)"
      R"("recipient_id":"5581999990001","errors":[{"title":"fa\u0000lha","c\u0000ampo":"\u0000"}]}]}}]}]})";
  WebClient c(app_);
  c.peer = kRemote;
  // The body is fixed and only the signature varies, so the two calls differ in nothing else.
  const auto post = [&](const std::string& signature) {
    return c.send("POST", "/whatsapp/webhook",
                  {{"content-type", "application/json"}, {"X-Hub-Signature-256", signature}}, body);
  };
  const auto a = post(wr::webhook_signature("segredo-nul", body));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "EVENT_RECEIVED");
  const auto rows = db::fetch_all(
      "SELECT integration_name, payload->'entry'->0->'changes'->0->'value'->'statuses'->0 AS status "
      "FROM public.wpp_webhook_events WHERE phone_number_id = 'PNUL'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["integration_name"], "rota_nul");
  EXPECT_EQ(rows[0]["status"]["status"], "delivered");
  const auto& error = rows[0]["status"]["errors"][0];
  EXPECT_EQ(error.size(), 2u);
  EXPECT_EQ(error["title"], "falha");
  // A text that was nothing but NUL stays as an empty string instead of disappearing.
  EXPECT_EQ(error["campo"], "");
  // The signature is still that of the body as sent.
  EXPECT_EQ(post(wr::webhook_signature("segredo-nul", body + " ")).status, 403);
}

// Texts the Cloud API cut inside a character: the notification is kept, the
// broken character as U+FFFD, and its statuses are read. Two integrations
// share the number, so only the status's message tells them apart.
TEST_F(WhatsAppRoutes, ASignedNotificationWithABrokenCharacterIsKeptAndItsStatusRead) {
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('sur_a', TRUE, 'PSUR', $1), ('sur_b', TRUE, 'PSUR', $2) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-sur-a"), wr::seal_credential("segredo-sur-b")});
  // The UTF-8 bytes of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  // Two sent messages, both of sur_b. The second has U+FFFD in its id, so that the case with a
  // broken message id still finds its message once the character has been replaced.
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, telefone, whatsapp_message_id, status_code, "
              "phone_number_id) VALUES ('sur_b', '5581999990002', 'wamid.SUR', 200, 'PSUR'), "
              "('sur_b', '5581999990002', $1, 200, 'PSUR')",
              {"wamid." + fffd + "SUR"});
  // id, error title and error member name as written in the body.
  const auto body_of = [](const std::string& id, const std::string& title, const std::string& name) {
    return R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages","value":)"
           R"({"metadata":{"phone_number_id":"PSUR"},"statuses":[{"id":")" + id +
           R"(","status":"delivered","recipient_id":"5581999990009","errors":[{"title":")" + title + R"(",")" + name +
           R"(":"x"}]}]}}]}]})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string id, title, member;  // as stored
  } cases[] = {
      {"half a pair in a text", body_of("wamid.SUR", R"(oi\ud800X)", "campo"), "wamid.SUR", "oi" + fffd + "X", "campo"},
      {"a reversed pair in a text", body_of("wamid.SUR", R"(\udc00\ud800)", "campo"), "wamid.SUR", fffd + fffd, "campo"},
      {"half a pair in the message id", body_of(R"(wamid.\udc00SUR)", "falha", "campo"), "wamid." + fffd + "SUR",
       "falha", "campo"},
      {"half a pair in a member name", body_of("wamid.SUR", "falha", R"(c\udc00ampo)"), "wamid.SUR", "falha",
       "c" + fffd + "ampo"},
      {"a byte that is not UTF-8", body_of("wamid.SUR", "a\xFF" "b", "campo"), "wamid.SUR", "a" + fffd + "b", "campo"},
  };
  WebClient c(app_);
  c.peer = kRemote;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Emptied for each case, since all of them store under the same phone number and exactly one
    // row is expected.
    db::execute("DELETE FROM public.wpp_webhook_events");
    // Signed with sur_a's secret although the message is sur_b's: with a shared number, the secret
    // of either integration is accepted.
    const auto a = c.send("POST", "/whatsapp/webhook",
                          {{"content-type", "application/json"},
                           {"X-Hub-Signature-256", wr::webhook_signature("segredo-sur-a", k.body)}},
                          k.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "EVENT_RECEIVED");
    const auto rows = db::fetch_all(
        "SELECT integration_name, payload->'entry'->0->'changes'->0->'value'->'statuses'->0 AS status "
        "FROM public.wpp_webhook_events WHERE phone_number_id = 'PSUR'");
    ASSERT_EQ(rows.size(), 1u);
    // Neither the number nor the signature leads to sur_b; only the lookup of the repaired message
    // id does.
    EXPECT_EQ(rows[0]["integration_name"], "sur_b");
    const auto& status = rows[0]["status"];
    EXPECT_EQ(status["id"], k.id);
    EXPECT_EQ(status["errors"][0]["title"], k.title);
    EXPECT_TRUE(status["errors"][0].contains(k.member)) << status.dump();
  }
  // The signature is that of the body as sent, not as kept.
  const std::string cut = body_of("wamid.SUR", R"(oi\ud800X)", "campo");
  // The same text with the replacement already in it, which is what the cut body turns into once
  // it is kept.
  const std::string kept = body_of("wamid.SUR", R"(oi\ufffdX)", "campo");
  EXPECT_EQ(c.send("POST", "/whatsapp/webhook",
                   {{"content-type", "application/json"}, {"X-Hub-Signature-256", wr::webhook_signature("segredo-sur-a", kept)}},
                   cut)
                .status,
            403);
  // A body that is not JSON says so, signed or not, and nothing is kept.
  db::execute("DELETE FROM public.wpp_webhook_events");
  // The elements are literals, so each is copied into a string of its own for the signature and
  // the request.
  for (const std::string body : {"{nao", "oi", R"({"entry": [)"}) {
    for (const bool signed_body : {false, true}) {
      std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
      if (signed_body) headers.emplace_back("X-Hub-Signature-256", wr::webhook_signature("segredo-sur-a", body));
      const auto a = c.send("POST", "/whatsapp/webhook", headers, body);
      // The same 400 with and without a signature: a body that cannot be parsed names no number,
      // so there is no secret to check against.
      EXPECT_EQ(a.status, 400) << body;
      EXPECT_EQ(a.body, "Payload JSON invalido.") << body;
    }
  }
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 0);
}

// A notification sent with a byte-order mark before it is kept without the
// mark (the signature still covers the body as sent); JSON that is no
// notification is told so, signed or not, and nothing of it is kept.
TEST_F(WhatsAppRoutes, ABodyWithAByteOrderMarkIsKeptAndJsonThatIsNoNotificationIsRefused) {
  // Needed because the end of this test counts the whole table, not just the rows of PBOM.
  db::execute("DELETE FROM public.wpp_webhook_events");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('rota_bom', TRUE, 'PBOM', $1) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-bom")});
  const std::string notification =
      R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"messages","value":)"
      R"({"metadata":{"phone_number_id":"PBOM"},"statuses":[{"id":"wamid.BOM","status":"read"}]}}]}]})";
  const std::string bom = "\xEF\xBB\xBF";
  WebClient c(app_);
  c.peer = kRemote;
  // Takes the signature apart from the body, so that a test can sign other bytes than those it
  // sends, or none at all.
  const auto post = [&](const std::string& body, const std::optional<std::string>& signature) {
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (signature) headers.emplace_back("X-Hub-Signature-256", *signature);
    return c.send("POST", "/whatsapp/webhook", headers, body);
  };
  const auto events = [] {
    return db::fetch_all("SELECT payload FROM public.wpp_webhook_events WHERE phone_number_id = 'PBOM'");
  };

  // Signed over the bytes as sent, mark included: kept as the notification.
  for (const std::string& body : {bom + notification, bom + bom + notification}) {
    db::execute("DELETE FROM public.wpp_webhook_events");
    const auto a = post(body, wr::webhook_signature("segredo-bom", body));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "EVENT_RECEIVED");
    const auto rows = events();
    ASSERT_EQ(rows.size(), 1u);
    // Both sides are parsed into the sorted JSON type, so the comparison does not depend on the
    // order in which the database gives back the members.
    EXPECT_EQ(nlohmann::json::parse(rows[0]["payload"].dump()), nlohmann::json::parse(notification));
  }
  // A signature of the body without its mark is not the body's.
  db::execute("DELETE FROM public.wpp_webhook_events");
  EXPECT_EQ(post(bom + notification, wr::webhook_signature("segredo-bom", notification)).status, 403);
  EXPECT_TRUE(events().empty());

  // No notification: nothing names a number whose secret could check it,
  // and the configuration is not to blame.
  for (const std::string body : {"", "null", "[1,2]", "{}", R"({"entry": []})", "\xEF\xBB\xBF"}) {
    for (const bool signed_body : {true, false}) {
      const auto a = post(body, signed_body ? std::optional(wr::webhook_signature("segredo-bom", body)) : std::nullopt);
      EXPECT_EQ(a.status, 400) << "'" << body << "'";
      EXPECT_EQ(a.body, "Payload nao e uma notificacao do webhook.") << "'" << body << "'";
    }
  }
  // A notification of a field the system does not read (a template's
  // review, no phone number id): taken so the Cloud API stops sending it,
  // and not kept.
  const std::string template_update =
      R"({"object":"whatsapp_business_account","entry":[{"id":"1","changes":[{"field":"message_template_status_update",)"
      R"("value":{"event":"APPROVED","message_template_id":1}}]}]})";
  // Unsigned and still 200: without a phone number id no secret applies, and unlike {"entry": []}
  // this one does carry a change.
  const auto taken = post(template_update, std::nullopt);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "EVENT_RECEIVED");
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n"), 0);
}

// What the webhook builds from a body, before its signature is checked and
// after, is counted in the request's account as any value built from a body
// is: a body whose value would pass the body budget is refused (413 past the
// whole budget, 503 while other requests hold the room) and nothing of it is
// kept. 60,000 bytes of lists nested 63 deep build about 30 times that; a
// signed notification is counted once for the check and once more when it
// is read whole.
TEST_F(WhatsAppRoutes, WhatABodyBuildsIsCountedAgainstTheBodyBudget) {
  db::execute("DELETE FROM public.wpp_webhook_events");
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('rota_memoria', TRUE, 'PMEM', $1) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-memoria")});
  // 62 lists inside each other, 124 bytes of text; the list put around them below makes the depth
  // 63.
  const std::string chain = std::string(62, '[') + std::string(62, ']');
  // The first chain brings the text to 125 bytes and each later one adds 125 with its comma, so
  // the loop stops at 640 chains and 80,000 bytes, and the closing bracket makes 80,001.
  std::string nested = "[";
  while (nested.size() < 80000) nested += (nested.size() > 1 ? "," : "") + chain;
  nested += "]";
  std::string extra;
  // 8,000 small records, so that the signed notification also takes far more memory as a value
  // than as text.
  for (int i = 0; i < 8000; ++i) extra += std::string(i ? "," : "") + "{\"a\":" + std::to_string(i) + "}";
  const std::string signed_body = R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"PMEM"},"extra":[)" +
                                  extra + "]}}]}]}";
  // The expected counts come from the same measure the budget uses, not from fixed numbers, which
  // would change with the library or the platform.
  const std::uint64_t nested_bytes = *quorvel::json::parsed_memory_bytes(nested);
  const std::uint64_t signed_bytes = *quorvel::json::parsed_memory_bytes(signed_body);
  // Guards the premise of the test: if the value were not much larger than its text, the cases
  // below would say little about counting what is built.
  ASSERT_GT(nested_bytes, 20 * nested.size());
  const std::uint64_t roomy = 1ull << 30;
  // The bodies are held by reference, so nested and signed_body must outlive the table.
  struct Case {
    const char* name;
    const std::string& body;
    bool signed_body;
    std::uint64_t budget, held_by_others;
    int status;
    std::uint64_t counted;
    int rows;
  };
  // In the third case others leave free only half of what the value needs: it would fit the whole
  // budget but not now, hence 503 instead of 413. In the last, a budget of 1.5 times the value
  // takes the check but not the second count, which would reach 2 times; the first count stays on
  // the account.
  const Case cases[] = {
      {"nested lists, room enough: built, counted, no notification", nested, false, roomy, 0, 400, nested_bytes, 0},
      {"nested lists past the whole budget", nested, false, nested_bytes, 0, 413, 0, 0},
      {"nested lists, the room held by others", nested, false, roomy, roomy - nested_bytes / 2, 503, 0, 0},
      {"signed, room enough: counted for the check and read whole", signed_body, true, roomy, 0, 200,
       2 * signed_bytes, 1},
      {"signed, room for the check only: refused, nothing kept", signed_body, true, signed_bytes * 3 / 2, 0, 413,
       signed_bytes, 0},
  };
  WebClient c(app_);
  c.peer = kRemote;
  for (const auto& k : cases) {
    db::execute("DELETE FROM public.wpp_webhook_events");
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (k.signed_body) headers.emplace_back("X-Hub-Signature-256", wr::webhook_signature("segredo-memoria", k.body));
    // The total shared by all requests starts at what the others hold. It is declared before the
    // account, which refers to it and must be destroyed first.
    std::atomic<std::uint64_t> used{k.held_by_others};
    // The account is not passed to send; it only has to be alive around the call.
    quorvel::http::RequestMemory account(used, k.budget);
    const auto a = c.send("POST", "/whatsapp/webhook", headers, k.body);
    EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body.substr(0, 200);
    // Only this request's own share is compared, without what others hold. An amount that was
    // refused is not counted, hence the zeros.
    EXPECT_EQ(account.counted(), k.counted) << k.name;
    EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events")->at("n").get<int>(), k.rows)
        << k.name;
  }
}

TEST_F(WhatsAppRoutes, AFailedNotificationIsAnsweredInPortuguese) {
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, whatsapp_app_secret) "
              "VALUES ('rota_falha', TRUE, 'PNFALHA', $1) ON CONFLICT (name) DO NOTHING",
              {wr::seal_credential("segredo-falha")});
  // A message whose text is not a record cannot be read: nothing is kept
  // and the Cloud API is told to send it again.
  const std::string body =
      R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"PNFALHA"},)"
      R"("messages":[{"id":"in.1","from":"5581999990001","type":"text","text":"solto","context":"solto"}]}}]}]})";
  WebClient c(app_);
  c.peer = kRemote;
  // Correctly signed, so the request gets past the check and the failure comes from reading the
  // message.
  const auto a = c.send("POST", "/whatsapp/webhook",
                        {{"content-type", "application/json"},
                         {"X-Hub-Signature-256", wr::webhook_signature("segredo-falha", body)}},
                        body);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Falha ao registrar a notificacao do webhook.");
  // Limited to this test's number because the table was not emptied here.
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n FROM public.wpp_webhook_events WHERE phone_number_id = 'PNFALHA'")
                ->at("n"),
            0);
}

}  // namespace

namespace {

// The request's bound shortened to 2 s, and a SISREG that takes 1.5 s to
// answer each page.
class WhatsAppSisregRun : public WhatsAppRoutes {
protected:
  // The shortened bound lives only until this function returns, so it has to be in place before
  // the base SetUp builds the application.
  void SetUp() override {
    const quorvel::testing::ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    WhatsAppRoutes::SetUp();
    // The same municipality code as in the documents below, tying the client to the appointments
    // the fake serves.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '3550308' WHERE alias = 'cidadea'");
    db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, sisreg_active, sisreg_whatsapp_active, "
                "sisreg_url, sisreg_authorization) VALUES ('Cidade A', TRUE, TRUE, TRUE, $1, 'Basic eA==')",
                {fake_.url()});
    // Milliseconds since the epoch, and the length of a day in the same unit.
    const long long now = static_cast<long long>(std::time(nullptr)) * 1000, day = 86400000LL;
    std::vector<quorvel::testing::SisregDoc> docs;
    for (int d = 1; d <= 2; ++d) {
      for (int k = 0; k < 2; ++k) {
        // Gives 10, 11, 20 and 21. Being always two digits, it keeps the numbers built from it at
        // a constant length: 15 digits for cns_usuario and 11 for telefone.
        const int n = d * 10 + k;
        quorvel::testing::SisregDoc doc;
        doc.id = "d" + std::to_string(n);
        // Today's midnight in UTC plus one or two days, at 9 or 10 o'clock, so the appointments
        // always lie ahead whenever the test is run.
        doc.at_ms = now - now % day + d * day + (9 + k) * 3600000LL;
        doc.codigo_marcacao = n;
        doc.source = {{"codigo_solicitacao", std::to_string(700 + n)},
                      {"cns_usuario", "7000000000001" + std::to_string(n)},
                      {"codigo_unidade_executante", "2345678"},
                      {"nome_profissional_executante", "Jose da Silva"},
                      {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                      {"telefone", "619888877" + std::to_string(n)},
                      {"codigo_municipio", "3550308"}};
        docs.push_back(doc);
      }
    }
    fake_.set_docs(docs);
    // The delay applies to each request the fake receives, so two of them already take 3 s against
    // a bound of 2 s.
    fake_.on_request([](quorvel::testing::SisregFake&, int, const nlohmann::ordered_json&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
  }
  // A member, so that it is running before SetUp asks for its address and stays up for the whole
  // test.
  quorvel::testing::SisregFake fake_;
};

// The administrator's run holds its request for as long as its pages take,
// past the request's bound, and answers the run's summary: every page read.
TEST_F(WhatsAppSisregRun, TheAdministratorsRunReadsEveryPagePastTheRequestsBound) {
  WebClient admin(app_);
  admin.peer = kLocal;
  // The CSRF token of the session is kept on the client; without it the POST would be refused with
  // 403, as in the table of protections.
  admin.csrf = sign_in(admin, "admin", "segredo1", "admin");
  ASSERT_FALSE(admin.csrf.empty());
  // The answer comes only when the run has ended, so the summary can be read straight from it.
  const auto answer = admin.post_json("/whatsapp/run/sisreg", nlohmann::ordered_json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto summary = answer.json_body();
  ASSERT_TRUE(summary.contains("integrations")) << answer.body;
  ASSERT_EQ(summary["integrations"].size(), 1u) << answer.body;
  const auto& run = summary["integrations"][0];
  EXPECT_FALSE(run.contains("error")) << answer.body;
  // The default of -1 makes a missing count fail the comparison instead of throwing. Four is two
  // days of two appointments.
  EXPECT_EQ(run.value("total", -1), 4) << answer.body;
  EXPECT_EQ(run.value("read", -1), 4) << answer.body;
  // At 1.5 s each, three requests take at least 4.5 s, which proves that the run really went past
  // the 2 s bound.
  EXPECT_GE(fake_.bodies().size(), 3u);
}

}  // namespace
