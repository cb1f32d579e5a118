// Which PEC appointment answers which request: the four tests and their
// reasons, the ranking (professional before time, then code), the order in
// which requests choose, and the decision of a reconciliation run.
#include <gtest/gtest.h>

#include "booking/reconciliation.hpp"

namespace quorvel::booking {
namespace {

json pedido(long long id, const char* situacao = "solicitada", json agendado = nullptr, const char* criado = "2030-01-01T10:00:00+00:00") {
  return {{"id", id},           {"situacao", situacao},        {"data_atendimento", "2030-03-04"},
          {"created_at", criado}, {"pec_agendado_id", agendado}, {"pec_unidade_id", 201},
          {"pec_lotacao", 501}, {"pec_profissional_id", 101},  {"pec_cbo_id", 301},
          {"cbos_do_servico", json::array({305})},             {"pec_cidadao_id", 9}};
}

json ag(long long code, const char* quando = "2030-03-04T08:00:00", long long lotacao = 501, long long prof = 101,
        json status = 0, long long cbo = 301, long long unidade = 201) {
  return {{"co_seq_agendado", code}, {"hr_inicial_agendado", quando}, {"st_agendado", status},
          {"co_lotacao_agendada", lotacao}, {"co_prof", prof},     {"co_unidade_saude", unidade},
          {"co_cbo", cbo},          {"co_cidadao", 9},            {"profissional", "Ana"}, {"unidade", "UBS"}};
}

TEST(BookingMatching, ReasonsInTheirOrder) {
  const std::string cancelado = "o agendamento do PEC foi cancelado ou excluído";
  const std::string unidade = "o agendamento do PEC é em outra unidade";
  const std::string dia = "o agendamento do PEC é em outro dia";
  const std::string cbo = "o agendamento do PEC é com outro tipo de profissional (CBO)";
  json sem_unidade = pedido(1);
  sem_unidade["pec_unidade_id"] = nullptr;
  json sem_cbo = pedido(1);
  sem_cbo["pec_cbo_id"] = nullptr;
  sem_cbo["cbos_do_servico"] = json::array();
  struct Case {
    json p, a;
    std::string motivo;
  } cases[] = {
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 0), ""},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 2), ""},  // a no-show still answers
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 6), ""},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 4), cancelado},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 5), cancelado},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 7), cancelado},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, nullptr), cancelado},
      {pedido(1), ag(1, "2030-03-05T08:00:00", 501, 101, 4, 999, 999), cancelado},  // status first
      {pedido(1), ag(1, "2030-03-05T08:00:00", 501, 101, 0, 999, 999), unidade},
      {sem_unidade, ag(1), unidade},
      {pedido(1), ag(1, "2030-03-05T08:00:00", 501, 101, 0, 999), dia},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 501, 101, 0, 999), cbo},
      {pedido(1), ag(1, "2030-03-04T08:00:00", 777, 777, 0, 305), ""},  // another CBO of the service
      {sem_cbo, ag(1), cbo},
  };
  for (const auto& c : cases) EXPECT_EQ(por_que_nao_responde(c.p, c.a), c.motivo) << c.a.dump();
}

TEST(BookingMatching, ProfessionalOutranksTimeThenEarliestThenLowestCode) {
  const json p = pedido(1);
  // Another professional at 08:00, the requested one at 16:00.
  auto best = melhor_agendamento(p, {ag(1, "2030-03-04T08:00:00", 600, 600), ag(2, "2030-03-04T16:00:00")});
  ASSERT_TRUE(best);
  EXPECT_EQ((*best)["co_seq_agendado"], 2);
  EXPECT_EQ((*best)["mesmo_profissional"], true);
  EXPECT_EQ((*best)["mesma_data"], true);
  best = melhor_agendamento(p, {ag(5, "2030-03-04T09:30:00"), ag(4, "2030-03-04T08:00:00"), ag(3, "2030-03-04T08:00:00")});
  EXPECT_EQ((*best)["co_seq_agendado"], 3);
  // The same professional on another allocation still counts when the range has no allocation match.
  json no_lotacao = p;
  no_lotacao["pec_lotacao"] = nullptr;
  best = melhor_agendamento(no_lotacao, {ag(1, "2030-03-04T08:00:00", 600, 600), ag(2, "2030-03-04T16:00:00", 650, 101)});
  EXPECT_EQ((*best)["co_seq_agendado"], 2);
  EXPECT_EQ((*best)["mesmo_profissional"], true);
  // So it does when the range's allocation is another one of the same unit:
  // the requested professional at 16:00 on allocation 650 outranks another at 08:00.
  best = melhor_agendamento(p, {ag(1, "2030-03-04T08:00:00", 600, 600), ag(2, "2030-03-04T16:00:00", 650, 101)});
  EXPECT_EQ((*best)["co_seq_agendado"], 2);
  EXPECT_EQ((*best)["mesmo_profissional"], true);
  // And a confirmed request keeps the flag on its stored appointment.
  const auto kept = escolher_agendamentos({pedido(7, "confirmada", 2)}, {ag(2, "2030-03-04T16:00:00", 650, 101)});
  ASSERT_EQ(kept.count(7), 1u);
  EXPECT_EQ(kept.at(7)["mesmo_profissional"], true);
  const std::set<long long> usados = {1, 2};
  EXPECT_FALSE(melhor_agendamento(p, {ag(1), ag(2)}, usados));
  EXPECT_FALSE(melhor_agendamento(p, {}));
}

