// The production summary on a hand-made PEC month: the record statement of
// every source composed from the probed columns, one statement counting
// everything, and the assembled report whose figures are worked out by hand
// from the rows below.
#include <gtest/gtest.h>

#include "analytics/production_summary.hpp"
#include "common/user_error.hpp"
#include "support/synthetic_analytics.hpp"

namespace pr = quorvel::analytics::production;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

class ProductionSummary : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<AnalyticsWorld>();
    world_->load_small_fixture();
    // Individual registrations: a new one with both documents "0"
    // (unidentified), an update with "0" and no CPF (undetermined), a refused
    // one with a CNS (identified), an automatic one (left out) and an April
    // one with a CPF only (identified, new).
    world_->pec_exec(R"SQL(
INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_dim_tempo, nu_cns, nu_cpf_cidadao, nu_uuid_ficha,
  nu_uuid_ficha_origem, st_recusa_cadastro, st_gerado_automaticamente, co_dim_equipe, co_dim_unidade_saude) VALUES
  (1, 20240302, '0', '0', 'a', 'a', 0, 0, 1, 1),
  (2, 20240303, '0', NULL, 'b', 'a', 0, 0, 1, 1),
  (3, 20240304, '700', NULL, 'c', 'c', 1, 0, 1, 1),
  (4, 20240305, '701', NULL, 'd', 'd', 0, 1, 1, 1),
  (5, 20240401, NULL, '12345678901', 'e', 'e', 0, 0, 1, 1);
INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_tempo, nu_cns, nu_cpf_cidadao, co_dim_equipe) VALUES
  (1, 20240310, '', NULL, 2), (2, 20240311, NULL, NULL, 2), (3, 20240229, '9', NULL, 2);
)SQL");
  }
  static void TearDownTestSuite() { world_.reset(); }
  static const json& line(const json& lines, const std::string& key) {
    for (const auto& l : lines)
      if (l["key"] == key) return l;
    static const json none;
    return none;
  }
  static inline std::unique_ptr<AnalyticsWorld> world_;
};

