// The console's display values, filters, page window and texts of stored
// sends and inbound messages, on hand-made values.
#include <gtest/gtest.h>

#include "common/user_error.hpp"
#include "messaging/console/filters.hpp"
#include "messaging/console/render.hpp"
#include "messaging/console/values.hpp"
#include "settings/local_time.hpp"

namespace quorvel::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace quorvel::messaging;

TEST(ConsoleValues, FlagsNumbersMoneyAndOutcomes) {
  for (const json& on : {json(true), json(1), json(1.0), json("1"), json("t"), json("true"), json("TRUE"), json("on"),
                         json("yes")})
    EXPECT_TRUE(_wpp_bool(on)) << on.dump();
  for (const json& off : {json(), json(false), json(0), json("True"), json("YES"), json("ON"), json(" 1"), json("no"),
                          json("false")})
    EXPECT_FALSE(_wpp_bool(off)) << off.dump();

  const std::pair<json, const char*> ints[] = {{json(), "0"},          {json(1234567), "1.234.567"},
                                               {json(-1234), "-1.234"}, {json(999), "999"},
                                               {json(12345.9), "12.345"}, {json("12.5"), "0"},
                                               {json("12,5"), "0"},      {json(" 42 "), "42"},
                                               {json("palavra"), "0"},   {json::array({1}), "0"}};
  for (const auto& [v, shown] : ints) EXPECT_EQ(_wpp_format_int(v), shown) << v.dump();

  const std::pair<json, const char*> money[] = {{json(0.035), "R$ 0,035"},
                                                {json(1234.5), "R$ 1.234,500"},
                                                {json(1234567.891), "R$ 1.234.567,891"},
                                                {json(), "R$ 0,000"},
                                                {json("palavra"), "R$ 0,000"},
                                                {json(-2), "R$ -2,000"},
                                                {json(1000000), "R$ 1.000.000,000"},
                                                {json(" 6.0 "), "R$ 6,000"}};
  for (const auto& [v, shown] : money) EXPECT_EQ(_wpp_format_money(v), shown) << v.dump();

  const struct {
    json code;
    const char* cls;
    const char* label;
  } outcomes[] = {{200, "status-success", "Sucesso"}, {299, "status-success", "Sucesso"}, {300, "status-error", "Falha"},
                  {199, "status-error", "Falha"},     {400, "status-error", "Falha"},     {" 204 ", "status-success", "Sucesso"},
                  {json(), "status-error", "Sem status"}, {"", "status-error", "Sem status"},
                  {"200.0", "status-error", "Sem status"}, {"ok", "status-error", "Sem status"}};
  for (const auto& c : outcomes) {
    EXPECT_EQ(_wpp_status_class(c.code), c.cls) << c.code.dump();
    EXPECT_EQ(_wpp_status_label(c.code), c.label) << c.code.dump();
  }
}

