// Send marks of the reminder panel's rows, on hand-made history rows: the
// newest 2xx message decides, group resends count for their marking codes
// only, notifications count for any identifier, and early rows are not checked.
#include <gtest/gtest.h>

#include "messaging/admin/send_marks.hpp"
#include "support/messaging_world.hpp"

namespace quorvel::testing {
namespace {

using json = nlohmann::ordered_json;

TEST(SendMarkDisplay, SchedulesAndEventNames) {
  const struct {
    json value;
    json hour;
    const char* shown;
  } cases[] = {
      {"2024-05-01 10:30", nullptr, "01/05/2024 10:30"},
      {"01/05/2024", "10:30", "01/05/2024 10:30"},
      {"2024-05-01T13:45:10Z", nullptr, "01/05/2024 13:45"},
      {"2024-05-01T13:45:10-03:00", nullptr, "01/05/2024 13:45"},
      {"1/5/2024 9:05:59", nullptr, "01/05/2024 09:05"},
      {"2024-05-01", nullptr, ""},
      {"2024-05-01", " ", ""},
      {"31/02/2024 10:00", nullptr, ""},
      {"", nullptr, ""},
      {nullptr, "10:00", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messaging::_agenda_schedule_display(c.value, c.hour), c.shown) << c.value.dump() << " " << c.hour.dump();
  }
  EXPECT_EQ(messaging::_agenda_event_display("__reenvio__:abc:lembrete:d1"), "Reenvio · lembrete:d1");
  EXPECT_EQ(messaging::_agenda_event_display("__reenvio__:lembrete"), "Reenvio · lembrete");
  EXPECT_EQ(messaging::_agenda_event_display("lembrete"), "lembrete");
  EXPECT_EQ(messaging::_agenda_event_display(nullptr), "");
}

class SendMarks : public MessagingWorld {
protected:
  static long long sent(const std::string& agenda_id, const std::string& data, const json& hora, int status,
                        const std::string& at, const std::string& service = "SISREG") {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute("INSERT INTO public.wpp_sent_messages (service_type, integration_name, agenda_id, "
                             "data_agenda, hora_agenda, status_code, created_at) "
                             "VALUES ($1, 'cidade', $2, $3, $4, $5, $6::timestamp) RETURNING id",
                             {service, agenda_id, data, db::Param::from_json(hora), status, at})
                     .fetchone();
      id = (*row)["id"].get<long long>();
    });
    return id;
  }
};

TEST_F(SendMarks, NewestMessageNotificationsGroupsAndEligibility) {
  sent("S1", "2024-05-01", "09:00", 200, "2024-04-20 08:00");
  sent("S1", "2024-05-01", "10:00", 201, "2024-04-21 08:00");  // newer: it decides
  sent("S7", "2024-05-03", "10:00", 500, "2024-04-22 08:00");  // a failure never counts
  sent("S8", "2024-05-03", nullptr, 200, "2024-04-22 09:00");  // no time: no schedule
  sent("S3", "2024-04-20", "07:00", 200, "2024-04-10 08:00");
  const long long group = sent("S9", "2024-05-04", "14:00", 200, "2024-04-23 08:00");
  db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, agenda_id, agenda_aliases, "
              "template_params, sent_message_id) VALUES ('cidade', 'SISREG', 'S9', ARRAY['M9'], "
              "'{\"_resend_group_marcacoes\": [\"M5\", null, \" M6 \"]}'::jsonb, $1)",
              {group});
  db::execute("INSERT INTO public.wpp_agenda_notified (service_type, integration_name, agenda_id, evento) "
              "VALUES ('e-SUS', 'cidade', 'M2', 'lembrete'), ('SISREG', 'outra', 'S1', 'lembrete')");

  json rows = json::parse(R"([
    {"codigo_solicitacao": "S1", "codigo_marcacao": "M1", "data_marcacao_formatada": "01/05/2024 11:00"},
    {"codigo_solicitacao": "S2", "codigo_marcacao": "M2", "data_marcacao": "2024-05-02 08:00:00"},
    {"codigo_solicitacao": 0, "codigo_marcacao": "  "},
    {"codigo_solicitacao": "S3", "codigo_marcacao": "M3", "data_marcacao_formatada": "20/04/2024 08:00"},
    {"codigo_solicitacao": "S5", "codigo_marcacao": "M5", "data_marcacao_formatada": "04/05/2024 15:00"},
    {"codigo_solicitacao": "S9", "codigo_marcacao": "M9", "data_marcacao_formatada": "04/05/2024 15:00"},
    {"codigo_solicitacao": "S7", "codigo_marcacao": "S8", "data_marcacao_formatada": "03/05/2024 10:00"}
  ])");
  messaging::_mark_whatsapp_rows("cidade", rows, "sisreg", "2024-05-01");

  const struct {
    bool delivered;
    const char* sent;
    bool eligible;
    bool mismatch;
    const char* resend_id;
  } expected[] = {
      {true, "01/05/2024 10:00", true, true, "S1"},
      {true, "", true, false, "S2"},  // notified under its marking code, any service
      {false, "", false, false, ""},
      {false, "", false, false, "S3"},  // before the check date: not looked up
      {true, "04/05/2024 14:00", true, true, "S5"},  // a group resend names M5
      {false, "", true, false, "S9"},  // ... and not the message's own id or aliases
      {false, "", true, false, "S7"},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    const auto& e = expected[i];
    EXPECT_EQ(r["whatsapp_entregue"], e.delivered) << i;
    EXPECT_EQ(r["whatsapp_status"], e.delivered ? "Mensagem enviada ao contato" : "Mensagem ainda não enviada") << i;
    EXPECT_EQ(r["sent_schedule_display"], e.sent) << i;
    EXPECT_EQ(r["message_time_check_eligible"], e.eligible) << i;
    EXPECT_EQ(r["message_time_mismatch"], e.mismatch) << i;
    EXPECT_EQ(r["resend_agenda_id"], e.resend_id) << i;
    EXPECT_EQ(r["source_type"], "sisreg") << i;
    EXPECT_EQ(r["message_time_check_from"], "2024-05-01") << i;
  }
  EXPECT_EQ(rows[1]["source_schedule_display"], "02/05/2024 08:00");

  // e-SUS rows ignore the group list and read their own service's history.
  json esus = json::parse(R"([{"codigo_solicitacao": "S9", "codigo_marcacao": "S9",
                               "data_marcacao_formatada": "04/05/2024 14:00"}])");
  messaging::_mark_whatsapp_rows("cidade", esus, "esus");
  EXPECT_EQ(esus[0]["sent_schedule_display"], "");
  sent("S9", "04/05/2024", "14:00", 200, "2024-04-24 08:00", "e-SUS");
  messaging::_mark_whatsapp_rows("cidade", esus, "esus");
  EXPECT_EQ(esus[0]["sent_schedule_display"], "04/05/2024 14:00");
  EXPECT_EQ(esus[0]["message_time_mismatch"], false);

  json none = json::array();
  messaging::_mark_whatsapp_rows("cidade", none, "sisreg");
  EXPECT_TRUE(none.empty());
  EXPECT_THROW(messaging::_mark_whatsapp_rows("cidade", rows, "sisreg", "01/05/2024"), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::testing