TEST_F(ProductionSummary, HandMadeMonthByHand) {
  const json r = pr::build_report(world_->base, "2024-03-01", "2024-04-30");
  ASSERT_EQ(r["status"], true);
  EXPECT_EQ(r["period"], (json{{"start", 20240301}, {"end", 20240430}}));
  ASSERT_EQ(r["monthly"].size(), 2u);
  EXPECT_EQ(r["monthly"][0]["month"], "2024-03");
  EXPECT_EQ(r["monthly"][1]["label"], "04/2024");
  // Registrations: 4 in the period (the automatic one left out), 3 in March.
  EXPECT_EQ(line(r["registrations"], "cadastro_individual"),
            (json{{"key", "cadastro_individual"},
                  {"label", "Cadastro individual"},
                  {"total", 4},
                  {"identified", 2},
                  {"unidentified", 1},
                  {"new", 2},
                  {"updated", 1},
                  {"refusals", 1},
                  {"unclassified", 0}}));
  EXPECT_EQ(r["monthly"][0]["counts"]["cadastro_individual"], 3);
  EXPECT_EQ(r["monthly"][1]["counts"]["cadastro_individual"], 1);
  // Attendances: 4 in March and 1 in April, no document on any.
  const json& atd = line(r["production"], "atendimento_individual");
  EXPECT_EQ(atd["total"], 5);
  EXPECT_EQ(atd["identified"], 0);
  EXPECT_EQ(atd["unidentified"], 5);
  EXPECT_EQ(r["monthly"][0]["counts"]["atendimento_individual"], 4);
  // Vaccination: an empty CNS still identifies; the February dose is outside.
  EXPECT_EQ(line(r["production"], "vacinacao")["total"], 2);
  EXPECT_EQ(line(r["production"], "vacinacao")["identified"], 1);
  EXPECT_EQ(line(r["production"], "vacinacao")["unidentified"], 1);
  // Collective activities: the one without a form id is left out; no identification.
  EXPECT_EQ(line(r["production"], "atividade_coletiva")["total"], 5);
  EXPECT_EQ(line(r["production"], "atividade_coletiva")["identified"], nullptr);
  EXPECT_EQ(line(r["production"], "visitas")["total"], 4);
  EXPECT_EQ(line(r["production"], "elegibilidade")["total"], 0);
  EXPECT_EQ(line(r["production"], "elegibilidade")["unidentified"], nullptr);
  // 4 registrations; 5 + 2 + 5 + 4 production records.
  EXPECT_EQ(r["totals"]["registrations"], 4);
  EXPECT_EQ(r["totals"]["production"], 16);
  EXPECT_EQ(r["totals"]["total"], 20);
  EXPECT_EQ(r["totals"]["identified"], 3);
  EXPECT_EQ(r["totals"]["unidentified"], 1 + 5 + 1 + 4);
  EXPECT_EQ(r["totals"]["complete"], r["missing_sources"].empty());
  // Teams: attendances 1, 2 and 5, registrations and visits 1 and 2 and
  // activities 1 and 2 are the blue team's; the green team has the rest.
  const json& equipes = r["monthly_groups"]["equipe"];
  ASSERT_GE(equipes.size(), 2u);
  EXPECT_EQ(equipes[0]["key"], "0000000011");
  EXPECT_EQ(equipes[0]["label"], "Equipe Azul · 0000000011");
  EXPECT_EQ(equipes[0]["counts"], (json{{"2024-03", 2 + 3 + 2 + 2}, {"2024-04", 1 + 1}}));
  EXPECT_EQ(r["options"]["equipe"],
            (json::array({json{{"value", "0000000011"}, {"label", "Equipe Azul · 0000000011"}},
                          json{{"value", "0000000022"}, {"label", "Equipe Verde · 0000000022"}}})));
  // The weekday breakdown runs Monday to Sunday.
  for (const auto& b : r["breakdowns"]) {
    if (b["key"] != "dia_semana") continue;
    std::vector<std::string> days;
    for (const auto& row : b["rows"]) days.push_back(row["label"]);
    EXPECT_TRUE(std::is_sorted(days.begin(), days.end(), [](const std::string& a, const std::string& z) {
      return pr::_breakdown_row_order("dia_semana", a, 0) < pr::_breakdown_row_order("dia_semana", z, 0);
    }));
    EXPECT_EQ(b["total"], 20);
  }

  // The blue team only: its attendances, registrations, visits and activities.
  const json mine = pr::build_report(world_->base, "2024-03-01", "2024-04-30", nullptr,
                                     std::vector<std::string>{" 0000000011 ", ""});
  EXPECT_EQ(line(mine["production"], "atendimento_individual")["total"], 3);
  EXPECT_EQ(line(mine["production"], "vacinacao")["total"], 0);
  EXPECT_EQ(line(mine["registrations"], "cadastro_individual")["total"], 4);
  EXPECT_EQ(pr::build_report(world_->base, "2024-03-01", "2024-04-30", nullptr, std::vector<std::string>{})["totals"]
                ["total"],
            0);
  // A filter on the green team; the options stay those of the whole period.
  const json green = pr::build_report(world_->base, "2024-03-01", "2024-04-30", json{{"equipe", "0000000022"}});
  // Attendances 3 and 4, both doses, visits 3 and 4, activities 3 to 5 (the sixth has no form id).
  EXPECT_EQ(green["totals"]["total"], 2 + 2 + 2 + 3);
  EXPECT_EQ(green["options"]["equipe"].size(), 2u);
}