TEST(ConsoleValues, PricesDatesAndPhones) {
  const std::pair<json, double> prices[] = {{"0,035", 0.035}, {"R$ 0,05", 0.05}, {"1.234,5", 1234.5}, {"1.234", 1.234},
                                            {"0", 0.0},       {"-3", 0.0},       {"palavra", 0.035},  {"", 0.035},
                                            {json(0), 0.035}, {json(), 0.035},   {"1.2.3", 0.035},    {"-", 0.035}};
  for (const auto& [v, price] : prices) EXPECT_DOUBLE_EQ(_wpp_parse_money(v), price) << v.dump();
  EXPECT_DOUBLE_EQ(_wpp_parse_money("x", 0.5), 0.5);

  const std::pair<json, std::optional<std::string>> dates[] = {
      {"2025-1-5", "2025-01-05"}, {" 2025-03-05 ", "2025-03-05"}, {"2025-02-30", std::nullopt},
      {"2025-01-31 10:00", std::nullopt}, {"31/01/2025", std::nullopt}, {"", std::nullopt}, {json(), std::nullopt}};
  for (const auto& [v, day] : dates) EXPECT_EQ(_wpp_only_date(v), day) << v.dump();

  EXPECT_EQ(_wpp_format_date("2025-03-05"), "05/03/2025");
  EXPECT_EQ(_wpp_format_datetime("2025-03-05T14:07:33"), "05/03/2025 14:07");
  EXPECT_EQ(_wpp_format_datetime("ontem"), "-");
  EXPECT_EQ(_wpp_format_datetime(""), "-");
  EXPECT_EQ(_wpp_format_datetime(json()), "-");
  // An instant with its zone shows the server's wall clock.
  const std::string utc = "2025-03-05T12:00:00Z";
  EXPECT_EQ(_wpp_format_datetime(utc),
            settings::format_local_datetime(settings::Value(std::string(utc)), "%d/%m/%Y %H:%M"));

  const std::pair<json, const char*> phones[] = {{"5511987654321", "(11) 98765-4321"}, {"(11) 8765-4321", "(11) 8765-4321"},
                                                 {"551187654321", "(11) 8765-4321"},   {"123", "123"},
                                                 {json(), ""}};
  for (const auto& [v, shown] : phones) EXPECT_EQ(_format_phone_br(v), shown) << v.dump();
}

TEST(ConsoleFiltersAndPaging, DefaultsBoundsAndRefusals) {
  const settings::DateTime now = settings::now_local();
  char first[16], today[16];
  std::snprintf(first, sizeof first, "%04d-%02d-01", now.year, now.month);
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.year, now.month, now.day);

  const ConsoleFilters none = _wpp_filters(json::object());
  EXPECT_EQ(none.data_inicio, first);
  EXPECT_EQ(none.data_fim, today);
  EXPECT_EQ(none.cliente, "");
  EXPECT_EQ(none.busca, "");
  EXPECT_DOUBLE_EQ(none.valor_msg, 0.035);
  EXPECT_EQ(_wpp_filters(json{{"data_inicio", "2025-02-30"}}).data_inicio, first);

  const ConsoleFilters typed = _wpp_filters(json{{"data_inicio", "2025-05-01"}, {"data_fim", "2025-05-01"},
                                                 {"busca", " ab "}, {"cliente", " Vila "}, {"valor_msg", "0,05"}});
  EXPECT_EQ(typed.data_fim, "2025-05-01");
  EXPECT_EQ(typed.busca, "");
  EXPECT_EQ(typed.cliente, "Vila");
  EXPECT_DOUBLE_EQ(typed.valor_msg, 0.05);
  EXPECT_EQ(_wpp_filters(json{{"busca", "abc"}}).busca, "abc");
  // Characters are counted, not bytes.
  EXPECT_EQ(_wpp_filters(json{{"busca", "\u00e7\u00e3"}}).busca, "");
  EXPECT_EQ(_wpp_filters(json{{"busca", "\u00e7\u00e3o"}}).busca, "\u00e7\u00e3o");
  try {
    _wpp_filters(json{{"data_inicio", "2025-05-02"}, {"data_fim", "2025-05-01"}});
    ADD_FAILURE() << "reversed period accepted";
  } catch (const common::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Periodo invalido.");
  }

  const struct {
    json params;
    long long offset, limit;
  } windows[] = {{json::object(), 0, 10}, {{{"limit", "0"}}, 0, 10}, {{{"limit", "5"}}, 0, 10},
                 {{{"limit", "250"}}, 0, 100}, {{{"offset", "-20"}}, 0, 10}, {{{"offset", "30"}, {"limit", "40"}}, 30, 40}};
  for (const auto& w : windows) {
    const ConsolePage p = _wpp_paging(w.params);
    EXPECT_EQ(p.offset, w.offset) << w.params.dump();
    EXPECT_EQ(p.limit, w.limit) << w.params.dump();
  }
  EXPECT_THROW(_wpp_paging(json{{"limit", "abc"}}), common::InvalidValue);
  EXPECT_THROW(_wpp_paging(json{{"offset", "2.5"}}), common::InvalidValue);

  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  const json last = _wpp_response_with_paging(ten, 20, 10, 30);
  EXPECT_EQ(last["next_offset"], 30);
  EXPECT_EQ(last["loaded_total"], 30);
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(_wpp_response_with_paging(ten, 20, 10, 31)["has_more"], true);
  const json empty = _wpp_empty_paged(40, 10);
  EXPECT_EQ(empty.dump(), R"({"success":true,"rows":[],"total_rows":0,"loaded":0,"loaded_total":40,"next_offset":40,"has_more":false})");
}

