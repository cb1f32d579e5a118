/*
 * Pins the oral-health catalogue: the band a value earns, the configuration of a report key, the
 * SQL rules with their name checks, and the workload adjustment of 20-hour teams. These tests
 * compare returned values, JSON and SQL text and open no database connection. The report key ties
 * the first three together, but an unknown key is handled differently by each function:
 * configuration and classification fall back, while the nominal query throws. The workload test
 * instead works on a map of team links keyed by month and team.
 */
#include <gtest/gtest.h>

#include "indicators/oral_health/config.hpp"
#include "indicators/oral_health/queries.hpp"
#include "indicators/oral_health/rules.hpp"
#include "indicators/oral_health/team_reference.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;

TEST(SaudeBucalCatalogue, BandsAtTheirEdges) {
  struct Case {
    const char* report;
    double p;
    const char* band;
  };
  // Each report has its own cut points and direction, so values sit on a limit or just past it.
  // Higher is not always better: B2 is best at 100 and drops to Bom at 100.5, B3 is Otimo from 3
  // to below 10 but Regular at 2.99, and B5 falls from Otimo at 85 straight to Regular at 85.01.
  const Case cases[] = {
      {o::BUCAL_B1, 1.25, "Bom"},        {o::BUCAL_B1, 1.26, "Otimo"},      {o::BUCAL_B1, 0.75, "Suficiente"},
      {o::BUCAL_B1, 0.25, "Regular"},    {o::BUCAL_B2, 100, "Otimo"},       {o::BUCAL_B2, 100.5, "Bom"},
      {o::BUCAL_B2, 75, "Bom"},          {o::BUCAL_B2, 50, "Suficiente"},   {o::BUCAL_B2, 25, "Regular"},
      {o::BUCAL_B3, 2.99, "Regular"},    {o::BUCAL_B3, 3, "Otimo"},         {o::BUCAL_B3, 9.99, "Otimo"},
      {o::BUCAL_B3, 10, "Bom"},          {o::BUCAL_B3, 12, "Suficiente"},   {o::BUCAL_B3, 14, "Regular"},
      {o::BUCAL_B4, 1, "Bom"},           {o::BUCAL_B4, 1.01, "Otimo"},      {o::BUCAL_B4, 0.5, "Suficiente"},
      {o::BUCAL_B4, 0.25, "Regular"},    {o::BUCAL_B5, 85, "Otimo"},        {o::BUCAL_B5, 85.01, "Regular"},
      {o::BUCAL_B5, 65, "Otimo"},        {o::BUCAL_B5, 64.9, "Bom"},        {o::BUCAL_B5, 55, "Bom"},
      {o::BUCAL_B5, 40, "Suficiente"},   {o::BUCAL_B5, 39.9, "Regular"},    {o::BUCAL_B6, 8, "Bom"},
      {o::BUCAL_B6, 8.5, "Otimo"},       {o::BUCAL_B6, 6, "Suficiente"},    {o::BUCAL_B6, 3, "Regular"},
  };
  for (const auto& c : cases) EXPECT_EQ(o::saude_bucal_classificacao(c.report, c.p), c.band) << c.report << " " << c.p;
  for (const char* r : {o::BUCAL_B1, o::BUCAL_B2, o::BUCAL_B3, o::BUCAL_B4, o::BUCAL_B5, o::BUCAL_B6}) {
    // A missing value gets the lowest band instead of an error, whichever report is asked.
    EXPECT_EQ(o::saude_bucal_classificacao(r, ordered_json()), "Regular");
    EXPECT_EQ(o::saude_bucal_classificacao(r, ordered_json("")), "Regular");
  }
  // Text is read as a number before banding, so "8.5" lands where 8.5 does; text that is not a
  // number throws rather than passing as Regular.
  EXPECT_EQ(o::saude_bucal_classificacao(o::BUCAL_B6, ordered_json("8.5")), "Otimo");
  EXPECT_THROW(o::saude_bucal_classificacao(o::BUCAL_B6, ordered_json("oito")), std::invalid_argument);
}

TEST(SaudeBucalCatalogue, ConfigurationIsFreshAndUnknownKeysFallBack) {
  auto a = o::saude_bucal_config(o::BUCAL_B4);
  EXPECT_EQ(a["label"], "B4 - Escovacao supervisionada");
  EXPECT_EQ(a["nota_peso"], 1);
  // Stops the test here if the size differs, because the next lines index both entries.
  ASSERT_EQ(a["practices"].size(), 2u);
  EXPECT_EQ(a["practices"][0]["label"], "Criancas participantes");
  EXPECT_EQ(a["practices"][0]["points"], 100);
  EXPECT_EQ(a["practices"][1]["points"], 0);
  // Editing the returned object must not reach the next call, which would happen if callers shared
  // one instance.
  a["label"] = "changed";
  EXPECT_EQ(o::saude_bucal_config(o::BUCAL_B4)["label"], "B4 - Escovacao supervisionada");
  // A key that names no oral-health report: B1's texts, B6's bands.
  const auto other = o::saude_bucal_config("c1_mais_acesso");
  EXPECT_EQ(other["report"], "b1_primeira_consulta");
  EXPECT_EQ(other["label"], "B1 - Primeira consulta odontologica programada");
  EXPECT_EQ(other["nota_peso"], 2);
  struct Band {
    double p;
    const char* band;
  };
  // The value 1.3 tells the two scales apart: it would be Otimo under B1, whose limit is 1.25, but
  // is Regular under B6.
  for (const Band& b : {Band{8.5, "Otimo"}, Band{8, "Bom"}, Band{6, "Suficiente"}, Band{3, "Regular"},
                        Band{1.3, "Regular"}}) {
    EXPECT_EQ(o::saude_bucal_classificacao("c1_mais_acesso", b.p), b.band) << b.p;
  }
  EXPECT_THROW(o::saude_bucal_nominal_query_sql("c1_mais_acesso"), std::invalid_argument);
}

