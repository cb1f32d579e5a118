// The request panel's age, band, breakdown and day-series arithmetic, and
// the delivery state of an appointment's WhatsApp notices, as tables.
#include <gtest/gtest.h>

#include "booking/handling.hpp"
#include "booking/request_panel.hpp"

namespace quorvel::booking {
namespace {

// Checks the age first and the band separately, so a wrong band limit can't be mistaken for a
// wrong age. Both sides use std::optional: an age that can't be worked out stays distinct from age
// 0, which is a real result.
TEST(BookingPanelHelpers, AgesAndBands) {
  struct Case {
    json nascimento, referencia;
    std::optional<long long> idade;
  };
  // The year counts from the birthday itself: 33 on 14 March 2024 and 34 on the 15th. Someone born
  // on 29 February turns a year older on 1 March in a common year. A birth after the reference
  // gives 0, never a negative age, and a date written day first gives no age.
  const std::vector<Case> cases = {
      {"1990-03-15", "2024-03-14", 33}, {"1990-03-15", "2024-03-15", 34}, {"2000-02-29", "2023-02-28", 22},
      {"2000-02-29", "2023-03-01", 23}, {"2030-01-01", "2024-01-01", 0},  {nullptr, "2024-01-01", std::nullopt},
      {"1990-03-15", "", std::nullopt}, {"15/03/1990", "2024-01-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_idade_em(c.nascimento, c.referencia), c.idade) << c.nascimento;
  // The rows sit on the edges of the bands: 17 and 18, 69 and 70, 200 and 201. Ages outside 0 to
  // 200 are treated like a missing age instead of falling into the nearest band.
  const std::vector<std::pair<std::optional<long long>, std::string>> bands = {
      {std::nullopt, "Idade não informada"}, {0, "Menor de 18"}, {17, "Menor de 18"}, {18, "18 a 29"},
      {69, "60 a 69"}, {70, "70 ou mais"}, {200, "70 ou mais"}, {201, "Idade não informada"}, {-1, "Idade não informada"}};
  for (const auto& [age, label] : bands) EXPECT_EQ(_faixa_etaria(age), label);
}

TEST(BookingPanelHelpers, BreakdownsPutUnknownLastAndSeriesFillTheGaps) {
  db::Rows rows;
  // The keys first appear as B, A, C, so neither expected order below can come from simply keeping
  // the order of arrival.
  for (const char* k : {"B", "A", "", "C", "C", "A", "B", "", "", ""}) rows.push_back({{"k", k}});
  const auto key = [](const db::Row& r) { return r["k"].get<std::string>(); };
  // A, B and C tie at 2 and fall back to label order. "Não informado" stays last although its 4 is
  // the largest total.
  EXPECT_EQ(_contar(rows, key), json::parse(R"([{"label":"A","total":2},{"label":"B","total":2},{"label":"C","total":2},
                                               {"label":"Não informado","total":4}])"));
  // Lower ranks come first, so C (0) and B (1) now precede A (99). The unknown group still closes
  // the list.
  const auto order = [](const std::string& l) -> long long { return l == "C" ? 0 : l == "B" ? 1 : 99; };
  EXPECT_EQ(_contar(rows, key, order), json::parse(R"([{"label":"C","total":2},{"label":"B","total":2},{"label":"A","total":2},
                                                      {"label":"Não informado","total":4}])"));
  EXPECT_EQ(_contar({}, key), json::array());

  // The first row is already 2 March in UTC, yet it must count on 1 March, the day it was written
  // with. The null and the absent "d" are skipped: five rows give a sum of 3.
  const db::Rows days = {{{"d", "2025-03-01T23:59:00-03:00"}}, {{"d", "2025-03-01"}}, {{"d", "2025-03-04"}}, {{"d", nullptr}}, {{"x", 1}}};
  EXPECT_EQ(_serie_por_dia(days, "d"), json::parse(R"([{"label":"01/03","data":"2025-03-01","total":2},
      {"label":"02/03","data":"2025-03-02","total":0},{"label":"03/03","data":"2025-03-03","total":0},
      {"label":"04/03","data":"2025-03-04","total":1}])"));
  // From 1 January to 20 July there are 201 days, both ends included. The series keeps the latest
  // 181, dropping 20, so it starts on 21 January and the row of 1 January is no longer counted.
  const auto wide = _serie_por_dia({{{"d", "2025-01-01"}}, {{"d", "2025-07-20"}}}, "d");
  ASSERT_EQ(wide.size(), 181u);
  EXPECT_EQ(wide.front()["data"], "2025-01-21");
  EXPECT_EQ(wide.front()["total"], 0);
}

TEST(BookingDeliveryState, MostAdvancedEvidenceWins) {
  // Marks are looked up by message id. Placeholder times such as "t-failed" show that a mark's
  // time is passed on unparsed.
  const json marcas = {
      {"m1", {{{"status", "sent"}, {"quando", "2025-01-01T10:00:00+00:00"}},
              {{"status", "delivered"}, {"quando", "2025-01-01T10:01:00+00:00"}},
              {{"status", "read"}, {"quando", "2025-01-01T10:02:00+00:00"}}}},
      {"m2", {{{"status", "sent"}, {"quando", "t-sent"}}, {{"status", "failed"}, {"quando", "t-failed"}}}},
      {"m3", {{{"status", "failed"}, {"quando", "t-failed"}}, {{"status", "delivered"}, {"quando", "t-delivered"}}}},
      {"m4", {{{"status", "sent"}, {"quando", ""}}}}};
  auto send = [](json mid, json code, const char* at) {
    return db::Row{{"agenda_id", "9"}, {"whatsapp_message_id", mid}, {"status_code", code}, {"created_at", at}};
  };
  struct Case {
    db::Rows envios, fila;
    std::string estado, quando;
  };
  // Without a message id the status code decides: 200 is sent, 400 failed, and with a null code
  // the pending queue row gives the state. In the case with two sends, the older m3 was delivered
  // and the newer m2 failed; delivery wins, so rank matters more than recency. Times taken from
  // the rows themselves swap the "T" for a space.
  const std::vector<Case> cases = {
      {{}, {}, "sem_envio", ""},
      {{send("m1", 200, "2025-01-01T07:00:00")}, {}, "lida", "2025-01-01T10:02:00+00:00"},
      {{send("m2", 200, "2025-01-01T07:00:00")}, {}, "falhou", "t-failed"},
      {{send("m3", 200, "2025-01-01T07:00:00")}, {}, "entregue", "t-delivered"},
      {{send("m4", 200, "2025-01-01T07:00:00.250000")}, {}, "enviada", "2025-01-01 07:00:00.250000"},
      {{send(nullptr, 200, "2025-01-01T07:00:00")}, {}, "enviada", "2025-01-01 07:00:00"},
      {{send(nullptr, 400, "2025-01-01T07:00:00")}, {}, "falhou", "2025-01-01 07:00:00"},
      {{send(nullptr, nullptr, "2025-01-01T07:00:00")}, {{{"status", "pending"}, {"updated_at", "2025-01-02T08:00:00"}}},
       "na_fila", "2025-01-02 08:00:00"},
      {{send("m3", 200, "2025-01-01T07:00:00"), send("m2", 200, "2025-01-02T07:00:00")}, {}, "entregue", "t-delivered"},
      {{}, {{{"status", "skipped"}, {"updated_at", "2025-01-02T08:00:00"}}}, "sem_envio", ""},
  };
  for (const auto& c : cases) {
    const json r = estado_whatsapp(c.envios, c.fila, marcas);
    EXPECT_EQ(r["estado"], c.estado) << r.dump();
    EXPECT_EQ(r["quando"], c.quando) << r.dump();
  }
  EXPECT_EQ(estado_whatsapp({})["rotulo"], "Nenhuma mensagem enviada");
  EXPECT_EQ(_descrever({{"co_seq_agendado", 5}, {"st_agendado", 4}, {"profissional", "ana"},
                        {"hr_inicial_agendado", "2025-06-10T14:30:00"}}),
            json({{"agendado_id", 5}, {"quando", "2025-06-10T14:30"}, {"profissional", "ANA"}, {"unidade", ""},
                  {"situacao", "Cancelado"}, {"vale", false}}));
  EXPECT_EQ(_descrever({{"st_agendado", 5}})["situacao"], "");
  // The status is accepted as text as well as a number.
  EXPECT_EQ(_descrever({{"st_agendado", "6"}})["vale"], true);
}

}  // namespace
}  // namespace quorvel::booking