TEST(ProductionSummaryRules, PeriodFiltersAndStatementPieces) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const auto today = year(2024) / month(3) / day(15);
  EXPECT_EQ(pr::resolve_period(nullptr, nullptr, today), (std::pair<long long, long long>(20240301, 20240315)));
  EXPECT_EQ(pr::resolve_period(" 2024-01-05 ", 20240105, today), (std::pair<long long, long long>(20240105, 20240105)));
  EXPECT_EQ(pr::resolve_period("2024-01-31", "2024-12-01", today).second, 20241201);
  // ISO week dates: week 1 of 2024 starts on Monday 1 January; 2020 has a week 53.
  EXPECT_EQ(pr::resolve_period("2024-W01", "2024-W02-7", today), (std::pair<long long, long long>(20240101, 20240114)));
  EXPECT_EQ(pr::resolve_period("2020-W53-5", "2021-01-01", today).first, 20210101);
  EXPECT_THROW(pr::resolve_period("2021-W53", nullptr, today), common::InvalidValue);
  struct Refusal {
    json start, end;
    const char* message;
  } refusals[] = {{"2024-1-5", nullptr, pr::DATA_INVALIDA},      {"2024-01", nullptr, pr::DATA_INVALIDA},
                  {"05/01/2024", nullptr, pr::DATA_INVALIDA},    {"  ", nullptr, pr::DATA_INVALIDA},
                  {"2024-02-30", nullptr, pr::DATA_INVALIDA},    {"2024-03-02", "2024-03-01", pr::ORDEM_INVALIDA},
                  {"2023-12-31", "2024-12-01", pr::PERIODO_LONGO}};
  for (const auto& c : refusals) {
    try {
      pr::resolve_period(c.start, c.end, today);
      ADD_FAILURE() << c.start.dump();
    } catch (const common::InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message) << c.start.dump();
    }
  }
  EXPECT_EQ(pr::normalize_filters(json{{"perfil_sexo", "F"},
                                       {"cbo", json::array({" 225142 ", "225142", "", nullptr, 322245})},
                                       {"perfil_outro", "x"},
                                       {"page", 2}}),
            (json{{"cbo", {"225142", "322245"}}, {"perfil_sexo", {"F"}}}));
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(std::to_string(i));
  EXPECT_THROW(pr::normalize_filters(json{{"equipe", many}}), common::InvalidValue);
  many.erase(many.end() - 1);
  EXPECT_NO_THROW(pr::normalize_filters(json{{"equipe", many}}));

  EXPECT_EQ(pr::_identifier("tb_fat_x"), "\"tb_fat_x\"");
  for (const char* bad : {"Tb", "a b", "1a", "", "a\"b"}) EXPECT_THROW(pr::_identifier(bad), common::InvalidValue);
  EXPECT_EQ(pr::_literal("d'água"), "'d''água'");
  // An empty column map: nothing available, no statement.
  const auto none = pr::compile_query({}, {20240301, 20240331});
  EXPECT_FALSE(none.query);
  EXPECT_EQ(none.context["missing_sources"].size(), 12u);
  // The first candidate table wins even without its date column.
  pr::ColumnMap m;
  m["tb_fat_complementar"]["nu_cns"] = "text";
  m["tb_fat_sindrome_neuro_zika"]["co_dim_tempo"] = "bigint";
  const auto zika = pr::compile_query(m, {20240301, 20240331});
  EXPECT_FALSE(zika.query);
  EXPECT_EQ(zika.context["missing_fields"],
            (json::array({json{{"type", "zika"},
                               {"label", "Síndrome neurológica por Zika / Microcefalia"},
                               {"fields", {"Data do registro (co_dim_tempo)"}}}})));
  EXPECT_EQ(pr::_breakdown_row_order("faixa_etaria", "Menor de 1 ano", 3).first, 0);
  EXPECT_LT(pr::_breakdown_row_order("faixa_etaria", "5 a 9 anos", 1), pr::_breakdown_row_order("faixa_etaria", "10 a 14 anos", 9));
  EXPECT_EQ(pr::_breakdown_row_order("turno", "Não informado", 5).first, 999);
}

}  // namespace
}  // namespace quorvel::testing