TEST(BookingMatching, FirstRegisteredChoosesFirstAndStoredAppointmentsAreWithheld) {
  const json first = pedido(20, "solicitada", nullptr, "2030-01-01T09:00:00+00:00");
  const json second = pedido(10, "solicitada", nullptr, "2030-01-01T11:00:00+00:00");
  auto one = escolher_agendamentos({second, first}, {ag(1)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at(20)["co_seq_agendado"], 1);
  auto two = escolher_agendamentos({second, first}, {ag(2, "2030-03-04T10:00:00"), ag(1)});
  EXPECT_EQ(two.at(20)["co_seq_agendado"], 1);
  EXPECT_EQ(two.at(10)["co_seq_agendado"], 2);
  // A confirmed request keeps its appointment even on another day, and no
  // open request is given an appointment stored on a confirmed one.
  auto kept = escolher_agendamentos({pedido(1, "confirmada", 7), pedido(2, "confirmada", 8), pedido(3)},
                                    {ag(7, "2030-03-09T08:00:00"), ag(8)});
  EXPECT_EQ(kept.at(1)["mesma_data"], false);
  EXPECT_FALSE(kept.count(3));
  // Another citizen's appointment never answers; nor does a request without a PEC citizen.
  json other = ag(1);
  other["co_cidadao"] = 10;
  json unlinked = pedido(4);
  unlinked["pec_cidadao_id"] = nullptr;
  EXPECT_TRUE(escolher_agendamentos({pedido(3), unlinked, pedido(5, "recusada")}, {other}).empty());
  EXPECT_TRUE(escolher_agendamentos({}, {}).empty());
}

TEST(BookingMatching, DecisionConfirmsRetimesAndReturnsToTheQueue) {
  const std::vector<json> pedidos = {
      pedido(1),                           // waiting, answered by 11
      pedido(2, "confirmada", 12),         // its appointment moved away; 13 answers
      pedido(3, "confirmada", 99),         // gone from the PEC
      pedido(4, "confirmada", 14),         // still answered: kept
      pedido(5, "confirmada", nullptr)};   // nothing stored: left alone
  std::vector<json> candidatos = {ag(11, "2030-03-04T08:00:00"), ag(12, "2030-03-06T08:00:00"),
                                  ag(13, "2030-03-04T09:00:00"), ag(14, "2030-03-04T10:00:00"),
                                  ag(15, "2030-03-04T11:00:00", 501, 101, 7)};
  const Decisao d = decidir(pedidos, candidatos);
  ASSERT_EQ(d.confirmar.size(), 2u);
  EXPECT_EQ(d.confirmar[0].first, 1);
  EXPECT_EQ(d.confirmar[0].second["co_seq_agendado"], 11);
  EXPECT_EQ(d.confirmar[1].first, 2);
  EXPECT_EQ(d.confirmar[1].second["co_seq_agendado"], 13);
  EXPECT_EQ(d.reverter, std::vector<long long>{3});
  EXPECT_EQ(d.motivos.at(3), "o agendamento do PEC foi cancelado ou excluído");
  EXPECT_EQ(d.motivos.size(), 1u);
  EXPECT_EQ(d.escolhas.at(4)["co_seq_agendado"], 14);
  EXPECT_FALSE(d.escolhas.count(5));
  EXPECT_EQ(pedidos[1]["situacao"], "confirmada");  // the input is not changed
}

}  // namespace
}  // namespace quorvel::booking