TEST(ConsoleRendering, SentMessagesAndAnswers) {
  const json request = json::parse(R"({"messaging_product":"whatsapp","template":{"name":"esus_notify_consulta",
    "components":[{"type":"header","parameters":[{"type":"text","text":"CONSULTA AGENDADA"}]},
    {"type":"body","parameters":[{"text":"Maria"},{"text":0},{"text":null},{"text":"  "}]},
    {"type":"button","parameters":[{"action":{"flow_token":" satisfaction:x:1:2 "}}]},
    {"type":"","parameters":[{"text":"sem tipo"}]}]}})");
  const struct {
    json row;
    const char* text;
  } texts[] = {
      {{{"mensagem", request.dump()}, {"data_agenda", "2025-05-01"}},
       "Template: esus_notify_consulta\nheader: CONSULTA AGENDADA\nbody: Maria | 0 | \nbutton: flow_token: "
       "satisfaction:x:1:2\ncomponente: sem tipo"},
      {{{"mensagem", "Template: esus_notify_consulta | Paciente: Ana | Evento: novo"}, {"data_agenda", "2025-05-01"},
        {"hora_agenda", ""}},
       "Template: esus_notify_consulta | Paciente: Ana | Evento: novo\nData e hora: 2025-05-01"},
      {{{"mensagem", R"({"template":{"name":"x"}})"}}, "Template: x"},
      {{{"mensagem", R"({"outro":1})"}}, "{\"outro\":1}"},
      {{{"mensagem", ""}}, "-"},
      {{{"mensagem", "<b>Olá</b> <script>alert(1)</script>"}}, "<b>Olá</b> <script>alert(1)</script>"},
  };
  for (const auto& c : texts) EXPECT_EQ(_wpp_sent_message_text(c.row), c.text) << c.row.dump();

  EXPECT_EQ(_parse_wpp_message("Alteração de horário").template_name, "esus_notify_edicao");
  EXPECT_EQ(_parse_wpp_message("Sua consulta foi marcada").template_name, "esus_notify_consulta");
  EXPECT_EQ(_parse_wpp_message("Pesquisa de Satisfação\nnota").template_name, "pesquisa_de_satisfacao");
  const ParsedMessage parts = _parse_wpp_message("Modelo: m1\nCIDADÃO: João da Silva | TIPO DE ATENDIMENTO:  retorno ");
  EXPECT_EQ(parts.template_name, "m1");
  EXPECT_EQ(parts.paciente, "João da Silva");
  EXPECT_EQ(parts.evento, "retorno");

  const struct {
    json row;
    const char* details;
  } answers[] = {
      {{{"status_code", 200}, {"response_body", ""}}, "HTTP 200"},
      {{{"status_code", nullptr}}, "HTTP -"},
      {{{"status_code", 200},
        {"response_body", R"({"contacts":[{"wa_id":"5511987654321"}],"messages":[{"id":"wamid.1"}]})"}},
       "HTTP 200\nWhatsApp ID: 5511987654321\nMessage ID: wamid.1"},
      {{{"status_code", 200}, {"response_body", R"({"messages":[{"id":"w2","message_status":"accepted"}]})"}},
       "HTTP 200\nMessage ID: w2\nStatus Meta: accepted"},
      {{{"status_code", 400}, {"response_body", R"({"error": {"message": "Inválido"}})"}},
       "HTTP 400\n{\"error\":{\"message\":\"Inválido\"}}"},
      {{{"status_code", 500}, {"response_body", R"({"a":1} extra)"}}, "HTTP 500\n{\"a\":1} extra"},
  };
  for (const auto& c : answers) EXPECT_EQ(_wpp_sent_response_details(c.row), c.details) << c.row.dump();
}

