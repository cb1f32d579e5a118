#include "messaging/runtime/webhook.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

json change(const std::string& phone_id, json value) {
  value["metadata"] = {{"phone_number_id", phone_id}};
  return {{"field", "messages"}, {"value", value}};
}

TEST(WhatsAppWebhook, PayloadsAreStoredPerChangeAndNamed) {
  quorvel::testing::OwnDatabase own("qwppwh");
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  wr::runtime().reset_database_ready();
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id) VALUES "
              "('cidadea', TRUE, 'PN1'), ('cidadeb', TRUE, 'PN2'), ('cidadec', TRUE, 'PN2')");
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, whatsapp_message_id, status_code) "
              "VALUES ('cidadec', 'wamid.C', 200)");

  EXPECT_EQ(wr::process_webhook_payload("{nao").dump(), R"({"status":false,"message":"Payload JSON invalido."})");
  EXPECT_EQ(wr::process_webhook_payload("")["reason"], "entry_missing");
  EXPECT_EQ(wr::process_webhook_payload(R"({"entry":[{"changes":[{"value":{"statuses":[]}}]}]})")["reason"],
            "phone_number_id_missing");

  json doc = {{"object", "whatsapp_business_account"},
              {"entry", json::array({{{"id", "1"},
                                      {"changes", json::array({
                                                      change("PN1", {{"statuses", json::array({{{"id", "x"}}})}}),
                                                      change("PN2", {{"statuses", json::array({{{"id", "wamid.C"}}})}}),
                                                      change("PN2", {{"messages", json::array({{{"id", "m1"}, {"from", "5561"}}})}}),
                                                  })}}})}};
  auto r = wr::process_webhook_payload(doc.dump());
  EXPECT_EQ(r["events"], 3);
  auto rows = db::fetch_all("SELECT phone_number_id, integration_name, payload FROM public.wpp_webhook_events ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["integration_name"], "cidadea");  // the only integration of PN1
  EXPECT_EQ(rows[1]["integration_name"], "cidadec");  // a status of one of its messages
  EXPECT_EQ(rows[2]["integration_name"], "unknown");  // two integrations share PN2
  EXPECT_EQ(rows[2]["payload"]["entry"][0]["changes"].size(), 3u);
}

TEST(WhatsAppWebhook, SignaturesAsATable) {
  quorvel::testing::OwnDatabase own("qwppsg");
  {
    db::SchemaMigrationScope scope;
    wr::WhatsAppRuntime rt;
    rt.initialize_database();
  }
  own.set_schema_version();
  db::execute("INSERT INTO public.wpp_integrations (name, whatsapp_active, whatsapp_phone_number_id, "
              "whatsapp_app_secret) VALUES ('cidadea', TRUE, 'PN1', $1), ('cidadeb', TRUE, 'PN2', NULL)",
              {wr::seal_credential("segredo-app")});
  const std::string body =
      json{{"entry", json::array({{{"changes", json::array({change("PN1", json::object())})}}})}}.dump();
  const std::string other =
      json{{"entry", json::array({{{"changes", json::array({change("PN2", json::object())})}}})}}.dump();
  struct Case { std::string body; std::optional<std::string> header; wr::SignatureCheck expected; };
  const Case cases[] = {
      {body, wr::webhook_signature("segredo-app", body), wr::SignatureCheck::valid},
      {body, wr::webhook_signature("outro", body), wr::SignatureCheck::wrong},
      {body, wr::webhook_signature("segredo-app", body + " "), wr::SignatureCheck::wrong},
      {body, std::nullopt, wr::SignatureCheck::wrong},
      {body, std::string("sha256="), wr::SignatureCheck::wrong},
      {other, wr::webhook_signature("segredo-app", other), wr::SignatureCheck::unconfigured},
      {"nao json", std::nullopt, wr::SignatureCheck::unconfigured},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(wr::check_webhook_signature(c.body, h), c.expected) << c.body << " " << c.header.value_or("<none>");
  }
}

}  // namespace