TEST(SaudeBucalRules, PredicatesAndNameGuards) {
  const auto b3 = o::saude_bucal_regra_procedimento(o::BUCAL_B1);  // B1 falls on the B3 rule
  EXPECT_NE(b3.onde.find("cbo.nu_cbo IN ('223208', '223293', '223272', '322405', '322425')"), std::string::npos);
  EXPECT_EQ(b3.numerador, "dp.co_proced IN ('0414020138', '0414020146', 'ABPO012')");
  // Code 322405 is accepted by the B3 rule above but must stay out of the B6 one.
  EXPECT_EQ(o::saude_bucal_regra_procedimento(o::BUCAL_B6).onde.find("322405"), std::string::npos);
  // Aliases and column names become part of the SQL text, so a leading digit, a dot or a space is
  // refused with an exception.
  EXPECT_THROW(o::saude_bucal_identificacao_sql("1fcp"), std::invalid_argument);
  EXPECT_THROW(o::saude_bucal_identificacao_sql("fcp", "a.b"), std::invalid_argument);
  EXPECT_THROW(o::saude_bucal_mesmo_cadastro_sql("ev", "ref x"), std::invalid_argument);
  // The sizes catch a procedure code added to or lost from a list, though not one swapped for
  // another.
  EXPECT_EQ(o::BUCAL_B3_DENOM_PROCS().size(), 42u);
  EXPECT_EQ(o::BUCAL_B5_DENOM_DENTISTA_PROCS().size(), 45u);
}

TEST(SaudeBucalWorkload, TwentyHourEsbHalvesItsFamilyTeams) {
  // Team A is marked as 20-hour only by the classification passed in, B only by its name, and C is
  // classified as 30-hour.
  ordered_json vinculos = {
      {"2025-06|A", {{"nu_ine", "A"}, {"no_equipe", "eSB Norte"},
                     {"equipes_referencia", {{{"tipo_equipe", "70"}, {"pessoas_consideradas", 300}},
                                             {{"tipo_equipe", "76"}, {"pessoas_consideradas", 120}}}}}},
      {"2025-06|B", {{"nu_ine", "B"}, {"no_equipe", "eSB Sul 20h"},
                     {"equipes_referencia", {{{"tipo_equipe", "70"}, {"pessoas_consideradas", 101}},
                                             {{"tipo_equipe", "76"}, {"pessoas_consideradas", 40}},
                                             {{"tipo_equipe", "70"}}}}}},
      {"2025-06|C", {{"nu_ine", " C "}, {"no_equipe", "eSB Leste"}, {"denominador", 50},
                     {"equipes_referencia", {{{"tipo_equipe", "70"}, {"pessoas_consideradas", 50}}}}}}};
  // Kept to show that the adjustment works on a copy and leaves the caller's map untouched.
  const ordered_json before = vinculos;
  auto out = o::aplicar_carga_diferenciada_esb(vinculos, {{"A", "esb_i_20h"}, {"C", "esb_i_30h"}});
  EXPECT_EQ(vinculos, before);
  // By the operator's classification: 300 / 2 + 120.
  EXPECT_EQ(out["2025-06|A"]["carga_horaria"], "20");
  EXPECT_EQ(out["2025-06|A"]["denominador"], 270.0);
  EXPECT_EQ(out["2025-06|A"]["equipes_referencia"][0]["pessoas_consideradas"], 150.0);
  EXPECT_EQ(out["2025-06|A"]["equipes_referencia"][0]["divisor"], 2);
  // Only type 70 references are halved; the type 76 one keeps its 120 people and gets no divisor.
  EXPECT_FALSE(out["2025-06|A"]["equipes_referencia"][1].contains("divisor"));
  // By the name alone: 101 / 2 + 40, the reference without people counting 0.
  EXPECT_EQ(out["2025-06|B"]["carga_horaria"], "20");
  // The half person is kept: 50.5 + 40 gives 90.5, where integer division would give 90.
  EXPECT_EQ(out["2025-06|B"]["denominador"], 90.5);
  EXPECT_EQ(out["2025-06|B"]["equipes_referencia"][2]["pessoas_consideradas"], 0.0);
  // A 30-hour eSB keeps its figures.
  EXPECT_EQ(out["2025-06|C"]["carga_horaria"], "30");
  EXPECT_EQ(out["2025-06|C"]["denominador"], 50);
  EXPECT_EQ(out["2025-06|C"]["equipes_referencia"][0]["pessoas_consideradas"], 50);
}