TEST(ConsoleRendering, InboundMessagesPhonesAndTimes) {
  const struct {
    const char* message;
    const char* kind;
    const char* text;
  } cases[] = {
      {R"({"type":"text","text":{"body":"  oi  "}})", "text", "oi"},
      {R"({"type":"text"})", "text", ""},
      {R"({"type":"button","button":{"text":"  ","payload":"P"}})", "button", ""},
      {R"({"type":"button","button":{"payload":"P"}})", "button", "P"},
      {R"({"type":"interactive","interactive":{"nfm_reply":{"response_json":"{\"nota\":\"\",\"score\":4}"}}})",
       "interactive", "4"},
      {R"({"type":"interactive","interactive":{"nfm_reply":{"response_json":"{\"x\":1}"}}})", "interactive",
       "{\"x\":1}"},
      {R"({"type":"interactive","interactive":{"nfm_reply":{"response_json":" não json "}}})", "interactive",
       "não json"},
      {R"({"type":"interactive","interactive":{"nfm_reply":{"response_json":"[1]"},"list_reply":{"title":"L"}}})",
       "interactive", "L"},
      {R"({"type":"image","id":"m"})", "image", "{\"type\":\"image\",\"id\":\"m\"}"},
      {R"({"id":"m"})", "webhook", "{\"id\":\"m\"}"},
  };
  for (const auto& c : cases) {
    const InboundText t = _wpp_webhook_message_text(json::parse(c.message));
    EXPECT_EQ(t.kind, c.kind) << c.message;
    EXPECT_EQ(t.text, c.text) << c.message;
  }

  const struct {
    const char* a;
    const char* b;
    bool same;
  } phones[] = {{"5511987654321", "11987654321", true}, {"987654321", "5511987654321", true},
                {"7654321", "5511987654321", false}, {"123", "123", true},
                {"11987654321", "1187654321", false}, {"", "", false}};
  for (const auto& p : phones) EXPECT_EQ(_wpp_phone_matches(p.a, p.b), p.same) << p.a << " " << p.b;

  EXPECT_EQ(_wpp_payload_dict("[1,2]"), json::object());
  EXPECT_EQ(_wpp_payload_dict("nada"), json::object());
  EXPECT_EQ(_wpp_payload_dict(json(5)), json::object());
  EXPECT_EQ(_wpp_payload_dict(R"({"a":1})"), json({{"a", 1}}));
  EXPECT_EQ(_wpp_compact_json(json{{"a", 1}, {"b", "ção"}}), "{\"a\":1,\"b\":\"ção\"}");

  const auto epoch = _wpp_message_timestamp("1700000000");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(_wpp_format_datetime(*epoch),
            settings::format_local_datetime(settings::Value(std::chrono::system_clock::from_time_t(1700000000)),
                                            "%d/%m/%Y %H:%M"));
  EXPECT_EQ(epoch->find('+'), std::string::npos);
  EXPECT_EQ(_wpp_message_timestamp("2025-01-01T10:00:00Z"), "2025-01-01T10:00:00Z");
  EXPECT_EQ(_wpp_message_timestamp("abc"), std::nullopt);
  EXPECT_EQ(_wpp_message_timestamp(""), std::nullopt);
  EXPECT_EQ(_wpp_message_timestamp(json()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::testing
