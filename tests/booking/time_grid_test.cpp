// The agenda's time grid, hour readings, period arithmetic and overlap
// resolution, CBO labels and the situation of a period, as tables of cases.
#include <gtest/gtest.h>

#include "booking/basics.hpp"
#include "booking/catalogue.hpp"
#include "booking/offer.hpp"
#include "booking/pec_agenda.hpp"
#include "booking/periods.hpp"
#include "booking/sigtap.hpp"

namespace quorvel::booking {
namespace {

// The optional is dereferenced unchecked, so the text must be a real date that _data accepts;
// tests of refused dates call _data themselves.
Date d(const char* text) { return *_data(json(text)); }

// A grid holds only whole positions that fit between start and end. From 08:00 to 12:00 is 240
// minutes, so 15 minutes each gives 16; a range that is empty, backwards or unreadable gives an
// empty grid, not an error.
TEST(BookingTimeGrid, PositionsOfARange) {
  struct Case {
    json inicio, fim;
    int duracao;
    std::size_t count;
    // Compared only when the grid has positions, as front and back of an empty one must not be
    // read.
    std::string first, last;
  };
  // "24:00" is refused as an end too, so no range can be written as running to midnight that way.
  // A duration of zero or less gives no positions.
  const std::vector<Case> cases = {
      {"08:00", "12:00", 15, 16, "08:00-08:15", "11:45-12:00"},
      {"08:00", "08:50", 20, 2, "08:00-08:20", "08:20-08:40"},  // the last 10 minutes give none
      {"08:00:00", "09:00:00", 30, 2, "08:00-08:30", "08:30-09:00"},
      {"0800", "0830", 15, 2, "08:00-08:15", "08:15-08:30"},
      {"08:00", "08:00", 15, 0, "", ""},
      {"22:00", "02:00", 15, 0, "", ""},  // crosses midnight
      {"08h00", "12:00", 15, 0, "", ""},
      {"08:00", "24:00", 15, 0, "", ""},
      {"08:00", "12:00", 0, 0, "", ""},
      {"08:00", "12:00", -5, 0, "", ""},
      {nullptr, "12:00", 15, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto grid = grade_de_horarios(c.inicio, c.fim, c.duracao);
    // ASSERT rather than EXPECT: a wrong count ends the test before the ends of a wrong grid are
    // compared.
    ASSERT_EQ(grid.size(), c.count) << c.inicio << " " << c.fim << " " << c.duracao;
    if (!grid.empty()) {
      EXPECT_EQ(grid.front().inicio + "-" + grid.front().fim, c.first);
      EXPECT_EQ(grid.back().inicio + "-" + grid.back().fim, c.last);
    }
  }
}

TEST(BookingTimeGrid, HourReadingsAndLabels) {
  // The reading is minutes since midnight, 8 * 60 = 480. Seconds are accepted but dropped, so
  // 08:00:59 is still 480.
  for (const char* text : {"08:00", "8:00", "08:00:00", "08:00:59", "0800", " 08:00 "})
    EXPECT_EQ(_minutos(json(text)), 480) << text;
  // Dropped seconds are still checked (62 is refused), and so is text left over after them.
  for (json bad : {json("08h00"), json("24:00"), json(""), json(), json("8:60"), json("08:00:62"), json("08:00x")})
    EXPECT_FALSE(_minutos(bad).has_value()) << bad;
  // 485 is 8 * 60 + 5; hour and minute are both padded to two digits.
  EXPECT_EQ(_hora(485), "08:05");
  EXPECT_EQ(_texto(json()), "");
  // Zero is a value, not a missing one: only null reads as the empty text.
  EXPECT_EQ(_texto(json(0)), "0");
  EXPECT_EQ(_texto(json("  a b ")), "a b");
  EXPECT_EQ(periodo_do_horario(json("08:00:00"), json("12:00:00")), "08:00 às 12:00");
  // Without an end the start stands alone; without a start there is no label.
  EXPECT_EQ(periodo_do_horario(json("08:00:00"), json()), "08:00");
  EXPECT_EQ(periodo_do_horario(json(), json()), "");
  EXPECT_EQ(dia_nome(6), "Sábado");
  // Days run from 0, Sunday, to 6. A number past them has no name here, and agrupar_agenda builds
  // its own label for it.
  EXPECT_EQ(dia_nome(7), "");
}

TEST(BookingTimeGrid, DatesReadAsTheirFirstTenCharacters) {
  EXPECT_EQ(iso(d("2025-03-01T10:00")), "2025-03-01");
  EXPECT_FALSE(_data(json("31/12/2025")).has_value());
  // The day is checked against the calendar, not just the shape of the text.
  EXPECT_FALSE(_data(json("2025-02-30")).has_value());
  EXPECT_FALSE(_data(json("")).has_value());
  EXPECT_EQ(dia_mes_ano(d("2025-03-05")), "05/03/2025");
  EXPECT_EQ(weekday_of(d("2025-03-02")), 0);  // a Sunday
}

// Builds one row as agrupar_agenda reads it. The varied columns are json so that a case can pass
// null; the others hold fixed values, the same in each row.
db::Row agenda_row(json lotacao, json prof, json nome, json unidade_id, json unidade, json dia, const char* inicio,
                   const char* fim) {
  return {{"lotacao", lotacao}, {"profissional_id", prof},  {"profissional", nome}, {"profissional_cns", nullptr},
          {"unidade_id", unidade_id}, {"unidade", unidade}, {"unidade_cnes", "123"},  {"cbo_id", 1},
          {"cbo", "ENFERMEIRO"},  {"equipe_id", nullptr},     {"equipe", nullptr},    {"equipe_ine", nullptr},
          {"dia", dia},           {"inicio", inicio},        {"fim", fim}};
}

// Rows are gathered by lotacao; a row where it is 0 or null belongs to no allocation and counts in
// no total.
TEST(BookingAgendaReading, GroupsAllocationsSortsByUnitAndCountsTotals) {
  const db::Rows rows = {
      agenda_row(10, 1, "Bia", 5, "Unidade B", 1, "08:00", "12:00"),
      agenda_row(0, 2, "Sem lotação", 5, "Unidade B", 1, "08:00", "12:00"),  // skipped
      agenda_row(nullptr, 2, "Nula", 5, "Unidade B", 1, "08:00", "12:00"),   // skipped
      agenda_row(20, 2, "", 6, "unidade a", 7, "13:00", "14:00"),
      agenda_row(10, 9, "Outro nome", 9, "Outra", 3, "xx", "12:00"),  // second configuration of lotação 10
      agenda_row(30, 3, "Zeca", 7, "Ávila", 2, "08:00", "09:00"),
      agenda_row(40, 4, "Ana", 8, "unidade a", 2, "08:00", "09:00"),  // same unit name, another id
  };
  const json r = agrupar_agenda("_x", 30, rows);
  // Seven rows less two skipped leave five ranges, and both rows of lotação 10 fall into one
  // allocation. Unit 9 and professional 9 of its second row are not counted, since its first row
  // names them. Units 6 and 8 share a name yet count as two.
  EXPECT_EQ(r["totais"], json({{"lotacoes", 4}, {"unidades", 4}, {"profissionais", 4}, {"faixas", 5}, {"posicoes", 14}}));  // 8 + 2 + 0 + 2 + 2 positions of 30 minutes
  std::vector<long long> order;
  for (const auto& l : r["lotacoes"]) order.push_back(l["lotacao"].get<long long>());
  // unidade a (Ana, then the nameless professional), Unidade B, then Ávila (no accent folding).
  EXPECT_EQ(order, (std::vector<long long>{40, 20, 10, 30}));
  const json& nameless = r["lotacoes"][1];
  EXPECT_EQ(nameless["profissional"], "Profissional sem nome");
  // Day 7 has no name, so the label is made from its number and the range is kept.
  EXPECT_EQ(nameless["faixas"][0]["dia_nome"], "Dia 7");
  const json& two = r["lotacoes"][2];
  EXPECT_EQ(two["profissional"], "Bia");  // names come from the first row
  ASSERT_EQ(two["faixas"].size(), 2u);
  EXPECT_EQ(two["faixas"][1]["posicoes"], 0);  // an unreadable start keeps its texts
  EXPECT_EQ(two["faixas"][1]["inicio"], "xx");
  // With no rows the totals are still there, as zeros, and the duration asked for is given back.
  const json empty = agrupar_agenda("_x", 15, {});
  EXPECT_EQ(empty["totais"]["faixas"], 0);
  EXPECT_EQ(empty["duracao_minutos"], 15);
}

TEST(BookingPeriods, SubtractionAndOverlap) {
  // Both ends of a period belong to it, so sharing just 10 March is an overlap.
  EXPECT_TRUE(_sobrepoe(d("2025-03-01"), d("2025-03-10"), d("2025-03-10"), d("2025-03-20")));
  EXPECT_FALSE(_sobrepoe(d("2025-03-01"), d("2025-03-09"), d("2025-03-10"), d("2025-03-20")));
  struct Case {
    // The period a0 to a1 loses the days of b0 to b1.
    const char *a0, *a1, *b0, *b1;
    std::vector<std::pair<std::string, std::string>> pieces;
  };
  // What is left stops the day before b starts and resumes the day after b ends: with b starting
  // on 1 March, the first piece ends on 28 February in 2025 and on the 29th in 2024. Without
  // overlap a comes back whole; covered by b, nothing is left.
  const std::vector<Case> cases = {
      {"2025-01-01", "2025-12-31", "2025-03-01", "2025-03-31",
       {{"2025-01-01", "2025-02-28"}, {"2025-04-01", "2025-12-31"}}},
      {"2024-01-01", "2024-12-31", "2024-03-01", "2024-03-31",
       {{"2024-01-01", "2024-02-29"}, {"2024-04-01", "2024-12-31"}}},
      {"2025-01-01", "2025-01-31", "2025-03-01", "2025-03-31", {{"2025-01-01", "2025-01-31"}}},
      {"2025-03-05", "2025-03-06", "2025-03-01", "2025-03-31", {}},
      {"2025-03-01", "2025-03-20", "2025-03-10", "2025-03-31", {{"2025-03-01", "2025-03-09"}}},
      {"2025-03-15", "2025-04-20", "2025-03-10", "2025-03-31", {{"2025-04-01", "2025-04-20"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [x, y] : _subtrair_periodo(d(c.a0), d(c.a1), d(c.b0), d(c.b1))) got.push_back({iso(x), iso(y)});
    EXPECT_EQ(got, c.pieces) << c.a0 << " " << c.b0;
  }
  // An open-ended b never steps past the largest date.
  EXPECT_TRUE(_subtrair_periodo(d("2025-03-05"), sem_fim(), d("2025-03-01"), sem_fim()).empty());
  // The open end is told in words, never as its date.
  EXPECT_EQ(_periodo_por_extenso(d("2025-03-01"), sem_fim()), "a partir de 01/03/2025");
  EXPECT_EQ(_periodo_por_extenso(d("2025-03-01"), d("2025-06-30")), "01/03/2025 a 30/06/2025");
}

// The place in the list decides, not the start date: each block takes its days from the blocks
// before it on the same range, and each cut is reported as an adjustment.
TEST(BookingPeriods, LaterBlocksWinOnTheirDays) {
  // Used for the labels of the adjustments; a range absent from it is still resolved.
  const std::map<long long, json> faixas = {{7, {{"dia_semana", 1}, {"hora_inicio", "08:00"}, {"hora_fim", "12:00"}}}};
  // Leaving out b makes the block open-ended, which comes out as 9999-12-31 in the resolved rows.
  auto block = [](std::vector<long long> ids, const char* a, std::optional<const char*> b, long long vagas) {
    Bloco x;
    x.faixas = std::move(ids);
    x.inicio = d(a);
    if (b) x.fim = d(*b);
    x.vagas = vagas;
    x.servicos = {1};
    return x;
  };
  struct Case {
    std::vector<Bloco> blocos;
    std::vector<std::string> rows;  // "range inicio fim vagas"
    json ajustes;
  };
  // In the second case March is cut out of an open-ended block, so its 2 places hold until 28
  // February and again from 1 April; the effect is "dividida" and "depois" joins both pieces. In
  // the third the later block starts earlier and covers the first wholly, so "depois" is empty.
  // Rows come ordered by range, then start, whatever the order of the blocks.
  const std::vector<Case> cases = {
      {{block({7}, "2025-01-01", std::nullopt, 2), block({7}, "2025-03-01", std::nullopt, 4)},
       {"7 2025-01-01 2025-02-28 2", "7 2025-03-01 9999-12-31 4"},
       json::array({{{"faixa", "Segunda-feira 08:00 às 12:00"},
                     {"antes", "a partir de 01/01/2025"},
                     {"depois", "01/01/2025 a 28/02/2025"},
                     {"novo", "a partir de 01/03/2025"},
                     {"efeito", "encurtada"}}})},
      {{block({7}, "2025-01-01", std::nullopt, 2), block({7}, "2025-03-01", "2025-03-31", 4)},
       {"7 2025-01-01 2025-02-28 2", "7 2025-03-01 2025-03-31 4", "7 2025-04-01 9999-12-31 2"},
       json::array({{{"faixa", "Segunda-feira 08:00 às 12:00"},
                     {"antes", "a partir de 01/01/2025"},
                     {"depois", "01/01/2025 a 28/02/2025 e a partir de 01/04/2025"},
                     {"novo", "01/03/2025 a 31/03/2025"},
                     {"efeito", "dividida"}}})},
      {{block({7}, "2025-03-01", std::nullopt, 2), block({7}, "2025-01-01", std::nullopt, 4)},
       {"7 2025-01-01 9999-12-31 4"},
       json::array({{{"faixa", "Segunda-feira 08:00 às 12:00"},
                     {"antes", "a partir de 01/03/2025"},
                     {"depois", ""},
                     {"novo", "a partir de 01/01/2025"},
                     {"efeito", "removida"}}})},
      // Different ranges never touch; a range missing from the map is labelled as Sunday.
      {{block({7}, "2025-01-01", std::nullopt, 2), block({8}, "2025-01-01", std::nullopt, 3),
        block({8}, "2025-01-01", std::nullopt, 5)},
       {"7 2025-01-01 9999-12-31 2", "8 2025-01-01 9999-12-31 5"},
       json::array({{{"faixa", "Domingo "},
                     {"antes", "a partir de 01/01/2025"},
                     {"depois", ""},
                     {"novo", "a partir de 01/01/2025"},
                     {"efeito", "removida"}}})},
      {{}, {}, json::array()},
  };
  for (const auto& c : cases) {
    const auto [rows, ajustes] = resolver_sobreposicoes(c.blocos, faixas);
    std::vector<std::string> got;
    for (const auto& r : rows)
      got.push_back(std::to_string(r.id_vaga) + " " + iso(r.inicio) + " " + iso(r.fim) + " " + std::to_string(r.vagas));
    EXPECT_EQ(got, c.rows);
    EXPECT_EQ(ajustes, c.ajustes);
  }
}

TEST(BookingCatalogue, FriendlyCboLabels) {
  // Accents, letter case and outer spaces do not change the match. A medical specialty without a
  // label of its own falls back to plain "Médico", while null or blank names give an empty label.
  const std::vector<std::pair<json, std::string>> cases = {
      {"MÉDICO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", "Médico de família"},
      {"MEDICO CLINICO", "Médico clínico geral"},
      {"MÉDICO CLÍNICO", "Médico clínico geral"},
      {"MÉDICO CARDIOLOGISTA", "Médico"},
      {"CIRURGIÃO-DENTISTA - CLÍNICO GERAL", "Dentista"},
      {"CIRURGIÃO DENTISTA", "Dentista"},
      {"  médico pediatra ", "Médico pediatra"},
      {"ENFERMEIRO DA ESTRATÉGIA DE SAÚDE DA FAMÍLIA", "Enfermeiro"},
      {"AGENTE COMUNITÁRIO DE SAÚDE", "Agente comunitário de saúde"},
      {nullptr, ""},
      {"   ", ""},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(rotulo_amigavel_do_cbo(name), label) << name;
}

TEST(BookingSigtap, AgesInMonthsBecomeYears) {
  // Whole years are kept, so 11 months is 0 years. Zero months means no age at all, not age 0. The
  // upper limit is tested on the months: 1571 / 12 would also give 130, yet it is refused where
  // 1560 is not.
  const std::vector<std::pair<json, std::optional<long long>>> cases = {
      {0, std::nullopt}, {11, 0}, {12, 1}, {1560, 130}, {1571, std::nullopt}, {9999, std::nullopt},
      {-3, std::nullopt}, {nullptr, std::nullopt}, {"24", 2}, {"x", std::nullopt}};
  for (const auto& [months, years] : cases) EXPECT_EQ(_idade_sigtap(months), years) << months;
}

TEST(BookingOffer, SituationOfAPeriod) {
  // Fixed and passed in, so the cases do not depend on the day the tests run.
  const Date today = d("2025-06-10");
  struct Case {
    bool no_pec, ativo;
    long long vagas;
    std::optional<const char*> inicio, fim;
    const char* situacao;
  };
  // The checks have an order: absence from the PEC wins over all else, then being inactive or
  // without places, and only then the dates. Both ends are inclusive: an end on 10 June is still
  // published on that day, one on the 9th is over.
  const std::vector<Case> cases = {
      {false, false, 0, "2025-01-01", "2025-01-02", "fora_do_pec"},
      {true, true, 0, "2025-01-01", std::nullopt, "desligada"},
      {true, false, 5, "2025-01-01", std::nullopt, "desligada"},
      {true, true, 5, "2025-01-01", "2025-06-09", "encerrada"},
      {true, true, 5, "2025-01-01", "2025-06-10", "publicada"},
      {true, true, 5, "2025-06-11", std::nullopt, "programada"},
      {true, true, 5, "2025-06-10", std::nullopt, "publicada"},
  };
  for (const auto& c : cases) {
    const auto inicio = c.inicio ? _data(json(*c.inicio)) : std::nullopt;
    const auto fim = c.fim ? _data(json(*c.fim)) : std::nullopt;
    EXPECT_EQ(situacao_do_periodo(c.no_pec, c.ativo, c.vagas, inicio, fim, today), c.situacao);
  }
}

}  // namespace
}  // namespace quorvel::booking
